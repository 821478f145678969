// The line rule of the whole system, and the splitting phase that applies it.
//
// A line is a maximal run of bytes other than CR (0x0D) and LF (0x0A). A line ends
// at a CR or LF byte; an LF right after that byte belongs to the same terminator, so
// CR LF, LF, CR and LF LF each end one line, and LF CR ends a line and then an empty
// one. Empty lines are read but never stored. Bytes are kept exactly as they are.
#pragma once

#include <cstddef>

#include "run_state.h"

namespace quorrin {

// Number of non-empty lines in [data, data + size) under the line rule.
std::size_t CountLines(const char* data, std::size_t size);

// Hands InputBuffer over to the LineTable (InputBuffer ends empty) and fills the
// table with every non-empty line in input order; returns their number. Reads
// estimatedLines (for loopTotal); writes loopTotal and currentIndex. Calls
// ProcessPendingMessages and the stop check once per line read, empty or not.
Count SplitLines(Engine& engine);

}  // namespace quorrin
