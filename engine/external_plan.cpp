#include "external_plan.h"

#include <algorithm>
#include <limits>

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

Plan MakePlan(std::int64_t budgetBytes, Bytes inputBytes, int threads) {
  Plan plan;
  plan.budget = static_cast<Bytes>(budgetBytes);
  const Bytes usable = std::max(plan.budget > kFixedCost ? plan.budget - kFixedCost : 0,
                                plan.budget / 2);
  plan.readPiece = Clamp(usable / 16, 4 * kKiB, 4 * kMiB);
  plan.maxLine = Clamp(usable / 8, 4 * kKiB, std::numeric_limits<std::uint32_t>::max());
  // The searches side by side, each with its reader and writer, take three quarters,
  // and the rest is for the line being carried. Two searches have a share of their
  // own of three eighths; more run, one a thread, while each keeps room for a search
  // that stays in the cache and its reader and writer.
  const Bytes searches = usable * 3 / 4;
  const Bytes perSearcher = kCachedSearchBytes + 2 * plan.readPiece;
  plan.searchers = Clamp(static_cast<Bytes>(std::max(threads, 1)), 1,
                         std::max<Bytes>(searches / perSearcher, 2));
  plan.share = plan.searchers <= 2 ? searches / 2
                                   : searches / plan.searchers - 2 * plan.readPiece;
  // The partitions do not depend on the searchers, nor, then, does what the run logs.
  const double need = static_cast<double>(inputBytes) * kSearchBytesPerInputByte * 1.15;
  const Bytes target = std::max<Bytes>(std::min(searches / 2, kCachedSearchBytes), 1);
  plan.partitions =
      Clamp(static_cast<Bytes>(need / static_cast<double>(target)) + 1, 1, kMaxPartitions);
  plan.writeBuffer = Clamp(usable / 4 / plan.partitions, 4 * kKiB, 1 * kMiB);
  plan.bitmapBytes = std::max<Bytes>(usable / 2, 8);
  return plan;
}

}  // namespace quorrin::external
