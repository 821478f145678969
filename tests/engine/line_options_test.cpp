// The command line's line options on every way of running, against the reference
// model: the line end written (--eol), alone and with remove-lists and the file of
// left-out lines. The result, the left-out lines and the counts must agree byte for
// byte on the three ways.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reference_model.h"
#include "run_harness.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::ModelOptions;
using testing::OutputPath;
using testing::ReadFile;
using testing::ReferenceRun;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::Words;
using testing::WriteFile;
namespace fs = std::filesystem;

// Pieces, partition buffers and a partition's share of a few KiB: the external run
// splits its partitions on inputs of tens of kilobytes.
constexpr std::int64_t kTinyBudget = 64 * 1024;

struct OptionCase {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> lists;
  bool lineFeedOnly = false;
  bool leftOut = true;  // with --duplicates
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
  return cases;
}

struct PathAndCase {
  OutputPath path;
  OptionCase c;
};

void PrintTo(const PathAndCase& run, std::ostream* out) {
  *out << testing::PathName(run.path) << "_" << run.c.name;
}

std::vector<PathAndCase> AllRuns() {
  std::vector<PathAndCase> runs;
  for (OutputPath path : {OutputPath::kInMemory, OutputPath::kStreaming, OutputPath::kExternal}) {
    for (const OptionCase& c : OptionCases()) runs.push_back({path, c});
  }
  return runs;
}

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
  if (path == OutputPath::kExternal) {
    fs::create_directory(folder / "spill");
    run.engine.memoryBudget.bytes = kTinyBudget;
    run.engine.memoryBudget.spillParent = folder / "spill";
  }
  ModelOptions options;
  if (c.lineFeedOnly) options.lineEnd = "\n";
  const testing::ModelResult model = ReferenceRun(c.inputs, c.lists, options);

  const std::string out = folder / "out";
  const RunOutcome outcome = run.Run(inputs, out, path);
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  EXPECT_TRUE(ReadFile(out) == model.output) << ReadFile(out);
  if (c.leftOut) {
    EXPECT_TRUE(ReadFile(run.engine.duplicatesPath) == model.leftOut) << ReadFile(run.engine.duplicatesPath);
  }
  const RunState& state = run.engine.state;
  EXPECT_EQ(state.lineCount, model.lines);
  EXPECT_EQ(state.uniqueCount, model.unique);
  EXPECT_EQ(state.listedCount, model.listed);
  if (path == OutputPath::kExternal) {
    EXPECT_TRUE(fs::is_empty(folder / "spill"));
  }
}

}  // namespace
}  // namespace quorrin
