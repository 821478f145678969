// The external run's second pass: each partition's lines searched in memory, on every
// thread side by side, the numbers of its kept lines (or its counted lines) written to
// a file of its own; a partition too large for its share dealt out again first.

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "external_passes.h"
#include "length_bounds.h"
#include "line_hash.h"
#include "remove_lists.h"
#include "run_services.h"
#include "short_bytes.h"
#include "worker_pool.h"

namespace quorrin::external {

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

void ExternalRun::Search(const SpillFolder& folder, const Partition& part, SearchRoom& room,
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
    for (const Partition& sub : parts) Search(folder, sub, room, kept, duty);
    return;
  }
  SpillWriter keptNumbers(folder, part.name + (counting_ ? ".counted" : ".kept"),
                          std::min(plan_.readPiece, kSmallSpillBuffer));
  // A partition too large for a share (searched alone) takes memory of its own and
  // gives it back: a room keeps no more than a share's search holds. (Kept, the arena
  // of a line of 6 MB under a 16 MiB budget took the peak from 16.3 to 21.5 MiB.)
  const bool fits = SearchNeed(records, lineBytes, countBytes_) <= plan_.share;
  ByteBuffer ownArena;
  ByteBuffer& arena = fits ? room.arena : ownArena;
  arena.Clear();
  // Room for every record, reserved but not touched: only the distinct lines become
  // resident.
  arena.Reserve(static_cast<std::size_t>(
      std::min<Bytes>(lineBytes + records * (kLengthBytesPerRecord + countBytes_) + kMaxVarint,
                      std::max<Bytes>(plan_.share, lineBytes / 4 + kMaxVarint))));
  PartitionIndex index(records, engine_.ignoreCase,
                       fits ? std::move(room.slots) : std::vector<std::uint64_t>());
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
    SpillReader in(folder, file.path, std::min(plan_.readPiece, kSmallSpillBuffer));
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
  if (fits) room.slots = index.TakeSlots();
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
    // One a thread, for this group alone: what the searches side by side kept is
    // given back before a large partition is searched alone.
    std::vector<SearchRoom> rooms(static_cast<std::size_t>(std::max(crew.threads, 1)));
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
            Search(folder, partitions_[p], rooms[static_cast<std::size_t>(hand.Number())], kept[p], duty);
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

}  // namespace quorrin::external
