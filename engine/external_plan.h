// What each part of the external run may hold under its memory budget: the pieces it
// reads, the longest line it carries, the partitions and their buffers, one search's
// share and the bitmap of kept lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spill_format.h"

namespace quorrin::external {

// One partition's search holds each record's bytes and length (up to 5 bytes for a
// line under 4 GiB, most often 1) and 1.5 index words of 8 bytes.
inline constexpr Bytes kIndexBytesPerRecord = 12;
inline constexpr Bytes kLengthBytesPerRecord = 5;
// A partition that is still too large after this many splits is one line many times
// over (or hashes that collide): it is searched as it is, its index holding only the
// distinct lines.
inline constexpr int kMaxSplitDepth = 2;
// Partition files that one run may hold open at once where nothing limits them: a
// number no input up to the largest disks needs.
inline constexpr Bytes kNoFileLimit = Bytes{1} << 20;

struct Plan {
  Bytes budget = 0;
  std::size_t readPiece = 0;    // bytes per read of an input or a spill file
  std::size_t maxLine = 0;      // the longest line the run can carry
  Bytes share = 0;              // what one partition's search may hold
  std::size_t partitions = 1;
  std::size_t splitWays = 2;    // the most parts a partition split again is dealt into
  std::size_t writeBuffer = 0;  // per partition file while they are written
  Bytes bitmapBytes = 0;
  std::size_t searchers = 1;    // partitions searched side by side
  std::size_t blockBytes = 0;   // a block of lines dealt or written by one thread
  std::size_t batchBlocks = 1;  // blocks held at once while they are dealt or written
};

// The plan for a budget, the input's expected content (0 when unknown), the threads
// the run may use, and the files it may hold open for its partitions at once (those
// of the input; a remove-list's take as many again).
Plan MakePlan(std::int64_t budgetBytes, Bytes inputBytes, int threads, Bytes partitionFiles = kNoFileLimit);

// Where the run counts occurrences, each distinct line of a search holds its count
// and its number as well.
inline constexpr Bytes kCountBytesPerRecord = 16;

// What one partition's search holds at most: every record distinct, each with
// `extraPerRecord` bytes besides (kCountBytesPerRecord where the run counts).
inline Bytes SearchNeed(Bytes records, Bytes lineBytes, Bytes extraPerRecord = 0) {
  return lineBytes + records * (kLengthBytesPerRecord + kIndexBytesPerRecord + extraPerRecord);
}

// Bytes that v takes as a varint.
std::size_t VarintSize(std::uint64_t v);

// What the spill files of a run will take on the disk at most, told before the input
// is read (inputBytes and listBytes of content) for lines of eight bytes or more with
// their ends, as word lists have: the partitions, the kept numbers, and the parts of
// the partitions that the plan's own reckoning will split again. Lists of shorter
// lines may take more; the run checks again after its first pass, with the exact
// bound of what the other two can write.
Bytes EstimatedSpill(const Plan& plan, Bytes inputBytes, Bytes listBytes);

// What one partition's file of line records, dealt out again into parts, takes on the
// disk at most: its lines, and for each a line number and a length as varints of the
// largest size those can take (lines: every line number of the run).
inline Bytes RecordsBound(Bytes records, Bytes lineBytes, std::uint64_t lines, std::size_t maxLine) {
  return lineBytes + records * (VarintSize(lines) + VarintSize(maxLine));
}

// What a file of kept numbers takes at most for a partition of `records` lines of a
// run of `lines`: every record kept, the distances between them adding up to no more
// than `lines`.
Bytes KeptNumbersBound(Bytes records, std::uint64_t lines);

// value held within [low, high].
std::size_t Clamp(Bytes value, Bytes low, Bytes high);

}  // namespace quorrin::external
