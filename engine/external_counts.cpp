// Counts in the external run: every partition's counted lines merged into one file in
// number order for the last pass, and the most frequent lines picked from that file.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "external_passes.h"
#include "line_counts.h"
#include "result_writers.h"
#include "run_services.h"

namespace quorrin::external {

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

}  // namespace quorrin::external
