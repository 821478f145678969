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

// The bytes of w with every A-Z among them made a-z, all at once: a byte below 0x80
// whose low seven bits reach 'A' but not past 'Z' gains 0x20. The sums stay within
// their bytes (at most 0x7F + 0x3F), so no byte disturbs its neighbour.
template <typename Word>
inline Word LowerLetters(Word w) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  const Word seven = w & (kOnes * 0x7F);
  const Word upper = (seven + kOnes * (0x80 - 'A')) & ~(seven + kOnes * (0x80 - 'Z' - 1)) & ~w &
                     (kOnes * 0x80);
  return w | (upper >> 2);
}
inline char LowerLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

template <typename Word>
inline bool SameEndsAnyCase(const char* a, const char* b, std::size_t n) {
  return LowerLetters(Load<Word>(a)) == LowerLetters(Load<Word>(b)) &&
         LowerLetters(Load<Word>(a + n - sizeof(Word))) ==
             LowerLetters(Load<Word>(b + n - sizeof(Word)));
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

// True when a[0, n) and b[0, n) differ at most in the case of the letters A-Z and
// a-z; every other byte, 0x80 and above included, must be the same.
inline bool SameBytesAnyCase(const char* a, const char* b, std::size_t n) {
  using short_bytes::Load;
  using short_bytes::LowerLetters;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (LowerLetters(Load<std::uint64_t>(a + i)) != LowerLetters(Load<std::uint64_t>(b + i))) {
        return false;
      }
    }
    return LowerLetters(Load<std::uint64_t>(a + n - 8)) == LowerLetters(Load<std::uint64_t>(b + n - 8));
  }
  if (n >= 4) return short_bytes::SameEndsAnyCase<std::uint32_t>(a, b, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (short_bytes::LowerLetter(a[i]) != short_bytes::LowerLetter(b[i])) return false;
  }
  return true;
}

// Either of the two, as the run compares lines.
template <bool kAnyCase>
inline bool SameLine(const char* a, const char* b, std::size_t n) {
  if constexpr (kAnyCase) {
    return SameBytesAnyCase(a, b, n);
  } else {
    return SameBytes(a, b, n);
  }
}

}  // namespace quorrin
