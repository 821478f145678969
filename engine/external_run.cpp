#include "external_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compressed_input.h"
#include "external_plan.h"
#include "file_list.h"
#include "input_loader.h"
#include "kept_lines.h"
#include "length_bounds.h"
#include "line_counts.h"
#include "line_hash.h"
#include "line_blocks.h"
#include "line_splitter.h"
#include "partition_dealer.h"
#include "partition_index.h"
#include "platform.h"
#include "remove_lists.h"
#include "result_writers.h"
#include "run_services.h"
#include "short_bytes.h"
#include "spill_folder.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin {
namespace {

using namespace external;

// --- Errors -----------------------------------------------------------------------------

[[noreturn]] void ThrowChanged(const std::string& path) {
  throw RunError(Text::kChangedDuringRun, {path});
}

// Thrown inside a partition's search when the loop of searches is abandoned; the
// piece drops it.
struct Abandoned {};

// A line longer than the budget can carry fails the run.
[[noreturn]] void ThrowTooLong(std::size_t maxLine, Bytes budget) {
  throw RunError(Text::kLineTooLong, {NumberToText(static_cast<std::int64_t>(maxLine)),
                                      Megabytes(static_cast<std::int64_t>(budget))});
}

// --- The listed files ---------------------------------------------------------------------------

using Source = InputSource;

// Sizes of listed files and partitions go to the progress fields in KiB: a 32-bit
// Count does not reach several GB of bytes.
Count InKiB(Bytes bytes) { return static_cast<Count>(bytes / kKiB); }

// --- A partition's search ---------------------------------------------------------------------------

// The input's lines of one hash range, and the remove-lists' lines of the same range.
struct Partition {
  std::string name;
  SpillFile lines;
  SpillFile listed;  // no path when the run has no remove-lists
  int depth = 0;
};

class ExternalRun {
 public:
  ExternalRun(Engine& engine, std::unique_ptr<HandedInput> handover)
      : handover_(std::move(handover)),
        engine_(engine),
        state_(engine.state),
        window_(engine.window),
        hash_(engine.memoryBudget.lineHash != nullptr ? engine.memoryBudget.lineHash
              : engine.ignoreCase                     ? OwnLineHashAnyCase
                                                      : OwnLineHash) {}

  void Run();

 private:
  void ListSources();
  void CheckFreeSpace(const SpillFolder& folder, Bytes need);
  Bytes SpillBoundAfterFirstPass() const;
  void SplitIntoPartitions(const SpillFolder& folder);
  void ReadSources(const SpillFolder& folder, const std::function<void(const char*, std::size_t)>& content,
                   const std::function<std::uint64_t()>& endFile, Bytes& readSoFar);
  void FindDuplicates(const SpillFolder& folder);
  // Deletes a partition's files (its lines and its remove-list lines), read for the
  // last time.
  static void RemoveSpilled(const Partition& part) {
    if (!part.lines.path.empty()) platform::RemoveFile(part.lines.path);
    if (!part.listed.path.empty()) platform::RemoveFile(part.listed.path);
  }
  void Search(const SpillFolder& folder, const Partition& part, std::vector<std::string>& kept,
              const std::function<void()>& duty);
  std::vector<Partition> Split(const SpillFolder& folder, const Partition& part,
                               const std::function<void()>& duty);
  PartitionIndex::Met InsertLong(PartitionIndex& index, ByteBuffer& arena, SpillReader& in, std::size_t n,
                                 std::uint64_t number, bool fromList, std::size_t* at);
  std::size_t CountedFanIn() const;
  void GatherCounted(const SpillFolder& folder);
  void ReadInputAgain(const std::function<void(const char*, std::size_t)>& content,
                      const std::function<void(std::size_t)>& startFile = {});
  void ReadLinesAgain(const std::function<void(const char*, std::size_t)>& emit, std::uint64_t& number,
                      const std::function<void(std::size_t)>& startFile = {});
  [[noreturn]] void ChangedInput() const;
  void CloseSources();
  void WriteKeptBlocks(const SpillFolder& folder, RecordOutput& kept, RecordOutput* leftOut);
  void WriteKeptLines(const SpillFolder& folder);
  void WriteCascade(const SpillFolder& folder);
  void WriteTopLines(const SpillFolder& folder, platform::ReplacementFile& output,
                     const std::string& path, std::optional<RecordOutput>& leftOut);

  std::unique_ptr<HandedInput> handover_;
  Engine& engine_;
  RunState& state_;
  Window& window_;
  MemoryBudget::LineHash hash_;
  Plan plan_;
  std::vector<Source> sources_;
  Bytes knownBytes_ = 0;
  std::vector<Partition> partitions_;
  std::vector<std::string> keptFiles_;
  std::string blockEnds_;  // the first pass's line count at the end of every block
  std::uint64_t lines_ = 0;
  std::size_t longest_ = 0;  // the longest line of the input and the lists
  std::atomic<std::uint64_t> unique_{0};
  std::atomic<std::uint64_t> listed_{0};
  std::atomic<std::uint64_t> byLength_{0};
  std::atomic<Bytes> searched_{0};
  // Counting occurrences (--count, --top): the partitions' kept lines go out with
  // their counts, gathered into one file in number order before the last pass.
  const bool counting_ = engine_.Counting();
  const Bytes countBytes_ = counting_ ? kCountBytesPerRecord : 0;
  std::string counted_;
};

constexpr Bytes kCompressedContentFactor = static_cast<Bytes>(kCompressedContentEstimate);

void ExternalRun::ListSources() {
  const int n = window_.ItemCount();
  for (int i = 0; i < n; ++i) {
    Source source;
    source.path = window_.ItemText(i);
    source.standardInput = source.path == "-" && window_.HasStandardStreams();
    source.readOnce =
        source.standardInput || platform::KindOf(source.path) == platform::PathKind::kOther;
    const std::int64_t size = source.readOnce ? -1 : platform::FileSizeByName(source.path);
    if (size > 0) {
      const bool compressed = engine_.readCompressed && IsCompressedFile(source.path);
      knownBytes_ += static_cast<Bytes>(size) * (compressed ? kCompressedContentFactor : 1);
    }
    sources_.push_back(std::move(source));
  }
}

// A spill folder that the system says is too small fails the run before it is filled:
// up front by the plan's estimate, and after the first pass by the most the other
// two can write (the first pass's files are on the disk by then). Standard input and
// pipes, whose size nobody knows beforehand, are left to the write that fills the disk.
void ExternalRun::CheckFreeSpace(const SpillFolder& folder, Bytes need) {
  const std::int64_t free = platform::FreeSpace(folder.Path());
  if (free >= 0 && static_cast<Bytes>(free) < need) {
    throw RunError(Text::kSpillSpaceShort,
                   {folder.Parent(), Megabytes(static_cast<std::int64_t>(need)), Megabytes(free)});
  }
}

// The most the search can write: the kept numbers, one for each of the input's lines
// at most, and a partition too large for its share dealt out again at every level it
// may take.
Bytes ExternalRun::SpillBoundAfterFirstPass() const {
  Bytes need = 0;
  // Counted lines: a number, a count and a length each, written once by the searches
  // and once more at each level of the merge.
  std::size_t levels = 1;
  const std::size_t fanIn = CountedFanIn();
  for (std::size_t files = partitions_.size(); files > 1; files = (files + fanIn - 1) / fanIn) ++levels;
  for (const Partition& part : partitions_) {
    const Bytes records = part.lines.records + part.listed.records;
    const Bytes lineBytes = part.lines.lineBytes + part.listed.lineBytes;
    if (counting_) {
      need += levels * part.lines.records * (2 * VarintSize(lines_) + VarintSize(longest_));
    } else {
      need += KeptNumbersBound(part.lines.records, lines_);
    }
    if (SearchNeed(records, lineBytes, countBytes_) > plan_.share && records > 1) {
      need += kMaxSplitDepth * RecordsBound(records, lineBytes, lines_, longest_);
    }
  }
  return need;
}

void ExternalRun::Run() {
  platform::ReturnLargeBlocksAtOnce();
  std::int64_t budget = engine_.memoryBudget.bytes;
  if (budget <= 0) budget = DefaultMemoryBudget();
  ListSources();
  Bytes planned = knownBytes_;
  if (handover_) {
    // The files read so far go on as they stand. The input passed what the budget
    // holds in memory, and its size may be unknown: it is planned as a large one.
    for (std::size_t i = 0; i < handover_->sources.size(); ++i) {
      sources_[i] = std::move(handover_->sources[i]);
    }
    knownBytes_ = std::max<Bytes>(knownBytes_, handover_->content.size());
    planned = std::max<Bytes>(knownBytes_, 32 * static_cast<Bytes>(budget));
  }
  plan_ = MakePlan(budget, planned, engine_.threads);
  // Every partition file stays open through the first pass (twice over with
  // remove-lists), beside the listed files kept open and a few of the run's own.
  const Bytes filesPerPartition = engine_.removeLists.empty() ? 1 : 2;
  const Bytes otherFiles = std::min<Bytes>(sources_.size(), kKeptOpen) + 16;
  const Bytes wanted = plan_.partitions * filesPerPartition + otherFiles;
  const auto room = static_cast<Bytes>(std::max<std::int64_t>(
      platform::OpenFileRoom(static_cast<std::int64_t>(wanted)), 0));
  if (room < wanted) {
    plan_ = MakePlan(budget, planned, engine_.threads,
                     std::max<Bytes>(room > otherFiles ? (room - otherFiles) / filesPerPartition : 1, 1));
  }
  const std::string parent = engine_.memoryBudget.spillParent.empty()
                                 ? platform::TemporaryFolder()
                                 : engine_.memoryBudget.spillParent;
  SpillFolder folder(parent);
  CheckFreeSpace(folder, EstimatedSpill(plan_, knownBytes_,
                                        static_cast<Bytes>(RemoveListBytes(engine_)) * kCompressedContentFactor));
  SplitIntoPartitions(folder);
  CheckFreeSpace(folder, SpillBoundAfterFirstPass());
  FindDuplicates(folder);
  if (counting_) GatherCounted(folder);
  WriteKeptLines(folder);
}

// Reads the listed files in pieces, cut at each file's content end, and feeds the
// content to `content` in order, the files joined (a line may run from one file into
// the next), except in a cascade: there endFile() is called at each file's end, ends
// the file's last line and gives the lines read so far, which counts each file's lines.
void ExternalRun::ReadSources(const SpillFolder& folder,
                             const std::function<void(const char*, std::size_t)>& content,
                             const std::function<std::uint64_t()>& endFile, Bytes& readSoFar) {
  ByteBuffer piece;
  piece.Reserve(plan_.readPiece);
  const std::size_t handed = handover_ ? handover_->sources.size() : 0;
  Cascade& cascade = engine_.cascade;
  std::uint64_t linesBefore = 0;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    Source& source = sources_[i];
    std::string reason;
    if (i >= handed) {
      source.file = std::make_unique<SourceFile>(
          SourceFile::Inflation::kAuto, DecompressorBytes(static_cast<std::int64_t>(plan_.budget)));
      source.opened = OpenSource(engine_, *source.file, source.path, engine_.readCompressed, &reason);
      if (source.opened) source.stamp = source.file->TakeStamp();
    }
    if (!source.opened && UnreadableInputFails(engine_, source.path)) {
      ThrowUnreadableInput(engine_, source.path, reason);
    }
    const std::int64_t length = source.opened && source.file ? source.file->Length() : -1;
    if (!source.finished) state_.totalBytes = length;
    std::optional<SpillWriter> copy;
    if (source.readOnce && source.opened) {
      const std::string name = "input" + NumberToText(static_cast<std::int64_t>(i));
      source.copy = folder.File(name);
      copy.emplace(folder, name, plan_.writeBuffer);
    }
    // What the loading read of it goes first; the content handed over is let go once
    // the last file it holds has been read.
    if (i < handed) {
      const char* bytes = handover_->content.data() + source.start;
      const std::size_t n = static_cast<std::size_t>(source.content);
      if (copy) copy->Raw(bytes, n);
      content(bytes, n);
      readSoFar += n;
      if (i + 1 == handed) handover_->content.Release();
    }
    bool cut = source.cut;
    // The loading looked at the first bytes of what it handed over.
    bool first = i >= handed, utf16 = source.utf16;
    // A file whose content was cut is done with; what is read once is read to its end.
    while (source.opened && !source.finished && !(cut && !source.readOnce)) {
      const std::ptrdiff_t got = source.file->Read(piece.data(), piece.capacity(), &reason);
      if (got < 0) ReadFailed(engine_, source.path, reason);
      if (got == 0) break;
      readSoFar += static_cast<Bytes>(got);
      state_.currentIndex.store(InKiB(readSoFar), std::memory_order_relaxed);
      if (first) utf16 = LooksLikeUtf16(piece.data(), static_cast<std::size_t>(got));
      first = false;
      // Past the cut nothing is content; standard input or a pipe is still read to its
      // end, as the other ways read it, so that its writer is not left blocked.
      const std::size_t keep = cut ? 0 : ContentLength(piece.data(), static_cast<std::size_t>(got));
      if (keep != 0) {
        if (copy) copy->Raw(piece.data(), keep);
        content(piece.data(), keep);
        source.content += keep;
      }
      window_.ProcessPendingMessages();
      CheckStop(state_);
      if (keep < static_cast<std::size_t>(got)) {
        cut = true;
        if (!source.readOnce) break;
      }
    }
    if (copy) copy->Finish();
    // In a cascade a file's last line ends with the file.
    if (cascade.On()) {
      const std::uint64_t lines = endFile();
      cascade.counts[i].lines = static_cast<std::int64_t>(lines - linesBefore);
      linesBefore = lines;
    }
    if (source.readOnce || i >= kKeptOpen) {
      source.file.reset();
    } else if (source.file) {
      source.file->Park();
    }
    if (!source.finished) {
      if (source.opened && length < 0) state_.totalBytes = static_cast<std::int64_t>(source.content);
      Log(engine_, Text::kFileSize,
          {NumberToText(static_cast<std::int64_t>(i + 1)), NumberToText(state_.totalBytes)});
      if (utf16) window_.AppendLog(FileLooksLikeUtf16(engine_, static_cast<int>(i + 1)));
      source.finished = true;
    }
    window_.ProcessPendingMessages();
  }
}

// Pass 1: reading, cutting and splitting, in one sweep over each file; the
// remove-lists after the input, into partition files of their own, by the same hash.
void ExternalRun::SplitIntoPartitions(const SpillFolder& folder) {
  BeginPhase(state_, 40);
  const Bytes listBytes = static_cast<Bytes>(RemoveListBytes(engine_));
  state_.loopTotal.store(InKiB(knownBytes_ + listBytes), std::memory_order_relaxed);
  const bool withLists = !engine_.removeLists.empty();
  std::deque<SpillWriter> writers;
  std::deque<SpillWriter> listWriters;
  for (std::size_t p = 0; p < plan_.partitions; ++p) {
    std::string name = NumberToText(static_cast<std::int64_t>(p));
    name.insert(0, 1, 'p');
    writers.emplace_back(folder, name, plan_.writeBuffer);
    if (withLists) listWriters.emplace_back(folder, name + ".listed", plan_.writeBuffer);
  }
  Bytes readSoFar = 0;
  const auto tooLong = [this] { ThrowTooLong(plan_.maxLine, plan_.budget); };
  SpillWriter blockEnds(folder, "blocks", 64 * kKiB);
  PartitionDealer dealer(writers, blockEnds, hash_, plan_.maxLine, tooLong, engine_.LoopCrew(),
                         plan_.batchBlocks,
                         [&](std::size_t) {
                           window_.ProcessPendingMessages();
                           CheckStop(state_);
                         });
  LineBlocks blocks(plan_.blockBytes, plan_.maxLine, tooLong,
                    [&](ByteBuffer& block, bool isLong) { dealer.Take(block, isLong); });
  // In a cascade a block never runs from one file into the next: the file's last
  // block is dealt at its end, and the lines dealt by then are counted.
  ReadSources(
      folder, [&](const char* bytes, std::size_t n) { blocks.Feed(bytes, n); },
      [&] {
        blocks.Finish();
        dealer.Finish();
        return dealer.Lines();
      },
      readSoFar);
  blocks.Finish();
  dealer.Finish();
  blockEnds.Finish();
  blockEnds_ = blockEnds.Path();
  lines_ = dealer.Lines();
  longest_ = dealer.Longest();
  if (withLists) {
    const Bytes inputRead = readSoFar;
    ForEachListedLine(
        engine_,
        [&](const char* bytes, std::size_t n) {
          if (n > plan_.maxLine) ThrowTooLong(plan_.maxLine, plan_.budget);
          listWriters[Reduce(hash_(bytes, n, 0), plan_.partitions)].Record(0, bytes, n);
          longest_ = std::max(longest_, n);
        },
        [&](std::int64_t read) {
          state_.currentIndex.store(InKiB(inputRead + static_cast<Bytes>(read)),
                                    std::memory_order_relaxed);
          window_.ProcessPendingMessages();
          CheckStop(state_);
        });
  }
  Bytes spilled = 0;
  for (std::size_t p = 0; p < writers.size(); ++p) {
    Partition part;
    part.lines = Finished(writers[p]);
    if (withLists) part.listed = Finished(listWriters[p]);
    part.name = part.lines.path.substr(folder.Path().size() + 1);
    spilled += part.lines.fileBytes + part.listed.fileBytes;
    partitions_.push_back(part);
  }
  state_.lineCount = static_cast<std::int64_t>(lines_);
  Log(engine_, Text::kReadTime, {SecondsSince(state_.phaseStartTick)});
  Log(engine_, Text::kLinesBefore, {Lines(engine_, state_.lineCount)});
  Log(engine_, Text::kPartitions,
      {NumberToText(static_cast<std::int64_t>(partitions_.size())),
       Megabytes(static_cast<std::int64_t>(spilled)), Megabytes(static_cast<std::int64_t>(plan_.budget))});
}

// A partition too large for its share is dealt out again, by a hash of another seed,
// into as many parts as it takes; the parts are searched one after the other. Its
// remove-list lines are dealt out by the same hash, so each part keeps its own.
std::vector<Partition> ExternalRun::Split(const SpillFolder& folder, const Partition& part,
                                          const std::function<void()>& duty) {
  const Bytes need = SearchNeed(part.lines.records + part.listed.records,
                                part.lines.lineBytes + part.listed.lineBytes, countBytes_);
  const std::size_t k =
      Clamp(need / std::max<Bytes>(plan_.share, 1) + need / std::max<Bytes>(plan_.share, 1) / 4 + 2,
            2, plan_.splitWays);
  const std::size_t buffer = Clamp(plan_.share / 2 / k, 4 * kKiB, 1 * kMiB);
  const std::uint64_t seed = static_cast<std::uint64_t>(part.depth + 1);
  auto deal = [&](const SpillFile& file, const std::string& suffix) {
    std::deque<SpillWriter> writers;
    for (std::size_t j = 0; j < k; ++j) {
      writers.emplace_back(folder, part.name + "." + NumberToText(static_cast<std::int64_t>(j)) + suffix,
                           buffer);
    }
    SpillReader in(folder, file.path, plan_.readPiece);
    ByteBuffer line;
    std::uint64_t number = 0;
    for (Bytes r = 0; r < file.records; ++r) {
      number += in.Varint();
      const std::size_t n = static_cast<std::size_t>(in.Varint());
      line.Clear();
      line.Reserve(n);
      in.BytesInto(line.data(), n);
      writers[Reduce(hash_(line.data(), n, seed), k)].Record(number, line.data(), n);
      if ((r & 4095) == 4095) duty();
    }
    std::vector<SpillFile> files;
    for (SpillWriter& writer : writers) files.push_back(Finished(writer));
    return files;
  };
  const std::vector<SpillFile> lines = deal(part.lines, "");
  const std::vector<SpillFile> listed =
      part.listed.path.empty() ? std::vector<SpillFile>(k) : deal(part.listed, ".listed");
  std::vector<Partition> parts;
  for (std::size_t j = 0; j < k; ++j) {
    Partition sub;
    sub.lines = lines[j];
    sub.listed = listed[j];
    sub.name = sub.lines.path.substr(folder.Path().size() + 1);
    sub.depth = part.depth + 1;
    parts.push_back(sub);
  }
  return parts;
}

// A line longer than a read piece is never held twice: its first piece is read, and
// hashed (with its length) in place of the whole line; the lines in with that hash,
// that length and that first piece are then compared with the rest of it a piece at
// a time. Only when none is equal does the line go into the arena: what was read of it
// so far is what the last of them held, and the rest is read in after it.
PartitionIndex::Met ExternalRun::InsertLong(PartitionIndex& index, ByteBuffer& arena, SpillReader& in,
                                            std::size_t n, std::uint64_t number, bool fromList,
                                            std::size_t* at) {
  // A first occurrence's entry ends, where the run counts, in its count and number.
  const auto finishEntry = [&](std::size_t offset, char* text) {
    std::size_t end = static_cast<std::size_t>(text + n - arena.data());
    if (counting_) {
      const std::uint64_t trailer[2] = {1, number};
      std::memcpy(arena.data() + end, trailer, sizeof trailer);
      end += sizeof trailer;
    }
    *at = offset;
    arena.Grow(end - offset);
  };
  const std::size_t pieceBytes = plan_.readPiece;
  ByteBuffer piece;
  piece.Reserve(pieceBytes);
  in.BytesInto(piece.data(), pieceBytes);
  piece.Grow(pieceBytes);
  const std::uint64_t h = hash_(piece.data(), pieceBytes, kIndexSeed) ^ (n * 0x9E3779B97F4A7C15ULL);
  // The text of each line in that may be this one.
  std::vector<std::size_t> candidates;
  const auto textAt = [&](std::size_t offset) {
    const char* text = arena.data() + offset;
    GetVarint(text);
    return static_cast<std::size_t>(text - arena.data());
  };
  const PartitionIndex::Probe probe = index.Look(h, [&](std::size_t offset) {
    const char* text = arena.data() + offset;
    if (GetVarint(text) == n && index.Same(text, piece.data(), pieceBytes)) {
      candidates.push_back(static_cast<std::size_t>(text - arena.data()));
    }
    return false;
  });
  std::size_t done = pieceBytes;  // bytes of the line compared so far
  std::size_t lastAlive = 0;      // the text of the last candidate to fall away
  while (!candidates.empty() && done < n) {
    const std::size_t take = std::min(pieceBytes, n - done);
    in.BytesInto(piece.data(), take);
    lastAlive = candidates.front();
    std::erase_if(candidates, [&](std::size_t text) {
      return !index.Same(arena.data() + text + done, piece.data(), take);
    });
    if (candidates.empty()) {
      // [0, done) is the fallen candidate's (under --ignore-case perhaps in other
      // letter case: the entry is only ever compared); this piece follows it.
      arena.ReserveMore(n + kMaxVarint + countBytes_);
      const std::size_t offset = arena.size();
      char* text = PutVarint(arena.data() + offset, n);
      std::memcpy(text, arena.data() + lastAlive, done);
      std::memcpy(text + done, piece.data(), take);
      in.BytesInto(text + done + take, n - done - take);
      index.Fill(probe.slot, offset, h, fromList);
      finishEntry(offset, text);
      return PartitionIndex::Met::kFirst;
    }
    done += take;
  }
  if (!candidates.empty()) {
    // Equal to the first of them the probe met, the one Insert would have found.
    const std::size_t first = candidates.front();
    const std::size_t slot = index.Look(h, [&](std::size_t offset) { return textAt(offset) == first; }).slot;
    *at = index.OffsetOf(slot);
    return index.Meet(slot, fromList);
  }
  // No line in had this first piece: the line goes in whole.
  arena.ReserveMore(n + kMaxVarint + countBytes_);
  const std::size_t offset = arena.size();
  char* text = PutVarint(arena.data() + offset, n);
  std::memcpy(text, piece.data(), pieceBytes);
  in.BytesInto(text + pieceBytes, n - pieceBytes);
  index.Fill(probe.slot, offset, h, fromList);
  finishEntry(offset, text);
  return PartitionIndex::Met::kFirst;
}

void ExternalRun::Search(const SpillFolder& folder, const Partition& part,
                         std::vector<std::string>& kept, const std::function<void()>& duty) {
  if (part.lines.records == 0) {
    searched_.fetch_add(part.lines.fileBytes + part.listed.fileBytes, std::memory_order_relaxed);
    RemoveSpilled(part);
    return;
  }
  const Bytes records = part.lines.records + part.listed.records;
  const Bytes lineBytes = part.lines.lineBytes + part.listed.lineBytes;
  if (SearchNeed(records, lineBytes, countBytes_) > plan_.share && part.depth < kMaxSplitDepth && records > 1) {
    const std::vector<Partition> parts = Split(folder, part, duty);
    RemoveSpilled(part);
    for (const Partition& sub : parts) Search(folder, sub, kept, duty);
    return;
  }
  SpillWriter keptNumbers(folder, part.name + (counting_ ? ".counted" : ".kept"), plan_.readPiece);
  ByteBuffer arena;
  // Room for every record, reserved but not touched: only the distinct lines become
  // resident.
  arena.Reserve(static_cast<std::size_t>(
      std::min<Bytes>(lineBytes + records * (kLengthBytesPerRecord + countBytes_) + kMaxVarint,
                      std::max<Bytes>(plan_.share, lineBytes / 4 + kMaxVarint))));
  PartitionIndex index(records, engine_.ignoreCase);
  Bytes consumedBefore = 0;
  // The records of one file in turn: the remove-lists' first, so that the input's
  // lines meet them.
  //
  // Records are taken a few at a time: their lines are read into a small staging
  // buffer and hashed, and the index is asked for each one's first slot before any of
  // them is looked up, so that the slots' cache misses overlap instead of each one
  // waiting for the last. A line longer than kStagedLine ends the batch and goes in
  // alone, read straight into the arena (or in pieces, when longer than a read piece).
  struct Staged {
    std::uint64_t number;
    std::size_t n;
    std::size_t at;  // in the staging buffer
    std::uint64_t h;
  };
  constexpr std::size_t kBatch = 16;
  constexpr std::size_t kStagedLine = 256;
  std::array<Staged, kBatch> batch;
  ByteBuffer staging;
  staging.Reserve(kBatch * kStagedLine);
  auto readAll = [&](const SpillFile& file, bool fromList, auto act) {
    SpillReader in(folder, file.path, plan_.readPiece);
    std::uint64_t number = 0;
    Bytes reported = 0;
    std::size_t held = 0;
    // Puts a line's entry at the end of the arena, its bytes written by fill(text),
    // and looks it up. h is its hash, or 0 to take the hash from the bytes (a line
    // whose hash is 0 has it taken again: the same 0).
    auto insert = [&](std::uint64_t number, std::size_t n, std::uint64_t h, auto fill) {
      arena.ReserveMore(n + kMaxVarint + countBytes_);
      char* entry = arena.data() + arena.size();
      char* text = PutVarint(entry, n);
      fill(text);
      std::size_t entryBytes = static_cast<std::size_t>(text + n - entry);
      if (counting_) {
        // A first occurrence's count and number follow its bytes.
        const std::uint64_t trailer[2] = {1, number};
        std::memcpy(text + n, trailer, sizeof trailer);
        entryBytes += sizeof trailer;
      }
      if (h == 0) h = hash_(text, n, kIndexSeed);
      std::size_t at = 0;
      const PartitionIndex::Met met = index.Insert(arena, entryBytes, text, n, h, fromList, &at);
      act(number, n, met, at);
    };
    // Looks up the lines staged, in order.
    auto insertHeld = [&] {
      for (std::size_t k = 0; k < held; ++k) {
        const Staged& line = batch[k];
        insert(line.number, line.n, line.h,
               [&](char* text) { CopyBytes(text, staging.data() + line.at, line.n); });
      }
      held = 0;
      staging.Clear();
    };
    for (Bytes r = 0; r < file.records; ++r) {
      number += in.Varint();
      const std::size_t n = static_cast<std::size_t>(in.Varint());
      if (n > kStagedLine || n > plan_.readPiece) {
        insertHeld();
        if (n > plan_.readPiece) {
          std::size_t at = 0;
          const PartitionIndex::Met met = InsertLong(index, arena, in, n, number, fromList, &at);
          act(number, n, met, at);
        } else {
          insert(number, n, 0, [&](char* text) { in.BytesInto(text, n); });
        }
      } else {
        if (staging.capacity() - staging.size() < n) insertHeld();
        char* text = staging.data() + staging.size();
        in.BytesInto(text, n);
        const std::uint64_t h = hash_(text, n, kIndexSeed);
        index.Prefetch(h);
        batch[held++] = {number, n, staging.size(), h};
        staging.Grow(n);
        if (held == kBatch) insertHeld();
      }
      if ((r & 4095) == 4095) {
        insertHeld();
        const Bytes consumed = in.Consumed();
        searched_.fetch_add(consumed - reported, std::memory_order_relaxed);
        reported = consumed;
        duty();
      }
    }
    insertHeld();
    searched_.fetch_add(in.Consumed() - reported, std::memory_order_relaxed);
    consumedBefore += in.Consumed();
  };
  if (part.listed.records != 0) {
    readAll(part.listed, true, [](std::uint64_t, std::size_t, PartitionIndex::Met, std::size_t) {});
  } else {
    searched_.fetch_add(part.listed.fileBytes, std::memory_order_relaxed);
  }
  std::uint64_t distinct = 0;
  std::uint64_t listed = 0;
  std::uint64_t byLength = 0;
  const Bytes inputEntries = arena.size();
  readAll(part.lines, false, [&](std::uint64_t number, std::size_t n, PartitionIndex::Met met, std::size_t at) {
    switch (met) {
      case PartitionIndex::Met::kFirst:
        // A line outside the length bounds stays in the index: its repeats are
        // repeats, as they are on the other ways.
        if (engine_.OutsideLengths(n)) {
          ++byLength;
          break;
        }
        if (!counting_) keptNumbers.Number(number);
        ++distinct;
        break;
      case PartitionIndex::Met::kListed:
        ++listed;
        break;
      case PartitionIndex::Met::kRepeat:
        if (counting_) {
          char* count = arena.data() + at + VarintSize(n) + n;
          std::uint64_t c;
          std::memcpy(&c, count, sizeof c);
          ++c;
          std::memcpy(count, &c, sizeof c);
        }
        break;
    }
  });
  if (counting_) {
    // The input's first occurrences lie after the lists' lines, in input order: the
    // kept ones go out with their counts, their numbers ascending.
    for (const char* p = arena.data() + inputEntries; p < arena.data() + arena.size();) {
      const std::uint64_t n = GetVarint(p);
      std::uint64_t trailer[2];
      std::memcpy(trailer, p + n, sizeof trailer);
      p += n + sizeof trailer;
      if (!engine_.OutsideLengths(static_cast<std::size_t>(n))) {
        keptNumbers.Counted(trailer[1], trailer[0], n);
      }
    }
  }
  keptNumbers.Finish();
  // Each partition is searched once: its files go as soon as it is, so that the disk
  // holds them and the result together for no longer than it must.
  RemoveSpilled(part);
  unique_.fetch_add(distinct, std::memory_order_relaxed);
  listed_.fetch_add(listed, std::memory_order_relaxed);
  byLength_.fetch_add(byLength, std::memory_order_relaxed);
  kept.push_back(keptNumbers.Path());
}

// Pass 2: every partition searched on its own, as many side by side as the plan has
// searchers.
void ExternalRun::FindDuplicates(const SpillFolder& folder) {
  Log(engine_, Text::kFindingDuplicates);
  StartPhase(engine_, 35);
  Bytes total = 0;
  for (const Partition& part : partitions_) total += part.lines.fileBytes + part.listed.fileBytes;
  state_.currentIndex.store(0, std::memory_order_relaxed);
  state_.loopTotal.store(InKiB(total), std::memory_order_relaxed);

  // The partitions are the pieces; each keeps the names of its kept-number files.
  // Those that fit a search's share go side by side; a larger one (a long line, or
  // lines many times over) is split again or held whole, and is searched alone after
  // them, so that no two of them are held at once.
  std::vector<std::vector<std::string>> kept(partitions_.size());
  std::vector<std::size_t> fitting, large;
  for (std::size_t p = 0; p < partitions_.size(); ++p) {
    const Partition& part = partitions_[p];
    const bool fits = SearchNeed(part.lines.records + part.listed.records,
                                 part.lines.lineBytes + part.listed.lineBytes, countBytes_) <= plan_.share;
    (fits ? fitting : large).push_back(p);
  }
  for (const std::vector<std::size_t>* group : {&fitting, &large}) {
    const Crew crew{engine_.workerPool, group == &fitting ? static_cast<int>(plan_.searchers) : 1};
    ForEachPiece(
        crew, group->size(),
        [&](std::size_t) {
          state_.currentIndex.store(InKiB(searched_.load(std::memory_order_relaxed)),
                                    std::memory_order_relaxed);
          window_.ProcessPendingMessages();
          CheckStop(state_);
        },
        [&](std::size_t piece, Hand& hand) {
          const std::function<void()> duty = [&] {
            if (!hand.CheckIn()) throw Abandoned{};
          };
          const std::size_t p = (*group)[piece];
          try {
            Search(folder, partitions_[p], kept[p], duty);
          } catch (const Abandoned&) {
          }
        });
  }
  for (const std::vector<std::string>& files : kept) {
    keptFiles_.insert(keptFiles_.end(), files.begin(), files.end());
  }
  // Logged as the other ways log them: the distinct lines first, then what the
  // remove-lists and the length bounds took of them.
  const auto listed = static_cast<std::int64_t>(listed_.load());
  const auto byLength = static_cast<std::int64_t>(byLength_.load());
  state_.uniqueCount = static_cast<std::int64_t>(unique_.load()) + listed + byLength;
  Log(engine_, Text::kFindTime, {SecondsSince(state_.phaseStartTick)});
  Log(engine_, Text::kLinesAfter,
      {Lines(engine_, state_.uniqueCount), Lines(engine_, state_.lineCount - state_.uniqueCount)});
  state_.uniqueCount -= listed + byLength;
  state_.listedCount = listed;
  state_.byLengthCount = byLength;
  if (!engine_.removeLists.empty()) window_.AppendLog(ListedCountLogLine(engine_, listed));
  if (engine_.lengthBounds) window_.AppendLog(ByLengthLogLine(engine_, byLength));
}

// A file of counted lines read back, record by record.
class CountedReader {
 public:
  CountedReader(const SpillFolder& folder, const std::string& path, std::size_t buffer)
      : in_(folder, path, buffer) {}

  // Moves to the next record; false past the last.
  bool Next() {
    if (in_.AtEnd()) return false;
    number += in_.Varint();
    count = in_.Varint();
    length = in_.Varint();
    return true;
  }

  std::uint64_t number = 0;
  std::uint64_t count = 0;
  std::uint64_t length = 0;

 private:
  SpillReader in_;
};

// The counted files merged at a time: as many as the last pass's room holds with a
// buffer of 64 KiB each, two at least and no more than the files a split may hold open.
std::size_t ExternalRun::CountedFanIn() const {
  return Clamp(plan_.bitmapBytes / (64 * kKiB), 2, std::max<std::size_t>(plan_.splitWays, 2));
}

// Every partition's counted lines, merged into one file in number order: at most
// fanIn files at a time, each through a buffer of its own, in as many rounds as it
// takes.
void ExternalRun::GatherCounted(const SpillFolder& folder) {
  const std::size_t fanIn = CountedFanIn();
  const std::size_t buffer = Clamp(plan_.bitmapBytes / (fanIn + 1), 4 * kKiB, 1 * kMiB);
  std::vector<std::string> files = keptFiles_;
  std::int64_t made = 0;
  std::uint64_t records = 0;
  while (files.size() > 1) {
    std::vector<std::string> merged;
    for (std::size_t from = 0; from < files.size(); from += fanIn) {
      const std::size_t to = std::min(files.size(), from + fanIn);
      std::vector<std::unique_ptr<CountedReader>> readers;
      std::vector<std::size_t> heap;
      for (std::size_t f = from; f < to; ++f) {
        readers.push_back(std::make_unique<CountedReader>(folder, files[f], buffer));
        if (readers.back()->Next()) heap.push_back(readers.size() - 1);
      }
      auto later = [&](std::size_t a, std::size_t b) { return readers[a]->number > readers[b]->number; };
      std::make_heap(heap.begin(), heap.end(), later);
      SpillWriter out(folder, "counted" + NumberToText(made++), buffer);
      while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        CountedReader& next = *readers[heap.back()];
        out.Counted(next.number, next.count, next.length);
        if (next.Next()) {
          std::push_heap(heap.begin(), heap.end(), later);
        } else {
          heap.pop_back();
        }
        if ((++records & 4095) == 0) {
          window_.ProcessPendingMessages();
          CheckStop(state_);
        }
      }
      out.Finish();
      merged.push_back(out.Path());
    }
    files.swap(merged);
  }
  if (!files.empty()) counted_ = files[0];
}

// Reads the input again, in the order of the first pass, feeding its content to
// `content`; fails the run where the input is not what the first pass read. The
// files stay open for another reading: CloseSources closes them.
// With startFile (a cascade), startFile(i) is called before the content of file i.
void ExternalRun::ReadInputAgain(const std::function<void(const char*, std::size_t)>& content,
                                 const std::function<void(std::size_t)>& startFile) {
  Bytes total = 0;
  for (const Source& source : sources_) total += source.content;
  state_.currentIndex.store(0, std::memory_order_relaxed);
  state_.loopTotal.store(InKiB(total), std::memory_order_relaxed);
  ByteBuffer piece;
  piece.Reserve(plan_.readPiece);
  Bytes done = 0;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    Source& source = sources_[i];
    if (startFile) startFile(i);
    if (!source.opened || source.content == 0) continue;
    std::string reason;
    // What is read once was copied aside as its content: plain.
    SourceFile copy;
    if (source.readOnce && !copy.Open(source.copy, false, &reason)) {
      throw RunError(Text::kReadFailed, {source.path, reason});
    }
    if (!source.readOnce && !source.file) {
      source.file = std::make_unique<SourceFile>(
          SourceFile::Inflation::kAuto, DecompressorBytes(static_cast<std::int64_t>(plan_.budget)));
      source.file->SetDecoderThreads(engine_.threads, ThreadedDecoderBytes(engine_.memoryBudget.bytes));
      if (!source.file->Open(source.path, engine_.readCompressed, &reason)) ThrowChanged(source.path);
    } else if (!source.readOnce && !source.file->Rewind(&reason)) {
      throw RunError(Text::kReadFailed, {source.path, reason});
    }
    if (!source.readOnce && source.file->TakeStamp() != source.stamp) ThrowChanged(source.path);
    SourceFile& file = source.readOnce ? copy : *source.file;
    Bytes left = source.content;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<Bytes>(left, piece.capacity()));
      const std::ptrdiff_t got = file.Read(piece.data(), want, &reason);
      if (got < 0) throw RunError(Text::kReadFailed, {source.path, reason});
      // The content must come back as the first pass read it: as long, and not cut
      // sooner.
      if (got == 0 || ContentLength(piece.data(), static_cast<std::size_t>(got)) !=
                          static_cast<std::size_t>(got)) {
        ThrowChanged(source.path);
      }
      content(piece.data(), static_cast<std::size_t>(got));
      left -= static_cast<Bytes>(got);
      done += static_cast<Bytes>(got);
      state_.currentIndex.store(InKiB(done), std::memory_order_relaxed);
      window_.ProcessPendingMessages();
      CheckStop(state_);
    }
    // Past the first files the descriptors are not kept: they are opened by name
    // again for another reading, as for this one.
    if (!source.readOnce && i >= kKeptOpen) {
      source.file.reset();
    } else if (!source.readOnce) {
      source.file->Park();
    }
  }
}

// The input read again a line at a time, numbered from 0 in `number`. With startFile
// (a cascade), each file's last line ends with the file, and startFile(i) is called
// before the lines of file i, and with the number of files after the last.
void ExternalRun::ReadLinesAgain(const std::function<void(const char*, std::size_t)>& emit,
                                 std::uint64_t& number, const std::function<void(std::size_t)>& startFile) {
  LineCutter cutter(plan_.maxLine, [this] { ThrowTooLong(plan_.maxLine, plan_.budget); });
  number = 0;
  std::function<void(std::size_t)> fileStarts;
  if (startFile) {
    fileStarts = [&](std::size_t i) {
      cutter.Finish(emit);
      startFile(i);
    };
  }
  ReadInputAgain([&](const char* bytes, std::size_t n) { cutter.Feed(bytes, n, emit); }, fileStarts);
  cutter.Finish(emit);
  if (startFile) startFile(sources_.size());
  if (number != lines_) ChangedInput();
}

[[noreturn]] void ExternalRun::ChangedInput() const {
  ThrowChanged(sources_.size() == 1 ? sources_[0].path : window_.OutputPathText());
}

// Closed before the output replaces anything: where the output is an input, a file
// held open could not be renamed over on every system.
void ExternalRun::CloseSources() {
  for (Source& source : sources_) {
    if (source.file) source.file->Close();
  }
}

// The kept lines (and the others, where the run keeps them) of the input read again in
// blocks, written on every thread, in block order.
void ExternalRun::WriteKeptBlocks(const SpillFolder& folder, RecordOutput& kept, RecordOutput* leftOut) {
  KeptBitmap bitmap(lines_, plan_.bitmapBytes);
  bitmap.Load(folder, keptFiles_, 0, plan_.readPiece);
  const auto tooLong = [this] { ThrowTooLong(plan_.maxLine, plan_.budget); };
  const auto changed = [this] { ChangedInput(); };
  SpillReader blockEnds(folder, blockEnds_, 64 * kKiB);
  std::uint64_t blockEnd = 0;
  KeptLineWriter::Ends ends{
      [&](std::uint64_t from) { bitmap.Load(folder, keptFiles_, from, plan_.readPiece); },
      [&] {
        if (blockEnds.AtEnd()) changed();
        return blockEnd += blockEnds.Varint();
      },
      tooLong, changed};
  KeptLineWriter writer(bitmap, ends, kept, leftOut, engine_.LineEnd(), plan_.maxLine, engine_.LoopCrew(),
                        plan_.batchBlocks, [&](std::size_t) {
                          window_.ProcessPendingMessages();
                          CheckStop(state_);
                        });
  LineBlocks blocks(plan_.blockBytes, plan_.maxLine, tooLong,
                    [&](ByteBuffer& block, bool isLong) { writer.Take(block, isLong); });
  ReadInputAgain([&](const char* bytes, std::size_t n) { blocks.Feed(bytes, n); });
  blocks.Finish();
  writer.Finish();
  if (writer.Lines() != lines_ || !blockEnds.AtEnd()) changed();
}

// Pass 3: the input again, its kept lines written in order (and the others, where
// the run keeps them, to the file of left-out lines); with --top, the most frequent
// lines instead.
void ExternalRun::WriteKeptLines(const SpillFolder& folder) {
  Log(engine_, Text::kSavingResult);
  StartPhase(engine_, 25);
  if (engine_.cascade.On()) {
    WriteCascade(folder);
    return;
  }

  const std::string path = window_.OutputPathText();
  platform::ReplacementFile output;
  OpenOutput(engine_, path, output);
  std::optional<RecordOutput> leftOut;
  if (!engine_.duplicatesPath.empty()) {
    OpenLeftOutOutput(engine_);
    leftOut.emplace(engine_.duplicatesOutput, engine_.duplicatesPath, plan_.readPiece,
                    engine_.LineEnd());
  }
  if (engine_.topLines >= 0) {
    WriteTopLines(folder, output, path, leftOut);
  } else {
    RecordOutput kept(output, path, plan_.readPiece, engine_.LineEnd());
    std::uint64_t number = 0;
    std::function<void(const char*, std::size_t)> emit;
    std::optional<CountedReader> counted;
    if (counting_) {
      bool more = false;
      if (!counted_.empty()) {
        counted.emplace(folder, counted_, plan_.readPiece);
        more = counted->Next();
      }
      emit = [&, more](const char* bytes, std::size_t n) mutable {
        if (more && counted->number == number) {
          kept.PutCounted(counted->count, bytes, n);
          more = counted->Next();
        } else if (leftOut) {
          leftOut->Put(bytes, n);
        }
        ++number;
      };
      ReadLinesAgain(emit, number);
    } else {
      WriteKeptBlocks(folder, kept, leftOut ? &*leftOut : nullptr);
    }
    kept.Flush();
  }
  CloseSources();
  if (leftOut) leftOut->Flush();
  CommitOutputs(engine_, output, path);
  state_.SetTickerInterval(0);
  Log(engine_, Text::kSaveTime, {SecondsSince(state_.phaseStartTick)});
}

// Pass 3 of a cascade: each listed file's kept lines to its own target, opened as its
// file comes and closed after it, the other lines (where the run keeps them) to the
// file of left-out lines; all are committed together at the end.
void ExternalRun::WriteCascade(const SpillFolder& folder) {
  Cascade& cascade = engine_.cascade;
  std::optional<RecordOutput> leftOut;
  if (!engine_.duplicatesPath.empty()) {
    OpenLeftOutOutput(engine_);
    leftOut.emplace(engine_.duplicatesOutput, engine_.duplicatesPath, plan_.readPiece,
                    engine_.LineEnd());
  }
  CascadeOutputs outputs(engine_);
  std::optional<RecordOutput> kept;
  std::int64_t* keptInFile = nullptr;
  KeptBitmap bitmap(lines_, plan_.bitmapBytes);
  bitmap.Load(folder, keptFiles_, 0, plan_.readPiece);
  std::uint64_t number = 0;
  std::uint64_t fileStart = 0;
  ReadLinesAgain(
      [&](const char* bytes, std::size_t n) {
        if (!bitmap.Covers(number)) bitmap.Load(folder, keptFiles_, bitmap.End(), plan_.readPiece);
        if (bitmap.IsKept(number)) {
          kept->Put(bytes, n);
          ++*keptInFile;
        } else if (leftOut) {
          leftOut->Put(bytes, n);
        }
        ++number;
      },
      number,
      [&](std::size_t i) {
        if (i > 0) {
          // Each file must give the lines the first pass counted in it.
          if (number - fileStart != static_cast<std::uint64_t>(cascade.counts[i - 1].lines)) {
            ThrowChanged(sources_[i - 1].path);
          }
          kept->Flush();
          kept.reset();
          outputs.Close(i - 1);
        }
        if (i < cascade.targets.size()) {
          kept.emplace(outputs.Open(i), cascade.targets[i], plan_.readPiece, engine_.LineEnd());
          keptInFile = &cascade.counts[i].kept;
          fileStart = number;
        }
      });
  CloseSources();
  if (leftOut) leftOut->Flush();
  outputs.Commit();
  state_.SetTickerInterval(0);
  Log(engine_, Text::kSaveTime, {SecondsSince(state_.phaseStartTick)});
}

// The most frequent lines, in rounds: each round picks, from the counted lines, the
// best of those after the last round's with a heap of bounded size, keeps as many of
// them as their records' room holds, and reads the input again to fill those records
// in, in rank order. Where the lines asked for fit the room, as they do for a top of
// some thousands, one round does. The first round also writes the left-out lines.
void ExternalRun::WriteTopLines(const SpillFolder& folder, platform::ReplacementFile& output,
                                const std::string& path, std::optional<RecordOutput>& leftOut) {
  const std::uint64_t wanted = static_cast<std::uint64_t>(engine_.topLines);
  const Bytes room = plan_.bitmapBytes;
  const std::uint64_t heapLimit = std::max<Bytes>(room / 4 / sizeof(RankedLine), 1);
  const Bytes recordRoom = std::max<Bytes>(room / 2, 1);
  const std::string_view lineEnd = engine_.LineEnd();
  std::uint64_t written = 0;
  std::optional<RankedLine> last;
  for (bool firstRound = true;; firstRound = false) {
    std::vector<RankedLine> ranked;
    if (!counted_.empty() && written < wanted) {
      TopLines top(std::min(wanted - written, heapLimit));
      if (last) top.After(*last);
      CountedReader counted(folder, counted_, plan_.readPiece);
      for (std::uint64_t r = 1; counted.Next(); ++r) {
        top.Offer(counted.count, counted.number, counted.length);
        if ((r & 4095) == 0) {
          window_.ProcessPendingMessages();
          CheckStop(state_);
        }
      }
      ranked = top.TakeRanked();
    }
    // The first round reads the input even for no line, for the left-out lines.
    if (ranked.empty() && !(firstRound && leftOut)) break;
    // Fewer than the heap holds: these are all the lines left to write.
    const bool lastRound = ranked.size() < heapLimit;
    // The round's records, best first, as many as their room holds (one at least).
    std::size_t take = 0;
    Bytes bytes = 0;
    for (; take < ranked.size(); ++take) {
      const Bytes record = DecimalDigits(ranked[take].count) + 1 + ranked[take].length + lineEnd.size();
      if (take > 0 && bytes + record > recordRoom) break;
      bytes += record;
    }
    const bool allTaken = take == ranked.size();
    ranked.resize(take);
    // Where each taken line's bytes go in the records, by line number.
    struct Slot {
      std::uint64_t number;
      std::uint64_t length;
      std::size_t at;
    };
    std::vector<Slot> slots;
    slots.reserve(take);
    ByteBuffer records;
    records.Reserve(static_cast<std::size_t>(bytes));
    char* const base = records.data();
    std::size_t at = 0;
    for (const RankedLine& line : ranked) {
      at = static_cast<std::size_t>(PutCount(base + at, line.count) - base);
      slots.push_back({line.number, line.length, at});
      at += static_cast<std::size_t>(line.length) + lineEnd.size();
    }
    std::sort(slots.begin(), slots.end(),
              [](const Slot& a, const Slot& b) { return a.number < b.number; });
    // The kept lines, for telling the left-out ones in the first round.
    std::optional<CountedReader> kept;
    bool more = false;
    if (firstRound && leftOut && !counted_.empty()) {
      kept.emplace(folder, counted_, plan_.readPiece);
      more = kept->Next();
    }
    const bool withLeftOut = firstRound && leftOut;
    std::size_t next = 0;
    std::uint64_t number = 0;
    ReadLinesAgain(
        [&](const char* line, std::size_t n) {
          if (next < slots.size() && slots[next].number == number) {
            // A length other than the first pass's: the input changed since.
            if (n != slots[next].length) ChangedInput();
            std::memcpy(base + slots[next].at, line, n);
            std::memcpy(base + slots[next].at + n, lineEnd.data(), lineEnd.size());
            ++next;
          }
          if (withLeftOut) {
            if (more && kept->number == number) {
              more = kept->Next();
            } else {
              leftOut->Put(line, n);
            }
          }
          ++number;
        },
        number);
    if (next != slots.size()) ChangedInput();
    records.Grow(static_cast<std::size_t>(bytes));
    WriteOutput(output, path, records.data(), records.size());
    written += take;
    if (take == 0 || written >= wanted || (lastRound && allTaken)) break;
    last = ranked.back();
  }
}

}  // namespace

void RunExternalPath(Engine& engine, std::unique_ptr<HandedInput> handover) {
  ExternalRun run(engine, std::move(handover));
  run.Run();
}

}  // namespace quorrin
