// The last pass's bitmap of kept lines, gathered from the kept-number files: the same
// bits, window after window, on any number of threads, as the files say.
#include "kept_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "input_loader.h"
#include "spill_folder.h"
#include "test_files.h"
#include "worker_pool.h"

namespace quorrin::external {
namespace {

using testing::ScratchFolder;

// What the readers of a load may hold in all: room for a slice on each of 8 threads.
constexpr std::size_t kReadPiece = 64 * 1024;

struct BitmapCase {
  const char* name;
  std::uint64_t lines;
  Bytes bitmapBytes;  // the window: 8 lines a byte, 64 at least
  std::size_t files;
  double kept;  // the share of the lines kept
};

void PrintTo(const BitmapCase& c, std::ostream* out) { *out << c.name; }

const BitmapCase kBitmapCases[] = {
    {"OneWindowManyFiles", 100'000, 1 << 20, 37, 0.5},
    {"ManyWindows", 100'000, 1'000, 9, 0.3},
    // One word a window: a slice for one thread alone.
    {"WindowsOfOneWord", 1'000, 8, 5, 0.7},
    // Most files empty, the others a number or two.
    {"SparseFiles", 5'000, 1 << 20, 40, 0.002},
    {"OneFile", 20'000, 700, 1, 0.5},
    {"EveryLineKept", 30'000, 2'048, 3, 1.0},
};

// Kept files as the searches write them: each line number kept or not, and in one of
// `files` files, ascending within each.
struct KeptFiles {
  explicit KeptFiles(const BitmapCase& c) : folder(scratch.path().string()), kept(c.lines) {
    std::mt19937 random(20261214);
    std::bernoulli_distribution keep(c.kept);
    std::uniform_int_distribution<std::size_t> pick(0, c.files - 1);
    std::vector<std::unique_ptr<SpillWriter>> writers;
    for (std::size_t f = 0; f < c.files; ++f) {
      std::string name = std::to_string(f);
      name.insert(0, 1, 'k');
      writers.push_back(std::make_unique<SpillWriter>(folder, name, 4096));
    }
    for (std::uint64_t n = 0; n < c.lines; ++n) {
      if (!keep(random)) continue;
      kept[n] = true;
      writers[pick(random)]->Number(n);
    }
    for (auto& writer : writers) paths.push_back(Finished(*writer).path);
  }

  ScratchFolder scratch;
  SpillFolder folder;
  std::vector<bool> kept;
  std::vector<std::string> paths;
};

class KeptBitmapLoad : public ::testing::TestWithParam<BitmapCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, KeptBitmapLoad, ::testing::ValuesIn(kBitmapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(KeptBitmapLoad, HoldsTheKeptNumbersOfEveryWindowOnAnyNumberOfThreads) {
  const BitmapCase& c = GetParam();
  KeptFiles files(c);
  // Read pieces of 64 KiB give every thread a slice; 8 KiB give two at most.
  for (const auto& [threads, piece] : {std::pair<int, std::size_t>{1, kReadPiece}, {2, kReadPiece},
                                       {3, kReadPiece}, {8, kReadPiece}, {8, 8 * 1024}}) {
    SCOPED_TRACE("threads " + std::to_string(threads) + ", read piece " + std::to_string(piece));
    KeptBitmap bitmap(c.lines, c.bitmapBytes);
    const Crew crew{&WorkerPool::Shared(), threads};
    std::uint64_t from = 0;
    while (from < c.lines) {
      bitmap.Load(files.folder, files.paths, from, piece, crew, [](std::size_t) {});
      ASSERT_EQ(bitmap.From(), from);
      ASSERT_GT(bitmap.End(), from);
      for (std::uint64_t n = from; n < std::min<std::uint64_t>(bitmap.End(), c.lines); ++n) {
        ASSERT_TRUE(bitmap.Covers(n));
        ASSERT_EQ(bitmap.IsKept(n), files.kept[n]) << "line " << n;
      }
      from = bitmap.End();
    }
  }
}

// A stop while the later slices wait for the earlier ones: the load ends with it on
// every thread instead of waiting for slices that no longer come, or, where the run's
// thread looked at the stop only after the last slice, it is whole.
TEST(KeptBitmap, AStopDuringTheLoadEndsItOnEveryThread) {
  const BitmapCase c{"stop", 200'000, 1 << 20, 64, 0.5};
  KeptFiles files(c);
  KeptBitmap bitmap(c.lines, c.bitmapBytes);
  const LoopDuty stop = [](std::size_t) { throw std::runtime_error("stopped"); };
  for (int round = 0; round < 20; ++round) {
    try {
      bitmap.Load(files.folder, files.paths, 0, kReadPiece, Crew{&WorkerPool::Shared(), 8}, stop);
    } catch (const std::runtime_error&) {
      continue;
    }
    for (std::uint64_t n = 0; n < c.lines; ++n) ASSERT_EQ(bitmap.IsKept(n), files.kept[n]) << "line " << n;
  }
  // The pool serves the next loop as before.
  bitmap.Load(files.folder, files.paths, 0, kReadPiece, Crew{&WorkerPool::Shared(), 8}, [](std::size_t) {});
  for (std::uint64_t n = 0; n < c.lines; ++n) ASSERT_EQ(bitmap.IsKept(n), files.kept[n]) << "line " << n;
}

// A kept file gone when its slices come to it: the load fails, naming the temporary
// folder, on whichever thread reads it first, and no slice waits for it.
TEST(KeptBitmap, AKeptFileThatCannotBeReadFailsTheLoad) {
  const BitmapCase c{"gone", 50'000, 1 << 20, 16, 0.5};
  KeptFiles files(c);
  std::filesystem::remove(files.paths[9]);
  for (const int threads : {1, 2, 8}) {
    KeptBitmap bitmap(c.lines, c.bitmapBytes);
    try {
      bitmap.Load(files.folder, files.paths, 0, kReadPiece, Crew{&WorkerPool::Shared(), threads}, [](std::size_t) {});
      ADD_FAILURE() << "loaded without the file, on " << threads << " threads";
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find(files.scratch.path().string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quorrin::external
