// The Start command: one whole deduplication run, synchronously on the caller's
// thread, with its path drivers: in memory up to 100,000,000 bytes of input,
// streaming above, and external (external_run.h) where the memory budget would not
// hold the other two.
#pragma once

#include <string>

#include "run_state.h"

namespace quorrin {

inline constexpr std::int64_t kStreamingThreshold = 100'000'000;
inline constexpr int kRunningTickerInterval = 1000;

struct RunOutcome {
  enum class Status {
    kCompleted,     // the output file holds the result; the summary was shown
    kFailed,        // nothing was written; `message` says why (also logged and shown)
    kNoOutputPath,  // the output path was empty: the add-files command ran instead
    kIgnored,       // Start while a stopped run winds down: nothing happened
  };
  Status status = Status::kCompleted;
  std::string message;
};

// Runs the Start command. Returns when the run has ended normally or failed without
// writing anything. A stop request or exhausted memory ends the program instead:
// StartRun then throws ProgramEnd (run_services.h) after unwinding, leaving every
// input file and the previous output file as they were.
RunOutcome StartRun(Engine& engine);

// The phases between loading and the summary, exposed for the tests.
void RunStreamingPath(Engine& engine);
void RunInMemoryPath(Engine& engine);

}  // namespace quorrin
