#include "result_writers.h"

#include <string>

#include "helper_thread.h"
#include "input_loader.h"
#include "platform.h"
#include "run_services.h"
#include "short_bytes.h"
#include "window.h"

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

// Writes line and CR LF at p; returns the end.
char* PutRecord(char* p, std::string_view line) {
  CopyBytes(p, line.data(), line.size());
  p += line.size();
  p[0] = '\r';
  p[1] = '\n';
  return p + 2;
}

bool IsKept(const DuplicateFlags& flags, Count i) { return flags[static_cast<std::size_t>(i)] == 0; }
bool IsLeftOut(const DuplicateFlags& flags, Count i) { return !IsKept(flags, i); }
using Pick = bool (*)(const DuplicateFlags&, Count);

// The picked lines among [from, to), and the bytes they take in the result.
struct Picked {
  Count lines = 0;
  std::size_t bytes = 0;
};
Picked PickedAmong(const LineTable& lines, const DuplicateFlags& flags, Pick pick, Count from,
                   Count to) {
  Picked picked;
  for (Count i = from; i < to; ++i) {
    if (pick(flags, i)) {
      ++picked.lines;
      picked.bytes += lines.Line(i).size() + 2;
    }
  }
  return picked;
}

// Lines from this many on are gathered by two threads, each half of the range.
constexpr std::size_t kTwoThreadsFromLines = std::size_t{1} << 16;

// Appends the picked lines among [from, to) to out, each followed by CR LF, sized
// exactly before the copy. Large ranges are gathered in two halves side by side, the
// second half's lines after the first's. This thread takes the first half and, after
// each of its lines, sets currentIndex to the line indices visited so far by both
// threads and calls duty(). Returns the number of lines gathered.
template <typename Duty>
Count GatherLines(Engine& engine, Pick pick, Count from, Count to, ByteBuffer& out, Duty duty) {
  RunState& state = engine.state;
  const LineTable& lines = engine.lineTable;
  const DuplicateFlags& flags = engine.duplicateFlags;
  const bool twoThreads =
      WorthASecondThread(static_cast<std::size_t>(to - from), kTwoThreadsFromLines);
  const Count middle = twoThreads ? from + (to - from) / 2 : to;
  Picked firstHalf, secondHalf;
  SideBySide(
      twoThreads, [&] { firstHalf = PickedAmong(lines, flags, pick, from, middle); },
      [&](const std::atomic<bool>&) { secondHalf = PickedAmong(lines, flags, pick, middle, to); });
  out.Reserve(out.size() + firstHalf.bytes + secondHalf.bytes);

  char* const start = out.data() + out.size();
  std::atomic<Count> helperVisited{0};
  SideBySide(
      twoThreads,
      [&] {
        char* p = start;
        for (Count i = from; i < middle; ++i) {
          state.currentIndex.store(i + 1 + helperVisited.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
          if (pick(flags, i)) p = PutRecord(p, lines.Line(i));
          duty();
        }
      },
      [&](const std::atomic<bool>& abort) {
        char* p = start + firstHalf.bytes;
        for (Count i = middle; i < to; ++i) {
          if (pick(flags, i)) p = PutRecord(p, lines.Line(i));
          if (((i - middle + 1) & 1023) == 0) {
            helperVisited.store(i - middle + 1, std::memory_order_relaxed);
            if (abort.load(std::memory_order_relaxed)) return;
          }
        }
      });
  out.Grow(firstHalf.bytes + secondHalf.bytes);
  state.currentIndex.store(to, std::memory_order_relaxed);
  return firstHalf.lines + secondHalf.lines;
}

// One past the last kept line among the first n (0 when there is none).
Count EndOfKeptLines(const DuplicateFlags& flags, Count n) {
  while (n > 0 && !IsKept(flags, n - 1)) --n;
  return n;
}

// Writes the `picked` lines that pick picks among the first `end` of the LineTable
// to file, in batches of line indices, with a stop honoured between batches.
void StreamLines(Engine& engine, Pick pick, Count end, platform::ReplacementFile& file,
                  const std::string& path, Count picked) {
  RunState& state = engine.state;
  Window& window = engine.window;
  ByteBuffer batch;
  // Batches of 500,000 line indices while more than 500,000 picked lines remain, then
  // the rest up to the end.
  Count remaining = picked;
  Count index = 0;  // line indices visited so far
  state.currentIndex.store(0, std::memory_order_relaxed);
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

// Both files are finished (flushed and closed, where room and disks fail) before
// either is renamed. The file of left-out lines is renamed first, keeping its old
// content aside: when the rename of the result fails after it (an output that may
// not be replaced, a folder made read-only meanwhile), the old file of left-out lines
// is put back, and the failure leaves both files as they were.
void CommitOutputs(Engine& engine, platform::ReplacementFile& file, const std::string& path) {
  std::string reason;
  platform::ReplacementFile& leftOut = engine.duplicatesOutput;
  const std::string& leftOutPath = engine.duplicatesPath;
  const bool withLeftOut = !leftOutPath.empty();
  if (withLeftOut && !leftOut.Finish(&reason)) ThrowWriteFailure(leftOut, leftOutPath, reason);
  if (!file.Finish(&reason)) ThrowWriteFailure(file, path, reason);
  if (withLeftOut && !leftOut.CommitKeepingOld(&reason)) {
    ThrowWriteFailure(leftOut, leftOutPath, reason);
  }
  if (!file.Commit(&reason)) {
    std::string undoReason;
    if (withLeftOut && !leftOut.Undo(&undoReason)) {
      throw RunError(Text::kLeftOutNotPutBack, {path, reason, leftOutPath, undoReason});
    }
    if (withLeftOut && leftOut.WritesThrough()) {
      throw RunError(Text::kLeftOutSentThrough, {path, reason, leftOutPath});
    }
    ThrowWriteFailure(file, path, reason);
  }
  if (withLeftOut) leftOut.Settle();
}

void BuildResultLines(Engine& engine) {
  RunState& state = engine.state;
  // One block for the whole result. The loop ends on the last kept line: the lines
  // after it are not visited, and currentIndex never passes it.
  const Count end = EndOfKeptLines(engine.duplicateFlags, engine.lineTable.size());
  ByteBuffer& result = engine.resultLines;
  result.Release();
  state.loopTotal.store(static_cast<Count>(state.uniqueCount), std::memory_order_relaxed);
  GatherLines(engine, IsKept, 0, end, result, [&] {
    engine.window.ProcessPendingMessages();
    CheckStop(state);
  });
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
  const std::string path = window.OutputPathText();
  {
    platform::ReplacementFile file;
    OpenOutput(engine, path, file);
    Write(file, path, engine.textAccumulator);
    CommitOutputs(engine, file, path);
  }
  state.SetTickerInterval(0);
  Log(engine, Text::kWriteBackTime, {SecondsSince(state.phaseStartTick)});
}

void StreamResultLines(Engine& engine) {
  RunState& state = engine.state;
  state.loopTotal.store(static_cast<Count>(state.uniqueCount), std::memory_order_relaxed);
  const std::string path = engine.window.OutputPathText();
  platform::ReplacementFile file;
  OpenOutput(engine, path, file);
  StreamLines(engine, IsKept, EndOfKeptLines(engine.duplicateFlags, engine.lineTable.size()), file,
              path, static_cast<Count>(state.uniqueCount));
  CommitOutputs(engine, file, path);
}

void WriteLeftOutLines(Engine& engine) {
  RunState& state = engine.state;
  Log(engine, Text::kSavingLeftOut);
  StartPhase(engine, kLeftOutWeight);
  const Count lines = engine.lineTable.size();
  const Count leftOut = static_cast<Count>(state.lineCount - state.uniqueCount);
  state.loopTotal.store(lines, std::memory_order_relaxed);
  OpenLeftOutOutput(engine);
  StreamLines(engine, IsLeftOut, lines, engine.duplicatesOutput, engine.duplicatesPath, leftOut);
  Log(engine, Text::kSaveLeftOutTime, {SecondsSince(state.phaseStartTick)});
}

}  // namespace quorrin
