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
// Past this many, open files and their buffers cost more than splitting again.
inline constexpr std::size_t kMaxPartitions = 256;

struct Plan {
  Bytes budget = 0;
  std::size_t readPiece = 0;    // bytes per read of an input or a spill file
  std::size_t maxLine = 0;      // the longest line the run can carry
  Bytes share = 0;              // what one partition's search may hold
  std::size_t partitions = 1;
  std::size_t writeBuffer = 0;  // per partition file while they are written
  Bytes bitmapBytes = 0;
  bool twoThreads = false;
};

// The plan for a budget and the input's expected content (0 when unknown).
Plan MakePlan(std::int64_t budgetBytes, Bytes inputBytes);

// What one partition's search holds at most: every record distinct.
inline Bytes SearchNeed(Bytes records, Bytes lineBytes) {
  return lineBytes + records * (kLengthBytesPerRecord + kIndexBytesPerRecord);
}

// value held within [low, high].
std::size_t Clamp(Bytes value, Bytes low, Bytes high);

}  // namespace quorrin::external
