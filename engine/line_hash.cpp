#include "line_hash.h"

#include <cstring>

#include "short_bytes.h"

namespace quorrin::external {
namespace {

std::uint64_t Load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t Finalize(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Eight bytes a step, one multiplication each, and a full mixing at the end: word-list
// lines are about ten bytes, so the end dominates and the steps stay cheap.
template <bool kAnyCase>
std::uint64_t LineHash(const char* p, std::size_t n, std::uint64_t seed) {
  constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ULL;
  auto word = [](std::uint64_t w) {
    if constexpr (kAnyCase) {
      return short_bytes::LowerLetters(w);
    } else {
      return w;
    }
  };
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(n) * kStep);
  while (n >= 8) {
    h = (h ^ word(Load64(p))) * kStep;
    h = (h << 29) | (h >> 35);
    p += 8;
    n -= 8;
  }
  if (n != 0) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ word(tail)) * kStep;
  }
  return Finalize(h);
}

}  // namespace

std::uint64_t OwnLineHash(const char* p, std::size_t n, std::uint64_t seed) {
  return LineHash<false>(p, n, seed);
}

std::uint64_t OwnLineHashAnyCase(const char* p, std::size_t n, std::uint64_t seed) {
  return LineHash<true>(p, n, seed);
}

}  // namespace quorrin::external
