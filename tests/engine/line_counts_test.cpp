// Occurrence counts (--count) and the most frequent lines (--top K) on every way of
// running, against the reference model: alone, with the remove-lists, the length
// bounds, the file of left-out lines and the LF line end. The result, the left-out
// lines and the counts must agree byte for byte on the three ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "file_list.h"
#include "line_counts.h"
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

struct CountCase {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> lists;
  bool counts = true;
  long long top = -1;
  bool lineFeedOnly = false;
  std::size_t minLength = 0;
  std::size_t maxLength = SIZE_MAX;
  bool ignoreCase = false;
  bool Bounded() const { return minLength != 0 || maxLength != SIZE_MAX; }
};

// `lines` lines, line k of them "w" and a number drawn so that small numbers come far
// more often than large ones: counts from one to thousands, many of them tied.
std::string SkewedWords(std::mt19937& random, int lines) {
  std::geometric_distribution<int> pick(0.01);
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += 'w';
    text += std::to_string(pick(random));
    text += i % 3 == 0 ? "\n" : "\r\n";
  }
  return text;
}

std::vector<CountCase> CountCases() {
  std::mt19937 random(2020);
  std::vector<CountCase> cases;
  cases.push_back({"CountsInFirstOccurrenceOrder", {"b\na\nb\nc\nb\na\n"}, {}});
  // A line counted whole where it runs from one file into the next.
  cases.push_back({"CountsAcrossFiles", {"ab", "c\nx\nabc\n", "abc"}, {}});
  cases.push_back({"CountsWithLf", {"a\r\nb\na\r\n"}, {}, true, -1, true});
  // Counts of several digits.
  std::string many = "r\n";
  for (int i = 0; i < 12'345; ++i) many += "q\r\n";
  cases.push_back({"CountsOfManyDigits", {many + "r"}, {}});
  // A listed line is not written; the others count all their occurrences.
  cases.push_back({"CountsWithLists", {"a\nb\na\nc\nb\na\n"}, {"b\n"}});
  cases.push_back({"CountsWithBounds", {"a\nbb\nccc\nbb\na\nccc\nccc\n"}, {}, true, -1, false, 2, 2});
  // Most frequent first; ties in first-occurrence order, not by text.
  cases.push_back({"TopTiesInFirstOccurrenceOrder", {"z\ny\nx\ny\nz\nw\nx\n"}, {}, false, 2});
  cases.push_back({"TopMostFrequentFirst", {"a\nb\nc\nc\nb\nc\nd\n"}, {}, false, 3});
  cases.push_back({"TopLargerThanTheLines", {"a\nb\nb\n"}, {}, false, 10});
  cases.push_back({"TopOfNone", {"a\nb\nb\n"}, {}, false, 0});
  cases.push_back({"TopWithCounts", {"a\nb\nb\n"}, {}, true, 1});
  // The most frequent line listed, or out of bounds: the next ones are the top.
  cases.push_back({"TopWithLists", {"a\na\na\nb\nb\nc\n"}, {"a"}, false, 1});
  cases.push_back({"TopWithBounds", {"a\na\na\nbb\nbb\nc\nbb\n"}, {}, false, 2, true, 2, 5});
  cases.push_back({"TopOfEmptyInput", {""}, {}, false, 5});
  // Spellings that differ only in letter case count together, under the first; a
  // listed spelling removes them all.
  cases.push_back({"CountsInAnyCase", {"Pass\npass\nPASS\nx\nX\ny\n"}, {}, true, -1, false, 0, SIZE_MAX, true});
  cases.push_back({"TopInAnyCase", {"b\nA\nB\na\nb\nc\nC\nc\nc\n"}, {"q"}, false, 2, true, 0, SIZE_MAX, true});
  cases.push_back({"TopInAnyCaseWithLists", {"Aa\naA\nAA\nbb\nBb\ncc\n"}, {"aa"}, true, 5, false, 0, SIZE_MAX, true});
  cases.push_back({"ManyWordsCounted",
                   {Words(random, 40'000, 9'000, "\r\n")},
                   {Words(random, 2'000, 20'000, "\n")}});
  cases.push_back({"ManyWordsTop",
                   {SkewedWords(random, 60'000)},
                   {Words(random, 50, 100, "\n")},
                   false,
                   1'000,
                   true});
  cases.push_back({"ManyWordsTopOfAll", {SkewedWords(random, 30'000)}, {}, false, 1'000'000});
  cases.push_back({"ManyWordsTopBounded", {Words(random, 40'000, 12'000, "\n")}, {}, false, 700, false, 5, 5});
  std::string spellings = SkewedWords(random, 30'000);
  for (std::size_t i = 0; i < spellings.size(); i += 3) {
    if (spellings[i] == 'w') spellings[i] = 'W';
  }
  cases.push_back({"ManyWordsTopInAnyCase", {spellings}, {"W1\nw2\n"}, true, 600, false, 0, SIZE_MAX, true});
  return cases;
}

using PathAndCase = testing::PathAndCase<CountCase>;

class LineCounts : public ::testing::TestWithParam<PathAndCase> {};
INSTANTIATE_TEST_SUITE_P(Run, LineCounts, ::testing::ValuesIn(testing::OnEveryPath(CountCases())),
                         [](const auto& info) {
                           return std::string(testing::PathName(info.param.path)) + "_" +
                                  info.param.c.name;
                         });

TEST_P(LineCounts, MatchTheModel) {
  const CountCase& c = GetParam().c;
  const OutputPath path = GetParam().path;
  // With the file of left-out lines and without: the counts change nothing in it.
  for (bool withLeftOut : {true, false}) {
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
    if (withLeftOut) run.engine.duplicatesPath = folder / "left-out";
    run.engine.writeCounts = c.counts;
    run.engine.topLines = c.top;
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
    options.counts = c.counts;
    options.top = c.top;
    options.ignoreCase = c.ignoreCase;
    const testing::ModelResult model = ReferenceRun(c.inputs, c.lists, options);
    // The same run without counts leaves the same lines out.
    ModelOptions plain = options;
    plain.counts = false;
    plain.top = -1;
    const testing::ModelResult uncounted = ReferenceRun(c.inputs, c.lists, plain);

    const std::string out = folder / "out";
    const RunOutcome outcome = run.Run(inputs, out, path);
    ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
    EXPECT_TRUE(ReadFile(out) == model.output) << ReadFile(out).substr(0, 2000);
    if (withLeftOut) {
      EXPECT_TRUE(ReadFile(run.engine.duplicatesPath) == uncounted.leftOut)
          << ReadFile(run.engine.duplicatesPath).substr(0, 2000);
    }
    const RunState& state = run.engine.state;
    EXPECT_EQ(state.lineCount, model.lines);
    EXPECT_EQ(state.uniqueCount, model.unique);
    EXPECT_EQ(state.listedCount, model.listed);
    EXPECT_EQ(state.byLengthCount, model.byLength);
    ASSERT_FALSE(run.window.messages.empty());
    const std::string& summary = run.window.messages.back().text;
    if (c.top >= 0) {
      const std::int64_t written = std::min<std::int64_t>(c.top, model.unique);
      EXPECT_NE(summary.find("写出出现最多的行：" + LineCount(Language::kChinese, written) + "万, "),
                std::string::npos)
          << summary;
    } else {
      EXPECT_EQ(summary.find("写出出现最多"), std::string::npos) << summary;
    }
    if (path == OutputPath::kExternal) {
      EXPECT_TRUE(fs::is_empty(folder / "spill"));
    }
  }
}

// The external run reached otherwise than forced: a run that starts in memory and
// turns external once the content read passes what the budget holds in memory (the
// counts taking over from what was read), and many files, past those held open
// between the passes, read again in every round of a top too large for one.
TEST(LineCounts, SameBytesWhereTheRunTurnsExternalOrReadsManyFilesInRounds) {
  std::mt19937 random(31);
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    bool turn;  // else forced external under the tiny budget
    long long top;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 90; ++i) many.push_back(SkewedWords(random, 300));
  const std::vector<Case> cases = {
      {"TurnCounting", {SkewedWords(random, 40'000), "tail\n"}, true, -1},
      {"TurnTop", {SkewedWords(random, 40'000), "tail\n"}, true, 500},
      {"ManyFilesTopInRounds", many, false, 2'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    RunHarness run;
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      inputs.push_back(folder / ("in" + std::to_string(i)));
      WriteFile(inputs.back(), c.inputs[i]);
    }
    fs::create_directory(folder / "spill");
    run.engine.memoryBudget.spillParent = folder / "spill";
    run.engine.writeCounts = true;
    run.engine.topLines = c.top;
    run.engine.duplicatesPath = folder / "left-out";
    ModelOptions options;
    options.counts = true;
    options.top = c.top;
    const testing::ModelResult model = ReferenceRun(c.inputs, {}, options);
    const std::string out = folder / "out";
    RunOutcome outcome;
    if (c.turn) {
      run.window.items = inputs;
      RecountFiles(run.engine);
      run.window.outputPath = out;
      run.engine.memoryBudget.bytes = 192 * 1024;
      // The size known up front says the input fits, as for a compressed file.
      run.engine.state.totalBytes = 1000;
      run.engine.memoryBudget.guessedBytes = 1000;
      outcome = StartRun(run.engine);
    } else {
      run.engine.memoryBudget.bytes = kTinyBudget;
      outcome = run.Run(inputs, out, OutputPath::kExternal);
    }
    ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
    EXPECT_NE(run.window.log.find("-分区文件："), std::string::npos);
    EXPECT_TRUE(ReadFile(out) == model.output) << ReadFile(out).substr(0, 2000);
    EXPECT_TRUE(ReadFile(run.engine.duplicatesPath) == model.leftOut);
    EXPECT_TRUE(fs::is_empty(folder / "spill"));
  }
}

#if defined(QUORRIN_HAVE_ZLIB)
// One gzip file of several steps' worth of lines is searched while it is inflated:
// the counts of the lines searched then go on in the same index, in memory and where
// the run turns to the external one after a step.
TEST(LineCounts, CountOnWhereTheLinesWereSearchedWhileRead) {
  std::mt19937 random(53);
  const std::string content = SkewedWords(random, 3'000'000);
  ScratchFolder folder;
  const std::string packed = folder / "in.txt.gz";
  WriteFile(packed, testing::Gzip(content, 1));
  fs::create_directory(folder / "spill");
  for (long long top : {-1LL, 2'000LL}) {
    ModelOptions options;
    options.counts = true;
    options.top = top;
    const testing::ModelResult model = ReferenceRun({content}, {}, options);
    for (bool turning : {false, true}) {
      SCOPED_TRACE(std::string(top < 0 ? "counts" : "top") + (turning ? ", turning" : ""));
      RunHarness run;
      run.window.items = {packed};
      RecountFiles(run.engine);
      run.window.outputPath = folder / "out";
      run.engine.readCompressed = true;
      run.engine.writeCounts = true;
      run.engine.topLines = top;
      run.engine.memoryBudget.spillParent = folder / "spill";
      run.engine.state.totalBytes = 1000;
      run.engine.memoryBudget.guessedBytes = 1000;
      // A run that counts holds a quarter of the budget in memory: the turn comes at
      // four fifths of the content.
      run.engine.memoryBudget.bytes = turning ? static_cast<std::int64_t>(content.size()) * 16 / 5 : 0;
      const RunOutcome outcome = StartRun(run.engine);
      ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
      EXPECT_EQ(run.window.log.find("-分区文件：") != std::string::npos, turning);
      EXPECT_TRUE(ReadFile(folder / "out") == model.output);
      EXPECT_TRUE(fs::is_empty(folder / "spill"));
    }
  }
}
#endif

// A count's digits, at the powers of ten where their number changes, and the largest.
TEST(LineCountText, DecimalAndATab) {
  const struct {
    std::uint64_t value;
    const char* text;
  } rows[] = {{0, "0\t"},
              {1, "1\t"},
              {9, "9\t"},
              {10, "10\t"},
              {99, "99\t"},
              {100, "100\t"},
              {4'294'967'295u, "4294967295\t"},
              {4'294'967'296u, "4294967296\t"},
              {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615\t"}};
  for (const auto& row : rows) {
    char buffer[32];
    char* end = PutCount(buffer, row.value);
    EXPECT_EQ(std::string(buffer, end), row.text);
    EXPECT_EQ(DecimalDigits(row.value) + 1, std::string(row.text).size());
  }
}

// The heap keeps the best of the lines offered in any order, and a later round takes
// only the lines that rank after the last one of the round before.
TEST(TopLinesHeap, KeepsTheBestInRankOrderAcrossRounds) {
  const std::vector<RankedLine> offered = {{3, 7}, {5, 2}, {3, 1}, {1, 0}, {5, 9}, {2, 4}, {3, 5}};
  TopLines first(3);
  for (const RankedLine& line : offered) first.Offer(line.count, line.number);
  const std::vector<RankedLine> best = first.TakeRanked();
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best[0].number, 2u);
  EXPECT_EQ(best[1].number, 9u);
  EXPECT_EQ(best[2].number, 1u);
  TopLines second(3);
  second.After(best.back());
  for (const RankedLine& line : offered) second.Offer(line.count, line.number);
  const std::vector<RankedLine> next = second.TakeRanked();
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].number, 5u);
  EXPECT_EQ(next[1].number, 7u);
  EXPECT_EQ(next[2].number, 4u);
}

}  // namespace
}  // namespace quorrin
