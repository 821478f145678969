// Faults that only the engine's own seam can time: a listed file that disappears
// between listing and the run, a thread that cannot start, and the progress ticker's
// thread beside a run whose duplicate search uses the workers (the ThreadSanitizer
// build runs the last).
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "progress_ticker.h"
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

struct VanishCase {
  const char* name;
  std::vector<std::string> listed;  // files a.txt and b.txt exist when listed
  const char* output;
  const char* removed;  // removed once the run has started, before loading
  RunOutcome::Status status;
  const char* told;      // in the outcome's message (failure) or in the log (completion)
  const char* expected;  // the output afterwards; nullptr: the output does not exist
};

void PrintTo(const VanishCase& c, std::ostream* out) { *out << c.name; }

class VanishingInput
    : public ::testing::TestWithParam<std::tuple<VanishCase, OutputPath>> {};

TEST_P(VanishingInput, IsSkippedOrStopsTheRunWithNothingWritten) {
  const VanishCase& c = std::get<0>(GetParam());
  const OutputPath path = std::get<1>(GetParam());
  ScratchFolder folder;
  const std::string a = "a\nshared\na\n", b = "shared\nb\n";
  WriteFile(folder / "a.txt", a);
  WriteFile(folder / "b.txt", b);
  WriteFile(folder / "old.txt", "older result\r\n");
  std::vector<std::string> paths;
  for (const std::string& name : c.listed) paths.push_back(folder / name);

  RunHarness run;
  bool removed = false;
  run.window.onLog = [&](const std::string& log) {
    if (!removed && log.find("正在读入文件") != std::string::npos) {
      removed = true;
      fs::remove(folder / c.removed);
    }
  };
  RunOutcome outcome = run.Run(paths, folder / c.output, path);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(run.ended.has_value());
  EXPECT_EQ(outcome.status, c.status) << outcome.message;
  if (c.status == RunOutcome::Status::kFailed) {
    EXPECT_NE(outcome.message.find(c.told), std::string::npos) << outcome.message;
    ASSERT_EQ(run.window.messages.size(), 1u);
    EXPECT_EQ(run.window.messages[0].text, outcome.message);
    EXPECT_EQ(run.window.messages[0].kind, MessageKind::kError);
  } else {
    EXPECT_NE(run.window.log.find(c.told), std::string::npos) << run.window.log;
  }
  if (c.expected == nullptr) {
    EXPECT_FALSE(fs::exists(folder / c.output));
  } else {
    EXPECT_EQ(ReadFile(folder / c.output), c.expected);
  }
  // The files that are still there and are not the output are as they were.
  if (std::string(c.removed) != "a.txt" && std::string(c.output) != "a.txt") {
    EXPECT_EQ(ReadFile(folder / "a.txt"), a);
  }
  if (std::string(c.removed) != "b.txt" && std::string(c.output) != "b.txt") {
    EXPECT_EQ(ReadFile(folder / "b.txt"), b);
  }
  for (const std::string& entry : folder.Entries()) {
    EXPECT_NE(entry.rfind(".quorrin-", 0), 0u) << entry;
  }
}

const VanishCase kVanishCases[] = {
    {"SecondOfTwo", {"a.txt", "b.txt"}, "old.txt", "b.txt", RunOutcome::Status::kCompleted,
     "-第 2 个文件大小:-1", "a\r\nshared\r\n"},
    {"FirstOfTwo", {"a.txt", "b.txt"}, "old.txt", "a.txt", RunOutcome::Status::kCompleted,
     "-第 1 个文件大小:-1\r\n-第 2 个文件大小:9", "shared\r\nb\r\n"},
    {"TheOnlyFileRewrittenInPlace", {"a.txt"}, "a.txt", "a.txt", RunOutcome::Status::kFailed,
     "无法读入文件：", nullptr},
    {"TheSecondInputThatIsAlsoTheOutput", {"a.txt", "b.txt"}, "b.txt", "b.txt",
     RunOutcome::Status::kFailed, "它也是结果文件，为免丢失数据，没有写入结果。", nullptr},
};
INSTANTIATE_TEST_SUITE_P(
    Run, VanishingInput,
    ::testing::Combine(::testing::ValuesIn(kVanishCases),
                       ::testing::Values(OutputPath::kInMemory, OutputPath::kStreaming,
                                         OutputPath::kExternal)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             testing::PathName(std::get<1>(info.param));
    });

#if defined(__GLIBC__)
// Regression: the duplicate search's helper thread failing to start (no room for its
// stack) threw std::system_error past the out-of-memory handling, and the program
// died in std::terminate; later it ended the run with the out-of-memory stop. Now the
// run goes on with the threads it has, here the run's own alone. A default stack
// larger than any address space makes every new thread fail to start; the run gets a
// pool of its own, whose workers have not started yet.
TEST(Threads, WorkersThatCannotStartLeaveTheRunToTheRunsThread) {
  ScratchFolder folder;
  std::string content;
  for (int i = 0; i < 100'000; ++i) {
    content += 'h';
    content += std::to_string(i % 70'000);
    content += '\n';
  }
  WriteFile(folder / "dict.txt", content);

  WorkerPool pool;
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 48), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  RunHarness run;
  run.engine.workerPool = &pool;
  run.engine.threads = 4;
  RunOutcome outcome = run.Run({folder / "dict.txt"}, "", OutputPath::kInMemory);
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  EXPECT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  EXPECT_FALSE(run.ended.has_value());
  EXPECT_EQ(pool.Started(), 0);
  EXPECT_TRUE(ReadFile(folder / "dict.txt") == testing::ReferenceRun({content}).output);
  EXPECT_EQ(folder.Entries(), std::vector<std::string>{"dict.txt"});
}

// Regression: a progress thread that could not start at start-up threw
// std::system_error out of the window's creation, and the program died without a
// window. Now the program opens without progress refreshes and runs still work.
TEST(Threads, AProgressTickerWhoseThreadCannotStartLeavesRunsWorking) {
  ScratchFolder folder;
  const std::string content = "b\na\nb\n";
  WriteFile(folder / "dict.txt", content);
  RunHarness run;
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 48), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  std::optional<ProgressTicker> ticker;
  EXPECT_NO_THROW(ticker.emplace(run.engine.state, run.window));
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_FALSE(ticker->Running());
  RunOutcome outcome = run.Run({folder / "dict.txt"}, "", OutputPath::kInMemory);
  EXPECT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  EXPECT_EQ(ReadFile(folder / "dict.txt"), "b\r\na\r\n");
  ticker->Stop();
}
#endif

// The ticker's thread moves the bar while the run's thread writes the progress
// fields and the duplicate search runs on the workers. A bar that two threads set
// needs a lock in the window, as the real windows have.
class LockedBarWindow : public testing::FakeWindow {
 public:
  int ProgressPosition() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return FakeWindow::ProgressPosition();
  }
  void SetProgressPosition(int position) override {
    std::lock_guard<std::mutex> lock(mutex_);
    FakeWindow::SetProgressPosition(position);
  }
  std::vector<int> Positions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progressSets;
  }

 private:
  std::mutex mutex_;
};

TEST(Threads, TickerMovesTheBarBesideARunAtFourThreads) {
  ScratchFolder folder;
  std::string content;
  for (int i = 0; i < 300'000; ++i) {
    content += 't';
    content += std::to_string(i % 200'000);
    content += '\n';
  }
  WriteFile(folder / "in.txt", content);
  for (OutputPath path : {OutputPath::kInMemory, OutputPath::kStreaming}) {
    SCOPED_TRACE(testing::PathName(path));
    LockedBarWindow window;
    Engine engine(window);
    engine.threads = 4;
    ProgressTicker ticker(engine.state, window);
    window.items = {folder / "in.txt"};
    window.outputPath = folder / "out.txt";
    engine.state.totalBytes = path == OutputPath::kStreaming ? kStreamingThreshold + 1 : 0;
    // Each change of the interval wakes the ticker for a refresh: far more refreshes
    // than its one a second, at moments spread over every phase. The first few wakes
    // hold the run until the ticker has set the bar, so that a loaded machine that
    // runs the ticker's thread late still sees it move during the run (the bound is
    // only there so that a broken ticker fails the test instead of hanging it). The
    // workers may take most pieces (all of them while the run's thread is held), so
    // the run's thread may look at its messages only a hundred times or so: the first
    // eight looks flip, and then every hundredth.
    int flip = 0;
    window.onPending = [&](long long call) {
      if (flip >= 8 && call % 100 != 0) return;
      const size_t before = window.Positions().size();
      engine.state.SetTickerInterval(kRunningTickerInterval + (++flip & 1));
      if (flip > 8) return;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (window.Positions().size() == before && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    ASSERT_EQ(StartRun(engine).status, RunOutcome::Status::kCompleted);
    ticker.Stop();
    EXPECT_EQ(ReadFile(folder / "out.txt"), testing::ReferenceRun({content}).output);
    std::vector<int> positions = window.Positions();
    EXPECT_GT(positions.size(), 5u);
    // The in-memory weights add up to 101, so the last phase may ask for 101; the bar
    // holds it at 100.
    for (int p : positions) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 101);
    }
  }
}

}  // namespace
}  // namespace quorrin
