// The duplicate-finding pass: every line whose exact bytes occurred earlier gets its
// DuplicateFlags entry set to 1; the first occurrence stays 0.
//
// Earlier lines are found through a CRC-32 bucket index: the standard CRC-32
// (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF) of each
// unique line, spread over 65,536 buckets by 16 bits of the CRC. Each bucket keeps
// two parallel arrays, the CRCs of its unique lines in the order they were met and
// where each of those lines is, so a search reads one compact array of integers and
// compares a line's text only when the full 32-bit CRC matches.
//
// Where a line is: its byte offset in the input while the input is under 4 GiB, which
// leads to its text in one step; its line index in larger inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "run_state.h"

namespace quorrin {

inline constexpr int kBucketCount = 65536;
// Buckets are kept in groups of neighbours (bucket numbers 1-256, 257-512, ...).
inline constexpr std::uint32_t kBucketInitialCapacity = 20;
inline constexpr std::uint32_t kBucketGrowth = 50;

inline constexpr int kBucketGroupBits = 8;
inline constexpr int kBucketGroups = 1 << kBucketGroupBits;

std::uint32_t Crc32(std::string_view bytes);

// Bucket number 1..65,536 of a CRC: its low 16 bits, or its high 16 bits when the low
// ones are 0. A CRC of 0 has no bucket by that rule and goes to bucket 65,536, which
// nothing else uses.
int BucketOf(std::uint32_t crc);

// The group (0..255) of a CRC's bucket.
inline int BucketGroupOf(std::uint32_t crc) {
  return (BucketOf(crc) - 1) >> (16 - kBucketGroupBits);
}

// The index of one pass. Line indices are 0-based positions in the LineTable.
//
// The arrays of one group of buckets live together in one block of memory, so only
// one thread at a time may store lines of a group; different groups may be worked
// on side by side.
class DuplicateIndex {
 public:
  // How a stored line is found again: by its byte offset in the input, or by its
  // line index (inputs of 4 GiB and more).
  enum class Places { kByOffset, kByIndex };

  // Picks the places by the input's size.
  explicit DuplicateIndex(const LineTable& lines);
  DuplicateIndex(const LineTable& lines, Places places);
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

  // Ask the cache for what a search will read of the line stored at a Lookup's
  // position: first, then (some lines later) second. A line stored by its offset is
  // one step away, a line stored by its index two.
  void PrefetchFound(std::uint32_t crc, Lookup look) const;
  void PrefetchFoundText(std::uint32_t crc, Lookup look) const;

  // Ask the cache for the arrays of every bucket of a group (0..255), before a run
  // of searches in it.
  void PrefetchGroup(int group) const;

  // True when an earlier line with the same text as line `index` (whose LineTable
  // word is `entry` and whose CRC is `crc`) is stored; otherwise stores the line as
  // the first of its text and returns false. A Lookup made earlier for the same CRC
  // spares the entries it has already searched; entries stored since are searched
  // too. Texts are read only where a stored CRC matches.
  bool FindOrInsert(std::uint32_t crc, std::uint32_t index, std::uint64_t entry,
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
    // Where in its group's block the bucket's arrays start: capacity CRCs, then
    // capacity line places.
    std::size_t start;
  };
  // The block of one group: its buckets' arrays one after another, then free room.
  // An array that grows moves to the free room; the room it leaves is reclaimed when
  // the block is full and its arrays are packed into a new block.
  struct Group {
    std::unique_ptr<std::uint32_t[]> slots;
    std::size_t used = 0;      // slots up to the free room
    std::size_t live = 0;      // slots of the buckets' current arrays
    std::size_t capacity = 0;  // slots in all
  };
  void Grow(int bucketIndex);
  void Repack(Group& group, int firstBucket, std::size_t extra);
  std::uint32_t* Entries(int bucketIndex) const {
    return groups_[bucketIndex >> (16 - kBucketGroupBits)].slots.get() +
           buckets_[bucketIndex].start;
  }
  const std::uint32_t* EntriesFor(std::uint32_t crc) const { return Entries(BucketOf(crc) - 1); }
  const Bucket& BucketFor(std::uint32_t crc) const { return buckets_[BucketOf(crc) - 1]; }
  bool StoredLineIs(std::uint32_t place, std::string_view text) const {
    return byOffset_ ? lines_.LineAtOffsetIs(place, text) : lines_.Line(place) == text;
  }

  const LineTable& lines_;
  const bool byOffset_;
  std::unique_ptr<Bucket[]> buckets_;
  std::unique_ptr<Group[]> groups_;
};

// The pass over the whole LineTable. DuplicateFlags must hold one 0 per line. Calls
// the stop check and ProcessPendingMessages after every non-empty line; returns the
// number of unique lines.
Count MarkDuplicates(Engine& engine);

}  // namespace quorrin
