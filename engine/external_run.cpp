#include "external_run.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "compressed_input.h"
#include "external_passes.h"
#include "line_blocks.h"
#include "line_hash.h"
#include "line_splitter.h"
#include "partition_dealer.h"
#include "remove_lists.h"
#include "run_services.h"
#include "worker_pool.h"

namespace quorrin::external {

void ThrowTooLong(std::size_t maxLine, Bytes budget) {
  throw RunError(Text::kLineTooLong, {NumberToText(static_cast<std::int64_t>(maxLine)),
                                      Megabytes(static_cast<std::int64_t>(budget))});
}

constexpr Bytes kCompressedContentFactor = static_cast<Bytes>(kCompressedContentEstimate);

void ExternalRun::ListSources() {
  const int n = window_.ItemCount();
  for (int i = 0; i < n; ++i) {
    InputSource source;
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
    InputSource& source = sources_[i];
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
    // A file whose content was cut is done with, unless a writer on its other side
    // waits to be read to the end (a pipe, a terminal): the rest is then read and dropped.
    const bool drains = source.opened && source.readOnce && source.file && source.file->HasWriter();
    while (source.opened && !source.finished && !(cut && !drains)) {
      const std::ptrdiff_t got = source.file->Read(piece.data(), piece.capacity(), &reason);
      if (got < 0) ReadFailed(engine_, source.path, reason);
      if (got == 0) break;
      readSoFar += static_cast<Bytes>(got);
      state_.currentIndex.store(InKiB(readSoFar), std::memory_order_relaxed);
      if (first) utf16 = LooksLikeUtf16(piece.data(), static_cast<std::size_t>(got));
      first = false;
      // Past the cut nothing is content; a pipe is still read to its end, as the other
      // ways read it, so that its writer is not left blocked.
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
        if (!drains) break;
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
                         plan_.batchBlocks, Duty());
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

// Reads the input again, in the order of the first pass, feeding its content to
// `content`; fails the run where the input is not what the first pass read. The
// files stay open for another reading: CloseSources closes them.
// With startFile (a cascade), startFile(i) is called before the content of file i.
void ExternalRun::ReadInputAgain(const std::function<void(const char*, std::size_t)>& content,
                                 const std::function<void(std::size_t)>& startFile) {
  Bytes total = 0;
  for (const InputSource& source : sources_) total += source.content;
  state_.currentIndex.store(0, std::memory_order_relaxed);
  state_.loopTotal.store(InKiB(total), std::memory_order_relaxed);
  ByteBuffer piece;
  piece.Reserve(plan_.readPiece);
  Bytes done = 0;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    InputSource& source = sources_[i];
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
  for (InputSource& source : sources_) {
    if (source.file) source.file->Close();
  }
}

}  // namespace quorrin::external

namespace quorrin {

void RunExternalPath(Engine& engine, std::unique_ptr<HandedInput> handover) {
  external::ExternalRun run(engine, std::move(handover));
  run.Run();
}

}  // namespace quorrin
