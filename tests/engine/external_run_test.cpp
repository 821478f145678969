// The external run against the reference model and the in-memory run, with budgets
// small enough that every partition, split and piece edge of it is reached on inputs
// of a few hundred kilobytes.
#include "external_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "external_plan.h"
#include "input_handover.h"
#include "line_hash.h"
#include "memory_budget.h"
#include "reference_model.h"
#include "run_harness.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::FakeWindow;
using testing::kTinyBudget;
using testing::OutputPath;
using testing::ReadFile;
using testing::ReferenceRun;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::Words;
using testing::WriteFile;
namespace fs = std::filesystem;

// The smallest budgets: pieces and partition buffers of 4 KiB, a partition's share
// of 8 KiB (kTinyBudget, 64 KiB) or 32 KiB (256 KiB), and the longest line of 16 KiB
// or 64 KiB.
constexpr std::int64_t kSmallBudget = 256 * 1024;

std::string RandomBytes(std::mt19937& random, std::size_t size) {
  static const char kBytes[] = "ab\r\n\n\r\xc4\xe3\xff" "xyz";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kBytes - 2);
  std::string text;
  while (text.size() < size) text += kBytes[pick(random)];
  return text;
}

// Lines of every length from 1 to `longest` bytes, each twice, so that lines cross
// the 4 KiB pieces and partition buffers at every offset.
std::string LongLines(std::size_t longest) {
  std::string text;
  for (std::size_t n = 1; n <= longest; n += 97) {
    std::string line(n, static_cast<char>('a' + n % 26));
    text += line + "\r\n" + line + "\n";
  }
  return text;
}

// CR as the last byte of a 4 KiB piece and its LF the first of the next, with the same
// line on both sides of the edge.
std::string TerminatorsAtPieceEdges() {
  std::string text;
  while (text.size() < 3 * 4096) {
    std::string filler = "edge" + std::to_string(text.size());
    const std::size_t toEdge = 4096 - (text.size() % 4096);
    if (toEdge > filler.size() + 2) {
      text += filler + "\n";
    } else {
      text += std::string(toEdge - 1, 'e') + "\r\n";
    }
  }
  return text + text;
}

struct Input {
  const char* name;
  std::vector<std::string> files;
  std::int64_t budget;
};

std::vector<Input> Inputs() {
  std::mt19937 random(20261213);
  std::vector<Input> inputs;
  inputs.push_back({"ManyPartitions", {Words(random, 40'000, 15'000, "\r\n")}, kTinyBudget});
  inputs.push_back({"EveryLineDuplicated",
                    {Words(random, 20'000, 10'000, "\n") + Words(random, 20'000, 10'000, "\n")},
                    kTinyBudget});
  std::string distinct;
  for (int i = 0; i < 30'000; ++i) distinct += std::to_string(i * 7919) + "\r";
  inputs.push_back({"NoDuplicates", {distinct}, kTinyBudget});
  // The longest line each budget carries, twice, and one byte shorter, among words.
  const std::string longest(16 * 1024, 'x');
  inputs.push_back({"TheLongestLine", {longest + "\n" + longest + "\r" + longest.substr(1)}, kTinyBudget});
  const std::string longer(64 * 1024, 'y');
  inputs.push_back({"TheLongestLineAmongWords",
                    {Words(random, 5'000, 2'000, "\n") + longer + "\n" + Words(random, 5'000, 2'000, "\n") +
                     longer + "\r\n" + longer.substr(1) + "\n" + Words(random, 5'000, 2'000, "\n")},
                    kSmallBudget});
  std::string one;
  for (int i = 0; i < 20'000; ++i) one += "same\r\n";
  inputs.push_back({"OneLineRepeated", {one}, kTinyBudget});
  inputs.push_back({"LinesAcrossPiecesAndBuffers", {LongLines(4096)}, kTinyBudget});
  inputs.push_back({"LinesLongerThanTheBudgetOverThePartitions", {LongLines(12'000) + LongLines(12'000)},
                    kSmallBudget});
  inputs.push_back({"TerminatorsAtPieceEdges", {TerminatorsAtPieceEdges()}, kTinyBudget});
  inputs.push_back({"RandomBytes", {RandomBytes(random, 200'000)}, kTinyBudget});
  // Files joined without separator: lines that run on from one file into the next,
  // a CR ending one file and an LF starting the next, cuts at 0x00 and 0x1A.
  inputs.push_back({"LinesAcrossFiles",
                    {"ab", "c\r", "\nab", "c", "", "x\x1ahidden\n", "\ny\0gone", "abc\nx"},
                    kTinyBudget});
  std::vector<std::string> pieces;
  std::string words = Words(random, 30'000, 9'000, "\n");
  for (std::size_t at = 0; at < words.size(); at += 5'003) pieces.push_back(words.substr(at, 5'003));
  inputs.push_back({"ManyFilesCutMidLine", pieces, kTinyBudget});
  inputs.push_back({"Empty", {"", "\r\n\n"}, kTinyBudget});
  // More lines than the last pass's bitmap holds under the tiny budget (64 Ki lines):
  // its window moves on between batches of blocks, and within them.
  inputs.push_back({"LinesPastTheBitmapsWindow", {Words(random, 150'000, 40'000, "\n")}, kTinyBudget});
  return inputs;
}

void PrintTo(const Input& c, std::ostream* out) { *out << c.name; }

// The run as the external way makes it: a private spill folder under `spill`, which
// must be empty again afterwards.
struct ExternalCase {
  ScratchFolder folder;
  std::vector<std::string> paths;

  explicit ExternalCase(const std::vector<std::string>& files) {
    fs::create_directory(folder / "spill");
    for (std::size_t i = 0; i < files.size(); ++i) {
      paths.push_back(folder / ("in" + std::to_string(i) + ".txt"));
      WriteFile(paths.back(), files[i]);
    }
  }
  void Prepare(RunHarness& run, std::int64_t budget) const { Prepare(run.engine, budget); }
  void Prepare(Engine& engine, std::int64_t budget) const {
    engine.memoryBudget.bytes = budget;
    engine.memoryBudget.spillParent = folder / "spill";
  }
  bool SpillFolderEmpty() const { return fs::is_empty(folder.path() / "spill"); }
};

class ExternalInputs : public ::testing::TestWithParam<Input> {};
INSTANTIATE_TEST_SUITE_P(Run, ExternalInputs, ::testing::ValuesIn(Inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ExternalInputs, MatchTheModelAndTheInMemoryRun) {
  const Input& c = GetParam();
  ExternalCase files(c.files);
  const testing::ModelResult model = ReferenceRun(c.files);

  RunHarness inMemory;
  const std::string memoryOut = files.folder / "memory.out";
  ASSERT_EQ(inMemory.Run(files.paths, memoryOut, OutputPath::kInMemory).status,
            RunOutcome::Status::kCompleted);

  RunHarness external;
  files.Prepare(external, c.budget);
  const std::string externalOut = files.folder / "external.out";
  RunOutcome outcome = external.Run(files.paths, externalOut, OutputPath::kExternal);
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  EXPECT_NE(external.window.log.find("-分区文件："), std::string::npos);
  EXPECT_TRUE(ReadFile(externalOut) == model.output);
  EXPECT_TRUE(ReadFile(externalOut) == ReadFile(memoryOut));
  EXPECT_EQ(external.engine.state.lineCount, model.lines);
  EXPECT_EQ(external.engine.state.uniqueCount, model.unique);
  for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_TRUE(ReadFile(files.paths[i]) == c.files[i]);
  EXPECT_TRUE(files.SpillFolderEmpty());
}

// Hashes that collide, through the engine's seam: every line in one partition, which
// no split can make smaller, and index words that agree on every line.
std::uint64_t OneHash(const char*, std::size_t, std::uint64_t) { return 0x1234567890ABCDEFULL; }
// Lines of one length collide; the seed still matters, so splits part lengths.
std::uint64_t LengthHash(const char*, std::size_t n, std::uint64_t seed) {
  return (static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ULL) ^ (seed << 40);
}

// Ignoring case, the lines that collide are told apart, or found equal, by their
// texts in any case: the same words again, some in capitals.
TEST(ExternalRun, GivesTheSameBytesWhenHashesCollide) {
  std::mt19937 random(7);
  std::string text = Words(random, 6'000, 2'500, "\n") + LongLines(3000);
  std::string capitals = Words(random, 2'000, 2'500, "\n");
  for (char& c : capitals) {
    if (c == 'w' && random() % 2 == 0) c = 'W';
  }
  for (bool ignoreCase : {false, true}) {
    const std::string input = ignoreCase ? text + capitals + "LL\nll\nLl\n" : text;
    testing::ModelOptions options;
    options.ignoreCase = ignoreCase;
    for (MemoryBudget::LineHash hash : {&OneHash, &LengthHash}) {
      SCOPED_TRACE(ignoreCase ? "ignoring case" : "exact");
      ExternalCase files({input});
      RunHarness run;
      files.Prepare(run, kTinyBudget);
      run.engine.memoryBudget.lineHash = hash;
      run.engine.ignoreCase = ignoreCase;
      const std::string out = files.folder / "out";
      ASSERT_EQ(run.Run(files.paths, out, OutputPath::kExternal).status, RunOutcome::Status::kCompleted);
      EXPECT_TRUE(ReadFile(out) == ReferenceRun({input}, {}, options).output);
      EXPECT_TRUE(files.SpillFolderEmpty());
    }
  }
}

// The hash that ignores case is the hash of the line in lower case, at every length
// about its eight-byte steps and for bytes of every value (those above 0x80 unchanged).
TEST(LineHash, IgnoringCaseHashesTheLineInLowerCase) {
  std::mt19937 random(8);
  std::string bytes(40, '\0');
  for (int round = 0; round < 200; ++round) {
    for (char& c : bytes) c = static_cast<char>(round % 2 == 0 ? random() : 'A' + random() % 58);
    std::string lower = bytes;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{3}, external::kIndexSeed}) {
        ASSERT_EQ(external::OwnLineHashAnyCase(bytes.data(), n, seed),
                  external::OwnLineHash(lower.data(), n, seed))
            << "length " << n;
      }
    }
  }
}

// Lines longer than a read piece (4 KiB at the tiny budget) are compared with the
// lines already met a piece at a time: lines of one length that differ only in their
// first, a middle or their last byte, at the edges of the pieces, each met again in
// another order, some of them listed, with the run's hash and with hashes under which
// every such line collides with every other; and under --ignore-case.
TEST(ExternalRun, ComparesLongLinesInPiecesAgainstEveryLineAlike) {
  const std::string base(12'000, 'p');
  std::vector<std::string> variants{base};
  for (std::size_t at : {0, 1, 4095, 4096, 4097, 6000, 8191, 8192, 11'999}) {
    variants.push_back(base);
    variants.back()[at] = 'q';
  }
  std::mt19937 random(11);
  std::string text = Words(random, 2'000, 800, "\n");
  for (const std::string& v : variants) text += v + "\n";
  text += Words(random, 2'000, 800, "\r\n");
  for (auto v = variants.rbegin(); v != variants.rend(); ++v) text += *v + "\r\n" + *v + "\n";
  text += base.substr(1) + "\n" + base + "p\n" + base + "\n";
  const std::string list = variants[3] + "\n" + variants[7] + "\n" + base + "q\n" + Words(random, 200, 800, "\n");
  // Under --ignore-case, a line whose last piece differs from another's only in letter
  // case is that line.
  std::string upper = base;
  upper[11'000] = 'P';
  text += upper + "\n" + variants[5] + "\n";
  for (const bool withList : {false, true}) {
    for (MemoryBudget::LineHash hash : {MemoryBudget::LineHash{nullptr}, &OneHash, &LengthHash}) {
      for (const bool anyCase : {false, true}) {
        // The seam's hashes do not fold case: under --ignore-case the run's own only.
        if (anyCase && hash != nullptr) continue;
        ExternalCase files({text});
        RunHarness run;
        files.Prepare(run, kTinyBudget);
        run.engine.memoryBudget.lineHash = hash;
        run.engine.ignoreCase = anyCase;
        if (withList) {
          run.engine.removeLists.push_back(files.folder / "list");
          WriteFile(run.engine.removeLists.back(), list);
        }
        run.engine.duplicatesPath = files.folder / "left-out";
        const std::string out = files.folder / "out";
        ASSERT_EQ(run.Run(files.paths, out, OutputPath::kExternal).status, RunOutcome::Status::kCompleted);
        testing::ModelOptions options;
        options.ignoreCase = anyCase;
        const testing::ModelResult model = ReferenceRun(
            {text}, withList ? std::vector<std::string>{list} : std::vector<std::string>{}, options);
        EXPECT_TRUE(ReadFile(out) == model.output) << withList << anyCase;
        EXPECT_TRUE(ReadFile(files.folder / "left-out") == model.leftOut) << withList << anyCase;
        EXPECT_EQ(run.engine.state.uniqueCount, model.unique);
        EXPECT_TRUE(files.SpillFolderEmpty());
      }
    }
  }
}

// A line longer than the budget can carry fails the run before anything is written.
TEST(ExternalRun, FailsOnALineTooLongForTheBudgetWithNothingChanged) {
  const std::string text = "a\n" + std::string(40'000, 'L') + "\na\n";
  ExternalCase files({text});
  WriteFile(files.folder / "old", "older\r\n");
  RunHarness run;
  files.Prepare(run, kTinyBudget);
  RunOutcome outcome = run.Run(files.paths, files.folder / "old", OutputPath::kExternal);
  EXPECT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_NE(outcome.message.find("有一行长于 "), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find("原来的文件没有改变"), std::string::npos) << outcome.message;
  EXPECT_EQ(ReadFile(files.folder / "old"), "older\r\n");
  EXPECT_TRUE(ReadFile(files.paths[0]) == text);
  EXPECT_TRUE(files.SpillFolderEmpty());
  EXPECT_FALSE(run.engine.runActive);
}

// A spill folder that cannot be made: the message names the folder and the reason,
// and nothing is written.
TEST(ExternalRun, NamesATemporaryFolderThatCannotBeUsed) {
  ScratchFolder folder;
  WriteFile(folder / "in.txt", "a\nb\na\n");
  WriteFile(folder / "a-file", "");
  for (const std::string& parent : {folder / "missing", folder / "a-file"}) {
    RunHarness run;
    run.engine.memoryBudget.spillParent = parent;
    RunOutcome outcome = run.Run({folder / "in.txt"}, "", OutputPath::kExternal);
    EXPECT_EQ(outcome.status, RunOutcome::Status::kFailed);
    // The reason is the system's own wording, which differs between systems.
    const std::string head = "无法使用临时文件夹：" + parent + "（";
    const std::string tail = "）。原来的文件没有改变。";
    ASSERT_GT(outcome.message.size(), head.size() + tail.size()) << outcome.message;
    EXPECT_EQ(outcome.message.substr(0, head.size()), head);
    EXPECT_EQ(outcome.message.substr(outcome.message.size() - tail.size()), tail);
    EXPECT_EQ(ReadFile(folder / "in.txt"), "a\nb\na\n");
  }
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"a-file", "in.txt"}));
}

// Stops held at a check point of each pass: the stop is asked for at the third look at
// pending messages within the pass, so the pass is surely under way (its closing log
// line has not been written) when the stop takes effect.
struct StopCase {
  const char* name;
  const char* phaseLine;  // in the log from the start of the pass
  const char* doneLine;   // in the log once the pass is over
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ExternalStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ExternalStop, LeavesEverythingAsItWasAndNoSpillFolder) {
  const StopCase& c = GetParam();
  std::mt19937 random(11);
  // Many partitions, each of more than 4,096 records between looks, and several pieces.
  const std::string text = Words(random, 200'000, 80'000, "\r\n");
  ExternalCase files({text});
  RunHarness run;
  files.Prepare(run, 2 * 1024 * 1024);
  // The stop is asked at the run's first look at its messages inside the pass: how
  // many more looks the pass would take depends on how its work falls between the
  // threads, which a loaded machine changes.
  bool requested = false;
  run.window.onPending = [&](long long) {
    const std::string& log = run.window.log;
    if (requested || log.find(c.phaseLine) == std::string::npos ||
        log.find(c.doneLine) != std::string::npos) {
      return;
    }
    requested = true;
    RequestStop(run.engine);
  };
  run.Run(files.paths, "", OutputPath::kExternal);
  ASSERT_TRUE(requested);
  EXPECT_EQ(run.ended, EndReason::kStopRequested);
  EXPECT_EQ(run.window.log.find(c.doneLine), std::string::npos);
  EXPECT_TRUE(ReadFile(files.paths[0]) == text) << "the input changed";
  EXPECT_EQ(files.folder.Entries(), (std::vector<std::string>{"in0.txt", "spill"}));
  EXPECT_TRUE(files.SpillFolderEmpty());
  EXPECT_FALSE(run.engine.runActive);
}

const StopCase kStopCases[] = {
    {"WhileSplittingIntoPartitions", "正在读入文件", "-读入全部文件用时"},
    {"WhileSearchingPartitions", "正在找出重复", "-找出重复用时"},
    {"WhileWritingKeptLines", "正在保存结果到文件", "-保存结果到文件用时"},
};
INSTANTIATE_TEST_SUITE_P(Run, ExternalStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The input changed while the duplicates are searched, after the first pass has read
// it and before the last reads it again: the last pass reads the file the first one
// read, or the run fails with nothing written; it never picks lines of another file by
// the first one's line numbers.
struct SwapCase {
  const char* name;
  bool inPlace;       // the same file written over; else another renamed into its place
  std::size_t files;  // the input in this many files, the last one changed
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class ExternalSwap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(ExternalSwap, ReadsTheFirstFileAgainOrFailsWithNothingChanged) {
  const SwapCase& c = GetParam();
  std::mt19937 random(13);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i + 1 < c.files; ++i) texts.push_back(Words(random, 100, 20'000, "\n"));
  texts.push_back(Words(random, 60'000, 20'000, "\n"));
  const std::string& text = texts.back();
  std::string other = text;
  std::reverse(other.begin(), other.end());
  ExternalCase files(texts);
  const std::string& changed = files.paths.back();
  // Written long ago, so that a write during the run surely moves its time.
  fs::last_write_time(changed, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string out = files.folder / "out";
  WriteFile(out, "older\r\n");
  std::vector<std::string> entries = files.folder.Entries();
  RunHarness run;
  files.Prepare(run, 1024 * 1024);
  bool swapped = false;
  // Where the system refuses to rename over a file held open (Windows), the input
  // stays as it was.
  bool refused = false;
  run.window.onPending = [&](long long) {
    const std::string& log = run.window.log;
    if (swapped || log.find("正在找出重复") == std::string::npos) return;
    swapped = true;
    if (c.inPlace) {
      std::ofstream(changed, std::ios::binary | std::ios::in | std::ios::out) << other;
    } else {
      WriteFile(files.folder / "other", other);
      std::error_code error;
      fs::rename(files.folder / "other", changed, error);
      if (error) {
        refused = true;
        fs::remove(files.folder / "other");
      }
    }
  };
  RunOutcome outcome = run.Run(files.paths, out, OutputPath::kExternal);
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(ReadFile(changed) == (refused ? text : other));
  // A file held open between the passes is read again as it was; one opened again by
  // name must be the same file, unwritten.
  if (c.inPlace || (c.files > kKeptOpen && !refused)) {
    ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
    EXPECT_EQ(outcome.message, "文件在处理期间被改变：" + changed + "。原来的文件没有改变。");
    EXPECT_EQ(ReadFile(out), "older\r\n");
  } else {
    ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
    EXPECT_TRUE(ReadFile(out) == ReferenceRun(texts).output);
  }
  EXPECT_EQ(files.folder.Entries(), entries);
  EXPECT_TRUE(files.SpillFolderEmpty());
}

const SwapCase kSwapCases[] = {
    {"AnotherFileRenamedIntoPlace", false, 1},
    {"TheFileWrittenOverInPlace", true, 1},
    {"AnotherRenamedIntoPlaceOfAFileOpenedAgain", false, kKeptOpen + 6},
    {"AFileOpenedAgainWrittenOverInPlace", true, kKeptOpen + 6},
};
INSTANTIATE_TEST_SUITE_P(Run, ExternalSwap, ::testing::ValuesIn(kSwapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Word-list lines of ten bytes with their ends (nine with a CR LF): "w" and eight
// digits below `distinct`.
std::string TenByteWords(std::mt19937& random, int lines, int distinct, const char* end) {
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const std::string number = std::to_string(pick(random));
    text += 'w';
    text += std::string(std::strlen(end) == 1 ? 8 - number.size() : 7 - number.size(), '0');
    text += number;
    text += end;
  }
  return text;
}

// What the free-space check asks for up front is no less than what the run spills on
// word lists, at its most: from the end of the first pass, when every partition is on
// the disk, through the searches, which add parts where a partition is split again
// and kept numbers as they delete what they have searched. The last pass adds nothing.
TEST(ExternalRun, AsksForNoLessSpaceThanItSpills) {
  std::mt19937 random(17);
  struct Case {
    std::int64_t budget;
    std::string text;
  } cases[] = {
      {kTinyBudget, TenByteWords(random, 100'000, 60'000, "\n")},
      {kSmallBudget, TenByteWords(random, 150'000, 150'000, "\r\n")},
      {1024 * 1024, TenByteWords(random, 300'000, 100'000, "\n")},
      {1024 * 1024, TenByteWords(random, 100'000, 100'000, "\n")},
      {kSmallBudget, TenByteWords(random, 200'000, 50'000, "\n")},
  };
  for (const Case& c : cases) {
    ExternalCase files({c.text});
    RunHarness run;
    files.Prepare(run, c.budget);
    std::uintmax_t spilled = 0;
    run.window.onPending = [&](long long) {
      const std::string& log = run.window.log;
      if (log.find("正在找出重复") == std::string::npos || log.find("正在保存结果到文件") != std::string::npos) {
        return;
      }
      // The searches delete files meanwhile: one gone before its size is read counts 0.
      std::uintmax_t now = 0;
      std::error_code error;
      for (const auto& entry : fs::recursive_directory_iterator(files.folder / "spill", error)) {
        const std::uintmax_t size = fs::file_size(entry.path(), error);
        if (!error) now += size;
      }
      spilled = std::max(spilled, now);
    };
    ASSERT_EQ(run.Run(files.paths, files.folder / "out", OutputPath::kExternal).status,
              RunOutcome::Status::kCompleted);
    const external::Bytes size = c.text.size();
    const external::Bytes estimate = external::EstimatedSpill(external::MakePlan(c.budget, size, run.engine.threads), size, 0);
    EXPECT_GT(spilled, size);
    EXPECT_LE(spilled, estimate) << c.budget << " " << size;
  }
}

TEST(ExternalRun, LogsItsPhasesAndMovesTheBarThroughThem) {
  std::mt19937 random(5);
  ExternalCase files({Words(random, 50'000, 20'000, "\n"), "tail\n"});
  RunHarness run;
  files.Prepare(run, 1024 * 1024);
  // The progress weights as each pass's closing line is written: {base, weight}.
  std::vector<std::pair<int, int>> weights;
  const std::string durationEnd = " 秒 \r\n";
  run.window.onLog = [&](const std::string& log) {
    if (log.size() > durationEnd.size() &&
        log.compare(log.size() - durationEnd.size(), durationEnd.size(), durationEnd) == 0) {
      weights.emplace_back(run.engine.state.progressBase.load(), run.engine.state.phaseWeight.load());
    }
  };
  ASSERT_EQ(run.Run(files.paths, files.folder / "out", OutputPath::kExternal).status,
            RunOutcome::Status::kCompleted);
  const std::string& log = run.window.log;
  std::size_t at = 0;
  for (const char* line :
       {"\r\n-正在读入文件.......... ", "\r\n-第 1 个文件大小:", "\r\n-第 2 个文件大小:5",
        "...-读入全部文件用时： ", "-处理前文件行数： 5.0001万行。\r\n", "-分区文件： ",
        "\r\n-正在找出重复，请稍候............-找出重复用时： ", "-处理后文件行数： ",
        "\r\n-正在保存结果到文件，请稍候.......-保存结果到文件用时： ", "-总用时： ",
        "-结果文件大小： "}) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in " << log;
    at = found;
  }
  EXPECT_EQ(weights, (std::vector<std::pair<int, int>>{{0, 40}, {40, 35}, {75, 25}, {75, 25}}));
  ASSERT_EQ(run.window.messages.size(), 1u);
  EXPECT_NE(run.window.messages[0].text.find("去除重复数："), std::string::npos);
}

// Inputs that turn out larger than the run expected (a compressed file, a file grown
// since it was measured, standard input or a pipe): the run starts in memory and turns
// to the external way once the content read passes what its budget lets it hold in
// memory (a third of 192 KiB here), the content read so far going to the partitions
// first. The result, the left-out lines and the counts are those of the model.
struct TurnCase {
  const char* name;
  std::vector<std::string> files;
  bool compressed = false;  // the first file written gzip-compressed
  bool streaming = false;   // the streaming way chosen up front
  std::vector<std::string> lists;
};

void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.name; }

constexpr std::int64_t kTurnBudget = 192 * 1024;
constexpr std::size_t kTurnAt = kTurnBudget / 3;

std::vector<TurnCase> TurnCases() {
  std::mt19937 random(29);
  std::vector<TurnCase> cases;
  cases.push_back({"OneFile", {Words(random, 40'000, 15'000, "\r\n")}, false, false, {}});
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back(Words(random, 4'000, 6'000, "\n"));
  cases.push_back({"InTheThirdOfFiveFiles", five, false, false, {}});
  cases.push_back({"ACutBeforeTheTurn",
                   {Words(random, 2'000, 1'000, "\n") + std::string(1, '\0') + Words(random, 20'000, 1'000, "\n"),
                    Words(random, 20'000, 8'000, "\n")},
                   false, false, {}});
  cases.push_back({"ACutAfterTheTurn",
                   {Words(random, 20'000, 8'000, "\n") + "\x1a" + "gone\n", "next\nw1\n"}, false, false, {}});
  // A CR as the last byte the loading holds and its LF the first one after; a line
  // that runs across the turn.
  std::string edge = Words(random, 20'000, 3'000, "\n");
  edge.resize(kTurnAt);
  cases.push_back({"ACrLfAtTheTurn", {edge + "\r\n" + edge + "\r\n" + Words(random, 9'000, 3'000, "\r")}, false, false, {}});
  std::string across = Words(random, 20'000, 3'000, "\n");
  across.resize(kTurnAt - 300, 'y');
  cases.push_back({"ALineAcrossTheTurn", {across + std::string(2'000, 'z') + "\n" + across}, false, false, {}});
#if defined(QUORRIN_HAVE_ZLIB)
  cases.push_back({"ACompressedFile", {Words(random, 60'000, 20'000, "\n"), "tail\n"}, true, false, {}});
#endif
  // The turn past the files held open between the passes: the later ones are opened
  // again by name.
  std::vector<std::string> many;
  for (int i = 0; i < 90; ++i) many.push_back(Words(random, 150, 2'000, "\n"));
  cases.push_back({"PastTheFilesHeldOpen", many, false, false, {}});
  // Its look, taken by the loading at its first bytes, is logged once it has been read.
  cases.push_back({"AFileThatLooksLikeUtf16", {"\xff\xfe" + Words(random, 40'000, 15'000, "\n"), "tail\n"},
                   false, false, {}});
  cases.push_back({"FromTheStreamingWay", {Words(random, 40'000, 15'000, "\n")}, false, true, {}});
  cases.push_back({"WithListsAndLeftOutLines", {Words(random, 30'000, 10'000, "\n"), Words(random, 5'000, 10'000, "\n")},
                   false, false, {Words(random, 3'000, 10'000, "\r\n")}});
  return cases;
}

class ExternalTurn : public ::testing::TestWithParam<TurnCase> {};
INSTANTIATE_TEST_SUITE_P(Run, ExternalTurn, ::testing::ValuesIn(TurnCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ExternalTurn, StartsInMemoryAndTurnsWithTheSameBytes) {
  const TurnCase& c = GetParam();
  ExternalCase files(c.files);
#if defined(QUORRIN_HAVE_ZLIB)
  if (c.compressed) WriteFile(files.paths[0], testing::Gzip(c.files[0]));
#endif
  const testing::ModelResult model = ReferenceRun(c.files, c.lists);
  FakeWindow window;
  Engine engine(window);
  window.items = files.paths;
  RecountFiles(engine);
  window.outputPath = files.folder / "out";
  WriteFile(window.outputPath, "older\r\n");
  engine.readCompressed = true;
  engine.duplicatesPath = files.folder / "left-out";
  for (std::size_t i = 0; i < c.lists.size(); ++i) {
    engine.removeLists.push_back(files.folder / ("list" + std::to_string(i)));
    WriteFile(engine.removeLists.back(), c.lists[i]);
  }
  files.Prepare(engine, kTurnBudget);
  // As the command line counts a compressed file, or a file grown since: the size
  // known up front says the input fits.
  engine.state.totalBytes = c.streaming ? kStreamingThreshold + 1 : 1000;
  engine.memoryBudget.guessedBytes = engine.state.totalBytes;
  const RunOutcome outcome = StartRun(engine);
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message << window.log;
  EXPECT_NE(window.log.find("-分区文件："), std::string::npos) << window.log;
  EXPECT_TRUE(ReadFile(files.folder / "out") == model.output);
  EXPECT_TRUE(ReadFile(files.folder / "left-out") == model.leftOut);
  EXPECT_EQ(engine.state.lineCount, model.lines);
  EXPECT_EQ(engine.state.uniqueCount, model.unique);
  // One size line a file, in order, whether the loading or the external run read it.
  std::size_t at = 0;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    at = window.log.find("\r\n-第 " + std::to_string(i + 1) + " 个文件大小:", at);
    ASSERT_NE(at, std::string::npos) << window.log;
  }
  EXPECT_EQ(window.log.find("\r\n-第 " + std::to_string(c.files.size() + 1) + " 个"), std::string::npos);
  const std::string utf16 = "\r\n-第 1 个文件像是 UTF-16 编码";
  const std::size_t look = window.log.find(utf16);
  EXPECT_EQ(look != std::string::npos, c.files[0].rfind("\xff\xfe", 0) == 0) << window.log;
  if (look != std::string::npos) {
    EXPECT_GT(look, window.log.find("\r\n-第 1 个文件大小:"));
    EXPECT_EQ(window.log.find(utf16, look + 1), std::string::npos);
  }
  EXPECT_TRUE(files.SpillFolderEmpty());
}

TEST(MemoryBudget, TakesTheExternalRunWhereMemoryWouldNotHoldTheOthers) {
  struct Case {
    std::int64_t budget;
    bool force;
    std::int64_t inputBytes;
    bool external;
  } cases[] = {
      {0, false, std::int64_t{1} << 40, false},      // no budget: the window's runs
      {300'000'000, false, 100'000'000, false},       // 3 x the input fits
      {300'000'000, false, 100'000'001, true},
      {300'000'000, true, 10, true},                  // forced
      {1, false, 0, false},                           // an empty or unknown input
  };
  for (const Case& c : cases) {
    MemoryBudget budget;
    budget.bytes = c.budget;
    budget.forceExternal = c.force;
    EXPECT_EQ(TakesExternalRun(budget, c.inputBytes), c.external) << c.budget << " " << c.inputBytes;
  }
  EXPECT_GE(DefaultMemoryBudget(), std::int64_t{16} << 20);
}

TEST(StartRun, TakesTheExternalRunWhenTheBudgetIsShort) {
  ScratchFolder folder;
  WriteFile(folder / "in.txt", "b\na\nb\n");
  fs::create_directory(folder / "spill");
  for (std::int64_t budget : {std::int64_t{17}, std::int64_t{18}}) {
    FakeWindow window;
    Engine engine(window);
    window.items = {folder / "in.txt"};
    RecountFiles(engine);
    engine.memoryBudget.bytes = budget;
    engine.memoryBudget.spillParent = folder / "spill";
    ASSERT_EQ(StartRun(engine).status, RunOutcome::Status::kCompleted);
    EXPECT_EQ(window.log.find("-分区文件：") != std::string::npos, budget < 18) << budget;
    EXPECT_EQ(ReadFile(folder / "in.txt"), "b\r\na\r\n");
    WriteFile(folder / "in.txt", "b\na\nb\n");
  }
}

}  // namespace
}  // namespace quorrin
