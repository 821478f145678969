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
  throw RunError("保存结果到文件失败：" + path + "（" + reason + "）。原来的文件没有改变。");
}

void Write(platform::ReplacementFile& file, const std::string& path, const ByteBuffer& bytes) {
  WriteOutput(file, path, bytes.data(), bytes.size());
}

void Commit(platform::ReplacementFile& file, const std::string& path) { CommitOutput(file, path); }

// Writes line and CR LF at p; returns the end.
char* PutRecord(char* p, std::string_view line) {
  CopyBytes(p, line.data(), line.size());
  p += line.size();
  p[0] = '\r';
  p[1] = '\n';
  return p + 2;
}

bool IsKept(const DuplicateFlags& flags, Count i) { return flags[static_cast<std::size_t>(i)] != 1; }

// The kept lines among [from, to), and the bytes they take in the result.
struct Kept {
  Count lines = 0;
  std::size_t bytes = 0;
};
Kept KeptAmong(const LineTable& lines, const DuplicateFlags& flags, Count from, Count to) {
  Kept kept;
  for (Count i = from; i < to; ++i) {
    if (IsKept(flags, i)) {
      ++kept.lines;
      kept.bytes += lines.Line(i).size() + 2;
    }
  }
  return kept;
}

// Lines from this many on are gathered by two threads, each half of the range.
constexpr std::size_t kTwoThreadsFromLines = std::size_t{1} << 16;

// Appends the kept lines among [from, to) to out, each followed by CR LF, sized
// exactly before the copy. Large ranges are gathered in two halves side by side, the
// second half's lines after the first's. This thread takes the first half and, after
// each of its lines, sets currentIndex to the line indices visited so far by both
// threads and calls duty(). Returns the number of lines gathered.
template <typename Duty>
Count GatherKeptLines(Engine& engine, Count from, Count to, ByteBuffer& out, Duty duty) {
  RunState& state = engine.state;
  const LineTable& lines = engine.lineTable;
  const DuplicateFlags& flags = engine.duplicateFlags;
  const bool twoThreads =
      WorthASecondThread(static_cast<std::size_t>(to - from), kTwoThreadsFromLines);
  const Count middle = twoThreads ? from + (to - from) / 2 : to;
  Kept firstHalf, secondHalf;
  SideBySide(
      twoThreads, [&] { firstHalf = KeptAmong(lines, flags, from, middle); },
      [&](const std::atomic<bool>&) { secondHalf = KeptAmong(lines, flags, middle, to); });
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
          if (IsKept(flags, i)) p = PutRecord(p, lines.Line(i));
          duty();
        }
      },
      [&](const std::atomic<bool>& abort) {
        char* p = start + firstHalf.bytes;
        for (Count i = middle; i < to; ++i) {
          if (IsKept(flags, i)) p = PutRecord(p, lines.Line(i));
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

}  // namespace

void OpenOutput(Engine& engine, const std::string& path, platform::ReplacementFile& file) {
  std::string reason;
  file.SetFlushToDisk(engine.flushResultToDisk);
  bool opened = (path == "-" && engine.window.HasStandardStreams())
                    ? file.OpenStandardOutput()
                    : file.Open(path, &reason);
  if (!opened) ThrowWriteFailure(path, reason);
}

void WriteOutput(platform::ReplacementFile& file, const std::string& path, const char* bytes,
                 std::size_t n) {
  std::string reason;
  if (n != 0 && !file.Write(bytes, n, &reason)) ThrowWriteFailure(path, reason);
}

void CommitOutput(platform::ReplacementFile& file, const std::string& path) {
  std::string reason;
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
  GatherKeptLines(engine, 0, end, result, [&] {
    engine.window.ProcessPendingMessages();
    CheckStop(state);
  });
}

void MergeAndWriteBack(Engine& engine) {
  RunState& state = engine.state;
  Window& window = engine.window;

  window.AppendLog("\r\n-正在合并数据，请稍候............");
  state.phaseStartTick = platform::TickCount();
  BeginPhase(state, 9);
  CheckStop(state);
  window.ProcessPendingMessages();
  // The result lines already lie joined in one block: merging hands it over.
  engine.textAccumulator = std::move(engine.resultLines);
  engine.resultLines.Release();
  window.AppendLog("-合并数据用时： " + SecondsSince(state.phaseStartTick) + " 秒 \r\n");

  window.AppendLog("\r\n-正在写回文件，请稍候............");
  BeginPhase(state, 7);
  state.phaseStartTick = platform::TickCount();
  CheckStop(state);
  const std::string path = window.OutputPathText();
  {
    platform::ReplacementFile file;
    OpenOutput(engine, path, file);
    Write(file, path, engine.textAccumulator);
    Commit(file, path);
  }
  state.SetTickerInterval(0);
  window.AppendLog("-写回文件用时： " + SecondsSince(state.phaseStartTick) + " 秒 \r\n");
}

void StreamResultLines(Engine& engine) {
  RunState& state = engine.state;
  Window& window = engine.window;
  const DuplicateFlags& flags = engine.duplicateFlags;

  ByteBuffer batch;
  state.loopTotal.store(static_cast<Count>(state.uniqueCount), std::memory_order_relaxed);
  const std::string path = window.OutputPathText();
  platform::ReplacementFile file;
  OpenOutput(engine, path, file);

  // Batches of 500,000 line indices while more than 500,000 kept lines remain, then
  // the rest up to the last kept line.
  Count remaining = static_cast<Count>(state.uniqueCount);
  Count index = 0;  // line indices visited so far
  state.currentIndex.store(0, std::memory_order_relaxed);
  auto pump = [&] { window.ProcessPendingMessages(); };
  while (remaining > kStreamingBatch) {
    remaining -= GatherKeptLines(engine, index, index + kStreamingBatch, batch, pump);
    index += kStreamingBatch;
    Write(file, path, batch);
    batch.Clear();
    window.ProcessPendingMessages();
    CheckStop(state);
  }
  const Count end = EndOfKeptLines(flags, engine.lineTable.size());
  if (end > index) GatherKeptLines(engine, index, end, batch, pump);
  Write(file, path, batch);
  Commit(file, path);
}

}  // namespace quorrin
