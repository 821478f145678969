#include "remove_lists.h"

#include <algorithm>
#include <vector>

#include "compressed_input.h"
#include "duplicate_index.h"
#include "input_loader.h"
#include "line_splitter.h"
#include "platform.h"
#include "run_services.h"
#include "window.h"

namespace quorrin {
namespace {

constexpr std::size_t kListPiece = std::size_t{1} << 20;

[[noreturn]] void ThrowUnreadable(const std::string& path, const std::string& reason) {
  throw RunError("无法读入删除名单：" + path + "（" + reason + "）。原来的文件没有改变。");
}

}  // namespace

void CheckRemoveLists(Engine& engine) {
  for (const std::string& path : engine.removeLists) {
    SourceFile file;
    std::string reason;
    if (!file.Open(path, engine.readCompressed, &reason)) ThrowUnreadable(path, reason);
  }
}

std::int64_t RemoveListBytes(const Engine& engine) {
  std::int64_t total = 0;
  for (const std::string& path : engine.removeLists) {
    total += std::max<std::int64_t>(platform::FileSizeByName(path), 0);
  }
  return total;
}

void ForEachListedLine(Engine& engine,
                       const std::function<void(const char* bytes, std::size_t n)>& take,
                       const std::function<void(std::int64_t read)>& read) {
  ByteBuffer piece;
  piece.Reserve(kListPiece);
  std::int64_t readSoFar = 0;
  for (const std::string& path : engine.removeLists) {
    SourceFile file;
    std::string reason;
    if (!file.Open(path, engine.readCompressed, &reason)) ThrowUnreadable(path, reason);
    // Each list is cut on its own: a line never runs from one list into the next.
    LineCutter cutter;
    for (;;) {
      const std::ptrdiff_t got = file.Read(piece.data(), piece.capacity(), &reason);
      if (got < 0) ThrowUnreadable(path, reason);
      if (got == 0) break;
      const std::size_t keep = ContentLength(piece.data(), static_cast<std::size_t>(got));
      cutter.Feed(piece.data(), keep, take);
      readSoFar += got;
      read(readSoFar);
      if (keep < static_cast<std::size_t>(got)) break;
    }
    cutter.Finish(take);
  }
}

std::string ListedCountLogLine(std::int64_t listed) {
  return "-按删除名单去除的行数： " + TenThousands(listed) + "万行。\r\n";
}

void RemoveListedLines(Engine& engine, const DuplicateIndex& index) {
  RunState& state = engine.state;
  Window& window = engine.window;
  window.AppendLog("\r\n-正在按删除名单去除，请稍候............");
  StartPhase(engine, kRemoveListWeight);
  const std::int64_t total = std::max<std::int64_t>(RemoveListBytes(engine), 1);
  state.currentIndex.store(0, std::memory_order_relaxed);
  state.loopTotal.store(static_cast<Count>(total / 1024 + 1),
                        std::memory_order_relaxed);

  // The places of the listed lines that the input holds. By offset they are turned
  // into line indices in one walk over the table once all are known: the table's
  // lines lie in offset order.
  std::vector<std::uint32_t> places;
  ForEachListedLine(
      engine,
      [&](const char* bytes, std::size_t n) {
        const std::string_view text(bytes, n);
        if (std::optional<std::uint32_t> place = index.Find(Crc32(text), text)) {
          places.push_back(*place);
        }
      },
      [&](std::int64_t read) {
        state.currentIndex.store(static_cast<Count>(std::min(read, total) / 1024),
                                 std::memory_order_relaxed);
        window.ProcessPendingMessages();
        CheckStop(state);
      });
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());

  DuplicateFlags& flags = engine.duplicateFlags;
  const LineTable& lines = engine.lineTable;
  if (index.PlacesByOffset()) {
    Count i = 0;
    for (std::uint32_t offset : places) {
      while (LineTable::OffsetOf(lines.Entry(i)) != offset) ++i;
      flags[static_cast<std::size_t>(i)] = kListedLine;
    }
  } else {
    for (std::uint32_t line : places) flags[line] = kListedLine;
  }
  const auto listed = static_cast<std::int64_t>(places.size());
  state.listedCount = listed;
  state.uniqueCount -= listed;
  window.AppendLog("-按删除名单去除用时： " + SecondsSince(state.phaseStartTick) + " 秒 \r\n");
  window.AppendLog(ListedCountLogLine(listed));
}

}  // namespace quorrin
