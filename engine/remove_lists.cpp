#include "remove_lists.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "compressed_input.h"
#include "duplicate_index.h"
#include "input_loader.h"
#include "line_splitter.h"
#include "platform.h"
#include "run_services.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin {
namespace {

constexpr std::size_t kListPiece = std::size_t{1} << 20;

[[noreturn]] void ThrowUnreadable(const std::string& path, const std::string& reason) {
  throw RunError(Text::kUnreadableList, {path, reason});
}

}  // namespace

void CheckRemoveLists(Engine& engine) {
  for (const std::string& path : engine.removeLists) {
    // A pipe (a list made by another program on the fly) can be read only once; its
    // failures show when it is read, still before anything is written.
    if (platform::KindOf(path) == platform::PathKind::kOther) continue;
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
    SourceFile file(SourceFile::Inflation::kAuto, DecompressorBytes(engine.memoryBudget.bytes));
    // Each member of an archive is a list of its own, as each list is.
    file.SetMembersApart(true);
    std::string reason;
    if (!OpenSource(engine, file, path, engine.readCompressed, &reason)) {
      ThrowUnreadable(path, reason);
    }
    // Each list is cut on its own: a line never runs from one list into the next.
    LineCutter cutter;
    for (;;) {
      const std::ptrdiff_t got = file.Read(piece.data(), piece.capacity(), &reason);
      if (got < 0) {
        CheckStop(engine.state);
        ThrowUnreadable(path, reason);
      }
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

std::string ListedCountLogLine(const Engine& engine, std::int64_t listed) {
  return Say(engine, Text::kListedCount, {Lines(engine, listed)});
}

namespace {

// Listed lines are looked up a chunk at a time, in bucket order: a bucket's arrays
// are then read from memory once for all of the chunk's lines that meet it, where
// lines in list order would each fetch a bucket of their own (5,000,000 lines against
// a 50,000,000-line input took 2.5 s that way, most of it waiting for memory).
constexpr std::size_t kChunkBytes = std::size_t{32} << 20;
// A chunk's lines are hashed and looked up in pieces of this many, by every thread.
constexpr std::size_t kSearchPiece = std::size_t{1} << 14;

struct ListedLine {
  std::uint32_t crc;
  std::uint32_t length;
  std::size_t offset;  // in the chunk's bytes
};

// One chunk of listed lines: their bytes, one after another, and where each is.
class ListChunk {
 public:
  ListChunk() { bytes_.Reserve(kChunkBytes); }

  bool Full() const { return bytes_.size() >= kChunkBytes; }
  bool Empty() const { return lines_.empty(); }

  void Add(const char* text, std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      // Longer than any line the index can hold by offset and length: looked up
      // alone, it is still compared in full.
      big_.emplace_back(text, n);
      return;
    }
    const std::size_t offset = bytes_.size();
    bytes_.Append(text, n);
    lines_.push_back({0, static_cast<std::uint32_t>(n), offset});
  }

  // Adds to `places` the place of every line of the chunk that the index holds, and
  // empties the chunk.
  void Search(const DuplicateIndex& index, std::vector<std::uint32_t>& places, const Crew& crew,
              const std::function<void()>& duty) {
    const char* base = bytes_.data();
    const std::size_t n = lines_.size();
    const std::size_t pieces = (n + kSearchPiece - 1) / kSearchPiece;
    const LoopDuty between = [&](std::size_t) { duty(); };
    auto pieceRange = [&](std::size_t p) {
      return std::make_pair(p * kSearchPiece, std::min(n, (p + 1) * kSearchPiece));
    };
    ForEachPiece(crew, pieces, between, [&](std::size_t p, Hand&) {
      for (auto [q, end] = pieceRange(p); q < end; ++q) {
        ListedLine& line = lines_[q];
        line.crc = index.CrcOf(std::string_view(base + line.offset, line.length), line.offset);
      }
    });
    // Counting sort by bucket.
    std::vector<std::uint32_t> start(kBucketCount + 1, 0);
    for (const ListedLine& line : lines_) ++start[static_cast<std::size_t>(BucketOf(line.crc))];
    for (std::size_t b = 1; b <= kBucketCount; ++b) start[b] += start[b - 1];
    std::vector<std::uint32_t> order(n);
    for (std::size_t k = 0; k < n; ++k) {
      order[start[static_cast<std::size_t>(BucketOf(lines_[k].crc)) - 1]++] =
          static_cast<std::uint32_t>(k);
    }
    // What each piece finds, gathered in piece order.
    std::vector<std::vector<std::uint32_t>> found(pieces);
    ForEachPiece(crew, pieces, between, [&](std::size_t p, Hand&) {
      for (auto [q, end] = pieceRange(p); q < end; ++q) {
        const ListedLine& line = lines_[order[q]];
        if (std::optional<std::uint32_t> place =
                index.Find(line.crc, std::string_view(base + line.offset, line.length))) {
          found[p].push_back(*place);
        }
      }
    });
    for (const std::vector<std::uint32_t>& some : found) {
      places.insert(places.end(), some.begin(), some.end());
    }
    for (const std::string& text : big_) {
      if (std::optional<std::uint32_t> place = index.Find(index.CrcOf(text), text)) places.push_back(*place);
    }
    lines_.clear();
    big_.clear();
    bytes_.Clear();
  }

 private:
  ByteBuffer bytes_;
  std::vector<ListedLine> lines_;
  std::vector<std::string> big_;
};

}  // namespace

void RemoveListedLines(Engine& engine, const DuplicateIndex& index) {
  RunState& state = engine.state;
  Window& window = engine.window;
  Log(engine, Text::kRemovingListed);
  StartPhase(engine, kRemoveListWeight);
  const std::int64_t total = std::max<std::int64_t>(RemoveListBytes(engine), 1);
  state.currentIndex.store(0, std::memory_order_relaxed);
  state.loopTotal.store(static_cast<Count>(total / 1024 + 1), std::memory_order_relaxed);
  const std::function<void()> duty = [&] {
    window.ProcessPendingMessages();
    CheckStop(state);
  };

  // The places of the listed lines that the input holds. By offset they are turned
  // into line indices in one walk over the table once all are known: the table's
  // lines lie in offset order.
  std::vector<std::uint32_t> places;
  const Crew crew = engine.LoopCrew();
  ListChunk chunk;
  ForEachListedLine(
      engine,
      [&](const char* bytes, std::size_t n) {
        chunk.Add(bytes, n);
        if (chunk.Full()) chunk.Search(index, places, crew, duty);
      },
      [&](std::int64_t read) {
        state.currentIndex.store(static_cast<Count>(std::min(read, total) / 1024),
                                 std::memory_order_relaxed);
        duty();
      });
  if (!chunk.Empty()) chunk.Search(index, places, crew, duty);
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
  Log(engine, Text::kRemoveListedTime, {SecondsSince(state.phaseStartTick)});
  window.AppendLog(ListedCountLogLine(engine, listed));
}

}  // namespace quorrin
