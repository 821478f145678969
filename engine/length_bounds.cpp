/*
 * Marks each still-unflagged line whose byte length falls outside the bounds as kLengthLine. The
 * work is split into pieces across the run's threads, and the per-piece counts are summed into
 * byLengthCount, taken from uniqueCount and logged.
 */
#include "length_bounds.h"

#include <algorithm>
#include <vector>

#include "run_services.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin {

void LeaveOutByLength(Engine& engine) {
  RunState& state = engine.state;
  DuplicateFlags& flags = engine.duplicateFlags;
  const LineTable& lines = engine.lineTable;
  const Count n = lines.size();
  // One walk over the flags and the table's words, in pieces shared by the run's
  // threads; each piece counts its own, summed after the loop.
  constexpr Count kPiece = Count{1} << 16;
  // Rounds up, so n = 100,000 gives 2 pieces (65,536 lines and 34,464 lines), and n = 0 gives
  // none.
  const std::size_t pieces = static_cast<std::size_t>((n + kPiece - 1) / kPiece);
  std::vector<std::int64_t> left(pieces, 0);
  ForEachPiece(
      engine.LoopCrew(), pieces,
      [&](std::size_t) {
        engine.window.ProcessPendingMessages();
        CheckStop(state);
      },
      [&](std::size_t p, Hand&) {
        const Count from = static_cast<Count>(p) * kPiece;
        const Count to = std::min(n, from + kPiece);
        std::int64_t count = 0;
        for (Count i = from; i < to; ++i) {
          std::uint8_t& flag = flags[static_cast<std::size_t>(i)];
          // Only lines with flag 0 are tested, so lines already flagged (repeats, remove-list
          // lines) keep their flag. Each piece touches only its own range of flags.
          if (flag == 0 && engine.OutsideLengths(lines.TextOf(lines.Entry(i)).size())) {
            flag = kLengthLine;
            ++count;
          }
        }
        // One slot per piece, so threads never share a counter.
        left[p] = count;
      });
  std::int64_t total = 0;
  for (std::int64_t count : left) total += count;
  state.byLengthCount = total;
  // Length-left-out lines move out of the unique count, keeping the totals summing to lines read.
  state.uniqueCount -= total;
  engine.window.AppendLog(ByLengthLogLine(engine, total));
}

std::string ByLengthLogLine(const Engine& engine, std::int64_t lines) {
  return Say(engine, Text::kByLengthCount, {Lines(engine, lines)});
}

}  // namespace quorrin
