// Cutting and searching the lines of an input while the rest of it is still being
// read. A compressed file is inflated by a thread of its own; a run that waited for
// the whole content before its first line would leave that thread's work and its
// own one after the other. Instead, each time the loading has some megabytes more,
// the run's threads cut what has arrived into lines and search them, and the run
// goes on from there once the reading ends: the same lines, flags and index, in the
// same order, as a run that read everything first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "byte_buffer.h"
#include "duplicate_index.h"
#include "run_state.h"

namespace quorrin {

class SearchWhileReading {
 public:
  explicit SearchWhileReading(Engine& engine) : engine_(engine) {}
  SearchWhileReading(const SearchWhileReading&) = delete;
  SearchWhileReading& operator=(const SearchWhileReading&) = delete;

  // The loading's bytes so far, the run's whole content up to here (one file's, from
  // its start). Once enough complete lines have arrived that were not cut yet, cuts
  // and searches them, lending the bytes to the LineTable meanwhile; they are handed
  // back before it returns. Nothing is looked at past the content's first 0x00 or
  // 0x1A. Under a memory budget, only the first half of what a run in memory may
  // hold is searched so: the rest, if any, after the reading.
  // inflationRate: the decompressor thread's pace, in bytes a second of its work (0:
  // unknown). A step leaves that thread a processor of its own where it, and not the
  // search, holds the reading up.
  void Arrived(ByteBuffer& bytes, double inflationRate = 0);

  // The ring the decompressor's thread may fill ahead of a loading that searches
  // alongside (SourceFile::SetRingAhead), for a compressed file of fileBytes under a
  // budget of budgetBytes (0: none): the thread goes on inflating during a step. A
  // thirtieth or so of the content expected, 64 MiB and a sixteenth of the budget at
  // most.
  static std::size_t RingAhead(std::int64_t budgetBytes, std::int64_t fileBytes);

  // The rest of the run goes another way (the external run takes over, or the content
  // passed what an index by offset can point into): forgets the lines, the flags and
  // the index, and looks at nothing more.
  void Abandon();

  // True when lines were cut and searched here and not abandoned: the run goes on
  // from SplitEnd and Searched, with Index.
  bool Active() const { return index_.has_value() && !abandoned_; }
  DuplicateIndex& Index() { return *index_; }
  // Bytes of the content cut into lines so far.
  std::size_t SplitEnd() const { return splitEnd_; }
  // Lines cut and searched here (the first of the LineTable), and the unique ones
  // among them.
  Count Searched() const { return searched_; }
  Count Unique() const { return unique_; }

 private:
  Engine& engine_;
  std::optional<DuplicateIndex> index_;
  std::size_t splitEnd_ = 0;  // cut into lines and searched
  std::size_t lineEnd_ = 0;   // just after the last CR or LF of the content seen
  std::size_t checked_ = 0;   // looked through for the content's end
  bool contentEnded_ = false;
  bool abandoned_ = false;
  Count searched_ = 0;
  Count unique_ = 0;
  // The last step's pace: bytes a second on each of its threads (0: no step yet).
  double searchRate_ = 0;
};

}  // namespace quorrin
