// The engine's words: every log line, summary and failure a run reports, in each
// language a front end may choose for its Engine (Engine::language). The window
// speaks Chinese; the command-line tool chooses by the locale.
//
// A text is looked up by its Text and filled in by place: {1}, {2}, ... stand for
// the arguments in order. Numbers come already rendered (NumberToText, Megabytes,
// SecondsSince); a count of lines goes through LineCount, which Chinese shows in 万
// (ten thousands) and English whole.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin {

enum class Language { kChinese, kEnglish };

enum class Text {
  // The log of a run, phase by phase.
  kAllFilesSize,          // {1} M
  kReadingFiles,
  kFileSize,              // {1} file number, {2} bytes
  kFileLooksLikeUtf16,    // {1} file number
  kReadTime,              // {1} seconds
  kSplitting,
  kSplitTime,
  kLinesBefore,           // {1} lines
  kPartitions,            // {1} count, {2} M spilled, {3} M budget
  kFindingDuplicates,
  kFindTime,
  kLinesAfter,            // {1} lines kept, {2} repeats
  kRemovingListed,
  kRemoveListedTime,
  kListedCount,           // {1} lines
  kByLengthCount,         // {1} lines
  kSavingLeftOut,
  kSaveLeftOutTime,
  kProcessing,
  kProcessTime,
  kMerging,
  kMergeTime,
  kWritingBack,
  kWriteBackTime,
  kSavingResult,
  kSaveTime,
  kTotalTime,             // {1} seconds
  kResultSize,            // {1} M
  kFileCounts,            // {1} file number, {2} lines, {3} lines written, {4} its target
  // The closing summary: the counts, the remove-lists' count when there are lists,
  // the count left out by length when a bound is given, each target's count in a
  // cascade, and the time, one after the other.
  kSummaryCounts,         // {1} repeats removed, {2} lines kept
  kSummaryListed,         // {1} lines
  kSummaryByLength,       // {1} lines
  kSummaryFile,           // {1} a cascade's target, {2} lines written to it
  kSummaryTop,            // {1} lines
  kSummaryTime,           // {1} seconds
  kOutOfMemory,
  // Failures that end a run with nothing changed.
  kReadFailed,            // {1} path, {2} reason
  kUnreadableInput,       // {1} path, {2} reason
  kUnreadableOutputInput, // {1} path, {2} reason
  kUnreadableList,        // {1} path, {2} reason
  kSaveFailed,            // {1} path, {2} reason
  kSaveFailedThrough,     // {1} path, {2} reason: a device or a pipe, partly written
  kLeftOutNotPutBack,     // {1} path, {2} reason, {3} file of left-out lines, {4} reason
  kLeftOutSentThrough,    // {1} path, {2} reason, {3} file of left-out lines
  kResultNotPutBack,      // {1} path, {2} reason, {3} another target, {4} reason
  kResultSentThrough,     // {1} path, {2} reason, {3} another target
  kSpillWriteFailed,      // {1} folder, {2} reason
  kSpillReadFailed,       // {1} folder, {2} reason
  kSpillFolderUnusable,   // {1} folder, {2} reason
  kSpillSpaceShort,       // {1} folder, {2} M needed, {3} M free
  kChangedDuringRun,      // {1} path
  kLineTooLong,           // {1} bytes, {2} M budget
};

// The text in `language`, each {n} replaced by the n-th argument.
std::string Say(Language language, Text text, std::initializer_list<std::string_view> args = {});
std::string Say(Language language, Text text, const std::vector<std::string>& args);

// A count of lines as the texts show it: 0.0003 (万) in Chinese, 3 in English.
std::string LineCount(Language language, std::int64_t lines);

}  // namespace quorrin
