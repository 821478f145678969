#include "run_controller.h"

#include <new>

#include "duplicate_index.h"
#include "external_run.h"
#include "input_loader.h"
#include "line_splitter.h"
#include "platform.h"
#include "remove_lists.h"
#include "result_writers.h"
#include "run_services.h"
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
void LoadSplitAndMark(Engine& engine, std::size_t estimateDivisor) {
  RunState& state = engine.state;
  Window& window = engine.window;

  engine.inputBuffer = LoadInputFiles(engine);
  window.AppendLog("...-读入全部文件用时： " + SecondsSince(state.phaseStartTick) + " 秒 \r\n");

  window.AppendLog("\r\n-正在分割文本，请稍候............");
  StartPhase(engine, 12);
  state.estimatedLines = static_cast<Count>(engine.inputBuffer.size() / estimateDivisor);
  state.lineCount = SplitLines(engine);
  window.AppendLog("-分割文本用时： " + SecondsSince(state.phaseStartTick) + " 秒 \r\n");
  window.AppendLog("-处理前文件行数： " + TenThousands(state.lineCount) + "万行。\r\n");

  window.AppendLog("\r\n-正在找出重复，请稍候............");
  StartPhase(engine, SearchWeight(engine));
  engine.duplicateFlags.assign(static_cast<std::size_t>(state.lineCount), 0);
  state.loopTotal.store(static_cast<Count>(state.lineCount), std::memory_order_relaxed);
  DuplicateIndex index(engine.lineTable);
  state.uniqueCount = MarkDuplicates(engine, index);
  window.AppendLog("-找出重复用时： " + SecondsSince(state.phaseStartTick) + " 秒 \r\n");
  window.AppendLog("-处理后文件行数： " + TenThousands(state.uniqueCount) + "万行。 重复数：" +
                   TenThousands(state.lineCount - state.uniqueCount) + "万\r\n");
  if (!engine.removeLists.empty()) RemoveListedLines(engine, index);
  index.Release();
  platform::ReturnFreedMemory();
}

void ReleaseLinesAndFlags(Engine& engine) {
  engine.lineTable.Release();
  DuplicateFlags().swap(engine.duplicateFlags);
}

// The closing summary: the duplicates removed, the lines kept and the total time;
// with remove-lists, the lines they removed as well.
std::string SummaryText(const Engine& engine) {
  const RunState& state = engine.state;
  std::string text = "去除重复数：" +
                     TenThousands(state.lineCount - state.uniqueCount - state.listedCount) +
                     "万,不重复数：" + TenThousands(state.uniqueCount) + "万, ";
  if (!engine.removeLists.empty()) text += "按名单去除数：" + TenThousands(state.listedCount) + "万, ";
  return text + "总用时:" + SecondsSince(state.runStartTick) + " 秒 ";
}

}  // namespace

void RunStreamingPath(Engine& engine) {
  LoadSplitAndMark(engine, 10);
  if (!engine.duplicatesPath.empty()) WriteLeftOutLines(engine);
  engine.window.AppendLog("\r\n-正在保存结果到文件，请稍候.......");
  StartPhase(engine, 23);
  StreamResultLines(engine);
  engine.state.SetTickerInterval(0);
  engine.window.AppendLog("-保存结果到文件用时： " + SecondsSince(engine.state.phaseStartTick) +
                          " 秒 \r\n");
  ReleaseLinesAndFlags(engine);
}

void RunInMemoryPath(Engine& engine) {
  LoadSplitAndMark(engine, 5);
  engine.window.AppendLog("\r\n-正在处理结果，请稍候............");
  StartPhase(engine, 18);
  BuildResultLines(engine);
  if (!engine.duplicatesPath.empty()) WriteLeftOutLines(engine);
  ReleaseLinesAndFlags(engine);
  engine.window.AppendLog("-处理结果用时： " + SecondsSince(engine.state.phaseStartTick) +
                          " 秒 \r\n");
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
  state.SetTickerInterval(kRunningTickerInterval);
  window.SetProgressPosition(1);
  SetRunLock(window, true);
  ActiveRun active(engine);
  ResetRunState(state);
  window.AppendLog("\r\n-正在读入文件.......... ");
  state.phaseStartTick = platform::TickCount();
  CheckStop(state);
  window.ProcessPendingMessages();

  try {
    CheckRemoveLists(engine);
    if (TakesExternalRun(engine.memoryBudget, state.totalBytes)) {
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
    window.AppendLog(std::string("\r\n-") + error.what() + "\r\n");
    window.ShowMessage(error.what(), MessageButtons::kOk, MessageKind::kError);
    SetRunLock(window, false);
    return {RunOutcome::Status::kFailed, error.what()};
  } catch (const std::bad_alloc&) {
    OutOfMemoryStop(engine);
  }

  window.AppendLog("-总用时： " + SecondsSince(state.runStartTick) + " 秒 \r\n");
  const std::int64_t size = platform::FileSizeByName(window.OutputPathText());
  window.AppendLog("-结果文件大小： " + Megabytes(size) + " M \r\n");
  window.ShowMessage(SummaryText(engine), MessageButtons::kOk, MessageKind::kInformation);
  engine.textAccumulator.Release();
  SetRunLock(window, false);
  state.SetTickerInterval(0);
  return {RunOutcome::Status::kCompleted, {}};
}

}  // namespace quorrin
