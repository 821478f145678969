#include "search_while_reading.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "input_loader.h"
#include "line_splitter.h"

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

}  // namespace

void SearchWhileReading::Arrived(ByteBuffer& bytes) {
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
  if (lineEnd_ - splitEnd_ < std::max(splitEnd_, kLeastStep)) return;

  if (!index_) {
    index_.emplace(engine_.lineTable, DuplicateIndex::Places::kByOffset, LettersOf(engine_),
                   engine_.Counting());
  }
  LineTable& table = engine_.lineTable;
  LentBytes lent(table, bytes);
  const Count before = table.size();
  SplitMoreLines(engine_, splitEnd_, lineEnd_);
  unique_ += MarkMoreDuplicates(engine_, *index_, before, false);
  splitEnd_ = lineEnd_;
  searched_ = table.size();
}

std::size_t SearchWhileReading::RingAhead(std::int64_t budgetBytes) {
  if (budgetBytes <= 0) return kRingAhead;
  return static_cast<std::size_t>(std::min<std::int64_t>(budgetBytes / 8, kRingAhead));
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
