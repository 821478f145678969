#include "search_while_reading.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "compressed_input.h"
#include "input_loader.h"
#include "line_splitter.h"
#include "memory_budget.h"

namespace quorrin {
namespace {

// A step waits for as many bytes of complete lines as the steps before it cut, and at
// least kLeastStep: each step's search walks the whole index once, and steps of a few
// megabytes made a run over 50,000,000 lines take 40 % longer than one search after
// the reading, where steps that double walk it about as often as that search does.
// The decompressor's ring ahead holds what it inflates meanwhile, up to its size.
constexpr std::size_t kLeastStep = std::size_t{8} << 20;
constexpr std::size_t kRingAhead = std::size_t{64} << 20;

// Lends a table the loading's bytes for one step, and takes them back however the
// step ends.
class LentBytes {
 public:
  LentBytes(LineTable& table, ByteBuffer& bytes) : table_(table), bytes_(bytes) {
    table_.SwapBytes(bytes_);
  }
  ~LentBytes() { table_.SwapBytes(bytes_); }
  LentBytes(const LentBytes&) = delete;
  LentBytes& operator=(const LentBytes&) = delete;

 private:
  LineTable& table_;
  ByteBuffer& bytes_;
};

// A step's threads, for its length: the run's own number comes back however the
// step ends.
class StepThreads {
 public:
  StepThreads(Engine& engine, int threads) : engine_(engine), threads_(engine.threads) {
    engine_.threads = threads;
  }
  ~StepThreads() { engine_.threads = threads_; }
  StepThreads(const StepThreads&) = delete;
  StepThreads& operator=(const StepThreads&) = delete;

 private:
  Engine& engine_;
  int threads_;
};

}  // namespace

void SearchWhileReading::Arrived(ByteBuffer& bytes, double inflationRate) {
  if (abandoned_ || contentEnded_) return;
  // The index points at lines by their offsets, which must stay below 4 GiB.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    Abandon();
    return;
  }
  const char* data = bytes.data();
  const std::size_t content = checked_ + ContentLength(data + checked_, bytes.size() - checked_);
  contentEnded_ = content < bytes.size();
  // The last line end among the bytes not looked at before: what follows it may still
  // grow. (Looking back no further than those keeps a very long line from being
  // looked through again at every step.)
  for (std::size_t at = content; at > checked_; --at) {
    if (data[at - 1] == '\r' || data[at - 1] == '\n') {
      lineEnd_ = at;
      break;
    }
  }
  checked_ = content;
  if (lineEnd_ - splitEnd_ < std::max(splitEnd_ / 8, kLeastStep)) return;
  // Under a budget the content may still turn out too large for memory; its lines,
  // flags and index then sit beside it until the turn. Searching no more than half
  // of what a run in memory may hold keeps the whole within the budget.
  const std::int64_t limit = InMemoryInputLimit(engine_.memoryBudget);
  if (limit >= 0 && lineEnd_ > static_cast<std::uint64_t>(limit / 2)) return;

  if (!index_) {
    index_.emplace(engine_.lineTable, DuplicateIndex::Places::kByOffset, LettersOf(engine_),
                   engine_.Counting());
  }
  LineTable& table = engine_.lineTable;
  LentBytes lent(table, bytes);
  // The decompressor's thread and the step share the processors. Where that thread
  // is slower than the step would be on the processors left (xz, say), the reading
  // waits for it alone: the step leaves it one. Where it is faster (zstd), the step
  // takes them all.
  const int threads = engine_.threads;
  const bool leaveOne = threads > 1 && inflationRate > 0 && searchRate_ > 0 &&
                        inflationRate < searchRate_ * (threads - 1);
  StepThreads stepThreads(engine_, leaveOne ? threads - 1 : threads);
  const auto start = std::chrono::steady_clock::now();
  const Count before = table.size();
  SplitMoreLines(engine_, splitEnd_, lineEnd_);
  unique_ += MarkMoreDuplicates(engine_, *index_, before, false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > 0) {
    searchRate_ = static_cast<double>(lineEnd_ - splitEnd_) / seconds / (leaveOne ? threads - 1 : threads);
  }
  splitEnd_ = lineEnd_;
  searched_ = table.size();
}

std::size_t SearchWhileReading::RingAhead(std::int64_t budgetBytes, std::int64_t fileBytes) {
  // About a thirtieth of the content a compressed file of that size is taken to hold.
  std::int64_t ring = std::max<std::int64_t>(fileBytes, 0) * kCompressedContentEstimate / 32;
  if (budgetBytes > 0) ring = std::min(ring, budgetBytes / 16);
  return static_cast<std::size_t>(std::min<std::int64_t>(ring, kRingAhead));
}

void SearchWhileReading::Abandon() {
  abandoned_ = true;
  if (index_) index_->Release();
  index_.reset();
  engine_.lineTable.Release();
  DuplicateFlags().swap(engine_.duplicateFlags);
  splitEnd_ = 0;
  searched_ = unique_ = 0;
}

}  // namespace quorrin
