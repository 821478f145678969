// One engine with a fake window, and a way to run it over files.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_window.h"
#include "file_list.h"
#include "run_controller.h"
#include "run_services.h"

namespace quorrin::testing {

enum class OutputPath { kInMemory, kStreaming, kExternal };

inline const char* PathName(OutputPath path) {
  switch (path) {
    case OutputPath::kInMemory:
      return "InMemory";
    case OutputPath::kStreaming:
      return "Streaming";
    case OutputPath::kExternal:
      return "External";
  }
  return "";
}

// Pieces, partition buffers and a partition's share of a few KiB: the external run
// splits its partitions on inputs of tens of kilobytes.
inline constexpr std::int64_t kTinyBudget = 64 * 1024;

// A table of cases run on every way: each case once per way, named Way_Case.
template <typename Case>
struct PathAndCase {
  OutputPath path;
  Case c;
};

template <typename Case>
void PrintTo(const PathAndCase<Case>& run, std::ostream* out) {
  *out << PathName(run.path) << "_" << run.c.name;
}

template <typename Case>
std::vector<PathAndCase<Case>> OnEveryPath(const std::vector<Case>& cases) {
  std::vector<PathAndCase<Case>> runs;
  for (OutputPath path : {OutputPath::kInMemory, OutputPath::kStreaming, OutputPath::kExternal}) {
    for (const Case& c : cases) runs.push_back({path, c});
  }
  return runs;
}

struct RunHarness {
  FakeWindow window;
  Engine engine{window};
  std::optional<EndReason> ended;

  // Lists the files as the window would (recount, default output path), overrides
  // the output path when one is given, forces the path (through totalBytes, or the
  // memory budget for the external run, whose size and folder the test may have set
  // in engine.memoryBudget), and runs.
  RunOutcome Run(const std::vector<std::string>& files, const std::string& output,
                 OutputPath path) {
    window.items = files;
    RecountFiles(engine);
    if (!output.empty()) window.outputPath = output;
    engine.state.totalBytes = path == OutputPath::kStreaming ? kStreamingThreshold + 1 : 0;
    engine.memoryBudget.forceExternal = path == OutputPath::kExternal;
    if (path != OutputPath::kExternal) engine.memoryBudget.bytes = 0;
    try {
      return StartRun(engine);
    } catch (const ProgramEnd& end) {
      ended = end.reason;
      return {RunOutcome::Status::kFailed, "ended"};
    }
  }
};

}  // namespace quorrin::testing
