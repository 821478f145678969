/*
 * Fills and reports a cascade's per-file counts: FindFilesLines turns contentEnds into firstLines
 * and line counts, CountKeptByFile counts kept lines between consecutive first lines, and the log
 * and summary read those counts. Reset comes first, as it sizes counts to the targets.
 */
#include "cascade.h"

#include <algorithm>

#include "platform.h"
#include "run_services.h"
#include "run_state.h"
#include "window.h"

namespace quorrin {

void Cascade::Reset() {
  // One zeroed entry per target; the later steps index counts by file without growing it.
  counts.assign(targets.size(), Counts{});
  contentEnds.clear();
  firstLines.clear();
  resultEnds.clear();
}

// The lines lie in the table in the order of their offsets, so a file's first line is
// the first one that starts at or past the end of the files before it.
void FindFilesLines(Engine& engine) {
  Cascade& cascade = engine.cascade;
  const LineTable& lines = engine.lineTable;
  cascade.firstLines.assign(1, 0);
  Count from = 0;
  for (std::size_t i = 0; i < cascade.contentEnds.size(); ++i) {
    const std::size_t end = cascade.contentEnds[i];
    Count low = from, high = lines.size();
    // Lower bound from the previous file's first line: low ends at the first line starting at or
    // past end. Offsets 0, 4, 9 with end 9 give low 2, so two lines.
    while (low < high) {
      const Count middle = low + (high - low) / 2;
      if (LineTable::OffsetOf(lines.Entry(middle)) < end) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    cascade.counts[i].lines = low - from;
    cascade.firstLines.push_back(low);
    from = low;
  }
}

void CountKeptByFile(Engine& engine) {
  Cascade& cascade = engine.cascade;
  const DuplicateFlags& flags = engine.duplicateFlags;
  for (std::size_t i = 0; i + 1 < cascade.firstLines.size(); ++i) {
    // A flag of 0 marks a kept line; firstLines' extra last entry bounds the last file.
    cascade.counts[i].kept = std::count(flags.begin() + cascade.firstLines[i],
                                        flags.begin() + cascade.firstLines[i + 1], std::uint8_t{0});
  }
}

void LogFileCounts(Engine& engine) {
  const Cascade& cascade = engine.cascade;
  for (std::size_t i = 0; i < cascade.targets.size(); ++i) {
    Log(engine, Text::kFileCounts,
        {NumberToText(static_cast<std::int64_t>(i + 1)), Lines(engine, cascade.counts[i].lines),
         Lines(engine, cascade.counts[i].kept), cascade.targets[i]});
  }
}

std::string FileCountsSummary(const Engine& engine) {
  const Cascade& cascade = engine.cascade;
  std::string text;
  for (std::size_t i = 0; i < cascade.targets.size(); ++i) {
    text += Say(engine, Text::kSummaryFile, {cascade.targets[i], Lines(engine, cascade.counts[i].kept)});
  }
  return text;
}

std::int64_t TargetsSize(const Engine& engine) {
  std::int64_t size = 0;
  for (const std::string& target : engine.cascade.targets) {
    // A size below zero (file not looked at) adds nothing.
    size += std::max<std::int64_t>(platform::FileSizeByName(target), 0);
  }
  return size;
}

bool IsRunOutput(Engine& engine, const std::string& path) {
  auto same = [&](const std::string& output) {
    // An empty output never matches; equal text is checked before asking the file system.
    return !output.empty() && (path == output || platform::SameFile(path, output));
  };
  if (same(engine.window.OutputPathText())) return true;
  return std::any_of(engine.cascade.targets.begin(), engine.cascade.targets.end(), same);
}

}  // namespace quorrin
