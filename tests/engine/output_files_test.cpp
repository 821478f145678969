// The output files while a run writes them and when it puts them in place: who may
// read a temporary file, and what a rename that fails at the end leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "reference_model.h"
#include "run_harness.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::OutputPath;
using testing::ReadFile;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr OutputPath kEveryPath[] = {OutputPath::kInMemory, OutputPath::kStreaming,
                                     OutputPath::kExternal};

// A run over one input in `folder` with a file of left-out lines, on `path`: the
// external run with a tiny budget and its spill folder beside the files.
struct OutputRun {
  ScratchFolder& folder;
  RunHarness run;
  std::string input;

  OutputRun(ScratchFolder& f, OutputPath path) : folder(f), input(f / "in.txt") {
    std::mt19937 random(7);
    WriteFile(input, testing::Words(random, 20'000, 5'000, "\n"));
    run.engine.duplicatesPath = folder / "left-out.txt";
    if (path == OutputPath::kExternal) {
      fs::create_directory(folder / "spill");
      run.engine.memoryBudget.bytes = 64 * 1024;
      run.engine.memoryBudget.spillParent = folder / "spill";
    }
  }

  // The temporary files in the folder now.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    for (const std::string& name : folder.Entries()) {
      if (name.rfind(platform::kTemporaryPrefix, 0) == 0) found.push_back(name);
    }
    return found;
  }
};

class OutputFiles : public ::testing::TestWithParam<OutputPath> {};
INSTANTIATE_TEST_SUITE_P(Run, OutputFiles, ::testing::ValuesIn(kEveryPath),
                         [](const auto& info) { return testing::PathName(info.param); });

#ifndef _WIN32
// Regression: the temporary files were made 0644 and given the output's mode only at
// the end, so a word list kept 0600 could be read by everyone while it was written
// (and for good after a SIGKILL). Every temporary file seen during the run is this
// user's only; the output then gets its old owner, group and mode, and the new file
// of left-out lines the mode a new file gets.
TEST_P(OutputFiles, TemporaryFilesArePrivateWhileTheRunWritesThem) {
  ScratchFolder folder;
  OutputRun r(folder, GetParam());
  const std::string out = folder / "out.txt";
  WriteFile(out, "older result\r\n");
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  // Root can give the old file's owner to the new one: show that it does.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  }
  const mode_t savedMask = ::umask(022);
  std::set<std::string> seen;
  r.run.window.onPending = [&](long long) {
    for (const std::string& name : r.Temporaries()) {
      struct stat st;
      if (::stat((folder / name).c_str(), &st) != 0) continue;
      seen.insert(name);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  };
  RunOutcome outcome = r.run.Run({r.input}, out, GetParam());
  ::umask(savedMask);
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  // The file of left-out lines is written with the window's messages handled between
  // its lines on every path (the result too, except in memory, where one write
  // makes it).
  EXPECT_GE(seen.size(), GetParam() == OutputPath::kInMemory ? 1u : 2u);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  ASSERT_EQ(::stat(r.run.engine.duplicatesPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(r.Temporaries().empty());
}
#endif

// Makes a folder (not empty) where the result is to go, once the run has opened both
// its files: at a look at the messages after it says that it saves the result (the
// streaming path and the external run's last pass), with both temporary files there.
void BlockTheResult(OutputRun& r, const std::string& out) {
  auto saving = std::make_shared<bool>(false);
  r.run.window.onLog = [saving](const std::string& log) {
    *saving = log.find("正在保存结果到文件") != std::string::npos;
  };
  r.run.window.onPending = [&r, out, saving](long long) {
    if (*saving && !fs::exists(out) && r.Temporaries().size() == 2) {
      fs::create_directory(out);
      WriteFile(out + "/in the way", "");
    }
  };
}

// Regression: the file of left-out lines is renamed into place before the result;
// when the result's rename then failed, the run said that the old files were as they
// were, and the old file of left-out lines was gone. A folder made where the result
// is to go, after the run opened its files, makes that rename fail (the run only
// lets the window handle messages while it writes on these two paths).
TEST(OutputFiles, AResultThatCannotBeRenamedLeavesTheOldFileOfLeftOutLines) {
  for (OutputPath path : {OutputPath::kStreaming, OutputPath::kExternal}) {
    SCOPED_TRACE(testing::PathName(path));
    ScratchFolder folder;
    OutputRun r(folder, path);
    const std::string out = folder / "out.txt";
    WriteFile(r.run.engine.duplicatesPath, "older left-out lines\r\n");
    BlockTheResult(r, out);
    RunOutcome outcome = r.run.Run({r.input}, out, path);
    ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
    EXPECT_EQ(outcome.message.rfind("保存结果到文件失败：" + out + "（", 0), 0u) << outcome.message;
    EXPECT_TRUE(outcome.message.ends_with("）。原来的文件没有改变。")) << outcome.message;
    EXPECT_EQ(ReadFile(r.run.engine.duplicatesPath), "older left-out lines\r\n");
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(r.Temporaries().empty());
  }
}

// The same through the other door: no file of left-out lines there before, so the
// new one is taken away again.
TEST(OutputFiles, AResultThatCannotBeRenamedTakesANewFileOfLeftOutLinesAway) {
  ScratchFolder folder;
  OutputRun r(folder, OutputPath::kStreaming);
  const std::string out = folder / "out.txt";
  BlockTheResult(r, out);
  RunOutcome outcome = r.run.Run({r.input}, out, OutputPath::kStreaming);
  ASSERT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_TRUE(outcome.message.ends_with("）。原来的文件没有改变。")) << outcome.message;
  EXPECT_FALSE(fs::exists(r.run.engine.duplicatesPath));
  EXPECT_TRUE(r.Temporaries().empty());
}

// Regression: temporary names were the target's name with 26 bytes added, so a
// target named with 230 bytes or more could not be written ("File name too long").
TEST_P(OutputFiles, ATargetWithTheLongestNameIsReplaced) {
  ScratchFolder folder;
  OutputRun r(folder, GetParam());
  const std::string out = folder / std::string(255, 'n');
  r.run.engine.duplicatesPath = folder / (std::string(250, 'd') + ".txt");
  WriteFile(out, "older result\r\n");
  RunOutcome outcome = r.run.Run({r.input}, out, GetParam());
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  const testing::ModelResult model = testing::ReferenceRun({ReadFile(r.input)});
  EXPECT_TRUE(ReadFile(out) == model.output);
  EXPECT_TRUE(ReadFile(r.run.engine.duplicatesPath) == model.leftOut);
  EXPECT_TRUE(r.Temporaries().empty());
}

#ifdef _WIN32
// The null device as the output and as the file of left-out lines: written to, never
// a temporary file made to replace it. (The tests of the other systems use a /dev of
// a private mount namespace: tests/faults/fault_tests.sh.)
TEST_P(OutputFiles, TheNullDeviceIsWrittenToNotReplaced) {
  ScratchFolder folder;
  OutputRun r(folder, GetParam());
  r.run.engine.duplicatesPath = "NUL";
  RunOutcome outcome = r.run.Run({r.input}, "NUL", GetParam());
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  for (const auto& entry : fs::directory_iterator(fs::current_path())) {
    EXPECT_NE(entry.path().filename().string().rfind(platform::kTemporaryPrefix, 0), 0u);
  }
}
#endif

}  // namespace
}  // namespace quorrin
