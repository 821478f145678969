#include "run_controller.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "duplicate_index.h"
#include "external_run.h"
#include "input_loader.h"
#include "length_bounds.h"
#include "line_splitter.h"
#include "platform.h"
#include "remove_lists.h"
#include "result_writers.h"
#include "run_services.h"
#include "search_while_reading.h"
#include "window.h"

namespace quorrin {
namespace {

void SetRunLock(Window& window, bool locked) {
  for (Control control : kRunLockControls) window.SetEnabled(control, !locked);
  window.SetEnabled(Control::kStopButton, locked);
}

// Whatever way a run leaves StartRun (its end, a failure, or the unwinding of a stop
// or of exhausted memory), the containers are released and a new Start is accepted.
class ActiveRun {
 public:
  explicit ActiveRun(Engine& engine) : engine_(engine) { engine_.runActive = true; }
  ~ActiveRun() {
    engine_.ReleaseContainers();
    engine_.runActive = false;
  }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

 private:
  Engine& engine_;
};

// The duplicate search's progress weight, less what the phases that only the
// command line's options add take of it.
int SearchWeight(const Engine& engine) {
  int weight = 55;
  if (!engine.removeLists.empty()) weight -= kRemoveListWeight;
  if (!engine.duplicatesPath.empty()) weight -= kLeftOutWeight;
  return weight;
}

// Loading, splitting and the duplicate search (and the remove-lists): the phases both
// paths share. The
// line estimate divides the input size by 10 on the streaming path, by 5 in memory.
// Returns false when the input turned out too large for the memory budget while it
// was loaded: the external run has then taken over from what was read, and done the
// whole run.
bool LoadSplitAndMark(Engine& engine, std::size_t estimateDivisor) {
  RunState& state = engine.state;

  std::unique_ptr<HandedInput> handover;
  SearchWhileReading alongside(engine);
  engine.inputBuffer = LoadInputFiles(engine, &handover, &alongside);
  if (handover) {
    RunExternalPath(engine, std::move(handover));
    return false;
  }
  Log(engine, Text::kReadTime, {SecondsSince(state.phaseStartTick)});

  Log(engine, Text::kSplitting);
  StartPhase(engine, 12);
  state.estimatedLines = static_cast<Count>(engine.inputBuffer.size() / estimateDivisor);
  state.lineCount =
      alongside.Active() ? SplitRestOfLines(engine, alongside.SplitEnd()) : SplitLines(engine);
  if (engine.cascade.On()) FindFilesLines(engine);
  Log(engine, Text::kSplitTime, {SecondsSince(state.phaseStartTick)});
  Log(engine, Text::kLinesBefore, {Lines(engine, state.lineCount)});

  Log(engine, Text::kFindingDuplicates);
  StartPhase(engine, SearchWeight(engine));
  state.loopTotal.store(static_cast<Count>(state.lineCount), std::memory_order_relaxed);
  // The lines searched while the input was read are not searched again.
  std::optional<DuplicateIndex> own;
  DuplicateIndex* index = nullptr;
  if (alongside.Active()) {
    index = &alongside.Index();
    state.uniqueCount = alongside.Unique() +
                        MarkMoreDuplicates(engine, *index, alongside.Searched(), true);
  } else {
    engine.duplicateFlags.assign(static_cast<std::size_t>(state.lineCount), 0);
    index = &own.emplace(engine.lineTable, LettersOf(engine), engine.Counting());
    state.uniqueCount = MarkDuplicates(engine, *index);
  }
  // A top needs the counts of its lines alone, taken once the lists and the bounds
  // have left theirs out.
  if (engine.writeCounts && engine.topLines < 0) CountLines(engine, *index);
  Log(engine, Text::kFindTime, {SecondsSince(state.phaseStartTick)});
  Log(engine, Text::kLinesAfter,
      {Lines(engine, state.uniqueCount), Lines(engine, state.lineCount - state.uniqueCount)});
  if (!engine.removeLists.empty()) RemoveListedLines(engine, *index);
  if (engine.lengthBounds) LeaveOutByLength(engine);
  if (engine.cascade.On()) CountKeptByFile(engine);
  if (engine.topLines >= 0) RankTopLines(engine, *index);
  index->Release();
  platform::ReturnFreedMemory();
  return true;
}

void ReleaseLinesAndFlags(Engine& engine) {
  engine.lineTable.Release();
  DuplicateFlags().swap(engine.duplicateFlags);
  std::vector<std::uint32_t>().swap(engine.lineCounts);
  std::vector<RankedLine>().swap(engine.topRanked);
}

// The closing summary: the duplicates removed, the lines kept and the total time;
// with remove-lists, the lines they removed as well, and with length bounds, the
// lines left out by length; in a cascade, each target's lines.
std::string SummaryText(const Engine& engine) {
  const RunState& state = engine.state;
  std::string text = Say(
      engine, Text::kSummaryCounts,
      {Lines(engine, state.lineCount - state.uniqueCount - state.listedCount - state.byLengthCount),
       Lines(engine, state.uniqueCount)});
  if (!engine.removeLists.empty()) {
    text += Say(engine, Text::kSummaryListed, {Lines(engine, state.listedCount)});
  }
  if (engine.lengthBounds) {
    text += Say(engine, Text::kSummaryByLength, {Lines(engine, state.byLengthCount)});
  }
  if (engine.cascade.On()) text += FileCountsSummary(engine);
  if (engine.topLines >= 0) {
    text += Say(engine, Text::kSummaryTop,
                {Lines(engine, std::min(engine.topLines, state.uniqueCount))});
  }
  return text + Say(engine, Text::kSummaryTime, {SecondsSince(state.runStartTick)});
}

}  // namespace

void RunStreamingPath(Engine& engine) {
  if (!LoadSplitAndMark(engine, 10)) return;
  if (!engine.duplicatesPath.empty()) WriteLeftOutLines(engine);
  Log(engine, Text::kSavingResult);
  StartPhase(engine, 23);
  StreamResultLines(engine);
  engine.state.SetTickerInterval(0);
  Log(engine, Text::kSaveTime, {SecondsSince(engine.state.phaseStartTick)});
  ReleaseLinesAndFlags(engine);
}

void RunInMemoryPath(Engine& engine) {
  if (!LoadSplitAndMark(engine, 5)) return;
  Log(engine, Text::kProcessing);
  StartPhase(engine, 18);
  BuildResultLines(engine);
  if (!engine.duplicatesPath.empty()) WriteLeftOutLines(engine);
  ReleaseLinesAndFlags(engine);
  Log(engine, Text::kProcessTime, {SecondsSince(engine.state.phaseStartTick)});
  MergeAndWriteBack(engine);
}

RunOutcome StartRun(Engine& engine) {
  if (engine.runActive) return {RunOutcome::Status::kIgnored, {}};
  RunState& state = engine.state;
  Window& window = engine.window;

  state.runStartTick = platform::TickCount();
  if (window.OutputPathText().empty()) {
    window.AddFiles();
    return {RunOutcome::Status::kNoOutputPath, {}};
  }
  // The fields are reset before the ticker wakes: it would otherwise show the last
  // run's end, and the bar would fall back to the start.
  ResetRunState(state, engine.stopBeforeRun);
  engine.cascade.Reset();
  state.SetTickerInterval(kRunningTickerInterval);
  window.SetProgressPosition(1);
  SetRunLock(window, true);
  ActiveRun active(engine);
  Log(engine, Text::kReadingFiles);
  state.phaseStartTick = platform::TickCount();
  CheckStop(state);
  window.ProcessPendingMessages();

  try {
    CheckInputs(engine);
    CheckRemoveLists(engine);
    engine.memoryBudget.counting = engine.Counting();
    if (TakesExternalRun(engine.memoryBudget, state.totalBytes - engine.memoryBudget.guessedBytes)) {
      RunExternalPath(engine);
    } else if (state.totalBytes > kStreamingThreshold) {
      RunStreamingPath(engine);
    } else {
      RunInMemoryPath(engine);
    }
  } catch (const RunError& error) {
    // A wait that a stop signal broke (a pipe given as the output, whose reader does
    // not read) fails its call: that failure is the stop.
    CheckStop(state);
    // Nothing was written: the failure is told in the log and in the closing box
    // instead of the summary.
    state.SetTickerInterval(0);
    engine.ReleaseContainers();
    const std::string message = error.In(engine.language);
    window.AppendLog("\r\n-" + message + "\r\n");
    window.ShowMessage(message, MessageButtons::kOk, MessageKind::kError);
    SetRunLock(window, false);
    return {RunOutcome::Status::kFailed, message};
  } catch (const std::bad_alloc&) {
    OutOfMemoryStop(engine);
  }

  if (engine.cascade.On()) LogFileCounts(engine);
  Log(engine, Text::kTotalTime, {SecondsSince(state.runStartTick)});
  const std::int64_t size = engine.cascade.On() ? TargetsSize(engine)
                                                : platform::FileSizeByName(window.OutputPathText());
  Log(engine, Text::kResultSize, {Megabytes(size)});
  window.ShowMessage(SummaryText(engine), MessageButtons::kOk, MessageKind::kInformation);
  engine.textAccumulator.Release();
  SetRunLock(window, false);
  state.SetTickerInterval(0);
  return {RunOutcome::Status::kCompleted, {}};
}

}  // namespace quorrin
