#include "kept_lines.h"

#include "line_blocks.h"
#include "line_splitter.h"

namespace quorrin::external {
namespace {

// A thread writing a block looks at the stop every this many lines.
constexpr std::size_t kLinesBetweenLooks = 8192;

}  // namespace

// A block's kept lines and left-out lines, each followed by the line end.
struct KeptLineWriter::Written {
  ByteBuffer kept;
  ByteBuffer leftOut;
};

KeptLineWriter::KeptLineWriter(KeptBitmap& bitmap, std::function<void(std::uint64_t from)> load,
                               RecordOutput& kept, RecordOutput* leftOut, std::string_view end,
                               std::size_t maxLine, std::function<void()> tooLong, const Crew& crew,
                               std::size_t batchBlocks, LoopDuty duty)
    : bitmap_(bitmap),
      load_(std::move(load)),
      kept_(kept),
      leftOut_(leftOut),
      end_(end),
      maxLine_(maxLine),
      tooLong_(std::move(tooLong)),
      crew_(crew),
      duty_(std::move(duty)),
      batch_(std::max<std::size_t>(batchBlocks, 1)),
      firstLine_(batch_.size()),
      lineCount_(batch_.size()) {
  for (std::size_t i = 0; i < batch_.size(); ++i) written_.push_back(std::make_unique<Written>());
}

KeptLineWriter::~KeptLineWriter() = default;

void KeptLineWriter::Take(ByteBuffer& block, bool isLong) {
  if (isLong) {
    WriteBatch();
    WriteAlone(block);
    return;
  }
  std::swap(batch_[held_], block);
  block.Clear();
  if (++held_ == batch_.size()) WriteBatch();
}

void KeptLineWriter::Finish() { WriteBatch(); }

// The blocks' first line numbers come first, from their line counts; then each run of
// blocks that one window of the bitmap covers is written side by side. A block with
// more lines than a window holds (under the smallest budgets) is written alone.
void KeptLineWriter::WriteBatch() {
  if (held_ == 0) return;
  ForEachPiece(crew_, held_, duty_, [&](std::size_t b, Hand&) {
    lineCount_[b] = CountLines(batch_[b].data(), batch_[b].size());
  });
  std::uint64_t number = lines_;
  for (std::size_t b = 0; b < held_; ++b) {
    firstLine_[b] = number;
    number += lineCount_[b];
  }
  std::size_t b = 0;
  while (b < held_) {
    const std::uint64_t first = firstLine_[b];
    if (!bitmap_.Covers(first) || first + lineCount_[b] > bitmap_.End()) load_(first);
    if (first + lineCount_[b] > bitmap_.End()) {
      WriteAlone(batch_[b]);
      ++b;
      continue;
    }
    std::size_t to = b + 1;
    while (to < held_ && firstLine_[to] + lineCount_[to] <= bitmap_.End()) ++to;
    WriteInParallel(b, to);
    b = to;
  }
  for (std::size_t i = 0; i < held_; ++i) batch_[i].Clear();
  held_ = 0;
}

void KeptLineWriter::WriteInParallel(std::size_t from, std::size_t to) {
  turns_.Reset(to - from);
  ForEachPiece(crew_, to - from, duty_, [&](std::size_t piece, Hand& hand) {
    const std::size_t b = from + piece;
    const ByteBuffer& block = batch_[b];
    Written& w = *written_[b];
    w.kept.Clear();
    w.leftOut.Clear();
    // Every line kept, or every line left out, at most.
    const std::size_t most = block.size() + static_cast<std::size_t>(lineCount_[b]) * end_.size();
    w.kept.Reserve(most);
    if (leftOut_ != nullptr) w.leftOut.Reserve(most);
    std::uint64_t number = firstLine_[b];
    bool abandoned = false;
    ForEachLineIn(block.data(), block.size(), [&](const char* bytes, std::size_t n) {
      if (abandoned) return;
      if (n > maxLine_) tooLong_();
      ByteBuffer* out = bitmap_.IsKept(number) ? &w.kept : leftOut_ != nullptr ? &w.leftOut : nullptr;
      if (out != nullptr) {
        char* p = out->data() + out->size();
        std::memcpy(p, bytes, n);
        std::memcpy(p + n, end_.data(), end_.size());
        out->Grow(n + end_.size());
      }
      if ((++number - firstLine_[b]) % kLinesBetweenLooks == 0 && !hand.CheckIn()) abandoned = true;
    });
    if (abandoned) return;
    turns_.Finished(piece, [&](std::size_t turn) {
      const Written& done = *written_[from + turn];
      kept_.Raw(done.kept.data(), done.kept.size());
      if (leftOut_ != nullptr) leftOut_->Raw(done.leftOut.data(), done.leftOut.size());
    });
  });
  for (std::size_t b = from; b < to; ++b) lines_ += lineCount_[b];
}

// A block on this thread alone, a line at a time, straight to the outputs: a long
// line is never copied, and the bitmap's window moves on wherever a line passes it.
void KeptLineWriter::WriteAlone(const ByteBuffer& block) {
  std::size_t i = 0;
  ForEachLineIn(block.data(), block.size(), [&](const char* bytes, std::size_t n) {
    if (n > maxLine_) tooLong_();
    if (!bitmap_.Covers(lines_)) load_(lines_);
    if (bitmap_.IsKept(lines_)) {
      kept_.Put(bytes, n);
    } else if (leftOut_ != nullptr) {
      leftOut_->Put(bytes, n);
    }
    ++lines_;
    if (++i % kLinesBetweenLooks == 0) duty_(0);
  });
}

}  // namespace quorrin::external
