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
  explicit PartitionIndex(Bytes records, bool anyCase = false)
      : slots_(static_cast<std::size_t>(records + records / 2 + 64), 0), anyCase_(anyCase) {}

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
    const std::uint64_t tag = h & kTagMask;
    const std::size_t size = slots_.size();
    for (std::size_t i = Reduce(h, size);; i = i + 1 == size ? 0 : i + 1) {
      const std::uint64_t word = slots_[i];
      if (word == 0) {
        if (at != nullptr) *at = arena.size();
        slots_[i] = ((static_cast<std::uint64_t>(arena.size()) + 1) << 24) |
                    (fromList ? kListedMark : 0) | tag;
        arena.Grow(entryBytes);
        return Met::kFirst;
      }
      const std::size_t offset = static_cast<std::size_t>((word >> 24) - 1);
      if ((word & kTagMask) == tag && Equal(arena, offset, text, n, anyCase_)) {
        if (at != nullptr) *at = offset;
        if ((word & kListedMark) == 0 || fromList) return Met::kRepeat;
        slots_[i] = word & ~kListedMark;
        return Met::kListed;
      }
    }
  }

 private:
  static constexpr std::uint64_t kListedMark = std::uint64_t{1} << 23;
  static constexpr std::uint64_t kTagMask = kListedMark - 1;

  static bool Equal(const ByteBuffer& arena, std::size_t offset, const char* text, std::size_t n,
                    bool anyCase) {
    const char* p = arena.data() + offset;
    const std::uint64_t length = GetVarint(p);
    if (length != n) return false;
    return anyCase ? SameBytesAnyCase(p, text, n) : std::memcmp(p, text, n) == 0;
  }

  std::vector<std::uint64_t> slots_;
  bool anyCase_;
};

}  // namespace quorrin::external
