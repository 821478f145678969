#include "line_splitter.h"

#include <bit>
#include <cstdint>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "run_services.h"
#include "window.h"

namespace quorrin {
namespace {

// Calls visit(position) for every CR or LF byte, in order. Word lists have a
// terminator every ten bytes or so; sixteen bytes are compared at a time.
template <typename Visit>
void ForEachTerminator(const char* data, std::size_t size, Visit visit) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= size; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf))));
    while (mask != 0) {
      visit(i + static_cast<std::size_t>(std::countr_zero(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i < size; ++i) {
    if (data[i] == '\r' || data[i] == '\n') visit(i);
  }
}

bool IsTerminator(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::size_t CountLines(const char* data, std::size_t size) {
  // A line starts at every byte that is not a terminator and follows one (or the
  // start of the data).
  std::size_t count = 0;
  std::size_t i = 0;
  bool afterTerminator = true;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  unsigned carry = 1;
  for (; i + 16 <= size; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    unsigned term = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf))));
    unsigned starts = ~term & ((term << 1) | carry) & 0xFFFFu;
    count += static_cast<std::size_t>(std::popcount(starts));
    carry = (term >> 15) & 1u;
  }
  afterTerminator = carry != 0;
#endif
  for (; i < size; ++i) {
    bool term = IsTerminator(data[i]);
    if (!term && afterTerminator) ++count;
    afterTerminator = term;
  }
  return count;
}

Count SplitLines(Engine& engine) {
  RunState& state = engine.state;
  Window& window = engine.window;
  window.ProcessPendingMessages();

  ByteBuffer bytes = std::move(engine.inputBuffer);
  engine.inputBuffer.Release();
  if (bytes.size() > LineTable::kMaxOffset) throw std::bad_alloc();
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  state.loopTotal.store(state.estimatedLines, std::memory_order_relaxed);

  // Sizing the table exactly costs one fast pass and keeps the table from ever
  // growing by copying; it also holds every line when the estimate is short.
  LineTable& table = engine.lineTable;
  table.Reset(std::move(bytes), CountLines(data, size));

  Count stored = 0;
  state.currentIndex.store(1, std::memory_order_relaxed);
  std::size_t lineStart = 0;
  auto readLine = [&](std::size_t end) {
    if (end > lineStart) {
      table.Add(lineStart, end - lineStart);
      ++stored;
      state.currentIndex.store(stored + 1, std::memory_order_relaxed);
    }
    window.ProcessPendingMessages();
    CheckStop(state);
  };
  ForEachTerminator(data, size, [&](std::size_t t) {
    if (t < lineStart) return;  // the LF that completed the previous terminator
    readLine(t);
    lineStart = t + 1;
    if (lineStart < size && data[lineStart] == '\n') ++lineStart;
  });
  if (lineStart < size) readLine(size);
  return stored;
}

}  // namespace quorrin
