// Copying and comparing the few bytes of a line. Most lines are short: done here
// with two loads (and stores) of fixed size, which the compiler makes plain moves,
// where a call of the C runtime would cost more than the work itself (more still
// under some runtimes). Longer runs of bytes go to the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorrin {

namespace short_bytes {
// Reads sizeof(Word) bytes at p.
template <typename Word>
inline Word Load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Copies, or compares, n bytes as their first and their last sizeof(Word) bytes,
// which overlap; for sizeof(Word) <= n <= 2 * sizeof(Word).
template <typename Word>
inline void CopyEnds(char* to, const char* from, std::size_t n) {
  const Word head = Load<Word>(from), tail = Load<Word>(from + n - sizeof(Word));
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof(Word), &tail, sizeof tail);
}
template <typename Word>
inline bool SameEnds(const char* a, const char* b, std::size_t n) {
  return Load<Word>(a) == Load<Word>(b) &&
         Load<Word>(a + n - sizeof(Word)) == Load<Word>(b + n - sizeof(Word));
}
}  // namespace short_bytes

// Copies n bytes from `from` to `to`; the two ranges do not overlap.
inline void CopyBytes(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    short_bytes::CopyEnds<std::uint64_t>(to, from, n);
  } else if (n >= 4 && n < 8) {
    short_bytes::CopyEnds<std::uint32_t>(to, from, n);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// True when a[0, n) and b[0, n) hold the same bytes.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) return short_bytes::SameEnds<std::uint64_t>(a, b, n);
  if (n >= 4 && n < 8) return short_bytes::SameEnds<std::uint32_t>(a, b, n);
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

}  // namespace quorrin
