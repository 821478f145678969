// The external run's three passes, and what they share: the class that holds the
// run (its plan, its listed files, the partitions of the first pass and the kept
// files of the second) and whose work is spread over the files named after each part:
//
//   external_run.cpp        the run from start to end, the listed files read (twice),
//                           and the first pass, which deals the lines into partitions;
//   partition_search.cpp    the second pass, every partition searched on its own;
//   external_counts.cpp     the counted lines merged into number order, and the most
//                           frequent lines picked from them;
//   external_last_pass.cpp  the third pass, the kept lines written.
//
// Only those files include this one; the rest of the engine calls RunExternalPath
// (external_run.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "external_plan.h"
#include "input_handover.h"
#include "input_loader.h"
#include "kept_lines.h"
#include "memory_budget.h"
#include "partition_index.h"
#include "platform.h"
#include "run_services.h"
#include "run_state.h"
#include "spill_folder.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin::external {

[[noreturn]] inline void ThrowChanged(const std::string& path) {
  throw RunError(Text::kChangedDuringRun, {path});
}

// A line longer than the budget can carry fails the run.
[[noreturn]] void ThrowTooLong(std::size_t maxLine, Bytes budget);

// Thrown inside a partition's search when the loop of searches is abandoned; the
// piece drops it.
struct Abandoned {};

// Sizes of listed files and partitions go to the progress fields in KiB: a 32-bit
// Count does not reach several GB of bytes.
inline Count InKiB(Bytes bytes) { return static_cast<Count>(bytes / kKiB); }

// The input's lines of one hash range, and the remove-lists' lines of the same range.
struct Partition {
  std::string name;
  SpillFile lines;
  SpillFile listed;  // no path when the run has no remove-lists
  int depth = 0;
};

// What a searching thread keeps from one partition's search to the next: the arena
// of its lines and the index's slots. Fresh memory for every partition cost each of
// its pages a fault, on a worker (whose allocator gives freed memory back to the
// system at once) 140,000 of them at 50,000,000 lines.
struct SearchRoom {
  ByteBuffer arena;
  std::vector<std::uint64_t> slots;
};

// A file of counted lines read back, record by record.
class CountedReader {
 public:
  CountedReader(const SpillFolder& folder, const std::string& path, std::size_t buffer)
      : in_(folder, path, buffer) {}

  // Moves to the next record; false past the last.
  bool Next() {
    if (in_.AtEnd()) return false;
    number += in_.Varint();
    count = in_.Varint();
    length = in_.Varint();
    return true;
  }

  std::uint64_t number = 0;
  std::uint64_t count = 0;
  std::uint64_t length = 0;

 private:
  SpillReader in_;
};

class ExternalRun {
 public:
  ExternalRun(Engine& engine, std::unique_ptr<HandedInput> handover)
      : handover_(std::move(handover)),
        engine_(engine),
        state_(engine.state),
        window_(engine.window),
        hash_(engine.memoryBudget.lineHash != nullptr ? engine.memoryBudget.lineHash
              : engine.ignoreCase                     ? OwnLineHashAnyCase
                                                      : OwnLineHash) {}

  void Run();

 private:
  void ListSources();
  void CheckFreeSpace(const SpillFolder& folder, Bytes need);
  Bytes SpillBoundAfterFirstPass() const;
  void SplitIntoPartitions(const SpillFolder& folder);
  void ReadSources(const SpillFolder& folder, const std::function<void(const char*, std::size_t)>& content,
                   const std::function<std::uint64_t()>& endFile, Bytes& readSoFar);
  void FindDuplicates(const SpillFolder& folder);
  // Deletes a partition's files (its lines and its remove-list lines), read for the
  // last time.
  static void RemoveSpilled(const Partition& part) {
    if (!part.lines.path.empty()) platform::RemoveFile(part.lines.path);
    if (!part.listed.path.empty()) platform::RemoveFile(part.listed.path);
  }
  void Search(const SpillFolder& folder, const Partition& part, SearchRoom& room,
              std::vector<std::string>& kept, const std::function<void()>& duty);
  std::vector<Partition> Split(const SpillFolder& folder, const Partition& part,
                               const std::function<void()>& duty);
  PartitionIndex::Met InsertLong(PartitionIndex& index, ByteBuffer& arena, SpillReader& in, std::size_t n,
                                 std::uint64_t number, bool fromList, std::size_t* at);
  std::size_t CountedFanIn() const;
  void GatherCounted(const SpillFolder& folder);
  void ReadInputAgain(const std::function<void(const char*, std::size_t)>& content,
                      const std::function<void(std::size_t)>& startFile = {});
  void ReadLinesAgain(const std::function<void(const char*, std::size_t)>& emit, std::uint64_t& number,
                      const std::function<void(std::size_t)>& startFile = {});
  [[noreturn]] void ChangedInput() const;
  void CloseSources();
  void WriteKeptBlocks(const SpillFolder& folder, RecordOutput& kept, RecordOutput* leftOut);
  void WriteKeptLines(const SpillFolder& folder);
  void WriteCascade(const SpillFolder& folder);
  void WriteTopLines(const SpillFolder& folder, platform::ReplacementFile& output,
                     const std::string& path, std::optional<RecordOutput>& leftOut);

  // The run's thread's duty between pieces of a loop: the window's messages, and a
  // stop.
  LoopDuty Duty() {
    return [this](std::size_t) {
      window_.ProcessPendingMessages();
      CheckStop(state_);
    };
  }

  std::unique_ptr<HandedInput> handover_;
  Engine& engine_;
  RunState& state_;
  Window& window_;
  MemoryBudget::LineHash hash_;
  Plan plan_;
  std::vector<InputSource> sources_;
  Bytes knownBytes_ = 0;
  std::vector<Partition> partitions_;
  std::vector<std::string> keptFiles_;
  std::string blockEnds_;  // the first pass's line count at the end of every block
  std::uint64_t lines_ = 0;
  std::size_t longest_ = 0;  // the longest line of the input and the lists
  std::atomic<std::uint64_t> unique_{0};
  std::atomic<std::uint64_t> listed_{0};
  std::atomic<std::uint64_t> byLength_{0};
  std::atomic<Bytes> searched_{0};
  // Counting occurrences (--count, --top): the partitions' kept lines go out with
  // their counts, gathered into one file in number order before the last pass.
  const bool counting_ = engine_.Counting();
  const Bytes countBytes_ = counting_ ? kCountBytesPerRecord : 0;
  std::string counted_;
};

}  // namespace quorrin::external
