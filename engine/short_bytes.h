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
// The first and the last `sizeof(Word)` bytes of p[0, n), for sizeof(Word) <= n.
template <typename Word>
inline Word Head(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
template <typename Word>
inline Word Tail(const char* p, std::size_t n) {
  return Head<Word>(p + n - sizeof(Word));
}
}  // namespace short_bytes

// Copies n bytes from `from` to `to`; the two ranges do not overlap.
inline void CopyBytes(char* to, const char* from, std::size_t n) {
  using namespace short_bytes;
  if (n >= 8 && n <= 16) {
    const std::uint64_t head = Head<std::uint64_t>(from), tail = Tail<std::uint64_t>(from, n);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    const std::uint32_t head = Head<std::uint32_t>(from), tail = Tail<std::uint32_t>(from, n);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// True when a[0, n) and b[0, n) hold the same bytes.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  using namespace short_bytes;
  if (n >= 8 && n <= 16) {
    return Head<std::uint64_t>(a) == Head<std::uint64_t>(b) &&
           Tail<std::uint64_t>(a, n) == Tail<std::uint64_t>(b, n);
  }
  if (n >= 4 && n < 8) {
    return Head<std::uint32_t>(a) == Head<std::uint32_t>(b) &&
           Tail<std::uint32_t>(a, n) == Tail<std::uint32_t>(b, n);
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

}  // namespace quorrin
