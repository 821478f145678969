// The external run's first pass: blocks of whole lines (line_blocks.h) dealt into the
// partition files by the hash of each line, on every thread of the run.
//
// The blocks are taken in batches. Each thread cuts and hashes the lines of a block
// and writes their records, grouped by partition, into a buffer of the block's own;
// the blocks' records then go to the partition files in block order, by whichever
// thread finishes the block that is next in turn while the others deal on. A
// partition file thus holds its lines in input order, and its bytes are the same for
// any number of threads. While the workers deal one batch, the run's thread reads the
// next; it then helps with what is left of the first before it hands the next out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "byte_buffer.h"
#include "memory_budget.h"
#include "spill_folder.h"
#include "worker_pool.h"

namespace quorrin::external {

class PartitionDealer {
 public:
  // writers: one per partition, which outlive the dealer; blockEnds gets, for every
  // block in turn, the number of lines dealt by its end, for the last pass. A line
  // longer than maxLine calls tooLong, which must throw. duty is the run's thread's
  // duty while it waits for a batch (progress, messages, the stop check).
  PartitionDealer(std::deque<SpillWriter>& writers, SpillWriter& blockEnds, MemoryBudget::LineHash hash,
                  std::size_t maxLine,
                  std::function<void()> tooLong, const Crew& crew, std::size_t batchBlocks,
                  LoopDuty duty);
  ~PartitionDealer();

  // Takes a block of whole lines (LineBlocks' ready): its buffer is kept, and block
  // is given an emptied one in exchange. The batch is dealt once it is full. A long
  // block is dealt at once, alone on this thread, after the blocks before it.
  void Take(ByteBuffer& block, bool isLong);
  // Deals the blocks still held.
  void Finish();

  // Lines dealt so far, and the longest of them.
  std::uint64_t Lines() const { return lines_; }
  std::size_t Longest() const { return longest_; }

 private:
  struct Dealt;
  struct Scratch;

  // Hands the batch being filled to the workers, once the one before it is dealt.
  void Launch();
  // Deals what is left of the batch handed out, on this thread too, and waits for it.
  void Settle();
  void DealAlone(const ByteBuffer& block);
  // Records of a block's lines into dealt, grouped by partition; false when the loop
  // was abandoned meanwhile.
  bool Deal(const ByteBuffer& block, Dealt& dealt, Scratch& scratch, Hand& hand) const;
  void Commit(const Dealt& dealt);

  std::deque<SpillWriter>& writers_;
  SpillWriter& blockEnds_;
  MemoryBudget::LineHash hash_;
  std::size_t maxLine_;
  std::function<void()> tooLong_;
  Crew crew_;
  LoopDuty duty_;
  std::vector<ByteBuffer> filling_;  // the batch being read
  std::size_t held_ = 0;
  std::vector<ByteBuffer> dealing_;  // the batch handed out
  std::size_t dealing_count_ = 0;
  std::vector<std::unique_ptr<Dealt>> dealt_;
  std::vector<std::unique_ptr<Scratch>> scratch_;  // one per thread of the crew
  std::uint64_t lines_ = 0;
  std::size_t longest_ = 0;
  PieceTurns turns_;
  std::function<void(std::size_t, Hand&)> work_;
  std::unique_ptr<PieceLoop> loop_;  // last: it may still use everything above
};

}  // namespace quorrin::external
