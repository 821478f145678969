// The external run's last pass: the input read again and its kept lines written in
// order, the others (where the run keeps them) to the file of left-out lines. Which
// lines are kept the second pass wrote, as ascending line numbers, into the kept files.
//
// The lines come in blocks (line_blocks.h), a batch at a time: each thread writes the
// kept lines of a block, with their ends, into buffers of the block's own, and the
// blocks' buffers go to the output files in block order (PieceTurns), so the bytes
// are the same for any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "byte_buffer.h"
#include "external_plan.h"
#include "line_counts.h"
#include "platform.h"
#include "result_writers.h"
#include "spill_folder.h"
#include "worker_pool.h"

namespace quorrin::external {

// One bit per line of a window of line numbers, set for the kept ones.
class KeptBitmap {
 public:
  KeptBitmap(std::uint64_t lines, Bytes bitmapBytes)
      : windowLines_(std::max<std::uint64_t>(64, std::min<std::uint64_t>(lines, bitmapBytes * 8))),
        words_(static_cast<std::size_t>((windowLines_ + 63) / 64), 0) {}

  // Gathers the kept numbers of [from, from + window) from every kept file, on the
  // crew's threads (duty as ForEachPiece's). Each window reads the files from their
  // start: a run has more than one window only when its lines outnumber the budget's
  // bits many times over. The files' readers hold no more than readPiece at once,
  // all of them together.
  void Load(const SpillFolder& folder, const std::vector<std::string>& files, std::uint64_t from,
            std::size_t readPiece, const Crew& crew, const LoopDuty& duty);

  bool Covers(std::uint64_t number) const { return number < end_; }
  std::uint64_t From() const { return from_; }
  std::uint64_t End() const { return end_; }
  bool IsKept(std::uint64_t number) const {
    const std::uint64_t bit = number - from_;
    return (words_[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1;
  }

 private:
  std::uint64_t windowLines_;
  std::vector<std::uint64_t> words_;
  std::uint64_t from_ = 0;
  std::uint64_t end_ = 0;
};

// Records (a line, after its count where the run counts, and its line end) gathered
// into pieces for one output file.
class RecordOutput {
 public:
  RecordOutput(platform::ReplacementFile& file, std::string path, std::size_t piece,
               std::string_view end)
      : file_(file), path_(std::move(path)), end_(end) {
    buffer_.Reserve(std::max<std::size_t>(piece, 2 + kCountRoom));
  }

  void Put(const char* bytes, std::size_t n) { Put({}, bytes, n); }

  void PutCounted(std::uint64_t count, const char* bytes, std::size_t n) {
    char digits[kCountRoom];
    Put({digits, static_cast<std::size_t>(PutCount(digits, count) - digits)}, bytes, n);
  }

  // Lines with their ends, as they are.
  void Raw(const char* bytes, std::size_t n) {
    if (buffer_.capacity() - buffer_.size() < n) Flush();
    if (n > buffer_.capacity()) {
      WriteOutput(file_, path_, bytes, n);
      return;
    }
    std::memcpy(buffer_.data() + buffer_.size(), bytes, n);
    buffer_.Grow(n);
  }

  void Flush() {
    WriteOutput(file_, path_, buffer_.data(), buffer_.size());
    buffer_.Clear();
  }

 private:
  // A count's digits and its tab.
  static constexpr std::size_t kCountRoom = 24;

  void Put(std::string_view prefix, const char* bytes, std::size_t n) {
    const std::size_t record = prefix.size() + n + end_.size();
    if (buffer_.capacity() - buffer_.size() < record) Flush();
    if (record > buffer_.capacity()) {
      WriteOutput(file_, path_, prefix.data(), prefix.size());
      WriteOutput(file_, path_, bytes, n);
      WriteOutput(file_, path_, end_.data(), end_.size());
      return;
    }
    char* p = buffer_.data() + buffer_.size();
    if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
    std::memcpy(p + prefix.size(), bytes, n);
    std::memcpy(p + prefix.size() + n, end_.data(), end_.size());
    buffer_.Grow(record);
  }

  platform::ReplacementFile& file_;
  std::string path_;
  std::string_view end_;
  ByteBuffer buffer_;
};

// Writes the lines of the blocks it is given, kept or left out by the bitmap. The
// blocks are those the first pass dealt (LineBlocks cuts one content the same way
// every time), and how many lines each held comes from the first pass
// (PartitionDealer's block ends): a block that holds another number fails the run as
// changed. While the workers write one batch, the run's thread reads the next.
class KeptLineWriter {
 public:
  // kept and leftOut (null when the run keeps no left-out lines) outlive the writer.
  // load(from) loads the bitmap's window from line `from`; nextBlockEnd() gives the
  // line number after the next block's last line, as the first pass counted it.
  // tooLong and changed must throw.
  struct Ends {
    std::function<void(std::uint64_t from)> load;
    std::function<std::uint64_t()> nextBlockEnd;
    std::function<void()> tooLong;
    std::function<void()> changed;
  };
  KeptLineWriter(KeptBitmap& bitmap, Ends ends, RecordOutput& kept, RecordOutput* leftOut,
                 std::string_view end, std::size_t maxLine, const Crew& crew, std::size_t batchBlocks,
                 LoopDuty duty);
  ~KeptLineWriter();

  // As PartitionDealer::Take: the block's buffer is kept, block gets an emptied one.
  void Take(ByteBuffer& block, bool isLong);
  // Writes the blocks still held.
  void Finish();
  // Lines written so far, kept or not.
  std::uint64_t Lines() const { return lines_; }

 private:
  struct Written;
  struct Batch {
    std::vector<ByteBuffer> blocks;
    std::vector<std::uint64_t> firstLine;
    std::vector<std::uint64_t> lineCount;
    std::size_t held = 0;
  };

  void Launch();
  void Settle();
  void StartLoop(std::size_t from, std::size_t to);
  void Write(std::size_t b, Hand& hand);
  void WriteAlone(const ByteBuffer& block, std::uint64_t count);

  KeptBitmap& bitmap_;
  Ends ends_;
  RecordOutput& kept_;
  RecordOutput* leftOut_;
  std::string_view end_;
  std::size_t maxLine_;
  Crew crew_;
  LoopDuty duty_;
  Batch filling_;
  Batch writing_;
  std::size_t loopFrom_ = 0;  // the blocks of writing_ the loop writes
  std::size_t loopTo_ = 0;
  std::vector<std::unique_ptr<Written>> written_;
  std::uint64_t lines_ = 0;      // lines written, or handed out to be written
  std::uint64_t blockEnd_ = 0;   // the first pass's end of the last block taken
  PieceTurns turns_;
  std::function<void(std::size_t, Hand&)> work_;
  std::unique_ptr<PieceLoop> loop_;  // last: it may still use everything above
};

}  // namespace quorrin::external
