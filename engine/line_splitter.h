// The line rule of the whole system, and the splitting phase that applies it.
//
// A line is a maximal run of bytes other than CR (0x0D) and LF (0x0A). A line ends
// at a CR or LF byte; an LF right after that byte belongs to the same terminator, so
// CR LF, LF, CR and LF LF each end one line, and LF CR ends a line and then an empty
// one. Empty lines are read but never stored. Bytes are kept exactly as they are.
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "byte_buffer.h"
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

// Cuts content that arrives in pieces into lines by the same rule: a line may begin
// in one piece (or one file) and end in a later one. Feed and Finish call
// emit(bytes, n) for every non-empty line, in order. A line longer than maxLine makes
// them call tooLong, which must throw.
class LineCutter {
 public:
  explicit LineCutter(std::size_t maxLine = std::numeric_limits<std::size_t>::max(),
                      std::function<void()> tooLong = {})
      : maxLine_(maxLine), tooLong_(std::move(tooLong)) {}

  // Since empty lines are dropped, a CR at the end of one piece and an LF at the start
  // of the next need nothing special: the LF only ends an empty line.
  template <typename Emit>
  void Feed(const char* data, std::size_t n, Emit&& emit) {
    std::size_t start = 0;
    ForEachTerminator(data, n, [&](std::size_t t) {
      if (!carry_.empty()) {
        Carry(data + start, t - start);
        emit(carry_.data(), carry_.size());
        carry_.Clear();
      } else if (t > start) {
        if (t - start > maxLine_) tooLong_();
        emit(data + start, t - start);
      }
      start = t + 1;
    });
    Carry(data + start, n - start);
  }

  // The line the last piece ended in, if any.
  template <typename Emit>
  void Finish(Emit&& emit) {
    if (carry_.empty()) return;
    emit(carry_.data(), carry_.size());
    carry_.Release();
  }

 private:
  void Carry(const char* p, std::size_t n) {
    if (n == 0) return;
    if (carry_.size() + n > maxLine_) tooLong_();
    carry_.Append(p, n);
  }

  std::size_t maxLine_;
  std::function<void()> tooLong_;
  ByteBuffer carry_;
};

// Number of non-empty lines in [data, data + size) under the line rule.
std::size_t CountLines(const char* data, std::size_t size);

// Hands InputBuffer over to the LineTable (InputBuffer ends empty) and fills the
// table with every non-empty line in input order; returns their number. Reads
// estimatedLines (for loopTotal); writes loopTotal and currentIndex. Calls
// ProcessPendingMessages and the stop check once per line read, empty or not.
Count SplitLines(Engine& engine);

// A table filled while its input is still being read (search_while_reading.h): cuts
// the LineTable's bytes [from, to) into lines and adds them to it. `from` and `to`
// must each be 0 or follow a CR or LF. Touches no progress field. Returns the
// table's lines.
Count SplitMoreLines(Engine& engine, std::size_t from, std::size_t to);

// The last step of such a table, as SplitLines: hands InputBuffer over to the table
// and adds the lines of its bytes from `from` on.
Count SplitRestOfLines(Engine& engine, std::size_t from);

}  // namespace quorrin
