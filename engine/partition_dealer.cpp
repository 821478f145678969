#include "partition_dealer.h"

#include <algorithm>
#include <cstring>

#include "line_blocks.h"
#include "line_hash.h"
#include "short_bytes.h"

namespace quorrin::external {
namespace {

std::size_t VarintBytes(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A thread of the deal looks at the stop every this many lines.
constexpr std::uint32_t kLinesBetweenLooks = 8192;

}  // namespace

// One partition's records within a block: where they lie in its buffer, and the
// local numbers (from 0 at the block's first line) of the first and the last.
struct PartitionDealer::Dealt {
  struct Run {
    std::uint32_t partition;
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t count;
    std::size_t offset;
    std::size_t bytes;
    Bytes lineBytes;
  };
  ByteBuffer records;
  std::vector<Run> runs;
  std::uint32_t lines = 0;
  std::size_t longest = 0;
};

// A thread's reckoning over the partitions while it deals a block; every entry is
// back at zero between blocks.
struct PartitionDealer::Scratch {
  explicit Scratch(std::size_t partitions)
      : first(partitions), last(partitions), count(partitions), bytes(partitions), lineBytes(partitions) {}
  std::vector<std::uint32_t> partitionOf;  // of each line of the block
  std::vector<std::uint32_t> touched;      // the partitions the block's lines went to
  std::vector<std::uint32_t> first, last, count;
  std::vector<std::size_t> bytes;
  std::vector<Bytes> lineBytes;
};

PartitionDealer::PartitionDealer(std::deque<SpillWriter>& writers, SpillWriter& blockEnds,
                                 MemoryBudget::LineHash hash, std::size_t maxLine, std::function<void()> tooLong, const Crew& crew,
                                 std::size_t batchBlocks, LoopDuty duty)
    : writers_(writers),
      blockEnds_(blockEnds),
      hash_(hash),
      maxLine_(maxLine),
      tooLong_(std::move(tooLong)),
      crew_(crew),
      duty_(std::move(duty)),
      filling_(std::max<std::size_t>(batchBlocks, 1)),
      dealing_(filling_.size()) {
  for (std::size_t i = 0; i < filling_.size(); ++i) dealt_.push_back(std::make_unique<Dealt>());
  scratch_.resize(static_cast<std::size_t>(std::max(crew_.threads, 1)));
  work_ = [this](std::size_t b, Hand& hand) {
    std::unique_ptr<Scratch>& scratch = scratch_[static_cast<std::size_t>(hand.Number())];
    if (!scratch) scratch = std::make_unique<Scratch>(writers_.size());
    if (Deal(dealing_[b], *dealt_[b], *scratch, hand)) {
      turns_.Finished(b, [&](std::size_t turn) { Commit(*dealt_[turn]); });
    }
  };
}

PartitionDealer::~PartitionDealer() = default;

void PartitionDealer::Take(ByteBuffer& block, bool isLong) {
  if (isLong) {
    Finish();
    DealAlone(block);
    return;
  }
  std::swap(filling_[held_], block);
  block.Clear();
  if (++held_ == filling_.size()) Launch();
}

void PartitionDealer::Finish() {
  Settle();
  if (held_ == 0) return;
  Launch();
  Settle();
}

void PartitionDealer::Launch() {
  Settle();
  std::swap(filling_, dealing_);
  dealing_count_ = held_;
  held_ = 0;
  turns_.Reset(dealing_count_);
  loop_ = std::make_unique<PieceLoop>(dealing_count_, duty_, work_);
  loop_->Start(crew_);
}

void PartitionDealer::Settle() {
  if (!loop_) return;
  loop_->Finish();
  loop_.reset();
  for (std::size_t b = 0; b < dealing_count_; ++b) dealing_[b].Clear();
  dealing_count_ = 0;
}

bool PartitionDealer::Deal(const ByteBuffer& block, Dealt& dealt, Scratch& s, Hand& hand) const {
  const std::size_t partitions = writers_.size();
  s.partitionOf.clear();
  std::uint32_t i = 0;
  std::size_t longest = 0;
  bool abandoned = false;
  // First the partition of every line and what each partition's records take.
  ForEachLineIn(block.data(), block.size(), [&](const char* bytes, std::size_t n) {
    if (abandoned) return;
    if (n > maxLine_) tooLong_();
    const auto p = static_cast<std::uint32_t>(Reduce(hash_(bytes, n, 0), partitions));
    s.partitionOf.push_back(p);
    if (s.count[p] == 0) {
      s.touched.push_back(p);
      s.first[p] = i;
      s.bytes[p] = VarintBytes(n) + n;
    } else {
      s.bytes[p] += VarintBytes(i - s.last[p]) + VarintBytes(n) + n;
    }
    s.last[p] = i;
    ++s.count[p];
    s.lineBytes[p] += n;
    longest = std::max(longest, n);
    if (++i % kLinesBetweenLooks == 0 && !hand.CheckIn()) abandoned = true;
  });
  if (!abandoned) {
    dealt.runs.clear();
    std::size_t total = 0;
    for (const std::uint32_t p : s.touched) {
      dealt.runs.push_back({p, s.first[p], s.last[p], s.count[p], total, s.bytes[p], s.lineBytes[p]});
      s.bytes[p] = total;  // from here on, where the partition's next record goes
      s.last[p] = s.first[p];
      total += dealt.runs.back().bytes;
    }
    dealt.records.Clear();
    dealt.records.Reserve(total);
    char* out = dealt.records.data();
    // Then the records, each partition's in a run of its own; the first of a run
    // lacks its distance, which only the writing knows.
    i = 0;
    ForEachLineIn(block.data(), block.size(), [&](const char* bytes, std::size_t n) {
      const std::uint32_t p = s.partitionOf[i];
      char* w = out + s.bytes[p];
      if (i != s.first[p]) w = PutVarint(w, i - s.last[p]);
      w = PutVarint(w, n);
      CopyBytes(w, bytes, n);
      s.bytes[p] = static_cast<std::size_t>(w + n - out);
      s.last[p] = i;
      ++i;
    });
    dealt.records.Grow(total);
    dealt.lines = i;
    dealt.longest = longest;
  }
  for (const std::uint32_t p : s.touched) {
    s.count[p] = 0;
    s.lineBytes[p] = 0;
  }
  s.touched.clear();
  return !abandoned;
}

void PartitionDealer::Commit(const Dealt& dealt) {
  for (const Dealt::Run& run : dealt.runs) {
    writers_[run.partition].Records(lines_ + run.first, lines_ + run.last, run.count, run.lineBytes,
                                    dealt.records.data() + run.offset, run.bytes);
  }
  lines_ += dealt.lines;
  longest_ = std::max(longest_, dealt.longest);
  blockEnds_.Number(lines_);
}

// A block of one long line (and perhaps a few after it): its lines go straight from
// the block to their files, never copied whole.
void PartitionDealer::DealAlone(const ByteBuffer& block) {
  std::uint32_t i = 0;
  ForEachLineIn(block.data(), block.size(), [&](const char* bytes, std::size_t n) {
    if (n > maxLine_) tooLong_();
    writers_[Reduce(hash_(bytes, n, 0), writers_.size())].Record(lines_++, bytes, n);
    longest_ = std::max(longest_, n);
    if (++i % kLinesBetweenLooks == 0) duty_(0);
  });
  blockEnds_.Number(lines_);
}

}  // namespace quorrin::external
