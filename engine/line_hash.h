// The hash that places a line in the external run's partitions and in a partition's
// index. A test may put its own in its place (MemoryBudget::lineHash); the result
// must not depend on which hash it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorrin::external {

// 64 bits of the line's bytes under a seed: seed 0 places lines in the first
// partitions, seed d in the partitions of a split at depth d.
std::uint64_t OwnLineHash(const char* bytes, std::size_t n, std::uint64_t seed);
// The same hash of the bytes with every A-Z among them read as a-z: the same for
// lines that differ only in the case of those letters.
std::uint64_t OwnLineHashAnyCase(const char* bytes, std::size_t n, std::uint64_t seed);

// The seed of a partition's index, apart from every partitioning seed.
inline constexpr std::uint64_t kIndexSeed = 0x51ED270B27AC9A3FULL;

// A number in [0, k) from the high half of h.
inline std::size_t Reduce(std::uint64_t h, std::size_t k) {
  return static_cast<std::size_t>(((h >> 32) * static_cast<std::uint64_t>(k)) >> 32);
}

}  // namespace quorrin::external
