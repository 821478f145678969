#include "length_bounds.h"

#include "run_services.h"
#include "window.h"

namespace quorrin {

void LeaveOutByLength(Engine& engine) {
  RunState& state = engine.state;
  DuplicateFlags& flags = engine.duplicateFlags;
  const LineTable& lines = engine.lineTable;
  const Count n = lines.size();
  std::int64_t left = 0;
  // One walk over the flags and the table's words, in order; a stop is honoured
  // every million lines.
  constexpr Count kStopEvery = Count{1} << 20;
  for (Count from = 0; from < n; from += kStopEvery) {
    const Count to = n - from > kStopEvery ? from + kStopEvery : n;
    for (Count i = from; i < to; ++i) {
      std::uint8_t& flag = flags[static_cast<std::size_t>(i)];
      if (flag == 0 && engine.OutsideLengths(lines.TextOf(lines.Entry(i)).size())) {
        flag = kLengthLine;
        ++left;
      }
    }
    engine.window.ProcessPendingMessages();
    CheckStop(state);
  }
  state.byLengthCount = left;
  state.uniqueCount -= left;
  engine.window.AppendLog(ByLengthLogLine(engine, left));
}

std::string ByLengthLogLine(const Engine& engine, std::int64_t lines) {
  return Say(engine, Text::kByLengthCount, {Lines(engine, lines)});
}

}  // namespace quorrin
