// The pool of workers: pieces combined in piece order whatever the thread count, a
// stop honoured with every worker busy, workers that cannot start; and whole runs on
// every way of running with 1, 2, 3 and 8 threads, which must write the same bytes,
// counts and log lines.
#include "worker_pool.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform.h"
#include "reference_model.h"
#include "run_harness.h"
#include "run_services.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::OutputPath;
using testing::ReadFile;
using testing::ReferenceRun;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::Words;
using testing::WriteFile;
namespace fs = std::filesystem;

const LoopDuty kNoDuty = [](std::size_t) {};

// Each piece appends its number to its own slot; joined in piece order they must read
// 0, 1, 2, ... for any thread count, more threads than pieces or than processors
// included, and the pool serves loop after loop.
TEST(WorkerPool, PiecesAreCombinedInPieceOrderForAnyThreadCount) {
  WorkerPool pool;
  for (int threads : {1, 2, 3, 8, 33}) {
    for (std::size_t pieces : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7},
                               std::size_t{1000}}) {
      std::vector<std::string> made(pieces);
      std::vector<int> byThread(static_cast<std::size_t>(threads), 0);
      ForEachPiece({&pool, threads}, pieces, kNoDuty, [&](std::size_t p, Hand& hand) {
        ASSERT_LT(hand.Number(), threads);
        ++byThread[static_cast<std::size_t>(hand.Number())];
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(hand.Tick());
        made[p] = std::to_string(p) + ",";
      });
      std::string joined, expected;
      for (std::size_t p = 0; p < pieces; ++p) {
        joined += made[p];
        expected += std::to_string(p) + ",";
      }
      EXPECT_EQ(joined, expected) << threads << " threads, " << pieces << " pieces";
    }
  }
  EXPECT_LE(pool.Started(), 32);
}

// What the run's thread ticks reaches its duty at every item; the workers' counts
// reach it too, by the time the loop ends.
// Pieces written in turn while the loop runs (PieceTurns), by whichever thread: in
// piece order for any thread count, and every one of them by the time Finish returns,
// also when the run's thread does other work between Start and Finish.
TEST(WorkerPool, PiecesWrittenInTurnAreInPieceOrderWhileTheRunsThreadWorksBeside) {
  WorkerPool pool;
  for (int threads : {1, 2, 3, 8}) {
    for (std::size_t pieces : {std::size_t{1}, std::size_t{5}, std::size_t{300}}) {
      std::string written;  // only ever appended to by the writing thread
      PieceTurns turns;
      turns.Reset(pieces);
      const std::function<void(std::size_t, Hand&)> work = [&](std::size_t p, Hand& hand) {
        for (int i = 0; i < static_cast<int>(p % 7) * 50; ++i) ASSERT_TRUE(hand.Tick());
        turns.Finished(p, [&](std::size_t turn) { written += std::to_string(turn) + ","; });
      };
      PieceLoop loop(pieces, kNoDuty, work);
      loop.Start({&pool, threads});
      std::string beside;
      for (int i = 0; i < 1000; ++i) beside += 'x';
      loop.Finish();
      std::string expected;
      for (std::size_t p = 0; p < pieces; ++p) expected += std::to_string(p) + ",";
      EXPECT_EQ(written, expected) << threads << " threads, " << pieces << " pieces";
      EXPECT_EQ(beside.size(), 1000u);
    }
  }
}

// A loop started and then given up before Finish (the run's thread failed while the
// workers dealt): its destructor stops the workers at their next look and waits for
// them. The worker is held inside a piece until the run's thread has given up.
TEST(WorkerPool, ALoopGivenUpBetweenStartAndFinishWaitsForItsWorkers) {
  WorkerPool pool;
  std::atomic<bool> inside{false};
  std::atomic<bool> sawTheEnd{false};
  std::atomic<int> started{0};
  const std::function<void(std::size_t, Hand&)> work = [&](std::size_t, Hand& hand) {
    ++started;
    inside = true;
    while (hand.CheckIn()) std::this_thread::yield();
    sawTheEnd = true;
  };
  {
    PieceLoop loop(100, kNoDuty, work);
    loop.Start({&pool, 2});
    while (!inside) std::this_thread::yield();
  }
  EXPECT_TRUE(sawTheEnd);
  EXPECT_EQ(started.load(), 1);
  // The pool serves the next loop.
  int ran = 0;
  ForEachPiece({&pool, 2}, 1, kNoDuty, [&](std::size_t, Hand&) { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPool, TheDutyRunsOnTheRunsThreadAndSeesEveryThreadsItems) {
  WorkerPool pool;
  const std::thread::id runThread = std::this_thread::get_id();
  std::size_t lastSeen = 0;
  std::atomic<long long> duties{0};
  std::atomic<std::size_t> items{0};
  ForEachPiece(
      {&pool, 4}, 64,
      [&](std::size_t ticked) {
        EXPECT_EQ(std::this_thread::get_id(), runThread);
        EXPECT_GE(ticked, lastSeen);
        lastSeen = ticked;
        ++duties;
      },
      [&](std::size_t, Hand& hand) {
        // The workers hold back until the run's thread has done its duty once, by an
        // item of its own or while it waits for them: on a loaded machine they could
        // otherwise take every piece and finish before it looks up.
        while (!hand.OnRunThread() && duties.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 5000; ++i) {
          items.fetch_add(1, std::memory_order_relaxed);
          hand.Tick();
        }
      });
  EXPECT_EQ(items.load(), 64u * 5000u);
  EXPECT_GT(duties, 0);
}

// Regression: a worker outside a loop of few threads could wake after that loop had
// ended and read its job, gone by then, and crash. Loops of many and of few threads in
// quick turns give such late wakers every chance.
TEST(WorkerPool, WorkersOutsideALoopThatWakeAfterItHasEndedStayOutOfIt) {
  WorkerPool pool;
  std::atomic<std::size_t> done{0};
  for (int loop = 0; loop < 2000; ++loop) {
    const int threads = loop % 2 == 0 ? 9 : 2;
    ForEachPiece({&pool, threads}, 16, kNoDuty, [&](std::size_t, Hand&) { ++done; });
  }
  EXPECT_EQ(done.load(), 2000u * 16u);
}

// A failure in a piece on a worker abandons the loop and is thrown on the run's
// thread once every worker has left.
TEST(WorkerPool, AFailureOnAWorkerIsThrownOnTheRunsThread) {
  WorkerPool pool;
  std::atomic<int> inside{0};
  EXPECT_THROW(ForEachPiece({&pool, 4}, 400, kNoDuty,
                            [&](std::size_t p, Hand& hand) {
                              ++inside;
                              if (!hand.OnRunThread() && p > 10) {
                                --inside;
                                throw std::runtime_error("piece " + std::to_string(p));
                              }
                              for (int i = 0; i < 100'000 && hand.Tick(); ++i) {
                              }
                              --inside;
                            }),
               std::runtime_error);
  EXPECT_EQ(inside.load(), 0);
  // The pool serves the next loop.
  std::atomic<std::size_t> done{0};
  ForEachPiece({&pool, 4}, 100, kNoDuty, [&](std::size_t, Hand&) { ++done; });
  EXPECT_EQ(done.load(), 100u);
}

// Eight workers are held busy in pieces that end only when the loop is abandoned;
// the run's thread then meets a stop request, in its own share or while it waits for
// the workers' last pieces. The stop is honoured (ProgramEnd), every worker leaves its
// piece, and the pool serves the next loop.
enum class StopWhile { kInItsShare, kWaitingForTheWorkers };

class StopWithEveryWorkerBusy : public ::testing::TestWithParam<StopWhile> {};

TEST_P(StopWithEveryWorkerBusy, IsHonouredAndEveryWorkerLeaves) {
  constexpr int kWorkers = 8;
  WorkerPool pool;
  RunState state;
  std::atomic<int> busy{0};
  std::atomic<int> left{0};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto allBusy = [&] { return busy.load() == kWorkers || std::chrono::steady_clock::now() > giveUp; };
  const LoopDuty duty = [&](std::size_t) {
    if (allBusy()) state.stopRequested = 1;
    CheckStop(state);
  };
  auto work = [&](std::size_t, Hand& hand) {
    if (hand.OnRunThread()) {
      if (GetParam() == StopWhile::kInItsShare) {
        while (hand.Tick()) {
        }
      } else {
        while (!allBusy()) std::this_thread::yield();
      }
      return;
    }
    ++busy;
    while (hand.Tick()) {
    }
    ++left;
  };
  // One piece each: once the workers have theirs, the run's thread has none left to
  // take after its own.
  EXPECT_THROW(ForEachPiece({&pool, kWorkers + 1}, kWorkers + 1, duty, work), ProgramEnd);
  ASSERT_EQ(busy.load(), kWorkers) << "the workers were never all busy";
  EXPECT_EQ(left.load(), kWorkers);

  std::atomic<std::size_t> done{0};
  ForEachPiece({&pool, kWorkers + 1}, 50, kNoDuty, [&](std::size_t, Hand&) { ++done; });
  EXPECT_EQ(done.load(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Loop, StopWithEveryWorkerBusy,
                         ::testing::Values(StopWhile::kInItsShare, StopWhile::kWaitingForTheWorkers),
                         [](const auto& info) {
                           return info.param == StopWhile::kInItsShare ? std::string("InItsShare")
                                                                       : std::string("WaitingForTheWorkers");
                         });

// A pool whose third thread cannot start: loops go on with the two workers that did,
// and a later loop tries again.
struct FailingStarts {
  int allowed;
  int tried = 0;
  std::thread operator()(std::function<void()> serve) {
    if (++tried > allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(serve));
  }
};

TEST(WorkerPool, AWorkerThatCannotStartLeavesTheLoopToThoseThatDid) {
  FailingStarts starts{2};
  WorkerPool pool([&](std::function<void()> serve) { return starts(std::move(serve)); });
  std::vector<int> numbers(1000, -1);
  ForEachPiece({&pool, 8}, numbers.size(), kNoDuty, [&](std::size_t p, Hand& hand) {
    numbers[p] = hand.Number();
    for (int i = 0; i < 1000; ++i) hand.Tick();
  });
  EXPECT_EQ(pool.Started(), 2);
  for (int number : numbers) {
    EXPECT_GE(number, 0);
    EXPECT_LE(number, 2);
  }
  EXPECT_EQ(starts.tried, 3);
  ForEachPiece({&pool, 8}, 10, kNoDuty, [](std::size_t, Hand&) {});
  EXPECT_EQ(starts.tried, 4);
}

#if defined(__linux__)
// The default thread count is the processors the affinity mask leaves, as `taskset -c
// 0` sets it, not the machine's. The mask is this thread's own: the test narrows it to
// one processor and back.
TEST(UsableProcessors, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(platform::UsableProcessors(), CPU_COUNT(&saved));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int narrowed = platform::UsableProcessors();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrowed, 1);
  testing::FakeWindow window;
  EXPECT_EQ(Engine(window).threads, CPU_COUNT(&saved));
}
#endif

// --- Whole runs at every thread count -------------------------------------------------

// The log with every time taken out ("用时： 0.25 秒" and "总用时:0.25 秒").
std::string WithoutTimes(const std::string& text) {
  static const std::regex kTime("[0-9.]+ 秒");
  return std::regex_replace(text, kTime, "# 秒");
}

// The inputs and the remove-list written into folder, and run set to work on them at
// `threads` with a file of left-out lines, spilling into folder/spill; the inputs'
// paths.
std::vector<std::string> PrepareThreadRun(const ScratchFolder& folder, RunHarness& run,
                                          const std::vector<std::string>& files, const std::string& list,
                                          int threads, std::int64_t budget) {
  fs::create_directory(folder / "spill");
  std::vector<std::string> paths;
  for (std::size_t f = 0; f < files.size(); ++f) {
    paths.push_back(folder / ("in" + std::to_string(f) + ".txt"));
    WriteFile(paths.back(), files[f]);
  }
  WriteFile(folder / "list.txt", list);
  run.engine.threads = threads;
  run.engine.removeLists = {folder / "list.txt"};
  run.engine.duplicatesPath = folder / "left-out.txt";
  run.engine.memoryBudget.bytes = budget;
  run.engine.memoryBudget.spillParent = folder / "spill";
  return paths;
}

struct Way {
  const char* name;
  OutputPath path;
  std::int64_t budget;  // the external run's
};

// The external run under a small budget searches two partitions side by side at
// most, and splits the larger ones; under a larger one, one per thread.
const Way kWays[] = {
    {"InMemory", OutputPath::kInMemory, 0},
    {"Streaming", OutputPath::kStreaming, 0},
    {"ExternalSmallBudget", OutputPath::kExternal, 256 * 1024},
    {"ExternalManySearchers", OutputPath::kExternal, std::int64_t{256} << 20},
};

class EveryThreadCount : public ::testing::TestWithParam<Way> {};

// Input large enough that every loop is cut in many pieces (split pieces of 1 MiB,
// more than 65,536 lines for the search, remove-list pieces of 16,384 lines), in two
// files with either line end, and a remove-list that holds some of its lines.
TEST_P(EveryThreadCount, WritesTheSameBytesCountsAndLog) {
  const Way& way = GetParam();
  std::mt19937 random(1713);
  const std::vector<std::string> files = {Words(random, 300'000, 120'000, "\r\n"),
                                          Words(random, 200'000, 150'000, "\n")};
  const std::string list = Words(random, 40'000, 200'000, "\n");
  const testing::ModelResult model = ReferenceRun(files, {list});

  std::string firstLog;
  std::vector<std::string> firstMessages;
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ScratchFolder folder;
    RunHarness run;
    const std::vector<std::string> paths = PrepareThreadRun(folder, run, files, list, threads, way.budget);
    const RunOutcome outcome = run.Run(paths, folder / "out.txt", way.path);
    ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
    EXPECT_TRUE(ReadFile(folder / "out.txt") == model.output);
    EXPECT_TRUE(ReadFile(folder / "left-out.txt") == model.leftOut);
    EXPECT_EQ(run.engine.state.lineCount, model.lines);
    EXPECT_EQ(run.engine.state.uniqueCount, model.unique);
    EXPECT_EQ(run.engine.state.listedCount, model.listed);
    std::vector<std::string> messages;
    for (const auto& message : run.window.messages) messages.push_back(WithoutTimes(message.text));
    if (threads == 1) {
      firstLog = WithoutTimes(run.window.log);
      firstMessages = messages;
    } else {
      EXPECT_EQ(WithoutTimes(run.window.log), firstLog);
      EXPECT_EQ(messages, firstMessages);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Run, EveryThreadCount, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

// The external run's readings work on blocks of lines, a batch at a time, beside the
// reading of the next batch; a line longer than a block (about 70 to 320 KiB here,
// by the thread count) gets one of its own, between batches. Long lines among words,
// repeated, one running from the first file into the second and one listed: the
// same bytes, counts and log at every thread count.
TEST(EveryThreadCount, ExternalRunWithLongLinesBetweenTheBlocks) {
  std::mt19937 random(2026);
  std::vector<std::string> longs;
  for (std::size_t n : {400'000, 450'000, 600'000}) longs.push_back(std::string(n, static_cast<char>('a' + n % 23)));
  std::string first = Words(random, 60'000, 30'000, "\n");
  for (const std::string& line : longs) first += line + "\n" + Words(random, 20'000, 30'000, "\r\n");
  first += longs[1] + "\r\n" + Words(random, 20'000, 30'000, "\n") + longs[0].substr(0, 300'000);
  const std::vector<std::string> files = {first, longs[0].substr(300'000) + "\n" + longs[0] + "\n" +
                                                     Words(random, 40'000, 30'000, "\n") + longs[2]};
  const std::string list = longs[2] + "\n" + Words(random, 5'000, 60'000, "\n");
  const testing::ModelResult model = ReferenceRun(files, {list});
  std::string firstLog;
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ScratchFolder folder;
    RunHarness run;
    const std::vector<std::string> paths =
        PrepareThreadRun(folder, run, files, list, threads, std::int64_t{64} << 20);
    const RunOutcome outcome = run.Run(paths, folder / "out.txt", OutputPath::kExternal);
    ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
    EXPECT_TRUE(ReadFile(folder / "out.txt") == model.output);
    EXPECT_TRUE(ReadFile(folder / "left-out.txt") == model.leftOut);
    EXPECT_EQ(run.engine.state.uniqueCount, model.unique);
    EXPECT_EQ(run.engine.state.listedCount, model.listed);
    if (threads == 1) {
      firstLog = WithoutTimes(run.window.log);
    } else {
      EXPECT_EQ(WithoutTimes(run.window.log), firstLog);
    }
  }
}

// More threads than pieces, than processors, and than the pool has started before:
// a run of a few lines with 64 threads is still the model's.
TEST(EveryThreadCount, ManyMoreThreadsThanWork) {
  ScratchFolder folder;
  const std::string content = "b\r\na\nb\n\nc\ra\n";
  WriteFile(folder / "in.txt", content);
  for (OutputPath path : {OutputPath::kInMemory, OutputPath::kStreaming, OutputPath::kExternal}) {
    SCOPED_TRACE(testing::PathName(path));
    RunHarness run;
    run.engine.threads = 64;
    run.engine.memoryBudget.spillParent = folder.path().string();
    ASSERT_EQ(run.Run({folder / "in.txt"}, folder / "out.txt", path).status,
              RunOutcome::Status::kCompleted);
    EXPECT_EQ(ReadFile(folder / "out.txt"), ReferenceRun({content}).output);
  }
}

// A file's content ends at its first 0x00 or 0x1A, which the threads look for in
// pieces of 8 MiB: ends in the first piece, in a later one (with another end in a
// piece after it), right at a piece's start, and none at all.
TEST(EveryThreadCount, TheContentEndsAtTheFirstEndInAnyPiece) {
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  std::mt19937 random(7);
  // Long lines, so that few of them fill three pieces.
  std::string words = Words(random, 450'000, 200'000, " of a line long enough to fill pieces\n");
  ASSERT_GT(words.size(), 2 * kPiece + 100);
  struct Cut {
    const char* name;
    std::vector<std::pair<std::size_t, char>> ends;
  };
  const Cut cuts[] = {
      {"InTheFirstPiece", {{1000, '\x1a'}, {kPiece + 5, '\0'}}},
      {"InALaterPiece", {{kPiece + 77, '\0'}, {2 * kPiece + 1, '\x1a'}}},
      {"AtAPiecesStart", {{2 * kPiece, '\x1a'}}},
      {"Nowhere", {}},
  };
  ScratchFolder folder;
  for (const Cut& cut : cuts) {
    std::string content = words;
    for (auto [at, byte] : cut.ends) content[at] = byte;
    WriteFile(folder / "in.txt", content);
    const std::string expected = ReferenceRun({content}).output;
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(cut.name) + ", " + std::to_string(threads) + " threads");
      RunHarness run;
      run.engine.threads = threads;
      ASSERT_EQ(run.Run({folder / "in.txt"}, folder / "out.txt", OutputPath::kInMemory).status,
                RunOutcome::Status::kCompleted);
      EXPECT_TRUE(ReadFile(folder / "out.txt") == expected);
    }
  }
}

// A whole run with a pool whose workers partly fail to start is the model's too.
TEST(EveryThreadCount, ARunWhoseWorkersPartlyCannotStart) {
  FailingStarts starts{1};
  WorkerPool pool([&](std::function<void()> serve) { return starts(std::move(serve)); });
  std::mt19937 random(99);
  const std::string content = Words(random, 200'000, 90'000, "\n");
  ScratchFolder folder;
  WriteFile(folder / "in.txt", content);
  RunHarness run;
  run.engine.workerPool = &pool;
  run.engine.threads = 6;
  ASSERT_EQ(run.Run({folder / "in.txt"}, folder / "out.txt", OutputPath::kInMemory).status,
            RunOutcome::Status::kCompleted);
  EXPECT_TRUE(ReadFile(folder / "out.txt") == ReferenceRun({content}).output);
  EXPECT_EQ(pool.Started(), 1);
}

}  // namespace
}  // namespace quorrin
