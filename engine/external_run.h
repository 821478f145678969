// The external run: the way of running for input whose in-memory run would not fit
// the memory budget (memory_budget.h). It writes the same bytes as the other two
// ways, reads the input twice and its spill files once or twice whatever the input's
// size, and keeps its resident memory within the budget.
//
//   1. The listed files are read in pieces, cut and joined as everywhere; every
//      non-empty line goes, with its 64-bit line number, to one of P partition files
//      chosen by a hash of its bytes (standard input and pipes are copied aside as
//      well, since they cannot be read twice).
//   2. Each partition is deduplicated in memory, one per thread side by side, as
//      many as the budget holds: its records are in input order, so the first record of a line
//      is the line's first occurrence; the numbers of the kept lines go, ascending,
//      to a file per partition. A partition too large for its share of the budget is
//      split again by another hash first.
//   3. The input is read again; the kept numbers, gathered into a bitmap (in windows
//      of lines when the bitmap itself would not fit), pick the lines written.
//
// The spill files lie in one private folder of the temporary folder, removed however
// the run ends.
#pragma once

#include <memory>

#include "input_handover.h"
#include "run_state.h"

namespace quorrin {

// Runs the three passes after StartRun has logged the start of the reading phase:
// the file size lines and "...-读入全部文件用时", the line count, the search phase's
// lines as the other ways log them, and the saving phase's. Sets lineCount,
// uniqueCount, totalBytes and the progress fields.
// Throws RunError when the spill folder cannot be made, filled or read (naming it and
// the reason), when a line is too long for the budget, when an input cannot be read
// or changes between the passes, and when the output cannot be written; ProgramEnd at
// a stop; std::bad_alloc. The output is replaced only at the very end.
//
// With a handover, the run goes on from what a run in memory had read when its input
// turned out too large for the budget: that content goes to the partitions first, and
// the rest of the input is read after it, with the same bytes as a run that took the
// external way from the start.
void RunExternalPath(Engine& engine, std::unique_ptr<HandedInput> handover = nullptr);

}  // namespace quorrin
