// Occurrence counts (the command line's --count and --top K): a kept line written
// after how many times it occurs in the input, in plain decimal, and a tab; the
// lines that occur most often picked with a heap that never holds more than K.
//
// A line is counted by its occurrences in the input: those that a remove-list or the
// length bounds leave out are not written, so their counts never show. The file of
// left-out lines is the same with counts as without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorrin {

// The number of decimal digits of v (1 for 0).
std::size_t DecimalDigits(std::uint64_t v);

// Writes v in decimal and a tab at p (room for DecimalDigits(v) + 1 bytes); returns
// the end of what was written.
char* PutCount(char* p, std::uint64_t v);

// A kept line and its count; `number` orders lines by their first occurrence. The
// external run carries the line's length with it.
struct RankedLine {
  std::uint64_t count;
  std::uint64_t number;
  std::uint64_t length = 0;
};

// True when a comes before b in a top list: more occurrences, or as many and an
// earlier first occurrence.
inline bool RanksBefore(const RankedLine& a, const RankedLine& b) {
  return a.count != b.count ? a.count > b.count : a.number < b.number;
}
// The same as a type, which the heap and the sorts call inline.
struct RankOrder {
  bool operator()(const RankedLine& a, const RankedLine& b) const { return RanksBefore(a, b); }
};

// The best `limit` of the lines offered, in a heap whose front is the worst of them.
// Lines may be offered in any order; ties are broken by their numbers alone.
class TopLines {
 public:
  explicit TopLines(std::uint64_t limit) : limit_(limit) {}

  // Considers a line; only lines that rank after `after` (where given with After)
  // are taken.
  void Offer(std::uint64_t count, std::uint64_t number, std::uint64_t length = 0);

  // Only lines that rank after this one are taken from now on (a later round of a
  // list too large to be taken at once).
  void After(const RankedLine& line) {
    after_ = line;
    hasAfter_ = true;
  }

  // True when Offer would take the line (it may still be pushed out by later ones).
  bool Takes(std::uint64_t count, std::uint64_t number) const {
    // Once the heap is full, most lines fall short of its last one by their counts.
    if (heap_.size() == limit_ && count < heap_.front().count) return false;
    const RankedLine line{count, number};
    if (limit_ == 0 || (hasAfter_ && !RanksBefore(after_, line))) return false;
    return heap_.size() < limit_ || RanksBefore(line, heap_.front());
  }

  std::size_t size() const { return heap_.size(); }

  // The lines taken, best first; leaves the heap empty.
  std::vector<RankedLine> TakeRanked();

 private:
  std::uint64_t limit_;
  std::vector<RankedLine> heap_;
  RankedLine after_{};
  bool hasAfter_ = false;
};

}  // namespace quorrin
