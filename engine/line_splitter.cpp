#include "line_splitter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "run_services.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin {
namespace {

bool IsTerminator(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::size_t CountLines(const char* data, std::size_t size) {
  // A line starts at every byte that is not a terminator and follows one (or the start
  // of the data).
  std::size_t count = 0;
  std::size_t i = 0;
  bool afterTerminator = true;
#if defined(__SSE2__)
  // Sixteen bytes a step: the starts among them become bytes of 0xFF, which are
  // subtracted from sixteen byte-sized counters; the counters are summed before any
  // of them can overflow. (Counting the bits of a mask instead takes a library call
  // on processors that the build does not assume to count bits.)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i previous = _mm_set1_epi8(-1);  // as if a terminator came before the data
  const std::size_t blocksEnd = size - size % 16;
  while (i < blocksEnd) {
    const std::size_t stop = std::min(blocksEnd, i + 255 * 16);
    __m128i counters = zero;
    for (; i < stop; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i term = _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf));
      // For each byte, whether the one before it is a terminator.
      const __m128i before =
          _mm_or_si128(_mm_slli_si128(term, 1), _mm_srli_si128(previous, 15));
      counters = _mm_sub_epi8(counters, _mm_andnot_si128(term, before));
      previous = term;
    }
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  afterTerminator = (_mm_movemask_epi8(previous) & 0x8000) != 0;
#endif
  for (; i < size; ++i) {
    bool term = IsTerminator(data[i]);
    if (!term && afterTerminator) ++count;
    afterTerminator = term;
  }
  return count;
}

namespace {

// The input is split in pieces of about this many bytes, each starting at a line's
// start, worked by every thread; an input of one piece is split by the run's thread
// alone.
constexpr std::size_t kSplitPiece = std::size_t{1} << 20;

// Where each piece starts, and after the last one the input's size: every piece
// starts at the first line start at or after its share of the bytes, so no line is
// cut. Pieces may be empty (inside a long line).
std::vector<std::size_t> PieceStarts(const char* data, std::size_t from, std::size_t size) {
  std::vector<std::size_t> starts{from};
  for (std::size_t at = from + kSplitPiece; at < size; at += kSplitPiece) {
    std::size_t start = std::max(at, starts.back());
    while (start < size && !IsTerminator(data[start - 1])) ++start;
    starts.push_back(start);
  }
  starts.push_back(size);
  return starts;
}

// Reads the lines of data[from, to) by the line rule and stores the non-empty ones
// in table slots first, first + 1, ...; calls afterRead(stored so far) after every
// line read, empty or not, and gives up when it returns false. `from` must be the
// start of the data or follow a CR or LF.
template <typename AfterRead>
std::size_t StoreLines(LineTable& table, const char* data, std::size_t from, std::size_t to,
                       std::size_t first, AfterRead afterRead) {
  std::size_t stored = 0;
  std::size_t lineStart = from;
  bool going = true;
  auto readLine = [&](std::size_t end) {
    if (end > lineStart) table.Set(first + stored++, lineStart, end - lineStart);
    going = afterRead(stored);
  };
  ForEachTerminator(data + from, to - from, [&](std::size_t at) {
    const std::size_t t = from + at;
    if (!going || t < lineStart) return;  // the LF that completed the previous terminator
    readLine(t);
    lineStart = t + 1;
    if (lineStart < to && data[lineStart] == '\n') ++lineStart;
  });
  if (going && lineStart < to) readLine(to);
  return stored;
}

// Cuts the table's bytes [from, to) into lines and adds them to the table. `from`
// must be the start of the bytes or follow a CR or LF. With progress, the ticker
// follows the pieces.
Count AppendLines(Engine& engine, std::size_t from, std::size_t to, bool progress) {
  RunState& state = engine.state;
  Window& window = engine.window;
  LineTable& table = engine.lineTable;
  const char* data = table.Bytes();
  const std::vector<std::size_t> starts = PieceStarts(data, from, to);
  const std::size_t pieces = starts.size() - 1;
  const Crew crew = engine.LoopCrew();

  // Sizing the table exactly costs one fast pass and keeps the table from ever
  // growing by copying; it also holds every line when the estimate is short.
  const std::size_t before = static_cast<std::size_t>(table.size());
  std::vector<std::size_t> firstLine(pieces + 1, before);
  ForEachPiece(
      crew, pieces,
      [&](std::size_t) {
        window.ProcessPendingMessages();
        CheckStop(state);
      },
      [&](std::size_t p, Hand&) {
        firstLine[p + 1] = CountLines(data + starts[p], starts[p + 1] - starts[p]);
      });
  for (std::size_t p = 0; p < pieces; ++p) firstLine[p + 1] += firstLine[p];
  table.GrowTo(firstLine[pieces]);

  if (progress) state.currentIndex.store(1, std::memory_order_relaxed);
  ForEachPiece(
      crew, pieces,
      [&](std::size_t ticked) {
        if (progress) state.currentIndex.store(static_cast<Count>(ticked) + 1, std::memory_order_relaxed);
        window.ProcessPendingMessages();
        CheckStop(state);
      },
      [&](std::size_t p, Hand& hand) {
        StoreLines(table, data, starts[p], starts[p + 1], firstLine[p],
                   [&](std::size_t) { return hand.Tick(); });
      });
  return table.size();
}

}  // namespace

Count SplitLines(Engine& engine) {
  RunState& state = engine.state;
  engine.window.ProcessPendingMessages();

  ByteBuffer bytes = std::move(engine.inputBuffer);
  engine.inputBuffer.Release();
  if (bytes.size() > LineTable::kMaxOffset) throw std::bad_alloc();
  const std::size_t size = bytes.size();
  state.loopTotal.store(state.estimatedLines, std::memory_order_relaxed);
  engine.lineTable.Reset(std::move(bytes), 0);
  const Count lines = AppendLines(engine, 0, size, true);
  state.currentIndex.store(lines + 1, std::memory_order_relaxed);
  return lines;
}

Count SplitMoreLines(Engine& engine, std::size_t from, std::size_t to) {
  if (to > LineTable::kMaxOffset) throw std::bad_alloc();
  return AppendLines(engine, from, to, false);
}

Count SplitRestOfLines(Engine& engine, std::size_t from) {
  RunState& state = engine.state;
  engine.window.ProcessPendingMessages();
  ByteBuffer bytes = std::move(engine.inputBuffer);
  engine.inputBuffer.Release();
  if (bytes.size() > LineTable::kMaxOffset) throw std::bad_alloc();
  const std::size_t size = bytes.size();
  state.loopTotal.store(state.estimatedLines, std::memory_order_relaxed);
  engine.lineTable.SwapBytes(bytes);
  const Count lines = AppendLines(engine, from, size, true);
  state.currentIndex.store(lines + 1, std::memory_order_relaxed);
  return lines;
}

}  // namespace quorrin
