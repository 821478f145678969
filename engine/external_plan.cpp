#include "external_plan.h"

#include <algorithm>
#include <cmath>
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
// Blocks of a batch for each thread of the first and the last pass.
constexpr Bytes kBlocksPerThread = 8;

}  // namespace

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Bytes EstimatedSpill(const Plan& plan, Bytes inputBytes, Bytes listBytes) {
  // Lines of eight bytes with their ends, shorter than most word lists': a line's
  // record holds, besides the line, the distance to its partition's previous line
  // (about the number of partitions) and its length (one byte).
  constexpr Bytes kLineBytes = 8;
  const Bytes content = inputBytes + listBytes;
  const Bytes lines = content / kLineBytes + 1;
  const Bytes records = content + lines * (VarintSize(2 * plan.partitions) + 1);
  // The kept numbers: one distance for each distinct line, every line at most.
  const Bytes kept = lines * VarintSize(2 * plan.partitions);
  // A partition whose search would not fit its share is dealt out again, all of it,
  // as many levels as it takes for the parts to fit, reckoned as the plan reckons the
  // partitions.
  double need = static_cast<double>(content) * kSearchBytesPerInputByte /
                static_cast<double>(plan.partitions);
  int levels = 0;
  for (; need > static_cast<double>(plan.share) && levels < kMaxSplitDepth; ++levels) {
    const double parts = need / static_cast<double>(std::max<Bytes>(plan.share, 1));
    need /= std::floor(parts + parts / 4 + 2);
  }
  // In the parts the distances grow; they stay below the number of lines.
  const Bytes copy = content + lines * (VarintSize(lines) + 1);
  return records + kept + static_cast<Bytes>(levels) * copy;
}

// A distance d takes at most 1 + log2(d) / 7 bytes; for n distances adding up to L
// the sum of log2(d) is largest when they are equal (log is concave), and the bound
// n (1 + log2(L / n) / 7) grows with n.
Bytes KeptNumbersBound(Bytes records, std::uint64_t lines) {
  if (records == 0) return 0;
  const double n = static_cast<double>(records);
  const double perNumber = 1 + std::log2(std::max(static_cast<double>(lines) / n, 1.0)) / 7;
  return static_cast<Bytes>(std::ceil(n * perNumber)) + 1;
}

std::size_t Clamp(Bytes value, Bytes low, Bytes high) {
  return static_cast<std::size_t>(std::min(std::max(value, low), high));
}

Plan MakePlan(std::int64_t budgetBytes, Bytes inputBytes, int threads, Bytes partitionFiles) {
  Plan plan;
  plan.budget = static_cast<Bytes>(budgetBytes);
  const Bytes usable = std::max(plan.budget > kFixedCost ? plan.budget - kFixedCost : 0,
                                plan.budget / 2);
  plan.readPiece = Clamp(usable / 16, 4 * kKiB, 4 * kMiB);
  // A line is carried whole wherever it goes, and held once: in the block being cut
  // (which takes room for it at once rather than growing), in the search of its
  // partition, which holds its first occurrence and compares a repeat with it a piece
  // at a time, and in the last pass beside the bitmap. Half of what the run may use
  // leaves the other half to what each pass holds besides: the partition files'
  // buffers and a batch of blocks in the first, the other searches in the second.
  plan.maxLine = Clamp(usable / 2, 4 * kKiB, std::numeric_limits<std::uint32_t>::max());
  // The searches side by side, each with its reader and writer; a partition larger
  // than its share (the longest line, say) is searched alone, after the others. The
  // share only decides which partitions are split again: past budgets of about 20 MiB
  // the partitions are planned smaller than it, to stay in the processor's cache. Two
  // searches have half the rest each; more run, one a thread, while each keeps room
  // for a search that stays in the cache and its reader and writer.
  const Bytes rest = usable > plan.maxLine ? usable - plan.maxLine : 0;
  const Bytes perSearcher = kCachedSearchBytes + 2 * plan.readPiece;
  plan.searchers = Clamp(static_cast<Bytes>(std::max(threads, 1)), 1,
                         std::max<Bytes>(rest / perSearcher, 2));
  const Bytes shareOfTwo = std::max<Bytes>(rest / 2, 4 * kKiB);
  plan.share = plan.searchers <= 2 ? shareOfTwo : rest / plan.searchers - 2 * plan.readPiece;
  // The partitions do not depend on the searchers, nor, then, does what the run logs.
  const double need = static_cast<double>(inputBytes) * kSearchBytesPerInputByte * 1.15;
  const Bytes target = std::max<Bytes>(std::min(shareOfTwo, kCachedSearchBytes), 1);
  // As many as that takes, while each file keeps a write buffer of 4 KiB and the
  // system lets the run hold them open; where it does not, the partitions too large
  // for a search's share are dealt out again in the second pass.
  // (Budgets too small for 256 such buffers keep 256 partitions, as they always had.)
  const Bytes mostPartitions =
      std::max<Bytes>(std::min(std::max<Bytes>(usable / 4 / (4 * kKiB), 256), partitionFiles), 1);
  plan.partitions =
      Clamp(static_cast<Bytes>(need / static_cast<double>(target)) + 1, 1, mostPartitions);
  // Each search that splits its partition holds its parts' files and the one it reads.
  plan.splitWays = Clamp(partitionFiles / plan.searchers, 3, 4097) - 1;
  plan.writeBuffer = Clamp(usable / 4 / plan.partitions, 4 * kKiB, 1 * kMiB);
  // The first and the last pass work on blocks of lines, a batch at a time, and two
  // batches at once: one worked on while the next is read. At a batch's end the
  // threads wait for the last block dealt, half a block's time each on average: eight
  // blocks a thread keep that wait a sixteenth of the batch (two a thread left both
  // threads idle a tenth of the first pass). Each block with its records (or its
  // output) and a thread's reckoning of its lines take up to six times its size for
  // lines of one byte, and the two batches an eighth of what the run may use.
  const Bytes batchRoom = usable / 8;
  plan.batchBlocks = Clamp(kBlocksPerThread * static_cast<Bytes>(std::max(threads, 1)), 1,
                           std::max<Bytes>(batchRoom / (12 * 64 * kKiB), 1));
  plan.blockBytes = Clamp(batchRoom / (12 * plan.batchBlocks), 4 * kKiB, 4 * kMiB);
  // Beside the line being carried in the last pass.
  plan.bitmapBytes = std::max<Bytes>(rest / 2, 8);
  return plan;
}

}  // namespace quorrin::external
