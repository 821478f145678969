#include "result_writers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "input_loader.h"
#include "line_counts.h"
#include "platform.h"
#include "run_services.h"
#include "short_bytes.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin {
namespace {

// What a failed write tells: a file that is replaced is as it was; a device or a pipe
// (or standard output) keeps whatever reached it.
[[noreturn]] void ThrowWriteFailure(const platform::ReplacementFile& file, const std::string& path,
                                    const std::string& reason) {
  throw RunError(file.WritesThrough() ? Text::kSaveFailedThrough : Text::kSaveFailed,
                 {path, reason});
}

void Write(platform::ReplacementFile& file, const std::string& path, const ByteBuffer& bytes) {
  WriteOutput(file, path, bytes.data(), bytes.size());
}

// Writes line and the line end at p; returns the end.
char* PutRecord(char* p, std::string_view line, std::string_view end) {
  CopyBytes(p, line.data(), line.size());
  p += line.size();
  p[0] = end[0];
  if (end.size() == 2) p[1] = end[1];
  return p + end.size();
}

bool IsKept(const DuplicateFlags& flags, Count i) { return flags[static_cast<std::size_t>(i)] == 0; }
bool IsLeftOut(const DuplicateFlags& flags, Count i) { return !IsKept(flags, i); }
using Pick = bool (*)(const DuplicateFlags&, Count);

// The picked lines among [from, to), and the bytes they take in the result (with
// their counts, where counts are given).
struct Picked {
  Count lines = 0;
  std::size_t bytes = 0;
};
template <bool kCounts>
Picked PickedAmong(const LineTable& lines, const DuplicateFlags& flags, const std::uint32_t* counts,
                   Pick pick, Count from, Count to, std::size_t endBytes) {
  Picked picked;
  for (Count i = from; i < to; ++i) {
    if (pick(flags, i)) {
      ++picked.lines;
      picked.bytes += lines.Line(i).size() + endBytes;
      if constexpr (kCounts) picked.bytes += DecimalDigits(counts[i]) + 1;
    }
  }
  return picked;
}

// The result in memory is written this many bytes at a time.
constexpr std::size_t kWriteBackPiece = std::size_t{8} << 20;

// Lines are gathered in pieces of this many line indices, worked by every thread.
constexpr Count kGatherPiece = Count{1} << 16;

// Appends the picked lines among [from, to) to out, each followed by the line end,
// sized exactly before the copy. The range is gathered in pieces by every thread, each
// piece's lines after the previous piece's. The run's thread sets currentIndex to the
// line indices visited so far by all of them and calls duty() after each of its lines.
// Returns the number of lines gathered.
// With kCounts, each line goes after its count. With marks (line indices among
// [from, to], ascending), sets each mark's entry of *markEnds to where the records of
// the lines before it end in out.
template <bool kCounts, typename Duty>
Count GatherRecords(Engine& engine, Pick pick, Count from, Count to, ByteBuffer& out, Duty duty,
                    const std::vector<Count>* marks, std::vector<std::size_t>* markEnds) {
  RunState& state = engine.state;
  const LineTable& lines = engine.lineTable;
  const DuplicateFlags& flags = engine.duplicateFlags;
  const std::uint32_t* counts = engine.lineCounts.data();
  const Crew crew = engine.LoopCrew();
  const std::string_view lineEnd = engine.LineEnd();
  const std::size_t pieces = static_cast<std::size_t>((to - from + kGatherPiece - 1) / kGatherPiece);
  auto pieceStart = [&](std::size_t p) {
    return std::min(to, from + static_cast<Count>(p) * kGatherPiece);
  };
  // What each piece picks, then where its records start in out.
  std::vector<Picked> picked(pieces + 1);
  ForEachPiece(
      crew, pieces, [&](std::size_t) { duty(); },
      [&](std::size_t p, Hand&) {
        picked[p + 1] = PickedAmong<kCounts>(lines, flags, counts, pick, pieceStart(p),
                                             pieceStart(p + 1), lineEnd.size());
      });
  for (std::size_t p = 0; p < pieces; ++p) {
    picked[p + 1].lines += picked[p].lines;
    picked[p + 1].bytes += picked[p].bytes;
  }
  out.Reserve(out.size() + picked[pieces].bytes);
  if (marks != nullptr) {
    // A mark within a piece adds the picked bytes of that piece's lines before it.
    markEnds->clear();
    for (Count mark : *marks) {
      const std::size_t p = static_cast<std::size_t>((mark - from) / kGatherPiece);
      const std::size_t before =
          p >= pieces ? picked[pieces].bytes
                      : picked[p].bytes + PickedAmong<kCounts>(lines, flags, counts, pick,
                                                               pieceStart(p), mark, lineEnd.size())
                                              .bytes;
      markEnds->push_back(out.size() + before);
    }
  }

  char* const start = out.data() + out.size();
  ForEachPiece(
      crew, pieces,
      [&](std::size_t ticked) {
        state.currentIndex.store(from + static_cast<Count>(ticked), std::memory_order_relaxed);
        duty();
      },
      [&](std::size_t p, Hand& hand) {
        char* at = start + picked[p].bytes;
        for (Count i = pieceStart(p), end = pieceStart(p + 1); i < end; ++i) {
          if (pick(flags, i)) {
            if constexpr (kCounts) at = PutCount(at, counts[i]);
            at = PutRecord(at, lines.Line(i), lineEnd);
          }
          if (!hand.Tick()) return;
        }
      });
  out.Grow(picked[pieces].bytes);
  state.currentIndex.store(to, std::memory_order_relaxed);
  return picked[pieces].lines;
}

// Kept lines are written after their counts where the run writes counts.
template <typename Duty>
Count GatherLines(Engine& engine, Pick pick, Count from, Count to, ByteBuffer& out, Duty duty,
                  const std::vector<Count>* marks = nullptr,
                  std::vector<std::size_t>* markEnds = nullptr) {
  if (pick == IsKept && engine.writeCounts) {
    return GatherRecords<true>(engine, pick, from, to, out, duty, marks, markEnds);
  }
  return GatherRecords<false>(engine, pick, from, to, out, duty, marks, markEnds);
}

// One past the last kept line among the first n (0 when there is none).
Count EndOfKeptLines(const DuplicateFlags& flags, Count n) {
  while (n > 0 && !IsKept(flags, n - 1)) --n;
  return n;
}

// Writes the `picked` lines that pick picks among [from, end) of the LineTable to
// file, in batches of line indices, with a stop honoured between batches.
void StreamLines(Engine& engine, Pick pick, Count from, Count end, platform::ReplacementFile& file,
                 const std::string& path, Count picked) {
  RunState& state = engine.state;
  Window& window = engine.window;
  ByteBuffer batch;
  // Batches of 500,000 line indices while more than 500,000 picked lines remain, then
  // the rest up to the end.
  Count remaining = picked;
  Count index = from;  // the next line index to visit
  state.currentIndex.store(from, std::memory_order_relaxed);
  auto pump = [&] { window.ProcessPendingMessages(); };
  while (remaining > kStreamingBatch) {
    remaining -= GatherLines(engine, pick, index, index + kStreamingBatch, batch, pump);
    index += kStreamingBatch;
    Write(file, path, batch);
    batch.Clear();
    window.ProcessPendingMessages();
    CheckStop(state);
  }
  if (end > index) GatherLines(engine, pick, index, end, batch, pump);
  Write(file, path, batch);
}

// Appends the records of ranked[from, to) to out: each line after its count.
void PutRankedLines(const Engine& engine, const std::vector<RankedLine>& ranked, std::size_t from,
                    std::size_t to, ByteBuffer& out) {
  const LineTable& lines = engine.lineTable;
  const std::string_view lineEnd = engine.LineEnd();
  std::size_t bytes = 0;
  for (std::size_t k = from; k < to; ++k) {
    bytes += DecimalDigits(ranked[k].count) + 1 +
             lines.Line(static_cast<Count>(ranked[k].number)).size() + lineEnd.size();
  }
  out.Reserve(out.size() + bytes);
  char* at = out.data() + out.size();
  for (std::size_t k = from; k < to; ++k) {
    at = PutCount(at, ranked[k].count);
    at = PutRecord(at, lines.Line(static_cast<Count>(ranked[k].number)), lineEnd);
  }
  out.Grow(bytes);
}

}  // namespace

// A named pipe's open waits for its reader, and gives up on a stop request: that
// failure is the stop.
void OpenOutput(Engine& engine, const std::string& path, platform::ReplacementFile& file) {
  std::string reason;
  file.SetFlushToDisk(engine.flushResultToDisk);
  file.SetStopFlag(&engine.state.stopRequested);
  bool opened = (path == "-" && engine.window.HasStandardStreams())
                    ? file.OpenStandardOutput()
                    : file.Open(path, &reason);
  if (!opened) {
    CheckStop(engine.state);
    ThrowWriteFailure(file, path, reason);
  }
}

void OpenLeftOutOutput(Engine& engine) {
  OpenOutput(engine, engine.duplicatesPath, engine.duplicatesOutput);
}

void WriteOutput(platform::ReplacementFile& file, const std::string& path, const char* bytes,
                 std::size_t n) {
  std::string reason;
  if (n != 0 && !file.Write(bytes, n, &reason)) ThrowWriteFailure(file, path, reason);
}

// Every file is finished (flushed and closed, where room and disks fail) before any
// is renamed. Then they are renamed one after the other, the file of left-out lines
// first, each but the last keeping its old content aside: when a rename fails (an
// output that may not be replaced, a folder made read-only meanwhile), the files
// renamed before it are put back, the last renamed first, and the failure leaves
// every file as it was. Where one cannot be put back, or went straight to a device
// or a pipe, the message says so, naming it.
void CommitOutputs(Engine& engine, const std::vector<Output>& results) {
  std::vector<Output> files;
  const bool withLeftOut = !engine.duplicatesPath.empty();
  if (withLeftOut) files.push_back({&engine.duplicatesOutput, &engine.duplicatesPath});
  files.insert(files.end(), results.begin(), results.end());
  std::string reason;
  for (const Output& output : files) {
    if (!output.file->Finish(&reason)) ThrowWriteFailure(*output.file, *output.path, reason);
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    platform::ReplacementFile& file = *files[k].file;
    const bool last = k + 1 == files.size();
    if (last ? file.Commit(&reason) : file.CommitKeepingOld(&reason)) continue;
    const std::string& path = *files[k].path;
    // The file of left-out lines is the first, when there is one.
    auto isLeftOut = [&](std::size_t j) { return withLeftOut && j == 0; };
    std::optional<std::size_t> notPutBack;
    std::string undoReason;
    for (std::size_t j = k; j-- > 0;) {
      std::string why;
      if (!files[j].file->Undo(&why) && !notPutBack) {
        notPutBack = j;
        undoReason = why;
      }
    }
    if (notPutBack) {
      throw RunError(isLeftOut(*notPutBack) ? Text::kLeftOutNotPutBack : Text::kResultNotPutBack,
                     {path, reason, *files[*notPutBack].path, undoReason});
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (files[j].file->WritesThrough()) {
        throw RunError(isLeftOut(j) ? Text::kLeftOutSentThrough : Text::kResultSentThrough,
                       {path, reason, *files[j].path});
      }
    }
    ThrowWriteFailure(file, path, reason);
  }
  for (std::size_t k = 0; k + 1 < files.size(); ++k) files[k].file->Settle();
}

void CommitOutputs(Engine& engine, platform::ReplacementFile& file, const std::string& path) {
  CommitOutputs(engine, {{&file, &path}});
}

void BuildResultLines(Engine& engine) {
  RunState& state = engine.state;
  // One block for the whole result. The loop ends on the last kept line: the lines
  // after it are not visited, and currentIndex never passes it.
  const Count end = EndOfKeptLines(engine.duplicateFlags, engine.lineTable.size());
  ByteBuffer& result = engine.resultLines;
  result.Release();
  // A top is ranked already (RankTopLines): its records are put in rank order.
  if (engine.topLines >= 0) {
    const std::vector<RankedLine>& ranked = engine.topRanked;
    PutRankedLines(engine, ranked, 0, ranked.size(), result);
    return;
  }
  state.loopTotal.store(static_cast<Count>(state.uniqueCount), std::memory_order_relaxed);
  auto duty = [&] {
    engine.window.ProcessPendingMessages();
    CheckStop(state);
  };
  Cascade& cascade = engine.cascade;
  if (!cascade.On()) {
    GatherLines(engine, IsKept, 0, end, result, duty);
    return;
  }
  // A cascade's results lie one after the other in the block, gathered as one: each
  // file's ends where the next file's first line would start.
  std::vector<Count> marks;
  for (std::size_t i = 1; i < cascade.firstLines.size(); ++i) {
    marks.push_back(std::min(cascade.firstLines[i], end));
  }
  GatherLines(engine, IsKept, 0, end, result, duty, &marks, &cascade.resultEnds);
}

void MergeAndWriteBack(Engine& engine) {
  RunState& state = engine.state;
  Window& window = engine.window;

  Log(engine, Text::kMerging);
  state.phaseStartTick = platform::TickCount();
  BeginPhase(state, 9);
  CheckStop(state);
  window.ProcessPendingMessages();
  // The result lines already lie joined in one block: merging hands it over.
  engine.textAccumulator = std::move(engine.resultLines);
  engine.resultLines.Release();
  Log(engine, Text::kMergeTime, {SecondsSince(state.phaseStartTick)});

  Log(engine, Text::kWritingBack);
  BeginPhase(state, 7);
  state.phaseStartTick = platform::TickCount();
  CheckStop(state);
  const ByteBuffer& result = engine.textAccumulator;
  // In pieces, with the stop honoured between them: the whole result in one write
  // can take seconds.
  auto writeBytes = [&](platform::ReplacementFile& file, const std::string& path, std::size_t from,
                        std::size_t to) {
    for (std::size_t at = from; at < to; at += kWriteBackPiece) {
      if (at > from) {
        window.ProcessPendingMessages();
        CheckStop(state);
      }
      WriteOutput(file, path, result.data() + at, std::min(kWriteBackPiece, to - at));
    }
  };
  const Cascade& cascade = engine.cascade;
  if (cascade.On()) {
    CascadeOutputs outputs(engine);
    std::size_t from = 0;
    for (std::size_t i = 0; i < cascade.targets.size(); ++i) {
      platform::ReplacementFile& file = outputs.Open(i);
      writeBytes(file, cascade.targets[i], from, cascade.resultEnds[i]);
      outputs.Close(i);
      from = cascade.resultEnds[i];
    }
    outputs.Commit();
  } else {
    const std::string path = window.OutputPathText();
    platform::ReplacementFile file;
    OpenOutput(engine, path, file);
    writeBytes(file, path, 0, result.size());
    CommitOutputs(engine, file, path);
  }
  state.SetTickerInterval(0);
  Log(engine, Text::kWriteBackTime, {SecondsSince(state.phaseStartTick)});
}

void StreamResultLines(Engine& engine) {
  RunState& state = engine.state;
  state.loopTotal.store(static_cast<Count>(state.uniqueCount), std::memory_order_relaxed);
  const Count end = EndOfKeptLines(engine.duplicateFlags, engine.lineTable.size());
  const Cascade& cascade = engine.cascade;
  if (cascade.On()) {
    // The loop's total counts line indices here: the files' lines are visited up to
    // the last kept one.
    state.loopTotal.store(end, std::memory_order_relaxed);
    CascadeOutputs outputs(engine);
    for (std::size_t i = 0; i < cascade.targets.size(); ++i) {
      platform::ReplacementFile& file = outputs.Open(i);
      StreamLines(engine, IsKept, std::min(cascade.firstLines[i], end),
                  std::min(cascade.firstLines[i + 1], end), file, cascade.targets[i],
                  static_cast<Count>(cascade.counts[i].kept));
      outputs.Close(i);
    }
    outputs.Commit();
    return;
  }
  const std::string path = engine.window.OutputPathText();
  platform::ReplacementFile file;
  OpenOutput(engine, path, file);
  if (engine.topLines >= 0) {
    const std::vector<RankedLine>& ranked = engine.topRanked;
    ByteBuffer batch;
    for (std::size_t from = 0; from < ranked.size(); from += kStreamingBatch) {
      PutRankedLines(engine, ranked, from,
                     std::min(ranked.size(), from + static_cast<std::size_t>(kStreamingBatch)), batch);
      Write(file, path, batch);
      batch.Clear();
      engine.window.ProcessPendingMessages();
      CheckStop(state);
    }
  } else {
    StreamLines(engine, IsKept, 0, end, file, path, static_cast<Count>(state.uniqueCount));
  }
  CommitOutputs(engine, file, path);
}

CascadeOutputs::CascadeOutputs(Engine& engine)
    : engine_(engine), files_(engine.cascade.targets.size()) {}

platform::ReplacementFile& CascadeOutputs::Open(std::size_t i) {
  OpenOutput(engine_, engine_.cascade.targets[i], files_[i]);
  return files_[i];
}

void CascadeOutputs::Close(std::size_t i) {
  std::string reason;
  if (!files_[i].Finish(&reason)) ThrowWriteFailure(files_[i], engine_.cascade.targets[i], reason);
  engine_.window.ProcessPendingMessages();
  CheckStop(engine_.state);
}

void CascadeOutputs::Commit() {
  std::vector<Output> outputs;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    outputs.push_back({&files_[i], &engine_.cascade.targets[i]});
  }
  CommitOutputs(engine_, outputs);
}

void WriteLeftOutLines(Engine& engine) {
  RunState& state = engine.state;
  Log(engine, Text::kSavingLeftOut);
  StartPhase(engine, kLeftOutWeight);
  const Count lines = engine.lineTable.size();
  const Count leftOut = static_cast<Count>(state.lineCount - state.uniqueCount);
  state.loopTotal.store(lines, std::memory_order_relaxed);
  OpenLeftOutOutput(engine);
  StreamLines(engine, IsLeftOut, 0, lines, engine.duplicatesOutput, engine.duplicatesPath, leftOut);
  Log(engine, Text::kSaveLeftOutTime, {SecondsSince(state.phaseStartTick)});
}

}  // namespace quorrin
