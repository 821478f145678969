// A cascade over the listed files (--each) on every way of running, against the
// reference model: each file's result, the left-out lines and the counts must agree
// byte for byte, and a failure at any step must leave every file as it was.
#include "cascade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file_list.h"
#include "reference_model.h"
#include "run_controller.h"
#include "run_harness.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::kTinyBudget;
using testing::OutputPath;
using testing::ReadFile;
using testing::ReferenceCascade;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::Words;
using testing::WriteFile;
namespace fs = std::filesystem;

struct CascadeCase {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> lists = {};
  bool ignoreCase = false;
};

std::vector<CascadeCase> CascadeCases() {
  std::mt19937 random(2012);
  std::vector<CascadeCase> cases;
  cases.push_back({"LaterFilesLoseEarlierLines", {"a\nb\na\n", "b\nc\nc\nd\n", "a\nd\ne\n"}});
  // Joined, "ab" and "cd" would run on into "abcd" and "cdab".
  cases.push_back({"LastLinesWithoutLineEnds", {"ab", "cd\nab", "ab\r\ncd", "x"}});
  // A CR that ends one file and an LF that starts the next.
  cases.push_back({"CrThenLfAcrossFiles", {"x\r", "\ny\r\nx", "\r\n\ny"}});
  cases.push_back({"EmptyFiles", {"", "a\n", "", "\r\n\n", "a\nb", ""}});
  cases.push_back({"SameContentTwice", {"p\r\nq\r\n", "p\r\nq\r\n", "q\np\nr"}});
  cases.push_back({"OneFile", {"z\ny\nz\r\ny\rw"}});
  // Each file is cut at its own first 0x00 or 0x1A, and its last line ends there.
  cases.push_back({"CutFiles", {std::string("a\0b\nq", 5), "b\x1a" "c\n", "ab\nc"}});
  cases.push_back({"WithRemoveLists", {"a\nb\nc\na\n", "c\nd\ne\nd", "e\nf\nb\n"}, {"b\nd\n", "f"}});
  // Every spelling of a line an earlier file holds, or a list holds, is left out.
  cases.push_back({"IgnoringCase", {"Ab\nab\nc", "AB\nC\nd\nx", "D\nE\ne\nX"}, {"e\n"}, true});
  // Large enough for the external run to split its partitions under the tiny budget.
  cases.push_back({"ManyWords",
                   {Words(random, 9'000, 6'000, "\r\n"), Words(random, 7'000, 9'000, "\n"),
                    Words(random, 200, 100, "\r"), Words(random, 8'000, 12'000, "\n")},
                   {Words(random, 3'000, 20'000, "\n")}});
  return cases;
}

using PathAndCase = testing::PathAndCase<CascadeCase>;

// The inputs in in/, their targets in out/ (each holding an old result), the file of
// left-out lines beside them and a spill folder; the run set up for a path.
struct CascadeRun {
  ScratchFolder folder;
  std::vector<std::string> inputs;
  std::vector<std::string> targets;
  RunHarness run;
  OutputPath path;

  CascadeRun(const std::vector<std::string>& contents, OutputPath p) : path(p) {
    fs::create_directory(folder / "in");
    fs::create_directory(folder / "out");
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string name = "list" + std::to_string(i) + ".txt";
      inputs.push_back(folder / ("in/" + name));
      WriteFile(inputs.back(), contents[i]);
      targets.push_back(folder / ("out/" + name));
      WriteFile(targets.back(), OldContent(i));
    }
    run.engine.cascade.targets = targets;
    run.engine.duplicatesPath = folder / "left-out";
    WriteFile(run.engine.duplicatesPath, "old left-out lines\r\n");
    if (path == OutputPath::kExternal) {
      fs::create_directory(folder / "spill");
      run.engine.memoryBudget.bytes = kTinyBudget;
      run.engine.memoryBudget.spillParent = folder / "spill";
    }
  }

  static std::string OldContent(std::size_t i) { return "old result " + std::to_string(i) + "\r\n"; }

  RunOutcome Run() { return run.Run(inputs, folder / "out", path); }

  std::vector<std::string> TemporariesIn(const std::string& sub) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder / sub)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(platform::kTemporaryPrefix, 0) == 0) found.push_back(name);
    }
    return found;
  }

  // Every target, the file of left-out lines and the inputs as they were before the
  // run, and no temporary file left anywhere.
  void ExpectNothingChanged(const std::vector<std::string>& contents, std::size_t except = SIZE_MAX) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (i == except) continue;
      EXPECT_EQ(ReadFile(targets[i]), OldContent(i)) << targets[i];
      EXPECT_TRUE(ReadFile(inputs[i]) == contents[i]) << inputs[i];
    }
    EXPECT_EQ(ReadFile(run.engine.duplicatesPath), "old left-out lines\r\n");
    EXPECT_TRUE(TemporariesIn("out").empty());
    EXPECT_TRUE(TemporariesIn("").empty());
  }
};

class Cascades : public ::testing::TestWithParam<PathAndCase> {};
INSTANTIATE_TEST_SUITE_P(Run, Cascades, ::testing::ValuesIn(testing::OnEveryPath(CascadeCases())),
                         [](const auto& info) {
                           return std::string(testing::PathName(info.param.path)) + "_" +
                                  info.param.c.name;
                         });

TEST_P(Cascades, MatchTheModel) {
  const CascadeCase& c = GetParam().c;
  CascadeRun r(c.inputs, GetParam().path);
  for (std::size_t i = 0; i < c.lists.size(); ++i) {
    r.run.engine.removeLists.push_back(r.folder / ("remove" + std::to_string(i)));
    WriteFile(r.run.engine.removeLists.back(), c.lists[i]);
  }
  r.run.engine.ignoreCase = c.ignoreCase;
  testing::ModelOptions options;
  options.ignoreCase = c.ignoreCase;
  const testing::CascadeResult model = ReferenceCascade(c.inputs, c.lists, options);
  RunOutcome outcome = r.Run();
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  const Engine& engine = r.run.engine;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    EXPECT_TRUE(ReadFile(r.targets[i]) == model.outputs[i]) << i << ": " << ReadFile(r.targets[i]);
    EXPECT_TRUE(ReadFile(r.inputs[i]) == c.inputs[i]);
    EXPECT_EQ(engine.cascade.counts[i].lines, model.lines[i]) << i;
    EXPECT_EQ(engine.cascade.counts[i].kept, model.kept[i]) << i;
    const std::string logLine = Say(engine, Text::kFileCounts,
                                    {std::to_string(i + 1), Lines(engine, model.lines[i]),
                                     Lines(engine, model.kept[i]), r.targets[i]});
    EXPECT_NE(r.run.window.log.find(logLine), std::string::npos) << logLine << r.run.window.log;
    ASSERT_FALSE(r.run.window.messages.empty());
    EXPECT_NE(r.run.window.messages.back().text.find(
                  Say(engine, Text::kSummaryFile, {r.targets[i], Lines(engine, model.kept[i])})),
              std::string::npos)
        << r.run.window.messages.back().text;
  }
  EXPECT_TRUE(ReadFile(engine.duplicatesPath) == model.whole.leftOut) << ReadFile(engine.duplicatesPath);
  EXPECT_EQ(engine.state.lineCount, model.whole.lines);
  EXPECT_EQ(engine.state.uniqueCount, model.whole.unique);
  EXPECT_EQ(engine.state.listedCount, model.whole.listed);
  EXPECT_TRUE(r.TemporariesIn("out").empty());
  if (GetParam().path == OutputPath::kExternal) {
    EXPECT_TRUE(fs::is_empty(r.folder.path() / "spill"));
  }
}

constexpr OutputPath kEveryPath[] = {OutputPath::kInMemory, OutputPath::kStreaming,
                                     OutputPath::kExternal};

class CascadeFailures : public ::testing::TestWithParam<OutputPath> {};
INSTANTIATE_TEST_SUITE_P(Run, CascadeFailures, ::testing::ValuesIn(kEveryPath),
                         [](const auto& info) { return testing::PathName(info.param); });

std::vector<std::string> FourLists() {
  std::mt19937 random(14);
  return {Words(random, 3'000, 2'000, "\n"), Words(random, 3'000, 3'000, "\r\n"),
          Words(random, 3'000, 4'000, "\n"), Words(random, 1'000, 4'000, "\n")};
}

// The files rewritten where they lie: every file becomes its own result.
TEST_P(CascadeFailures, FilesRewrittenInPlaceMatchTheModel) {
  const std::vector<std::string> contents = FourLists();
  CascadeRun r(contents, GetParam());
  r.run.engine.cascade.targets = r.inputs;
  const testing::CascadeResult model = ReferenceCascade(contents);
  RunOutcome outcome = r.Run();
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_TRUE(ReadFile(r.inputs[i]) == model.outputs[i]) << i;
    EXPECT_EQ(ReadFile(r.targets[i]), CascadeRun::OldContent(i));
  }
  EXPECT_TRUE(r.TemporariesIn("in").empty());
}

// Holds the run where every result is written and closed and none renamed yet: the
// look at the messages after the last file is closed (all four temporary files in
// out/ by then), and calls act there once.
void AtTheLastLookBeforeTheRenames(CascadeRun& r, std::function<void()> act,
                                   std::size_t temporaries = SIZE_MAX) {
  auto done = std::make_shared<bool>(false);
  if (temporaries == SIZE_MAX) temporaries = r.targets.size();
  r.run.window.onPending = [&r, act, done, temporaries](long long) {
    if (!*done && r.TemporariesIn("out").size() == temporaries) {
      *done = true;
      act();
    }
  };
}

// The third rename fails (a folder stands where the third result is to go): the two
// results renamed before it and the file of left-out lines are put back.
TEST_P(CascadeFailures, ARenameThatFailsPutsBackTheFilesRenamedBeforeIt) {
  const std::vector<std::string> contents = FourLists();
  CascadeRun r(contents, GetParam());
  AtTheLastLookBeforeTheRenames(r, [&r] {
    fs::remove(r.targets[2]);
    fs::create_directory(r.targets[2]);
    WriteFile(r.targets[2] + "/in the way", "");
  });
  RunOutcome outcome = r.Run();
  ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_EQ(outcome.message.rfind("保存结果到文件失败：" + r.targets[2] + "（", 0), 0u) << outcome.message;
  EXPECT_TRUE(outcome.message.ends_with("）。原来的文件没有改变。")) << outcome.message;
  r.ExpectNothingChanged(contents, 2);
  EXPECT_TRUE(fs::is_directory(r.targets[2]));
}

// The same where the files renamed before did not exist: they are taken away again.
TEST_P(CascadeFailures, ARenameThatFailsTakesAwayNewFilesRenamedBeforeIt) {
  const std::vector<std::string> contents = FourLists();
  CascadeRun r(contents, GetParam());
  fs::remove(r.targets[0]);
  fs::remove(r.targets[1]);
  fs::remove(r.run.engine.duplicatesPath);
  AtTheLastLookBeforeTheRenames(r, [&r] {
    fs::remove(r.targets[3]);
    fs::create_directory(r.targets[3]);
    WriteFile(r.targets[3] + "/in the way", "");
  });
  RunOutcome outcome = r.Run();
  ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_FALSE(fs::exists(r.targets[0]));
  EXPECT_FALSE(fs::exists(r.targets[1]));
  EXPECT_EQ(ReadFile(r.targets[2]), CascadeRun::OldContent(2));
  EXPECT_FALSE(fs::exists(r.run.engine.duplicatesPath));
  EXPECT_TRUE(r.TemporariesIn("out").empty());
}

// A stop at the last look before the renames, and one after the first file's result
// is written: every file as it was.
TEST_P(CascadeFailures, AStopBeforeTheRenamesChangesNothing) {
  const std::vector<std::string> contents = FourLists();
  for (std::size_t written : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(written);
    CascadeRun r(contents, GetParam());
    auto done = std::make_shared<bool>(false);
    r.run.window.onPending = [&r, written, done](long long) {
      if (!*done && r.TemporariesIn("out").size() == written) {
        *done = true;
        r.run.engine.state.stopRequested = 1;
      }
    };
    RunOutcome outcome = r.Run();
    ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
    ASSERT_TRUE(r.run.ended.has_value());
    EXPECT_EQ(*r.run.ended, EndReason::kStopRequested);
    r.ExpectNothingChanged(contents);
  }
}

#ifdef __linux__
// The third result cannot be written (its target leads to a device that is always
// full): the run fails naming it, and the others, written to temporary files before
// it, never replace anything.
TEST_P(CascadeFailures, AWriteThatFailsChangesNoOtherFile) {
  const std::vector<std::string> contents = FourLists();
  CascadeRun r(contents, GetParam());
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  fs::remove(r.targets[2]);
  fs::create_symlink("/dev/full", r.targets[2]);
  RunOutcome outcome = r.Run();
  ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_EQ(outcome.message.rfind("保存结果到文件失败：" + r.targets[2] + "（", 0), 0u) << outcome.message;
  r.ExpectNothingChanged(contents, 2);
  EXPECT_TRUE(fs::is_symlink(r.targets[2]));
}
#endif

#ifdef __linux__
// The first result went straight to a device (its target leads to /dev/null) when the
// third cannot be renamed: the message says that what the device took stays there.
TEST_P(CascadeFailures, ARenameThatFailsAfterAResultWentToADeviceSaysSo) {
  const std::vector<std::string> contents = FourLists();
  CascadeRun r(contents, GetParam());
  if (!fs::exists("/dev/null")) GTEST_SKIP() << "no /dev/null here";
  fs::remove(r.targets[0]);
  fs::create_symlink("/dev/null", r.targets[0]);
  AtTheLastLookBeforeTheRenames(
      r,
      [&r] {
        fs::remove(r.targets[2]);
        fs::create_directory(r.targets[2]);
        WriteFile(r.targets[2] + "/in the way", "");
      },
      3);
  RunOutcome outcome = r.Run();
  ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_EQ(outcome.message, Say(r.run.engine, Text::kResultSentThrough,
                                 {r.targets[2], "Is a directory", r.targets[0]}));
  EXPECT_EQ(ReadFile(r.targets[1]), CascadeRun::OldContent(1));
  EXPECT_EQ(ReadFile(r.targets[3]), CascadeRun::OldContent(3));
  EXPECT_EQ(ReadFile(r.run.engine.duplicatesPath), "old left-out lines\r\n");
  EXPECT_TRUE(r.TemporariesIn("out").empty());
}
#endif

// A listed file that cannot be read fails a cascade, whatever the front end says of
// missing files: its result would replace its target with nothing.
TEST_P(CascadeFailures, AnUnreadableFileFailsTheRun) {
  const std::vector<std::string> contents = FourLists();
  CascadeRun r(contents, GetParam());
  ASSERT_FALSE(r.run.engine.missingInputFails);
  fs::remove(r.inputs[1]);
  RunOutcome outcome = r.Run();
  ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_EQ(outcome.message.rfind("无法读入文件：" + r.inputs[1] + "（", 0), 0u) << outcome.message;
  for (std::size_t i = 0; i < r.targets.size(); ++i) {
    EXPECT_EQ(ReadFile(r.targets[i]), CascadeRun::OldContent(i));
  }
  EXPECT_EQ(ReadFile(r.run.engine.duplicatesPath), "old left-out lines\r\n");
}

// Files that turn out larger than the run expected: the run starts in memory and
// turns to the external way in the third of five files (past a third of 192 KiB),
// the files read so far going to the partitions first. Each file ends without a line
// end, so a last line that ran on into the next file would show.
TEST(CascadeTurn, StartsInMemoryAndTurnsWithTheSameResults) {
  std::mt19937 random(31);
  std::vector<std::string> contents;
  for (int i = 0; i < 5; ++i) {
    std::string words = Words(random, 4'000, 6'000, "\n");
    words.pop_back();
    contents.push_back(words);
  }
  CascadeRun r(contents, OutputPath::kInMemory);
  const testing::CascadeResult model = ReferenceCascade(contents);
  fs::create_directory(r.folder / "spill");
  Engine& engine = r.run.engine;
  r.run.window.items = r.inputs;
  RecountFiles(engine);
  r.run.window.outputPath = r.folder / "out";
  engine.memoryBudget.bytes = 192 * 1024;
  engine.memoryBudget.spillParent = r.folder / "spill";
  // As the command line counts a file grown since it was measured: the size known up
  // front says the input fits.
  engine.state.totalBytes = 1000;
  engine.memoryBudget.guessedBytes = engine.state.totalBytes;
  const RunOutcome outcome = StartRun(engine);
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  EXPECT_NE(r.run.window.log.find("-分区文件："), std::string::npos) << r.run.window.log;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_TRUE(ReadFile(r.targets[i]) == model.outputs[i]) << i;
    EXPECT_EQ(engine.cascade.counts[i].lines, model.lines[i]) << i;
    EXPECT_EQ(engine.cascade.counts[i].kept, model.kept[i]) << i;
  }
  EXPECT_TRUE(ReadFile(engine.duplicatesPath) == model.whole.leftOut);
  EXPECT_TRUE(fs::is_empty(r.folder.path() / "spill"));
}

}  // namespace
}  // namespace quorrin
