// The line rule of the whole system, and the splitting phase that applies it.
//
// A line is a maximal run of bytes other than CR (0x0D) and LF (0x0A). A line ends
// at a CR or LF byte; an LF right after that byte belongs to the same terminator, so
// CR LF, LF, CR and LF LF each end one line, and LF CR ends a line and then an empty
// one. Empty lines are read but never stored. Bytes are kept exactly as they are.
#pragma once

#include <bit>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "run_state.h"

namespace quorrin {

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

// Number of non-empty lines in [data, data + size) under the line rule.
std::size_t CountLines(const char* data, std::size_t size);

// Hands InputBuffer over to the LineTable (InputBuffer ends empty) and fills the
// table with every non-empty line in input order; returns their number. Reads
// estimatedLines (for loopTotal); writes loopTotal and currentIndex. Calls
// ProcessPendingMessages and the stop check once per line read, empty or not.
Count SplitLines(Engine& engine);

}  // namespace quorrin
