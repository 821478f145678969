#include "external_plan.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace quorrin::external {
namespace {

// What the process holds besides the run's buffers (code, stacks, the C runtime):
// the command-line tool peaks at about 4 MiB on an empty input.
constexpr Bytes kFixedCost = 4 * kMiB;
// Word lists take about 2.6 times their size in a partition's search (9-byte lines,
// 10.6 bytes with their ends, 26 bytes in memory).
constexpr double kSearchBytesPerInputByte = 2.6;
// A partition's search is a random access into its index and its lines for every
// record: held to a few MiB they stay in the processor's cache. At 50,000,000 lines
// under a 128 MiB budget, 33 partitions of 38 MiB took 17 s to search, 73% of it
// waiting for the index word.
constexpr Bytes kCachedSearchBytes = 4 * kMiB;

}  // namespace

std::size_t Clamp(Bytes value, Bytes low, Bytes high) {
  return static_cast<std::size_t>(std::min(std::max(value, low), high));
}

Plan MakePlan(std::int64_t budgetBytes, Bytes inputBytes) {
  Plan plan;
  plan.budget = static_cast<Bytes>(budgetBytes);
  const Bytes usable = std::max(plan.budget > kFixedCost ? plan.budget - kFixedCost : 0,
                                plan.budget / 2);
  plan.readPiece = Clamp(usable / 16, 4 * kKiB, 4 * kMiB);
  plan.maxLine = Clamp(usable / 8, 4 * kKiB, std::numeric_limits<std::uint32_t>::max());
  plan.twoThreads = std::thread::hardware_concurrency() > 1;
  // Two searches side by side, each with its reader and writer, and the rest for the
  // line being carried.
  plan.share = usable * 3 / 8;
  const double need = static_cast<double>(inputBytes) * kSearchBytesPerInputByte * 1.15;
  const Bytes target = std::max<Bytes>(std::min(plan.share, kCachedSearchBytes), 1);
  plan.partitions =
      Clamp(static_cast<Bytes>(need / static_cast<double>(target)) + 1, 1, kMaxPartitions);
  plan.writeBuffer = Clamp(usable / 4 / plan.partitions, 4 * kKiB, 1 * kMiB);
  plan.bitmapBytes = std::max<Bytes>(usable / 2, 8);
  return plan;
}

}  // namespace quorrin::external
