#include "run_services.h"

#include <cstdio>

#include "platform.h"
#include "window.h"

namespace quorrin {

std::string NumberToText(std::int64_t number) { return std::to_string(number); }

std::string NumberToText(double number) {
  char text[400];
  std::snprintf(text, sizeof text, "%.6f", number);
  std::string result = text;
  std::size_t point = result.find('.');
  if (point != std::string::npos) {
    std::size_t last = result.find_last_not_of('0');
    result.erase(last == point ? point : last + 1);
  }
  // A tiny negative value rounds to "-0.000000"; show it as 0.
  if (result == "-0") result = "0";
  return result;
}

std::string SecondsSince(Tick fromTick) {
  return NumberToText(static_cast<double>(platform::TickCount() - fromTick) / 1000.0);
}

std::string TenThousands(std::int64_t count) { return NumberToText(static_cast<double>(count) / 10000.0); }

std::string Megabytes(std::int64_t bytes) {
  return NumberToText(static_cast<double>(bytes) / 1000000.0);
}

std::string Say(const Engine& engine, Text text, std::initializer_list<std::string_view> args) {
  return Say(engine.language, text, args);
}

void Log(Engine& engine, Text text, std::initializer_list<std::string_view> args) {
  engine.window.AppendLog(Say(engine.language, text, args));
}

std::string Lines(const Engine& engine, std::int64_t lines) { return LineCount(engine.language, lines); }

void EndProgram(EndReason reason) { throw ProgramEnd{reason}; }

void OutOfMemoryStop(Engine& engine) {
  // Free what the run held first, so that the box itself can be shown.
  engine.ReleaseContainers();
  engine.window.ShowMessage(Say(engine, Text::kOutOfMemory), MessageButtons::kOk, MessageKind::kError);
  EndProgram(EndReason::kOutOfMemory);
}

void BeginPhase(RunState& state, int weight) {
  // Under the progress ticker's lock, with the ending phase's loop emptied: the
  // ticker never sees the new base with the old weight or the old loop, which would
  // put the bar ahead of the run (and back again once the new loop starts).
  std::lock_guard<std::mutex> lock(state.tickerMutex);
  state.progressBase.store(state.progressBase.load(std::memory_order_relaxed) +
                               state.phaseWeight.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  state.phaseWeight.store(weight, std::memory_order_relaxed);
  state.currentIndex.store(0, std::memory_order_relaxed);
  state.loopTotal.store(0, std::memory_order_relaxed);
}

void StartPhase(Engine& engine, int weight) {
  engine.state.phaseStartTick = platform::TickCount();
  BeginPhase(engine.state, weight);
  CheckStop(engine.state);
  engine.window.ProcessPendingMessages();
}

}  // namespace quorrin
