// The duplicate-finding pass: every line whose exact bytes occurred earlier gets its
// DuplicateFlags entry set to 1; the first occurrence stays 0.
//
// Earlier lines are found through a CRC-32 bucket index: the standard CRC-32
// (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF) of each
// unique line, spread over 65,536 buckets by 16 bits of the CRC. Each bucket keeps
// two parallel arrays, the CRCs of its unique lines in the order they were met and
// where each of those lines is, so a search reads one compact array of integers and
// compares a line's text only where the CRC matches. The bucket number is the CRC's
// low half, so the CRC array keeps the high half of each CRC: half the bytes to scan
// and to hold. (A CRC whose low half is 0 is filed by its high half; the few of those
// in a bucket match each other on the high half and are told apart by their texts,
// as lines with one CRC always are.)
//
// Where a line is: its byte offset in the input while the input is under 4 GiB, which
// leads to its text in one step; its line index in larger inputs.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "line_counts.h"
#include "run_state.h"

namespace quorrin {

inline constexpr int kBucketCount = 65536;
// Buckets are kept in groups of neighbours (bucket numbers 1-256, 257-512, ...).
inline constexpr std::uint32_t kBucketInitialCapacity = 20;
inline constexpr std::uint32_t kBucketGrowth = 50;

inline constexpr int kBucketGroupBits = 8;
inline constexpr int kBucketGroups = 1 << kBucketGroupBits;

std::uint32_t Crc32(std::string_view bytes);
// The same, where the `readableBefore` bytes that precede `bytes` in memory may be
// read as well (a line inside the input): short texts then take a faster way.
std::uint32_t Crc32(std::string_view bytes, std::size_t readableBefore);
// The CRC-32 of the bytes with every A-Z among them read as a-z: the same for lines
// that differ only in the case of those letters.
std::uint32_t Crc32AnyCase(std::string_view bytes);
std::uint32_t Crc32AnyCase(std::string_view bytes, std::size_t readableBefore);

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

  // Which lines are one: those of the same bytes, or (kAnyCase) those that differ only
  // in the case of the letters A-Z and a-z. The CRCs given to the index must be
  // those CrcOf makes.
  enum class Letters { kExact, kAnyCase };

  // Picks the places by the input's size. A counting index keeps, beside each stored
  // line, how many times FindOrInsert has met it.
  explicit DuplicateIndex(const LineTable& lines, Letters letters = Letters::kExact,
                          bool counting = false);
  DuplicateIndex(const LineTable& lines, Places places, Letters letters = Letters::kExact,
                 bool counting = false);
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

  // Where the stored line with this text (whose CRC is `crc`) is: its byte offset or
  // its line index, as PlacesByOffset says; nothing when no such line is stored.
  std::optional<std::uint32_t> Find(std::uint32_t crc, std::string_view text) const;
  bool PlacesByOffset() const { return byOffset_; }
  bool AnyCase() const { return anyCase_; }
  // The CRC of a text as this index compares lines (`readableBefore` as for Crc32).
  std::uint32_t CrcOf(std::string_view text, std::size_t readableBefore = 0) const {
    return anyCase_ ? Crc32AnyCase(text, readableBefore) : Crc32(text, readableBefore);
  }

  // A counting index: the occurrences of every stored line of a group of buckets
  // (0..255), into counts at the line's index. Groups may be worked side by side.
  void CountsByLine(int group, std::uint32_t* counts) const;
  // A counting index: adds to bins[c] the stored lines of a group of buckets that
  // occur c times (bins[bins - 1] those that occur that often or more).
  void CountHistogram(int group, std::uint64_t* bins, std::size_t binCount) const;
  // A counting index: offers top every stored line of a group of buckets that occurs
  // at least minCount times and that flags keep (flag 0), with its count and its line
  // index.
  void OfferCounts(int group, const DuplicateFlags& flags, std::uint32_t minCount, TopLines& top) const;

  // Frees every bucket's arrays; the index is unusable afterwards.
  void Release();

  // Room for `words` 32-bit words that a search into the index works in (a chunk's
  // CRCs and probes), kept for its next search: the searches of a loading that
  // searches as it reads would otherwise each take fresh pages from the system.
  // fresh: a block of exactly that size (0 gives the room back).
  std::uint32_t* ChunkWords(std::size_t words, bool fresh = false);

  // For the tests: a bucket's count and capacity (bucket numbers 1..65,536).
  std::uint32_t Count(int bucket) const { return buckets_[bucket - 1].count; }
  std::uint32_t Capacity(int bucket) const { return buckets_[bucket - 1].capacity; }

 private:
  // A bucket's arrays lie in its group's block, counted in 16-bit units: capacity
  // high CRC halves, then capacity line places of two units each.
  static std::size_t UnitsFor(std::uint32_t capacity) { return 3 * std::size_t{capacity}; }
  // A counting index keeps, in a side block of its group laid out as the block is,
  // two words for every three units there: capacity line indices, then capacity
  // counts. The searches' scans read the block alone, as without counts; a repeat
  // adds one to a count its group's search has at hand, and the line indices take
  // the counts to the lines once the search is done (the places stay offsets, which
  // reach a line's text in one step).
  static std::size_t SideWordsFor(std::size_t units) { return (units + 2) / 3 * 2; }
  static std::uint16_t KeyOf(std::uint32_t crc) { return static_cast<std::uint16_t>(crc >> 16); }
  struct Bucket {
    std::uint32_t count;
    std::uint32_t capacity;
    std::size_t start;  // in units
  };
  // The block of one group: its buckets' arrays one after another, then free room.
  // An array that grows moves to the free room; the room it leaves is reclaimed when
  // the block is full and its arrays are packed into a new block.
  struct Group {
    std::unique_ptr<std::uint16_t[]> units;
    std::unique_ptr<std::uint32_t[]> side;  // a counting index's
    std::size_t used = 0;      // units up to the free room
    std::size_t live = 0;      // units of the buckets' current arrays
    std::size_t capacity = 0;  // units in all
  };
  void Grow(int bucketIndex);
  void Repack(Group& group, int firstBucket, std::size_t extra);
  std::uint16_t* Keys(int bucketIndex) const {
    return groups_[bucketIndex >> (16 - kBucketGroupBits)].units.get() +
           buckets_[bucketIndex].start;
  }
  // Where line place k of a bucket lies (two units), counted from its first key.
  static std::size_t PlaceUnit(std::uint32_t capacity, std::uint32_t k) {
    return capacity + 2 * std::size_t{k};
  }
  static std::uint32_t PlaceAt(const std::uint16_t* keys, const Bucket& bucket, std::uint32_t k) {
    std::uint32_t place;
    std::memcpy(&place, keys + PlaceUnit(bucket.capacity, k), sizeof place);
    return place;
  }
  // Copies the first `count` keys and places of a bucket's arrays to arrays of
  // another capacity.
  static void CopyArrays(const std::uint16_t* from, std::uint32_t fromCapacity, std::uint16_t* to,
                         std::uint32_t toCapacity, std::uint32_t count) {
    std::memcpy(to, from, count * sizeof(std::uint16_t));
    std::memcpy(to + PlaceUnit(toCapacity, 0), from + PlaceUnit(fromCapacity, 0),
                count * 2 * sizeof(std::uint16_t));
  }
  // The same for a bucket's side arrays (line indices, then counts).
  static void CopySide(const std::uint32_t* from, std::uint32_t fromCapacity, std::uint32_t* to,
                       std::uint32_t toCapacity, std::uint32_t count) {
    std::memcpy(to, from, count * sizeof(std::uint32_t));
    std::memcpy(to + toCapacity, from + fromCapacity, count * sizeof(std::uint32_t));
  }
  // A bucket's side arrays, at the place in the side block that its arrays have in
  // the block.
  std::uint32_t* Side(int bucketIndex) const {
    return groups_[bucketIndex >> (16 - kBucketGroupBits)].side.get() +
           buckets_[bucketIndex].start / 3 * 2;
  }
  const Bucket& BucketFor(std::uint32_t crc) const { return buckets_[BucketOf(crc) - 1]; }
  const std::uint16_t* KeysFor(std::uint32_t crc) const { return Keys(BucketOf(crc) - 1); }
  bool StoredLineIs(std::uint32_t place, std::string_view text) const {
    if (anyCase_) {
      if (byOffset_) return lines_.LineAtOffsetIs<true>(place, text);
      const std::string_view stored = lines_.Line(place);
      return stored.size() == text.size() && SameBytesAnyCase(stored.data(), text.data(), text.size());
    }
    return byOffset_ ? lines_.LineAtOffsetIs(place, text) : lines_.Line(place) == text;
  }

  const LineTable& lines_;
  const bool byOffset_;
  const bool anyCase_;
  const bool counting_;
  std::unique_ptr<Bucket[]> buckets_;
  std::unique_ptr<Group[]> groups_;
  std::unique_ptr<std::uint32_t[]> chunkWords_;
  std::size_t chunkWordCount_ = 0;
};

// How the run's lines are compared: Engine::ignoreCase.
inline DuplicateIndex::Letters LettersOf(const Engine& engine) {
  return engine.ignoreCase ? DuplicateIndex::Letters::kAnyCase : DuplicateIndex::Letters::kExact;
}

// The pass over the whole LineTable. DuplicateFlags must hold one 0 per line. Calls
// the stop check and ProcessPendingMessages after every non-empty line; returns the
// number of unique lines. Where the run counts (Engine::Counting), lineCounts then
// holds the occurrences of every first occurrence (CountLines).
Count MarkDuplicates(Engine& engine);
// After the pass, with a counting index: fills Engine::lineCounts from it.
void CountLines(Engine& engine, const DuplicateIndex& index);

// After the pass and the flags of the lists and the bounds, with a counting index:
// the Engine::topLines kept lines that occur most often, best first, into
// Engine::topRanked (their numbers are line indices).
void RankTopLines(Engine& engine, const DuplicateIndex& index);

// The same pass into an index of the caller's (made for the LineTable and empty),
// which then holds the first occurrence of every line.
Count MarkDuplicates(Engine& engine, DuplicateIndex& index);
// The pass over the lines from `from` on, into an index that holds the lines before
// them; DuplicateFlags is first given a 0 for every line it lacks. Returns the number
// of unique lines among those searched. Without progress, the ticker's fields are
// left alone (a search made while the input is still being read).
Count MarkMoreDuplicates(Engine& engine, DuplicateIndex& index, Count from, bool progress);

}  // namespace quorrin
