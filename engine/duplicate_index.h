// The duplicate-finding pass: every line whose exact bytes occurred earlier gets its
// DuplicateFlags entry set to 1; the first occurrence stays 0.
//
// Earlier lines are found through a CRC-32 bucket index: the standard CRC-32
// (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF) of each
// unique line, spread over 65,536 buckets by 16 bits of the CRC. Each bucket keeps
// two parallel arrays, the CRCs and the line indices of its unique lines in the order
// they were met, so a search reads one compact array of integers and compares a
// line's text only when the full 32-bit CRC matches.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "run_state.h"

namespace quorrin {

inline constexpr int kBucketCount = 65536;
inline constexpr std::uint32_t kBucketInitialCapacity = 20;
inline constexpr std::uint32_t kBucketGrowth = 50;

std::uint32_t Crc32(std::string_view bytes);

// Bucket number 1..65,536 of a CRC: its low 16 bits, or its high 16 bits when the low
// ones are 0. A CRC of 0 has no bucket by that rule and goes to bucket 65,536, which
// nothing else uses.
int BucketOf(std::uint32_t crc);

// The index of one pass. Line indices are 0-based positions in the LineTable.
class DuplicateIndex {
 public:
  explicit DuplicateIndex(const LineTable& lines);
  ~DuplicateIndex();
  DuplicateIndex(const DuplicateIndex&) = delete;
  DuplicateIndex& operator=(const DuplicateIndex&) = delete;

  // Where a search for a CRC stands: the first stored entry with that CRC among the
  // first `seen` entries of its bucket (`position` == `seen` when there is none).
  struct Lookup {
    std::uint32_t position;
    std::uint32_t seen;
  };

  // Looks for crc among the entries stored so far. Cheap (the bucket's CRC array
  // only); the scan of a group runs it some lines ahead of the line's turn, so that
  // the texts it points to can be fetched from memory in the meantime.
  Lookup Look(std::uint32_t crc) const;

  // The line index stored at a Lookup's position.
  std::uint32_t LineAt(std::uint32_t crc, Lookup look) const;

  // True when an earlier line with the same text as line `index` (`text`, whose
  // CRC is `crc`) is stored; otherwise stores line `index` as the first of its text
  // and returns false. A Lookup made earlier for the same CRC spares the entries it has
  // already searched; entries stored since are searched too. Texts are read only
  // where a stored CRC matches.
  bool FindOrInsert(std::uint32_t crc, std::uint32_t index, std::string_view text,
                    Lookup from = {0, 0});

  // Frees every bucket's arrays; the index is unusable afterwards.
  void Release();

  // For the tests: a bucket's count and capacity (bucket numbers 1..65,536).
  std::uint32_t Count(int bucket) const { return buckets_[bucket - 1].count; }
  std::uint32_t Capacity(int bucket) const { return buckets_[bucket - 1].capacity; }

 private:
  struct Bucket {
    std::uint32_t count;
    std::uint32_t capacity;
    // capacity CRCs, then capacity line indices, in one block.
    std::uint32_t* entries;
  };
  void Grow(Bucket& bucket);

  const LineTable& lines_;
  std::unique_ptr<Bucket[]> buckets_;
};

// The pass over the whole LineTable. DuplicateFlags must hold one 0 per line. Calls
// the stop check and ProcessPendingMessages after every non-empty line; returns the
// number of unique lines.
Count MarkDuplicates(Engine& engine);

}  // namespace quorrin
