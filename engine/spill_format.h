// How the external run writes numbers into its spill files: unsigned varints, seven
// bits a byte, low bits first, the high bit set on every byte but the last.
//
//   line record:  line number minus the file's previous one, length, the line's bytes
//   kept number:  the number minus the file's previous one
//   counted line: the number minus the file's previous one, the line's count, its
//                 length (a kept line where the run counts occurrences)
//
// A partition's index keeps its lines in the same (length, bytes) form; where the run
// counts, each is followed by its count and its number, 8 bytes each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorrin::external {

// Sizes of spill files and of what the run holds, in bytes.
using Bytes = std::uint64_t;
inline constexpr Bytes kKiB = 1024;
inline constexpr Bytes kMiB = 1024 * kKiB;

// The most bytes one varint takes.
inline constexpr std::size_t kMaxVarint = 10;

// Writes v at p (room for kMaxVarint bytes); returns the end of what was written.
inline char* PutVarint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Reads the varint at p, which must be whole; moves p past it.
inline std::uint64_t GetVarint(const char*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char byte = static_cast<unsigned char>(*p++);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return v;
  }
}

}  // namespace quorrin::external
