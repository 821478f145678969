// Remove-lists: files of lines that a run leaves out of its result (Engine::
// removeLists). A line of the input that also appears in any list is not written,
// whichever way the run goes; it counts in RunState::listedCount, once per distinct
// line. Lists follow the content rule of the inputs (each list's content ends before
// its first 0x00 or 0x1A; lines end at CR, LF or CR LF; empty lines are ignored) and
// are read decompressed when the run reads compressed files. They are read in
// pieces, never whole, and always before anything is written, so a list may also be
// the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "run_state.h"

namespace quorrin {

class DuplicateIndex;

// Opens every list once, before the run reads its input, so that a list that cannot
// be read ends the run before anything else happens (a pipe is left to its one
// reading). Throws RunError naming the list and the reason.
void CheckRemoveLists(Engine& engine);

// The bytes of the lists' files, for the progress of the phases that read them (a
// list whose size cannot be read counts 0).
std::int64_t RemoveListBytes(const Engine& engine);

// Calls take(bytes, n) for every non-empty line of every list, in list order; calls
// read(bytes) after every piece with the bytes of content read so far, for progress
// and the stop check. Throws RunError naming a list that fails part-way (a read error,
// corrupt compressed data).
void ForEachListedLine(Engine& engine,
                       const std::function<void(const char* bytes, std::size_t n)>& take,
                       const std::function<void(std::int64_t read)>& read);

// In-memory and streaming runs, after the duplicate search: flags as kListedLine the
// first occurrence of every line of `index` that a list holds, sets listedCount and
// takes those lines off uniqueCount. Logs its start, its time and the count.
void RemoveListedLines(Engine& engine, const DuplicateIndex& index);

// Progress weight of that phase, taken from the duplicate search's.
inline constexpr int kRemoveListWeight = 7;

// The log line that tells how many lines the lists removed.
std::string ListedCountLogLine(const Engine& engine, std::int64_t listed);

}  // namespace quorrin
