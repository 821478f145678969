// Run-wide state: the RunState record and the three large containers that the
// phases of a run hand on to each other (InputBuffer -> LineTable -> DuplicateFlags).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_buffer.h"
#include "cascade.h"
#include "line_counts.h"
#include "memory_budget.h"
#include "platform.h"
#include "short_bytes.h"
#include "texts.h"
#include "worker_pool.h"

namespace quorrin {

class Window;

// Line counts and indices: as wide as the address space, so that the 64-bit build
// handles more than 2^31 lines while every field stays one lock-free atomic word.
using Count = std::ptrdiff_t;

// Millisecond tick readings and byte sizes are 64-bit on every build.
using Tick = std::int64_t;

struct RunState {
  Tick runStartTick = 0;
  std::atomic<int> tickerInterval{0};
  std::atomic<int> phaseWeight{0};
  std::atomic<int> progressBase{0};
  // Set by Stop, by closing the window and by the command-line tool's interrupt
  // handler (a lock-free atomic int may be stored from a signal handler).
  std::atomic<int> stopRequested{0};
  std::atomic<int> progressPosition{0};
  std::atomic<Count> currentIndex{0};
  Count estimatedLines = 0;
  // The run's lines before and after: 64-bit on every build, since the external run
  // of the 32-bit program reads more lines than its address space could index.
  std::int64_t lineCount = 0;
  std::atomic<Count> loopTotal{0};
  Tick phaseStartTick = 0;
  std::int64_t totalBytes = 0;
  std::int64_t uniqueCount = 0;
  // Of the distinct lines, those left out because a remove-list holds them; counted in
  // uniqueCount too, which then is the number of lines written (the kept ones).
  std::int64_t listedCount = 0;
  // Of the distinct lines, those left out because their length is outside the bounds
  // (and no remove-list holds them); counted in uniqueCount as listedCount is.
  std::int64_t byLengthCount = 0;

  // The progress ticker sleeps on this while tickerInterval is 0, and between
  // refreshes, so that an idle ticker costs nothing and wakes as soon as a run starts.
  // BeginPhase changes the phase's fields under the mutex, and the ticker reads them
  // under it, so that it never mixes two phases.
  std::mutex tickerMutex;
  std::condition_variable tickerWake;

  void SetTickerInterval(int milliseconds);
};

// Resets the eight per-run fields, listedCount and byLengthCount; leaves runStartTick,
// tickerInterval, phaseStartTick, totalBytes and uniqueCount alone. With keepStop, a
// stop already requested stays requested (see Engine::stopBeforeRun).
void ResetRunState(RunState& state, bool keepStop = false);

// The non-empty lines of the input, in input order, without terminators.
//
// The table owns the input bytes (handed over from InputBuffer) and keeps one 64-bit
// word per line: 40 bits of offset into the bytes and 24 bits of length. A line of
// 16 MiB or more stores the saturated length and is measured again when read, which
// costs nothing for word lists and keeps lines of any length exact.
class LineTable {
 public:
  static constexpr std::uint64_t kMaxOffset = (std::uint64_t{1} << 40) - 1;
  static constexpr std::uint32_t kLongLine = (1u << 24) - 1;

  Count size() const { return static_cast<Count>(size_); }
  bool empty() const { return size_ == 0; }

  // Line i, 0-based.
  std::string_view Line(Count i) const { return TextOf(Entry(i)); }

  // The table's word for line i, and the text such a word stands for: a copy of the
  // word reaches the text without going through the table again.
  std::uint64_t Entry(Count i) const { return refs_[static_cast<std::size_t>(i)]; }
  std::string_view TextOf(std::uint64_t entry) const {
    std::size_t offset = OffsetOf(entry);
    std::size_t length = static_cast<std::size_t>(entry & kLongLine);
    if (length == kLongLine) length = MeasureLongLine(offset);
    return {bytes_.data() + offset, length};
  }

  // Where the line that a table word stands for starts in the bytes.
  static std::size_t OffsetOf(std::uint64_t entry) { return static_cast<std::size_t>(entry >> 24); }
  // The bytes the lines point into, and how many there are.
  const char* Bytes() const { return bytes_.data(); }
  std::size_t ByteCount() const { return bytes_.size(); }

  // True when the line that starts at byte `offset` is exactly `text` (which holds no
  // CR or LF): a line runs to the next CR or LF, so the same bytes must be followed by
  // one of them, or by the end of the bytes. Reaches a line's text from its offset
  // alone, without its table word. kAnyCase: the letters A-Z and a-z may differ in
  // case.
  template <bool kAnyCase = false>
  bool LineAtOffsetIs(std::size_t offset, std::string_view text) const {
    const std::size_t n = text.size();
    if (n > bytes_.size() - offset) return false;
    const char* p = bytes_.data() + offset;
    if (!SameLine<kAnyCase>(p, text.data(), n)) return false;
    return n == bytes_.size() - offset || p[n] == '\r' || p[n] == '\n';
  }

  // Asks the cache for line i's table entry, or for its first bytes.
  void PrefetchEntry(Count i) const {
#if defined(__GNUC__)
    __builtin_prefetch(refs_.get() + i);
#else
    (void)i;
#endif
  }
  void PrefetchText(Count i) const { PrefetchTextOf(Entry(i)); }
  void PrefetchTextOf(std::uint64_t entry) const { PrefetchOffset(OffsetOf(entry)); }
  void PrefetchOffset(std::size_t offset) const {
#if defined(__GNUC__)
    __builtin_prefetch(bytes_.data() + offset);
#else
    (void)offset;
#endif
  }

  // Takes over the bytes that the lines point into and holds `lines` lines from then
  // on, each of which must be given with Set before it is read. Throws
  // std::bad_alloc.
  void Reset(ByteBuffer bytes, std::size_t lines);
  // Holds `lines` lines from then on, keeping the words of those it held; the new
  // ones must be given with Set. Room grows by doubling. Throws std::bad_alloc.
  void GrowTo(std::size_t lines);
  // Exchanges the bytes the lines point into with `bytes`: a table filled while its
  // input is still being read is lent the bytes read so far for each step.
  void SwapBytes(ByteBuffer& bytes) { std::swap(bytes_, bytes); }
  void Set(std::size_t i, std::size_t offset, std::size_t length) {
    refs_[i] = (static_cast<std::uint64_t>(offset) << 24) | (length < kLongLine ? length : kLongLine);
  }
  void Release();

 private:
  std::size_t MeasureLongLine(std::size_t offset) const;

  ByteBuffer bytes_;
  struct FreeWords {
    void operator()(std::uint64_t* words) const { std::free(words); }
  };
  // Left uninitialised until Set. Taken from malloc, so that growing it is a realloc,
  // which the system can do by moving pages rather than bytes: a table that grows
  // with its input holds no second copy of itself on the way.
  std::unique_ptr<std::uint64_t[], FreeWords> refs_;
  std::size_t size_ = 0;
  std::size_t room_ = 0;  // words in refs_
};

// One flag per LineTable entry; 1 marks a line whose text occurred earlier, 2 the
// first occurrence of a line that a remove-list holds, 3 the first occurrence of a
// line whose length is outside the bounds. Lines flagged 0 are kept.
using DuplicateFlags = std::vector<std::uint8_t>;
inline constexpr std::uint8_t kRepeatedLine = 1;
inline constexpr std::uint8_t kListedLine = 2;
inline constexpr std::uint8_t kLengthLine = 3;

// Everything one front end's engine holds: the record, the containers and the window
// it reports to. One instance per program (the tests make their own).
struct Engine {
  explicit Engine(Window& w) : window(w) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Window& window;
  RunState state;
  ByteBuffer inputBuffer;
  LineTable lineTable;
  DuplicateFlags duplicateFlags;
  // In-memory path: the kept lines, each followed by CR LF, in one block.
  ByteBuffer resultLines;
  // The shared text accumulator: holds the complete output between the merge and
  // the end of the run.
  ByteBuffer textAccumulator;
  // The language of the log, the summary and the failures; the command-line tool
  // chooses it by the locale, the window keeps Chinese.
  Language language = Language::kChinese;
  // The result is flushed to the disk before it replaces the output; a front end
  // clears this for scratch output that need not survive a power cut.
  bool flushResultToDisk = true;
  // The memory the external run may use, and where it spills.
  MemoryBudget memoryBudget;
  // What the command-line tool adds to a run; the window leaves all of it off.
  // Lines that also appear in one of these files are left out of the result
  // (remove_lists.h).
  std::vector<std::string> removeLists;
  // Where every line left out of the result goes, in input order (each repeat, and
  // each occurrence of a line a remove-list holds); empty: nowhere.
  std::string duplicatesPath;
  // The result and the file of left-out lines end each line with LF alone rather
  // than CR LF (for tools that would take the CR as part of the line).
  bool lineFeedOnly = false;
  // The line end that follows every line written.
  std::string_view LineEnd() const { return lineFeedOnly ? "\n" : "\r\n"; }
  // Lines shorter than minLength bytes or longer than maxLength are left out of the
  // result (length_bounds.h); lengthBounds is set when either bound was given, and
  // the log and the summary then count them.
  bool lengthBounds = false;
  std::size_t minLength = 0;
  std::size_t maxLength = std::numeric_limits<std::size_t>::max();
  bool OutsideLengths(std::size_t n) const { return n < minLength || n > maxLength; }
  // Lines that differ only in the case of the letters A-Z and a-z are one line: every
  // comparison (repeats, remove-lists) folds those bytes wherever they stand, the
  // bytes 0x80 and above never; the first occurrence is written as it stands.
  bool ignoreCase = false;
  // Each kept line is written after the number of times it occurs in the input and a
  // tab (line_counts.h).
  bool writeCounts = false;
  // With a count of 0 or more: only that many kept lines are written, those that
  // occur most often, most frequent first (ties in first-occurrence order), each
  // after its count as writeCounts writes it. Below 0: every kept line.
  std::int64_t topLines = -1;
  bool Counting() const { return writeCounts || topLines >= 0; }
  // In-memory and streaming runs that count: one entry per line of the LineTable;
  // at each first occurrence (a line not flagged kRepeatedLine), the occurrences of
  // its text (the other entries mean nothing).
  std::vector<std::uint32_t> lineCounts;
  // In-memory and streaming runs with a top: its lines, best first, numbered by their
  // line indices.
  std::vector<RankedLine> topRanked;
  // A listed file that cannot be opened fails the run, named, before anything is
  // written (the command line, where a mistyped name must not pass unnoticed); the
  // window skips it and logs its size as -1.
  bool missingInputFails = false;
  // A stop requested before the run starts stops it at its first check (the command
  // line, whose signal handlers are installed before the run: a Ctrl-C while the
  // files are listed must not be forgotten). The window clears a stop left over from
  // the run before instead.
  bool stopBeforeRun = false;
  // Inputs and remove-lists whose content is gzip-compressed are read decompressed
  // (compressed_input.h); otherwise every file is read as it is.
  bool readCompressed = false;
  // The file of left-out lines while a run writes it; committed with the result.
  platform::ReplacementFile duplicatesOutput;
  // A result per listed file instead of one joined result (cascade.h).
  Cascade cascade;
  // The threads a run's long loops may use, its own included (at least 1). The
  // command-line tool takes --threads; the window, and everything else, the
  // processors the process may run on.
  int threads = platform::UsableProcessors();
  // The workers that share the loops with the run's thread; the tests give an engine
  // a pool of its own.
  WorkerPool* workerPool = &WorkerPool::Shared();
  Crew LoopCrew() const { return {workerPool, threads}; }
  // True from the lock of a run to its unlock; a Start given meanwhile (after Stop,
  // while the stopped run winds down to its next check point) is ignored.
  bool runActive = false;

  // Releases the three containers, the result lines and the accumulator, and drops
  // an uncommitted file of left-out lines.
  void ReleaseContainers();
};

}  // namespace quorrin
