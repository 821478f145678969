#include "memory_budget.h"

#include <algorithm>
#include <limits>

#include "platform.h"

namespace quorrin {

std::int64_t EstimatedInMemoryPeak(std::int64_t inputBytes, bool counting) {
  // Three times the input covers the measured word lists with room for shorter
  // lines; a run that is taken outside memory without need is slower, never wrong.
  return inputBytes > 0 ? (counting ? 4 : 3) * inputBytes : 0;
}

bool TakesExternalRun(const MemoryBudget& budget, std::int64_t inputBytes) {
  if (budget.forceExternal) return true;
  return budget.bytes > 0 && EstimatedInMemoryPeak(inputBytes, budget.counting) > budget.bytes;
}

std::int64_t InMemoryInputLimit(const MemoryBudget& budget) {
  if (budget.bytes <= 0 || budget.forceExternal) return -1;
  return budget.bytes / (budget.counting ? 4 : 3);
}

std::size_t DecompressorBytes(std::int64_t budgetBytes) {
  constexpr std::int64_t kLeast = std::int64_t{64} << 10;
  constexpr std::int64_t kMost = std::int64_t{8} << 20;
  if (budgetBytes <= 0) return 0;
  return static_cast<std::size_t>(std::clamp(budgetBytes / 8, kLeast, kMost));
}

std::uint64_t ThreadedDecoderBytes(std::int64_t budgetBytes) {
  if (budgetBytes <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(budgetBytes / 16);
}

std::int64_t DefaultMemoryBudget() {
  constexpr std::int64_t kFloor = std::int64_t{16} << 20;
  const std::int64_t available = platform::AvailableMemory();
  if (available < 0) return std::int64_t{512} << 20;
  return available / 2 > kFloor ? available / 2 : kFloor;
}

}  // namespace quorrin
