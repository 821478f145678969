// The index of one partition's search in the external run: open addressing over the
// distinct lines of the partition, which lie in an arena as (length, bytes) in the
// spill format's varint form.
//
// A word holds the arena offset + 1 (40 bits), a mark for a line that so far only a
// remove-list has brought, and 23 bits of the line's hash, so most words that are not
// the line are passed over without reading the arena.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "byte_buffer.h"
#include "line_hash.h"
#include "short_bytes.h"
#include "spill_format.h"

namespace quorrin::external {

class PartitionIndex {
 public:
  // Room for this many records (their distinct lines), at most two thirds full.
  // anyCase: lines that differ only in the case of A-Z and a-z are equal (the hashes
  // given must then be equal for them too).
  // slots: memory to use again (another index's TakeSlots), or none.
  explicit PartitionIndex(Bytes records, bool anyCase = false, std::vector<std::uint64_t> slots = {})
      : slots_(std::move(slots)), anyCase_(anyCase) {
    slots_.assign(static_cast<std::size_t>(records + records / 2 + 64), 0);
  }

  // The slots' memory, for another index; this one is left empty.
  std::vector<std::uint64_t> TakeSlots() { return std::move(slots_); }

  enum class Met {
    kFirst,   // the line was not in: it is now
    kRepeat,  // an equal line of the input was in
    kListed,  // an equal line of a remove-list was in, and no equal line of the input
  };

  // Looks for the line whose length and bytes were written at the end of the arena
  // (not yet counted in its size; entryBytes long), and adds it when no equal line is
  // in. A line of the input that meets a listed one takes the listed one's place, so
  // that its later occurrences are repeats. Where `at` is given, *at is the arena
  // offset of the entry that holds the line from now on.
  Met Insert(ByteBuffer& arena, std::size_t entryBytes, const char* text, std::size_t n,
             std::uint64_t h, bool fromList = false, std::size_t* at = nullptr) {
    const Probe probe = Look(h, [&](std::size_t offset) { return Equal(arena, offset, text, n, anyCase_); });
    if (probe.found) {
      if (at != nullptr) *at = OffsetOf(probe.slot);
      return Meet(probe.slot, fromList);
    }
    if (at != nullptr) *at = arena.size();
    Fill(probe.slot, arena.size(), h, fromList);
    arena.Grow(entryBytes);
    return Met::kFirst;
  }

  // Asks for the memory of the slot where the search for a line of hash h starts, so
  // that a search a few lines later finds it at hand.
  void Prefetch(std::uint64_t h) const { __builtin_prefetch(slots_.data() + Reduce(h, slots_.size())); }

  // The steps of Insert, for a line that is compared in pieces.
  struct Probe {
    std::size_t slot;  // the line's slot when found, else the empty slot it would take
    bool found;
  };
  // Calls same(offset) for the arena offset of each line in whose hash may be h, in
  // turn, until it says true.
  template <typename Same>
  Probe Look(std::uint64_t h, Same&& same) const {
    const std::uint64_t tag = h & kTagMask;
    const std::size_t size = slots_.size();
    for (std::size_t i = Reduce(h, size);; i = i + 1 == size ? 0 : i + 1) {
      const std::uint64_t word = slots_[i];
      if (word == 0) return {i, false};
      if ((word & kTagMask) == tag && same(static_cast<std::size_t>((word >> 24) - 1))) return {i, true};
    }
  }
  // Whether n bytes at a and b are one line's, as this index compares lines.
  bool Same(const char* a, const char* b, std::size_t n) const {
    return anyCase_ ? SameBytesAnyCase(a, b, n) : SameBytes(a, b, n);
  }
  // The arena offset of the entry in `slot`.
  std::size_t OffsetOf(std::size_t slot) const { return static_cast<std::size_t>((slots_[slot] >> 24) - 1); }
  // What meeting the line in `slot` means.
  Met Meet(std::size_t slot, bool fromList) {
    const std::uint64_t word = slots_[slot];
    if ((word & kListedMark) == 0 || fromList) return Met::kRepeat;
    slots_[slot] = word & ~kListedMark;
    return Met::kListed;
  }
  // Puts the line whose entry lies at `offset` of the arena into the empty `slot`.
  void Fill(std::size_t slot, std::size_t offset, std::uint64_t h, bool fromList) {
    slots_[slot] = ((static_cast<std::uint64_t>(offset) + 1) << 24) | (fromList ? kListedMark : 0) | (h & kTagMask);
  }

 private:
  static constexpr std::uint64_t kListedMark = std::uint64_t{1} << 23;
  static constexpr std::uint64_t kTagMask = kListedMark - 1;

  static bool Equal(const ByteBuffer& arena, std::size_t offset, const char* text, std::size_t n,
                    bool anyCase) {
    const char* p = arena.data() + offset;
    const std::uint64_t length = GetVarint(p);
    if (length != n) return false;
    return anyCase ? SameBytesAnyCase(p, text, n) : SameBytes(p, text, n);
  }

  std::vector<std::uint64_t> slots_;
  bool anyCase_;
};

}  // namespace quorrin::external
