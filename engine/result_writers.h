// The two ways a run writes its result. Both produce the same bytes: one record per
// kept line, in order of first occurrence, each the line's bytes followed by CR LF
// (LF alone where Engine::lineFeedOnly asks for it);
// zero kept lines give an empty file. Both replace the output file whole or not at
// all: the result goes to a temporary file beside it that is renamed over it only
// once complete, so a stop, a failure or exhausted memory leaves the old file as it
// was (by default the output file is the input file itself). An output that is a
// device or a pipe is written straight through instead, as standard output is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform.h"
#include "run_state.h"

namespace quorrin {

inline constexpr Count kStreamingBatch = 500'000;

// In-memory path, results phase: collects the kept lines, each followed by the line end,
// into resultLines. Checks for a stop after every line index but the last kept one.
void BuildResultLines(Engine& engine);

// In-memory path, merge and write-back phases: moves resultLines into the text
// accumulator, then writes it to the output path with one write. Logs both phases,
// turns the progress refresh off. Throws RunError when the file cannot be written.
void MergeAndWriteBack(Engine& engine);

// Streaming path: walks the LineTable in batches of 500,000 line indices and appends
// each batch's kept lines to the output. A stop is honoured between batches. Throws
// RunError when the file cannot be written.
void StreamResultLines(Engine& engine);

// The output's replacement, for every way of running: opened for the output path
// (standard output for "-" where the front end has one), written, committed. Each
// throws RunError naming the path and the reason when the system refuses; for an
// output written straight through (a device, a pipe) the message says that what
// reached it stays there.
void OpenOutput(Engine& engine, const std::string& path, platform::ReplacementFile& file);
// Opens Engine::duplicatesOutput for Engine::duplicatesPath.
void OpenLeftOutOutput(Engine& engine);
void WriteOutput(platform::ReplacementFile& file, const std::string& path, const char* bytes,
                 std::size_t n);
// Commits the result and, when the run writes one, the file of left-out lines
// (Engine::duplicatesOutput): both are finished before either replaces its target,
// and a failure at any step leaves both targets as they were.
void CommitOutputs(Engine& engine, platform::ReplacementFile& file, const std::string& path);

// The same for any number of results (a cascade's): all of them and the file of
// left-out lines are finished before any replaces its target; a failure at any step
// (a rename that fails after others succeeded included) leaves every target as it
// was, or throws a RunError naming the one that could not be put back.
struct Output {
  platform::ReplacementFile* file;
  const std::string* path;
};
void CommitOutputs(Engine& engine, const std::vector<Output>& results);

// A cascade's results (cascade.h), one for each target, written one after the other:
// each is opened, written, then closed (finished) to free its descriptor, and all
// are committed together at the end. Each call throws RunError naming the target;
// Close honours a stop after the file, so that a stop between files, or after the
// last one and before the renames, leaves every target as it was. The files not
// committed are deleted with the object.
class CascadeOutputs {
 public:
  explicit CascadeOutputs(Engine& engine);
  platform::ReplacementFile& Open(std::size_t i);
  void Close(std::size_t i);
  void Commit();

 private:
  Engine& engine_;
  std::vector<platform::ReplacementFile> files_;
};

// The phase that writes every left-out line (flag not 0), in input order, each
// followed by the line end, to the temporary file of Engine::duplicatesPath; CommitOutputs
// puts it in place. Logs its start and time. Throws RunError when it cannot be
// written.
void WriteLeftOutLines(Engine& engine);

// Progress weight of that phase, taken from the duplicate search's.
inline constexpr int kLeftOutWeight = 5;

}  // namespace quorrin
