// Inputs a word list should not contain, or that a user may list by mistake: each
// row's expected result is written out, and every row also agrees with the reference
// model, on both output paths.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "input_loader.h"
#include "reference_model.h"
#include "run_harness.h"
#include "run_state.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::OutputPath;
using testing::ReadFile;
using testing::ReferenceRun;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::WriteFile;

struct BadInput {
  std::string name;
  // The files in the folder, by name.
  std::vector<std::pair<std::string, std::string>> files;
  // The list as given (a name may come twice), and the output's name (may be a listed
  // file; an empty name means a separate file "out").
  std::vector<std::string> listed;
  std::string output;
  std::string expected;
  long long lines;
  long long unique;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Every byte value but CR, LF, 0x00 and 0x1A, each as a line of its own, then all of
// them as one line; and the whole again, now all duplicates.
BadInput EveryOrdinaryByte() {
  std::string all, input, expected;
  for (int v = 1; v < 256; ++v) {
    if (v == '\r' || v == '\n' || v == 0x1A) continue;
    all += static_cast<char>(v);
    input += std::string(1, static_cast<char>(v)) + "\n";
    expected += std::string(1, static_cast<char>(v)) + "\r\n";
  }
  input += all + "\r\n";
  expected += all + "\r\n";
  return {"EveryByteButCrLfNulAndEofMark", {{"a", input + input}}, {"a"}, "", expected,
          2 * 253, 253};
}

// Random bytes: the first copy without 0x00 and 0x1A (read whole), the second as
// they come (cut at the first 0x00 or 0x1A). The model alone knows the lines.
BadInput BinaryFiles() {
  std::mt19937 random(7);
  std::string clean, raw;
  for (int i = 0; i < 1 << 20; ++i) {
    char c = static_cast<char>(random());
    raw += c;
    clean += (c == '\0' || c == '\x1a') ? 'z' : c;
  }
  return {"BinaryFiles", {{"clean.bin", clean}, {"raw.bin", raw}}, {"clean.bin", "raw.bin"}, "",
          "", -1, -1};
}

BadInput TenThousandFiles() {
  BadInput c{"TenThousandSmallFiles", {}, {}, "", "", 0, 0};
  std::string expected = "shared\r\n";
  for (int i = 0; i < 10'000; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'f');
    // Every tenth file lacks its last line break: its line joins the next file's first
    // (the last file's has no next one).
    bool open = i % 10 == 9;
    bool joins = open && i + 1 < 10'000;
    std::string content = "shared\n";
    content += name;
    if (!open) content += '\n';
    c.files.push_back({name, content});
    c.listed.push_back(name);
    expected += name + (joins ? "shared" : "") + "\r\n";
  }
  c.expected = expected;
  c.lines = 2 * 10'000 - 999;
  c.unique = 10'001;
  return c;
}

std::vector<BadInput> Cases() {
  return {
      {"NulFirst", {{"a", Bytes({0}) + "abc\nabc\n"}}, {"a"}, "", "", 0, 0},
      {"NulInALine", {{"a", "ab\ncd" + Bytes({0}) + "ef\nab\n"}}, {"a"}, "", "ab\r\ncd\r\n", 2, 2},
      {"NulLast", {{"a", "ab\nab" + Bytes({0})}}, {"a"}, "", "ab\r\n", 2, 1},
      {"EofMarkEndsEachFileAlone",
       {{"a", "a\nb\x1a" "c\n"}, {"b", "b\nc\x1a" "a\n"}}, {"a", "b"}, "",
       "a\r\nbb\r\nc\r\n", 3, 3},
      {"NulInTheMiddleFileOnly",
       {{"a", "x\n"}, {"b", "y" + Bytes({0}) + "z\n"}, {"c", "z\n"}}, {"a", "b", "c"}, "",
       "x\r\nyz\r\n", 2, 2},
      {"OnlyCrAndLf", {{"a", "\r\n\n\r\r\r\n\n\n\r"}}, {"a"}, "", "", 0, 0},
      // UTF-16 puts a 0x00 in every ASCII character: the content ends at the first.
      {"Utf16LittleEndianWithBom",
       {{"a", "\xff\xfe" "a" + Bytes({0}) + "b" + Bytes({0, '\r', 0, '\n', 0})}}, {"a"}, "",
       "\xff\xfe" "a\r\n", 1, 1},
      {"Utf16BigEndianWithBom", {{"a", "\xfe\xff" + Bytes({0}) + "a" + Bytes({0, '\n'})}}, {"a"},
       "", "\xfe\xff\r\n", 1, 1},
      // Bytes, never decoded: the mark makes the first line differ from the second.
      {"Utf8WithBom", {{"a", "\xef\xbb\xbfword\nword\n"}}, {"a"}, "",
       "\xef\xbb\xbfword\r\nword\r\n", 2, 2},
      EveryOrdinaryByte(),
      BinaryFiles(),
      // Listed twice: the second copy adds nothing, except where the first copy's
      // unfinished last line runs into the second copy's first line.
      {"OneFileListedTwice", {{"a", "x\ny\nx\nz"}}, {"a", "a"}, "", "x\r\ny\r\nzx\r\nz\r\n", 7, 4},
      // The output replaces an input that was read before it: nothing of it is lost.
      {"OutputIsTheSecondInput", {{"a", "1\n2\n"}, {"b", "3\n1\n3\n"}}, {"a", "b"}, "b",
       "1\r\n2\r\n3\r\n", 5, 3},
      {"OutputIsTheFirstOfTwoInputs", {{"a", "1\n1\n"}, {"b", "2\n1\n"}}, {"a", "b"}, "a",
       "1\r\n2\r\n", 4, 2},
      TenThousandFiles(),
  };
}

std::string FirstDifference(const std::string& have, const std::string& want) {
  std::size_t i = 0;
  while (i < have.size() && i < want.size() && have[i] == want[i]) ++i;
  return "first difference at byte " + std::to_string(i) + " of " +
         std::to_string(have.size()) + " (expected " + std::to_string(want.size()) + ")";
}

class BadInputs : public ::testing::TestWithParam<OutputPath> {};
INSTANTIATE_TEST_SUITE_P(Run, BadInputs,
                         ::testing::Values(OutputPath::kInMemory, OutputPath::kStreaming,
                                           OutputPath::kExternal),
                         [](const auto& info) { return testing::PathName(info.param); });

TEST_P(BadInputs, GiveTheExpectedResult) {
  for (const BadInput& c : Cases()) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    std::map<std::string, std::string> contents;
    for (const auto& [name, bytes] : c.files) {
      WriteFile(folder / name, bytes);
      contents[name] = bytes;
    }
    std::vector<std::string> paths, listed;
    for (const std::string& name : c.listed) {
      paths.push_back(folder / name);
      listed.push_back(contents[name]);
    }
    const std::string outputName = c.output.empty() ? "out" : c.output;
    RunHarness run;
    RunOutcome outcome = run.Run(paths, folder / outputName, GetParam());
    ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;

    const std::string output = ReadFile(folder / outputName);
    const testing::ModelResult model = ReferenceRun(listed);
    EXPECT_TRUE(output == model.output) << "differs from the model";
    EXPECT_EQ(run.engine.state.lineCount, model.lines);
    EXPECT_EQ(run.engine.state.uniqueCount, model.unique);
    if (c.lines >= 0) {
      EXPECT_TRUE(output == c.expected) << FirstDifference(output, c.expected);
      EXPECT_EQ(run.engine.state.lineCount, c.lines);
      EXPECT_EQ(run.engine.state.uniqueCount, c.unique);
    }
    // The inputs that are not the output are as they were; no temporary file is left.
    for (const auto& [name, bytes] : c.files) {
      if (name != outputName) {
        EXPECT_TRUE(ReadFile(folder / name) == bytes) << name;
      }
    }
    for (const std::string& entry : folder.Entries()) {
      EXPECT_NE(entry.rfind(".quorrin-", 0), 0u) << entry;
    }
  }
}

// A file that looks like UTF-16 is not decoded: its content ends at its first 0x00
// as any file's does, and the log says so after the file's size, on every way.
TEST_P(BadInputs, SayWhichFilesLookLikeUtf16) {
  ScratchFolder folder;
  WriteFile(folder / "le", Bytes({'w', 0, 'o', 0, 'r', 0, 'd', 0, '\n', 0}));
  WriteFile(folder / "plain", "ab\ncd\n");
  WriteFile(folder / "be-bom", Bytes({0xFE, 0xFF, 0, 'x', 0, '\n'}));
  RunHarness run;
  RunOutcome outcome =
      run.Run({folder / "le", folder / "plain", folder / "be-bom"}, folder / "out", GetParam());
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  EXPECT_EQ(ReadFile(folder / "out"), "wab\r\ncd\r\n\xfe\xff\r\n");
  const std::string& log = run.window.log;
  for (const char* told :
       {"\r\n-第 1 个文件大小:10\r\n-第 1 个文件像是 UTF-16 编码，其内容到第一个 0x00 字节为止\r\n-第 2 个",
        "\r\n-第 3 个文件大小:6\r\n-第 3 个文件像是 UTF-16 编码，其内容到第一个 0x00 字节为止"}) {
    EXPECT_NE(log.find(told), std::string::npos) << told << " not in " << log;
  }
  EXPECT_EQ(log.find("-第 2 个文件像是"), std::string::npos);
}

TEST(LooksLikeUtf16, ByItsMarkOrTheZerosOfItsFirstPairs) {
  struct Case {
    std::string head;
    bool utf16;
  } cases[] = {
      {Bytes({0xFF, 0xFE}), true},
      {Bytes({0xFE, 0xFF, 'a'}), true},
      {Bytes({'a', 0, 'b', 0, 'c', 0, 'd', 0}), true},
      {Bytes({0, 'a', 0, 'b', 0, 'c', 0, 'd'}), true},
      {Bytes({'a', 0, 'b', 0, 'c', 0}), false},  // too few pairs to tell
      {Bytes({'a', 0, 0, 'b', 'c', 0, 0, 'd'}), false},
      {"plain words\n", false},
      {Bytes({0xEF, 0xBB, 0xBF, 'w', 'o', 'r', 'd', '\n'}), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeUtf16(c.head.data(), c.head.size()), c.utf16);
}

// Lines at the edge of the line table's short length field (16 MiB - 1), each twice:
// a saturated length is measured again when read, and must give the same bytes.
TEST_P(BadInputs, KeepLinesAroundTheShortLengthLimitExact) {
  ScratchFolder folder;
  const std::size_t limit = LineTable::kLongLine;
  std::string input, expected;
  for (std::size_t length : {limit - 1, limit, limit + 1}) {
    std::string line(length, 'a');
    line.back() = static_cast<char>('0' + length % 10);
    input += line + "\n" + line + "\r\n";
    expected += line + "\r\n";
  }
  input += "tail";
  expected += "tail\r\n";
  WriteFile(folder / "a", input);
  RunHarness run;
  ASSERT_EQ(run.Run({folder / "a"}, folder / "out", GetParam()).status,
            RunOutcome::Status::kCompleted);
  EXPECT_TRUE(ReadFile(folder / "out") == expected);
  EXPECT_EQ(run.engine.state.lineCount, 7);
  EXPECT_EQ(run.engine.state.uniqueCount, 4);
}

// A file's text ends at its first 0x00 or 0x1A. The scan goes 16 bytes at a time,
// so the stop byte is put on each side of those steps, in texts whose length is and
// is not a whole number of steps.
TEST(ContentLength, EndsAtTheFirstNulOrEofByteWherever) {
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    const std::string plain(size, 'x');
    EXPECT_EQ(ContentLength(plain.data(), plain.size()), size) << "no stop byte, size " << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (char stop : {'\x00', '\x1A'}) {
        std::string text = plain;
        text[at] = stop;
        // A later stop byte of the other kind changes nothing.
        if (at + 1 < size) text[size - 1] = stop == '\x00' ? '\x1A' : '\x00';
        EXPECT_EQ(ContentLength(text.data(), text.size()), at)
            << "size " << size << ", byte " << int(stop) << " at " << at;
      }
    }
  }
  // Bytes that differ from the stop bytes in one bit only are text.
  const std::string near = "\x01\x1B\x18\x3A\x9A\x80\x10\x0A\x0D\xFF\x1B\x01\x1B\x18\x3A\x9A\x80";
  EXPECT_EQ(ContentLength(near.data(), near.size()), near.size());
}

}  // namespace
}  // namespace quorrin
