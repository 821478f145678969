/*
 * Writes a line's count as decimal digits and a tab, and keeps the best K offered lines in a heap
 * under RankOrder. The heap's front is the worst kept line, and TakeRanked sorts it best first.
 */
#include "line_counts.h"

#include <algorithm>

namespace quorrin {

std::size_t DecimalDigits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

char* PutCount(char* p, std::uint64_t v) {
  const std::size_t n = DecimalDigits(v);
  // Digits are filled from the right end backwards, so 305 gives n = 3, "305" at p[0..2], the tab
  // at p[3], and p + 4 returned.
  char* digit = p + n;
  do {
    *--digit = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  p[n] = '\t';
  return p + n + 1;
}

void TopLines::Offer(std::uint64_t count, std::uint64_t number, std::uint64_t length) {
  const RankedLine line{count, number, length};
  if (!Takes(count, number)) return;
  // With RanksBefore as the heap's order, its front is the line that ranks last.
  if (heap_.size() < limit_) {
    heap_.push_back(line);
    std::push_heap(heap_.begin(), heap_.end(), RankOrder{});
  } else {
    // The heap is full, and Takes has checked that the line ranks before the front, so the worst
    // line moves to the back and is overwritten.
    std::pop_heap(heap_.begin(), heap_.end(), RankOrder{});
    heap_.back() = line;
    std::push_heap(heap_.begin(), heap_.end(), RankOrder{});
  }
}

std::vector<RankedLine> TopLines::TakeRanked() {
  std::sort_heap(heap_.begin(), heap_.end(), RankOrder{});
  std::vector<RankedLine> ranked;
  ranked.swap(heap_);
  return ranked;
}

}  // namespace quorrin
