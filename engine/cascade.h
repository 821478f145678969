// A cascade over the listed files (the command line's --each): each file gets a result
// of its own, without its own repeats and without every line an earlier file holds,
// from one run with one index.
//
// The cascade is the joined run read another way: a line's first occurrence in the
// joined input lies in the first file that holds it, so the lines the joined run keeps,
// dealt out by the file they come from, are the files' results. Two things differ from
// joining: a file's last line ends at the end of that file (it never runs on into the
// next), and every file's result replaces its own target. All targets are renamed only
// once every one is complete; a failure leaves every one as it was (CommitOutputs).
// The file of left-out lines, when there is one, holds every line left out of every
// result, in input order, as in a joined run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorrin {

struct Engine;

struct Cascade {
  // Set by the front end: where each listed file's result goes, one target per listed
  // file in list order (the file itself, or a file of its name in another folder).
  // Empty: the listed files are joined into the one result at the output path. No
  // two targets may name one file (the front end refuses such a list).
  std::vector<std::string> targets;
  bool On() const { return !targets.empty(); }

  // Filled by a run, for the log and the summary: per listed file, its lines and the
  // lines written to its target.
  struct Counts {
    std::int64_t lines = 0;
    std::int64_t kept = 0;
  };
  std::vector<Counts> counts;

  // Runs in memory: where each file's content ends in the joined bytes (a line end
  // included where the file had none), then the index of each file's first line in
  // the line table (one entry more: the line count), then where each file's kept
  // lines end in the result lines.
  std::vector<std::size_t> contentEnds;
  std::vector<std::ptrdiff_t> firstLines;
  std::vector<std::size_t> resultEnds;

  // Empties what a run filled.
  void Reset();
};

// Runs in memory, after the split: each file's first line (from contentEnds) and its
// line count.
void FindFilesLines(Engine& engine);

// Runs in memory, after the search and whatever leaves lines out: the kept lines of
// each file.
void CountKeptByFile(Engine& engine);

// The log lines with each file's counts and target.
void LogFileCounts(Engine& engine);

// The summary's part with each file's target and kept lines.
std::string FileCountsSummary(const Engine& engine);

// The size of every target, summed (those that cannot be looked at count 0).
std::int64_t TargetsSize(const Engine& engine);

// True when the run writes to path: the output path, or, in a cascade, one of the
// targets.
bool IsRunOutput(Engine& engine, const std::string& path);

}  // namespace quorrin
