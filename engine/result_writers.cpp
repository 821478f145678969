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

// Opens the replacement for the output path (standard output for "-" where the
// front end has one).
void OpenOutput(Engine& engine, const std::string& path, platform::ReplacementFile& file) {
  std::string reason;
  bool opened = (path == "-" && engine.window.HasStandardStreams())
                    ? file.OpenStandardOutput()
                    : file.Open(path, &reason);
  if (!opened) ThrowWriteFailure(path, reason);
}

void Write(platform::ReplacementFile& file, const std::string& path, const ByteBuffer& bytes) {
  std::string reason;
  if (!bytes.empty() && !file.Write(bytes.data(), bytes.size(), &reason)) {
    ThrowWriteFailure(path, reason);
  }
}

void Commit(platform::ReplacementFile& file, const std::string& path) {
  std::string reason;
  if (!file.Commit(&reason)) ThrowWriteFailure(path, reason);
}

// Writes line and CR LF at p; returns the end.
char* PutRecord(char* p, std::string_view line) {
  CopyBytes(p, line.data(), line.size());
  p += line.size();
  p[0] = '\r';
  p[1] = '\n';
  return p + 2;
}

void AppendRecord(ByteBuffer& out, std::string_view line) {
  out.ReserveMore(line.size() + 2);
  PutRecord(out.data() + out.size(), line);
  out.Grow(line.size() + 2);
}

bool IsKept(const DuplicateFlags& flags, Count i) { return flags[static_cast<std::size_t>(i)] != 1; }

// Bytes that the kept lines among [from, to) take in the result.
std::size_t KeptBytes(const LineTable& lines, const DuplicateFlags& flags, Count from, Count to) {
  std::size_t total = 0;
  for (Count i = from; i < to; ++i) {
    if (IsKept(flags, i)) total += lines.Line(i).size() + 2;
  }
  return total;
}

// Lines from this many on are gathered by two threads, each half of the table.
constexpr std::size_t kTwoThreadsFromLines = std::size_t{1} << 16;

}  // namespace

void BuildResultLines(Engine& engine) {
  RunState& state = engine.state;
  const LineTable& lines = engine.lineTable;
  const DuplicateFlags& flags = engine.duplicateFlags;
  const Count unique = state.uniqueCount;
  const Count n = lines.size();

  // One block for the whole result, sized exactly before the copy. Large tables are
  // gathered in two halves side by side, the second half's lines after the first's.
  // The loop ends on the last kept line: the lines after it are not visited, and
  // currentIndex never passes it.
  Count end = n;
  while (end > 0 && !IsKept(flags, end - 1)) --end;
  const bool twoThreads = WorthASecondThread(static_cast<std::size_t>(end), kTwoThreadsFromLines);
  const Count middle = twoThreads ? end / 2 : end;
  std::size_t firstHalfBytes = 0, secondHalfBytes = 0;
  SideBySide(
      twoThreads, [&] { firstHalfBytes = KeptBytes(lines, flags, 0, middle); },
      [&](const std::atomic<bool>&) { secondHalfBytes = KeptBytes(lines, flags, middle, end); });
  ByteBuffer& result = engine.resultLines;
  result.Release();
  result.Reserve(firstHalfBytes + secondHalfBytes);
  state.loopTotal.store(unique, std::memory_order_relaxed);
  if (unique <= 0) return;

  char* const out = result.data();
  std::atomic<Count> helperVisited{0};
  SideBySide(
      twoThreads,
      [&] {
        char* p = out;
        for (Count i = 0; i < middle; ++i) {
          state.currentIndex.store(i + 1 + helperVisited.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
          if (IsKept(flags, i)) p = PutRecord(p, lines.Line(i));
          engine.window.ProcessPendingMessages();
          CheckStop(state);
        }
      },
      [&](const std::atomic<bool>& abort) {
        char* p = out + firstHalfBytes;
        for (Count i = middle; i < end; ++i) {
          if (IsKept(flags, i)) p = PutRecord(p, lines.Line(i));
          if (((i - middle + 1) & 1023) == 0) {
            helperVisited.store(i - middle + 1, std::memory_order_relaxed);
            if (abort.load(std::memory_order_relaxed)) return;
          }
        }
      });
  result.Grow(firstHalfBytes + secondHalfBytes);
  state.currentIndex.store(end, std::memory_order_relaxed);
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
  const LineTable& lines = engine.lineTable;
  const DuplicateFlags& flags = engine.duplicateFlags;

  ByteBuffer batch;
  state.loopTotal.store(state.uniqueCount, std::memory_order_relaxed);
  const std::string path = window.OutputPathText();
  platform::ReplacementFile file;
  OpenOutput(engine, path, file);

  Count remaining = state.uniqueCount;
  Count index = 0;  // line indices visited so far
  state.currentIndex.store(0, std::memory_order_relaxed);
  auto visit = [&] {
    ++index;
    state.currentIndex.store(index, std::memory_order_relaxed);
    if (IsKept(flags, index - 1)) {
      AppendRecord(batch, lines.Line(index - 1));
      --remaining;
    }
    window.ProcessPendingMessages();
  };
  while (remaining > kStreamingBatch) {
    for (Count k = 0; k < kStreamingBatch; ++k) visit();
    Write(file, path, batch);
    batch.Clear();
    window.ProcessPendingMessages();
    CheckStop(state);
  }
  while (remaining > 0) visit();
  Write(file, path, batch);
  Commit(file, path);
}

}  // namespace quorrin
