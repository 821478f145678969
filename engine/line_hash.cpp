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

std::uint32_t Load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The last 1 to 7 bytes as one word, without reading past them and without a copy of
// a variable length (a byte loop through memory, whose word is read back before the
// bytes have landed). Two loads that overlap cover 4 to 7 bytes; three single bytes
// cover 1 to 3. Lines of one length give different words for different bytes, and
// the length is in the hash already.
std::uint64_t Tail(const char* p, std::size_t n) {
  if (n >= 4) return Load32(p) | (static_cast<std::uint64_t>(Load32(p + n - 4)) << 32);
  const auto byte = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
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
  if (n != 0) h = (h ^ word(Tail(p, n))) * kStep;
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
