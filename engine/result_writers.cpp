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

[[noreturn]] void ThrowWriteFailure(const std::string& path, const std::string& reason) {
  throw RunError(Text::kSaveFailed, {path, reason});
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

void OpenOutput(Engine& engine, const std::string& path, platform::ReplacementFile& file) {
  std::string reason;
  file.SetFlushToDisk(engine.flushResultToDisk);
  bool opened = (path == "-" && engine.window.HasStandardStreams())
                    ? file.OpenStandardOutput()
                    : file.Open(path, &reason);
  if (!opened) ThrowWriteFailure(path, reason);
}

void OpenLeftOutOutput(Engine& engine) {
  std::string reason;
  engine.duplicatesOutput.SetFlushToDisk(engine.flushResultToDisk);
  if (!engine.duplicatesOutput.Open(engine.duplicatesPath, &reason)) {
    ThrowWriteFailure(engine.duplicatesPath, reason);
  }
}

void WriteOutput(platform::ReplacementFile& file, const std::string& path, const char* bytes,
                 std::size_t n) {
  std::string reason;
  if (n != 0 && !file.Write(bytes, n, &reason)) ThrowWriteFailure(path, reason);
}

// The file of left-out lines is finished and renamed first: when anything fails
// before its rename, neither file has changed; only a rename of the result that fails
// after it (the flushes and closes, where room and disks fail, are behind both) could
// leave a new file of left-out lines beside the old result.
void CommitOutputs(Engine& engine, platform::ReplacementFile& file, const std::string& path) {
  std::string reason;
  platform::ReplacementFile& leftOut = engine.duplicatesOutput;
  const bool withLeftOut = !engine.duplicatesPath.empty();
  if (withLeftOut && !leftOut.Finish(&reason)) ThrowWriteFailure(engine.duplicatesPath, reason);
  if (!file.Finish(&reason)) ThrowWriteFailure(path, reason);
  if (withLeftOut && !leftOut.Commit(&reason)) ThrowWriteFailure(engine.duplicatesPath, reason);
  if (!file.Commit(&reason)) ThrowWriteFailure(path, reason);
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
