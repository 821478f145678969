#include "kept_lines.h"

#include <atomic>
#include <thread>

#include "line_blocks.h"
#include "line_splitter.h"
#include "short_bytes.h"

namespace quorrin::external {
namespace {

// A thread writing a block looks at the stop every this many lines.
constexpr std::size_t kLinesBetweenLooks = 8192;

}  // namespace

// The window's words are cut into one slice a thread, and every slice is filled from
// every file, file after file, so that no two threads write one word. A file holds its
// numbers ascending as distances, readable only from its start: the slices take each
// file in turn, each going on from where the slice before it stopped (the bytes read,
// the last number and whether that number, read but not yet set, belongs further on),
// which the slice before it has left by then. At 50,000,000 lines under 128 MiB (377
// files), one thread took 0.14 s of a last pass of 0.7 s, with the other processor
// idle; two take 0.07 s.
void KeptBitmap::Load(const SpillFolder& folder, const std::vector<std::string>& files,
                      std::uint64_t from, std::size_t readPiece, const Crew& crew, const LoopDuty& duty) {
  std::fill(words_.begin(), words_.end(), 0);
  from_ = from;
  end_ = from + windowLines_;
  struct Resume {
    Bytes offset = 0;
    std::uint64_t number = 0;  // the last number read
    bool held = false;         // read, and past the slice that read it
    bool ended = false;        // nothing more for this window
  };
  std::vector<Resume> resume(files.size());
  const std::size_t threads = static_cast<std::size_t>(std::max(crew.threads, 1));
  // As many slices as the threads, the words and the read piece allow: each slice's
  // reader takes 4 KiB of the piece at least.
  const std::size_t readers = static_cast<std::size_t>(std::max<std::size_t>(readPiece / (4 * kKiB), 1));
  const std::size_t slices = files.size() < 2 ? 1 : std::min({threads, words_.size(), readers});
  const std::uint64_t sliceLines = (words_.size() + slices - 1) / slices * 64;
  // A reader for each file in turn, its share of the piece and small (kSmallSpillBuffer).
  const std::size_t buffer = std::max<std::size_t>(std::min(readPiece / slices, kSmallSpillBuffer), 16);
  // done[s]: files that slice s is done with.
  std::unique_ptr<std::atomic<std::size_t>[]> done(new std::atomic<std::size_t>[slices]);
  for (std::size_t s = 0; s < slices; ++s) done[s].store(0, std::memory_order_relaxed);
  ForEachPiece(crew, slices, duty, [&](std::size_t s, Hand& hand) {
    const std::uint64_t sliceEnd = std::min(end_, from_ + (s + 1) * sliceLines);
    for (std::size_t f = 0; f < files.size(); ++f) {
      // The slice before this one leaves the file where this one takes it up.
      while (s > 0 && done[s - 1].load(std::memory_order_acquire) <= f) {
        if (!hand.CheckIn()) return;
        std::this_thread::yield();
      }
      Resume& r = resume[f];
      if (!r.ended && !(r.held && r.number >= sliceEnd)) {
        SpillReader in(folder, files[f], buffer);
        in.Skip(r.offset);
        std::uint64_t number = r.number;
        bool next = r.held;
        r.held = false;
        for (;;) {
          if (!next) {
            if (in.AtEnd()) {
              r.ended = true;
              break;
            }
            number += in.Varint();
          }
          next = false;
          if (number >= sliceEnd) {
            r.held = true;
            r.ended = number >= end_;
            break;
          }
          if (number < from_) continue;
          const std::uint64_t bit = number - from_;
          words_[static_cast<std::size_t>(bit / 64)] |= std::uint64_t{1} << (bit % 64);
        }
        r.offset = in.Consumed();
        r.number = number;
      }
      done[s].store(f + 1, std::memory_order_release);
      if (!hand.CheckIn()) return;
    }
  });
}

// A block's kept lines and left-out lines, each followed by the line end.
struct KeptLineWriter::Written {
  ByteBuffer kept;
  ByteBuffer leftOut;
};

KeptLineWriter::KeptLineWriter(KeptBitmap& bitmap, Ends ends, RecordOutput& kept, RecordOutput* leftOut,
                               std::string_view end, std::size_t maxLine, const Crew& crew,
                               std::size_t batchBlocks, LoopDuty duty)
    : bitmap_(bitmap),
      ends_(std::move(ends)),
      kept_(kept),
      leftOut_(leftOut),
      end_(end),
      maxLine_(maxLine),
      crew_(crew),
      duty_(std::move(duty)) {
  const std::size_t n = std::max<std::size_t>(batchBlocks, 1);
  for (Batch* batch : {&filling_, &writing_}) {
    batch->blocks.resize(n);
    batch->firstLine.resize(n);
    batch->lineCount.resize(n);
  }
  for (std::size_t i = 0; i < n; ++i) written_.push_back(std::make_unique<Written>());
  work_ = [this](std::size_t piece, Hand& hand) { Write(loopFrom_ + piece, hand); };
}

KeptLineWriter::~KeptLineWriter() = default;

void KeptLineWriter::Take(ByteBuffer& block, bool isLong) {
  const std::uint64_t first = blockEnd_;
  blockEnd_ = ends_.nextBlockEnd();
  if (blockEnd_ < first) ends_.changed();
  if (isLong) {
    Finish();
    WriteAlone(block, blockEnd_ - first);
    return;
  }
  const std::size_t b = filling_.held++;
  std::swap(filling_.blocks[b], block);
  block.Clear();
  filling_.firstLine[b] = first;
  filling_.lineCount[b] = blockEnd_ - first;
  if (filling_.held == filling_.blocks.size()) Launch();
}

void KeptLineWriter::Finish() {
  Settle();
  if (filling_.held == 0) return;
  Launch();
  Settle();
}

// Hands the filled batch out. Where the bitmap's window does not cover it (rarely: a
// window holds an eighth of the budget in bits), it is written here, run by run of
// the blocks that one window covers, the window loaded before each; a block with more
// lines than a window (under the smallest budgets) is written alone.
void KeptLineWriter::Launch() {
  Settle();
  std::swap(filling_, writing_);
  filling_.held = 0;
  const Batch& w = writing_;
  const std::uint64_t first = w.firstLine[0];
  const std::uint64_t end = w.firstLine[w.held - 1] + w.lineCount[w.held - 1];
  if (first >= bitmap_.From() && end <= bitmap_.End()) {
    StartLoop(0, w.held);
    return;
  }
  std::size_t b = 0;
  while (b < w.held) {
    const std::uint64_t from = w.firstLine[b];
    if (!bitmap_.Covers(from) || from + w.lineCount[b] > bitmap_.End()) ends_.load(from);
    if (from + w.lineCount[b] > bitmap_.End()) {
      WriteAlone(w.blocks[b], w.lineCount[b]);
      ++b;
      continue;
    }
    std::size_t to = b + 1;
    while (to < w.held && w.firstLine[to] + w.lineCount[to] <= bitmap_.End()) ++to;
    StartLoop(b, to);
    Settle();
    b = to;
  }
  writing_.held = 0;
}

void KeptLineWriter::StartLoop(std::size_t from, std::size_t to) {
  loopFrom_ = from;
  loopTo_ = to;
  turns_.Reset(to - from);
  loop_ = std::make_unique<PieceLoop>(to - from, duty_, work_);
  loop_->Start(crew_);
}

void KeptLineWriter::Settle() {
  if (!loop_) return;
  loop_->Finish();
  loop_.reset();
  for (std::size_t b = loopFrom_; b < loopTo_; ++b) {
    lines_ += writing_.lineCount[b];
    writing_.blocks[b].Clear();
  }
  loopFrom_ = loopTo_ = 0;
}

void KeptLineWriter::Write(std::size_t b, Hand& hand) {
  const ByteBuffer& block = writing_.blocks[b];
  const std::uint64_t first = writing_.firstLine[b];
  const std::uint64_t count = writing_.lineCount[b];
  Written& w = *written_[b];
  w.kept.Clear();
  w.leftOut.Clear();
  // Every line kept, or every line left out, at most (as many lines as the first
  // pass counted, or the block fails before it writes more).
  const std::size_t most = block.size() + static_cast<std::size_t>(count) * end_.size();
  w.kept.Reserve(most);
  if (leftOut_ != nullptr) w.leftOut.Reserve(most);
  std::uint64_t number = first;
  bool abandoned = false;
  ForEachLineIn(block.data(), block.size(), [&](const char* bytes, std::size_t n) {
    if (abandoned) return;
    if (n > maxLine_) ends_.tooLong();
    if (number - first == count) ends_.changed();
    ByteBuffer* out = bitmap_.IsKept(number) ? &w.kept : leftOut_ != nullptr ? &w.leftOut : nullptr;
    if (out != nullptr) {
      char* p = out->data() + out->size();
      CopyBytes(p, bytes, n);
      CopyBytes(p + n, end_.data(), end_.size());
      out->Grow(n + end_.size());
    }
    if ((++number - first) % kLinesBetweenLooks == 0 && !hand.CheckIn()) abandoned = true;
  });
  if (abandoned) return;
  if (number - first != count) ends_.changed();
  turns_.Finished(b - loopFrom_, [&](std::size_t turn) {
    const Written& done = *written_[loopFrom_ + turn];
    kept_.Raw(done.kept.data(), done.kept.size());
    if (leftOut_ != nullptr) leftOut_->Raw(done.leftOut.data(), done.leftOut.size());
  });
}

// A block on this thread alone, a line at a time, straight to the outputs: a long
// line is never copied, and the bitmap's window moves on wherever a line passes it.
void KeptLineWriter::WriteAlone(const ByteBuffer& block, std::uint64_t count) {
  const std::uint64_t first = lines_;
  std::size_t i = 0;
  ForEachLineIn(block.data(), block.size(), [&](const char* bytes, std::size_t n) {
    if (n > maxLine_) ends_.tooLong();
    if (lines_ - first == count) ends_.changed();
    if (!bitmap_.Covers(lines_)) ends_.load(lines_);
    if (bitmap_.IsKept(lines_)) {
      kept_.Put(bytes, n);
    } else if (leftOut_ != nullptr) {
      leftOut_->Put(bytes, n);
    }
    ++lines_;
    if (++i % kLinesBetweenLooks == 0) duty_(0);
  });
  if (lines_ - first != count) ends_.changed();
}

}  // namespace quorrin::external
