/*
 * Implements RunState's ticker wake-up and per-run reset, the growth and release of LineTable's
 * line words, and Engine's release of all its containers. A LineTable word saturates its length at
 * kLongLine, and MeasureLongLine recovers such a line's real length from the bytes.
 */
#include "run_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace quorrin {

void RunState::SetTickerInterval(int milliseconds) {
  {
    // The store is made under the ticker's mutex, so a ticker that has just tested the interval
    // cannot miss the change before it sleeps.
    std::lock_guard<std::mutex> lock(tickerMutex);
    tickerInterval.store(milliseconds, std::memory_order_relaxed);
  }
  tickerWake.notify_all();
}

void ResetRunState(RunState& state, bool keepStop) {
  if (!keepStop) state.stopRequested.store(0, std::memory_order_relaxed);
  state.progressPosition.store(0, std::memory_order_relaxed);
  state.currentIndex.store(0, std::memory_order_relaxed);
  state.phaseWeight.store(0, std::memory_order_relaxed);
  state.progressBase.store(0, std::memory_order_relaxed);
  state.estimatedLines = 0;
  state.lineCount = 0;
  state.listedCount = 0;
  state.byLengthCount = 0;
  state.loopTotal.store(0, std::memory_order_relaxed);
}

void LineTable::Reset(ByteBuffer bytes, std::size_t lines) {
  Release();
  bytes_ = std::move(bytes);
  GrowTo(lines);
}

void LineTable::GrowTo(std::size_t lines) {
  if (lines > room_) {
    // Room at least doubles: room_ 1000 and 1200 lines give 2000; 5000 lines give 5000.
    const std::size_t room = std::max(lines, room_ * 2);
    if (room > std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t)) {
      throw std::bad_alloc();
    }
    void* grown = std::realloc(refs_.get(), room * sizeof(std::uint64_t));
    if (grown == nullptr) throw std::bad_alloc();
    // On success realloc has already taken over or freed the old block, so it is let go before
    // reset rather than freed twice.
    refs_.release();
    refs_.reset(static_cast<std::uint64_t*>(grown));
    room_ = room;
  }
  size_ = lines;
}

void LineTable::Release() {
  refs_.reset();
  size_ = room_ = 0;
  bytes_.Release();
}

std::size_t LineTable::MeasureLongLine(std::size_t offset) const {
  const char* begin = bytes_.data() + offset;
  const char* end = bytes_.data() + bytes_.size();
  // A saturated length means the line is at least kLongLine bytes, so the scan for CR or LF starts
  // there.
  const char* p = begin + kLongLine;
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return static_cast<std::size_t>(p - begin);
}

void Engine::ReleaseContainers() {
  inputBuffer.Release();
  lineTable.Release();
  DuplicateFlags().swap(duplicateFlags);
  std::vector<std::uint32_t>().swap(lineCounts);
  std::vector<RankedLine>().swap(topRanked);
  resultLines.Release();
  textAccumulator.Release();
  duplicatesOutput.Discard();
}

}  // namespace quorrin
