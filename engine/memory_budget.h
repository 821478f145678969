// How much memory and which scratch folder a run may use, and when a run takes the
// external way (spill files on disk) instead of holding the whole input in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorrin {

struct MemoryBudget {
  // Bytes of resident memory the external run keeps within, file pages included.
  // 0: no budget was set, and a run never takes the external way on its own (the
  // Windows program's runs stay as they are).
  std::int64_t bytes = 0;
  // Folder in which the external run makes its private spill folder; empty: the
  // system's temporary folder.
  std::string spillParent;
  // Take the external way whatever the input's size.
  bool forceExternal = false;
  // The part of the run's expected size (RunState::totalBytes) that is a guess: what a
  // front end adds for compressed inputs, whose content is known only once inflated.
  // It may choose the streaming way, never the external one: a run counts such input
  // by what it inflates to, and turns to the external way when that passes the budget.
  std::int64_t guessedBytes = 0;

  // Test seam: the 64-bit hash that places lines in partitions and in a partition's
  // index, given the line's bytes and a seed that differs per use. Null: the
  // engine's own. Tests force collisions with it; the result must not change. Under
  // Engine::ignoreCase it must give lines that differ only in letter case one hash.
  using LineHash = std::uint64_t (*)(const char* bytes, std::size_t n, std::uint64_t seed);
  LineHash lineHash = nullptr;

  // The run counts occurrences (Engine::Counting): its run in memory holds a count
  // per line and a larger duplicate index. Set by StartRun.
  bool counting = false;
};

// What the in-memory and streaming runs hold at their peak for an input of this size:
// the input, one table word per line, one flag per line and the duplicate index.
// Measured 2.4 x the input at 50,000,000 lines and 2.9 x at 5,000,000 (word lists
// of about ten bytes a line); shorter lines need more. A run that counts holds four
// bytes a line more, and ten a distinct line in its index: about 0.8 x the input.
std::int64_t EstimatedInMemoryPeak(std::int64_t inputBytes, bool counting = false);

// True when a run over inputBytes takes the external way under this budget.
bool TakesExternalRun(const MemoryBudget& budget, std::int64_t inputBytes);

// The most content a run may load into memory under this budget before it turns to
// the external way (what TakesExternalRun still keeps in memory); -1: no limit (no
// budget, or the way is forced).
std::int64_t InMemoryInputLimit(const MemoryBudget& budget);

// The budget a front end gives when the user names none: half of the memory
// available to the process (platform::AvailableMemory), at least 16 MiB.
std::int64_t DefaultMemoryBudget();

// What the decompressor of a compressed input or list (SourceFile's bufferBytes) may
// hold under a budget of budgetBytes: an eighth of it, up to the sizes that inflate
// fastest; 0 (those sizes) without a budget.
std::size_t DecompressorBytes(std::int64_t budgetBytes);

// What a decoder on several threads (SourceFile::SetDecoderThreads) may hold in all
// under a budget of budgetBytes: a sixteenth of it, where a stream's blocks need tens
// of MiB a thread; no limit without a budget.
std::uint64_t ThreadedDecoderBytes(std::int64_t budgetBytes);

// The least budget the external run accepts: below it the fixed costs of the
// process alone would not fit.
inline constexpr std::int64_t kLeastMemoryBudget = std::int64_t{1} << 20;

}  // namespace quorrin
