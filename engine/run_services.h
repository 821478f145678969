// Small operations every phase of a run shares: number rendering for the log, the
// stop test, ending the program, the out-of-memory stop and the start of a weighted
// phase.
#pragma once

#include <cstdint>
#include <string>

#include "run_state.h"

namespace quorrin {

// Integers in decimal with a leading "-" when negative, no grouping: -1, 305.
std::string NumberToText(std::int64_t number);
// Reals in fixed point with six decimals, rounded to nearest, trailing zeros and a
// bare decimal point removed; never an exponent: 10.531, 2, 0.333333, -0.000001.
std::string NumberToText(double number);

// (now - fromTick) / 1000.0 as text: the duration shown in log lines.
std::string SecondsSince(Tick fromTick);
// count / 10,000.0 as text: line counts in 万.
std::string TenThousands(std::int64_t count);
// bytes / 1,000,000.0 as text: sizes in M.
std::string Megabytes(std::int64_t bytes);

// Why the program ends early.
enum class EndReason {
  kStopRequested,  // Stop, closing the window, or an interrupt
  kOutOfMemory,    // after the "内存不足" box
};

// Thrown by EndProgram. Unwinding it closes every file the run holds and deletes
// every temporary file; the front end catches it at the top of its Start handler and
// ends the process. Deliberately not a std::exception, so that no generic handler
// on the way swallows it.
struct ProgramEnd {
  EndReason reason;
};

[[noreturn]] void EndProgram(EndReason reason);

// A text of the catalogue in the engine's language; Log appends it to the log.
std::string Say(const Engine& engine, Text text, std::initializer_list<std::string_view> args = {});
void Log(Engine& engine, Text text, std::initializer_list<std::string_view> args = {});
// A count of lines in the engine's language (LineCount).
std::string Lines(const Engine& engine, std::int64_t lines);

// EndProgram when stopRequested is set; nothing otherwise.
inline void CheckStop(const RunState& state) {
  if (state.stopRequested.load(std::memory_order_relaxed) != 0) {
    EndProgram(EndReason::kStopRequested);
  }
}

// Shows "内存不足" (titled "error", error icon, OK) and ends the program.
[[noreturn]] void OutOfMemoryStop(Engine& engine);

// progressBase += phaseWeight; phaseWeight := weight; the loop fields (currentIndex,
// loopTotal) emptied for the new phase's loop.
void BeginPhase(RunState& state, int weight);

// The four steps that open every weighted phase: phaseStartTick := now,
// BeginPhase(weight), CheckStop, ProcessPendingMessages.
void StartPhase(Engine& engine, int weight);

}  // namespace quorrin
