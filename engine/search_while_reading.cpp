#include "search_while_reading.h"

#include <cstdint>
#include <limits>

#include "input_loader.h"
#include "line_splitter.h"

namespace quorrin {
namespace {

// A step waits for this many bytes of complete lines: each step walks the whole
// index once, so steps much smaller would spend their time there, while the
// decompressor's ring ahead (some megabytes) fills up during a much larger one.
constexpr std::size_t kStepBytes = std::size_t{6} << 20;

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
  if (lineEnd_ - splitEnd_ < kStepBytes) return;

  if (!index_) {
    index_.emplace(engine_.lineTable, DuplicateIndex::Places::kByOffset, LettersOf(engine_));
  }
  LineTable& table = engine_.lineTable;
  LentBytes lent(table, bytes);
  const Count before = table.size();
  SplitMoreLines(engine_, splitEnd_, lineEnd_);
  unique_ += MarkMoreDuplicates(engine_, *index_, before, false);
  splitEnd_ = lineEnd_;
  searched_ = table.size();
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
