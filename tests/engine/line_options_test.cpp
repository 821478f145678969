// The command line's line options on every way of running, against the reference
// model: the line end written (--eol), the length bounds (--min-length,
// --max-length) and lines compared in any case (--ignore-case), alone, together and
// with remove-lists and the file of left-out lines. The result, the left-out lines
// and the counts must agree byte for byte on the three ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "length_bounds.h"
#include "reference_model.h"
#include "run_harness.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::ModelOptions;
using testing::OutputPath;
using testing::kTinyBudget;
using testing::ReadFile;
using testing::ReferenceRun;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::Words;
using testing::WriteFile;
namespace fs = std::filesystem;


struct OptionCase {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> lists = {};
  bool lineFeedOnly = false;
  bool leftOut = true;  // with --duplicates
  std::size_t minLength = 0;
  std::size_t maxLength = SIZE_MAX;
  bool ignoreCase = false;
  bool Bounded() const { return minLength != 0 || maxLength != SIZE_MAX; }
};

std::vector<OptionCase> OptionCases() {
  std::mt19937 random(2012);
  std::vector<OptionCase> cases;
  // Every line end read, LF written; the last line without one.
  cases.push_back({"LfFromMixedEnds", {"a\r\nb\nc\rd\r\ne\n\nb\ra"}, {}, true});
  cases.push_back({"CrLfStaysTheDefault", {"a\nb\na\n"}, {}, false});
  cases.push_back({"LfWithoutLeftOutFile", {"x\r\ny\r\nx\r\n"}, {}, true, false});
  cases.push_back({"LfWithLists", {"a\nb\nc\na\nd\n"}, {"a\n", "d\r\n"}, true});
  // Nothing kept: an empty result, every line left out.
  cases.push_back({"LfNothingKept", {"q\nq\r\n"}, {"q"}, true});
  // A line across two input files, LF written at the join's line only.
  cases.push_back({"LfAcrossFiles", {"he", "llo\r\nwor", "ld\n", "hello\n"}, {}, true});
  // Enough lines for the batches, the two threads and the partitions split again.
  cases.push_back({"LfManyWords",
                   {Words(random, 40'000, 12'000, "\r\n")},
                   {Words(random, 5'000, 20'000, "\n")},
                   true});
  // Both bounds are inclusive; an out-of-range line's repeats are repeats.
  cases.push_back({"MinLengthIncluded", {"ab\nabc\nabcd\nab\nabc\nx\n"}, {}, false, true, 3});
  cases.push_back({"MaxLengthIncluded", {"ab\nabc\nabcd\nabcd\nabc\nx\n"}, {}, false, true, 0, 3});
  cases.push_back({"OneLengthOnly", {"a\nbb\nccc\nbb\ndddd\n"}, {}, false, true, 2, 2});
  cases.push_back({"BoundsWithoutLeftOutFile", {"a\nbb\nccc\na\n"}, {}, false, false, 2, 2});
  // A line a list holds counts under the lists whatever its length.
  cases.push_back(
      {"BoundsWithLists", {"a\nbb\nccc\na\nbb\ndddd\nccc\n"}, {"a\nccc\nzz\n"}, false, true, 2, 3});
  // A bound given that leaves nothing out: still counted (0) in the log and summary.
  cases.push_back({"BoundLeavingNothingOut", {"a\nb\na\n"}, {}, false, true, 1});
  cases.push_back({"NothingWithinBounds", {"a\nbbbbbb\na\n"}, {}, false, true, 2, 5});
  // A line is measured whole where it runs from one input file into the next.
  cases.push_back({"LengthAcrossFiles", {"abc", "def\nab", "\nabcdef\n"}, {}, false, true, 4});
  // Bytes, never characters: the UTF-8 "中文" is six bytes, the GBK one four.
  cases.push_back({"BytesNotCharacters",
                   {"\xe4\xb8\xad\xe6\x96\x87\n\xd6\xd0\xce\xc4\nab\n"},
                   {},
                   false,
                   true,
                   3,
                   5});
  cases.push_back({"BoundsAndLf", {"a\r\nbb\r\nccc\r\nbb\r\na"}, {"ccc"}, true, true, 2, 2});
  cases.push_back({"ManyWordsBounded",
                   {Words(random, 40'000, 12'000, "\n")},
                   {Words(random, 3'000, 20'000, "\r\n")},
                   true,
                   true,
                   4,
                   5});
  // Ignoring case: the first spelling is written as it stands. Lines of 1-3, 4-7,
  // 8-16 and more bytes (each compared its own way).
  cases.push_back({.name = "AnyCaseKeepsTheFirstSpelling",
                   .inputs = {"HeLLo\nhello\nHELLO\nx\nX\nAbC\nabc\naBcDe\nABCDE\n"
                              "Passw0rd!2024\npASSW0RD!2024\n"
                              "ThisIsALongerLineOfText1\nthisisalongerlineoftext1\n"},
                   .ignoreCase = true});
  // The bytes either side of the letters are no letters: '@' and '`', '[' and '{'.
  cases.push_back({.name = "AnyCaseLeavesTheLettersNeighboursApart",
                   .inputs = {"a@\nA`\nz[\nZ{\n@@@@@@@@@\n`````````\n[[[[\n{{{{\n"},
                   .ignoreCase = true});
  // UTF-8 is never folded: "Ä" and "ä" stay apart, and so do bytes above 0x80 whose
  // low seven bits are letters (0xC1 and 0xE1 alone and in words of eight and more).
  cases.push_back({.name = "AnyCaseLeavesBytesAbove0x80Apart",
                   .inputs = {"\xc3\x84\n\xc3\xa4\nStra\xc3\x9f" "e\nSTRA\xc3\x9f" "E\n"
                              "\xc1\n\xe1\n\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\n"
                              "\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\n"},
                   .ignoreCase = true});
  // GBK: a trail byte in A-Z/a-z folds too ("\x81\x41" and "\x81\x61" are one line),
  // a trail byte above 0x80 never.
  cases.push_back({.name = "AnyCaseFoldsGbkTrailLetters",
                   .inputs = {"\x81\x41\n\x81\x61\n\xd6\xd0\xce\xc4\n\xd6\xf0\xce\xe4\n"},
                   .ignoreCase = true});
  // A remove-list line removes every spelling of it, the list's own spelling or not.
  cases.push_back({.name = "AnyCaseListsRemoveEverySpelling",
                   .inputs = {"Apple\nBANANA\ncherry\napple\nBanana\nCherry\n"},
                   .lists = {"APPLE\r\nbanana\n", "nothing"},
                   .ignoreCase = true});
  cases.push_back({.name = "AnyCaseWithBoundsAndLf",
                   .inputs = {"Ab\nAB\nabc\nABC\nABCD\nabcd\nXyZ\n"},
                   .lists = {"xyz"},
                   .lineFeedOnly = true,
                   .minLength = 3,
                   .maxLength = 3,
                   .ignoreCase = true});
  cases.push_back({.name = "AnyCaseWithoutLeftOutFile",
                   .inputs = {"Q\nq\n", "Q\nr\n"},
                   .leftOut = false,
                   .ignoreCase = true});
  // Many words, a third of them in capitals, through the batches, the threads and
  // partitions split again; the list in capitals too.
  std::string words = Words(random, 40'000, 12'000, "\r\n");
  std::string listed = Words(random, 3'000, 20'000, "\n");
  for (std::string* text : {&words, &listed}) {
    for (char& c : *text) {
      if (c == 'w' && random() % 3 == 0) c = 'W';
    }
  }
  cases.push_back({.name = "AnyCaseManyWords",
                   .inputs = {words},
                   .lists = {listed},
                   .minLength = 4,
                   .ignoreCase = true});
  return cases;
}

using PathAndCase = testing::PathAndCase<OptionCase>;

std::vector<PathAndCase> AllRuns() { return testing::OnEveryPath(OptionCases()); }

class LineOptions : public ::testing::TestWithParam<PathAndCase> {};
INSTANTIATE_TEST_SUITE_P(Run, LineOptions, ::testing::ValuesIn(AllRuns()), [](const auto& info) {
  return std::string(testing::PathName(info.param.path)) + "_" + info.param.c.name;
});

TEST_P(LineOptions, MatchTheModel) {
  const OptionCase& c = GetParam().c;
  const OutputPath path = GetParam().path;
  ScratchFolder folder;
  RunHarness run;
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    inputs.push_back(folder / ("in" + std::to_string(i)));
    WriteFile(inputs.back(), c.inputs[i]);
  }
  for (std::size_t i = 0; i < c.lists.size(); ++i) {
    run.engine.removeLists.push_back(folder / ("list" + std::to_string(i)));
    WriteFile(run.engine.removeLists.back(), c.lists[i]);
  }
  if (c.leftOut) run.engine.duplicatesPath = folder / "left-out";
  run.engine.lineFeedOnly = c.lineFeedOnly;
  run.engine.lengthBounds = c.Bounded();
  run.engine.minLength = c.minLength;
  run.engine.maxLength = c.maxLength;
  run.engine.ignoreCase = c.ignoreCase;
  if (path == OutputPath::kExternal) {
    fs::create_directory(folder / "spill");
    run.engine.memoryBudget.bytes = kTinyBudget;
    run.engine.memoryBudget.spillParent = folder / "spill";
  }
  ModelOptions options;
  if (c.lineFeedOnly) options.lineEnd = "\n";
  options.minLength = c.minLength;
  options.maxLength = c.maxLength;
  options.ignoreCase = c.ignoreCase;
  const testing::ModelResult model = ReferenceRun(c.inputs, c.lists, options);

  const std::string out = folder / "out";
  const RunOutcome outcome = run.Run(inputs, out, path);
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  EXPECT_TRUE(ReadFile(out) == model.output) << ReadFile(out);
  if (c.leftOut) {
    EXPECT_TRUE(ReadFile(run.engine.duplicatesPath) == model.leftOut)
        << ReadFile(run.engine.duplicatesPath);
  }
  const RunState& state = run.engine.state;
  EXPECT_EQ(state.lineCount, model.lines);
  EXPECT_EQ(state.uniqueCount, model.unique);
  EXPECT_EQ(state.listedCount, model.listed);
  EXPECT_EQ(state.byLengthCount, model.byLength);
  // The count by length, in the log and the summary, only where a bound is given;
  // the repeats in the summary are what the other headings leave.
  ASSERT_FALSE(run.window.messages.empty());
  const std::string& summary = run.window.messages.back().text;
  const std::string repeats =
      "去除重复数：" +
      LineCount(Language::kChinese, model.lines - model.unique - model.listed - model.byLength);
  EXPECT_NE(summary.find(repeats + "万,"), std::string::npos) << summary;
  const std::string byLength =
      "按长度去除数：" + LineCount(Language::kChinese, model.byLength) + "万, ";
  const bool logged =
      run.window.log.find(ByLengthLogLine(run.engine, model.byLength)) != std::string::npos;
  if (c.Bounded()) {
    EXPECT_NE(summary.find(byLength), std::string::npos) << summary;
    EXPECT_TRUE(logged) << run.window.log;
  } else {
    EXPECT_EQ(summary.find("按长度"), std::string::npos) << summary;
    EXPECT_EQ(run.window.log.find("按长度"), std::string::npos) << run.window.log;
  }
  if (path == OutputPath::kExternal) {
    EXPECT_TRUE(fs::is_empty(folder / "spill"));
  }
}

// A line of 16 MiB or more, whose length the line table does not hold, is measured
// whole: a bound just below its length leaves it out, one at its length keeps it.
TEST(LengthBounds, MeasureLinesLongerThanTheTableHolds) {
  const std::size_t longLength = LineTable::kLongLine + 3;
  const std::string longLine(longLength, 'x');
  const std::string input = "ab\n" + longLine + "\r\nabc\n" + longLine + "\n";
  for (OutputPath path : {OutputPath::kInMemory, OutputPath::kStreaming, OutputPath::kExternal}) {
    for (std::size_t bound : {longLength - 1, longLength}) {
      ScratchFolder folder;
      RunHarness run;
      const std::string in = folder / "in";
      WriteFile(in, input);
      run.engine.lengthBounds = true;
      run.engine.maxLength = bound;
      run.engine.duplicatesPath = folder / "left-out";
      if (path == OutputPath::kExternal) run.engine.memoryBudget.bytes = 256 << 20;
      ModelOptions options;
      options.maxLength = bound;
      const testing::ModelResult model = ReferenceRun({input}, {}, options);
      const std::string out = folder / "out";
      const RunOutcome outcome = run.Run({in}, out, path);
      ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
      EXPECT_TRUE(ReadFile(out) == model.output) << testing::PathName(path) << " " << bound;
      EXPECT_TRUE(ReadFile(run.engine.duplicatesPath) == model.leftOut)
          << testing::PathName(path) << " " << bound;
      EXPECT_EQ(run.engine.state.byLengthCount, model.byLength) << testing::PathName(path);
    }
  }
}

}  // namespace
}  // namespace quorrin
