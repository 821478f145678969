// Length bounds (the command line's --min-length and --max-length): lines shorter
// than Engine::minLength bytes or longer than Engine::maxLength are left out of the
// result, whichever way the run goes; lines are measured in bytes, never decoded.
//
// They are left out as the remove-lists leave theirs out: the first occurrence of
// such a line counts in RunState::byLengthCount, once per distinct line, and its
// repeats count as repeats, so that repeats + by the lists + by length + kept make
// the lines read. A line that a remove-list holds counts under the lists, whatever
// its length. Every occurrence goes to the file of left-out lines, in input order.
#pragma once

#include <cstdint>
#include <string>

#include "run_state.h"

namespace quorrin {

// In-memory and streaming runs, after the duplicate search and the remove-lists:
// flags as kLengthLine every kept line whose length is outside the bounds, sets
// byLengthCount, takes it from uniqueCount and logs it.
void LeaveOutByLength(Engine& engine);

// The log line with the count of lines left out by length.
std::string ByLengthLogLine(const Engine& engine, std::int64_t lines);

}  // namespace quorrin
