#include "progress_ticker.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "window.h"

namespace quorrin {

void RefreshProgress(RunState& state, Window& window) {
  const int shown = window.ProgressPosition();
  if (shown == 100) return;
  // The phase's fields under the lock BeginPhase changes them under: a new base is
  // never read with the weight or the loop of the phase before.
  int base, weight;
  Count total, index;
  {
    std::lock_guard<std::mutex> lock(state.tickerMutex);
    base = state.progressBase.load(std::memory_order_relaxed);
    weight = state.phaseWeight.load(std::memory_order_relaxed);
    total = state.loopTotal.load(std::memory_order_relaxed);
    index = state.currentIndex.load(std::memory_order_relaxed);
  }
  // A loop counts at most whole: its total is an estimate where the size of the input
  // is not known beforehand (the lines of the splitting, a pipe's bytes), and a loop
  // ends at n + 1.
  double part = 0.0;
  if (total > 0 && index > 0) {
    part = std::min(static_cast<double>(index) / static_cast<double>(total), 1.0);
  }
  // The bar only moves forward within a run.
  const int position = std::max(
      shown, static_cast<int>(part * static_cast<double>(weight) + static_cast<double>(base)));
  state.progressPosition.store(position, std::memory_order_relaxed);
  window.SetProgressPosition(position);
}

ProgressTicker::ProgressTicker(RunState& state, Window& window) : state_(state), window_(window) {
  // A thread that cannot start (no room left for its stack) costs the bar its
  // refreshes, never the program: the window still opens and runs work.
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
  }
}

void ProgressTicker::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_.tickerMutex);
    quit_ = true;
  }
  state_.tickerWake.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressTicker::Run() {
  std::unique_lock<std::mutex> lock(state_.tickerMutex);
  for (;;) {
    // Idle: sleep until a run sets an interval (or the ticker is stopped).
    state_.tickerWake.wait(lock, [this] {
      return quit_ || state_.tickerInterval.load(std::memory_order_relaxed) != 0;
    });
    if (quit_) return;
    lock.unlock();
    RefreshProgress(state_, window_);
    lock.lock();
    const int interval = state_.tickerInterval.load(std::memory_order_relaxed);
    if (interval > 0) {
      state_.tickerWake.wait_for(lock, std::chrono::milliseconds(interval), [this, interval] {
        return quit_ || state_.tickerInterval.load(std::memory_order_relaxed) != interval;
      });
    }
    if (quit_) return;
  }
}

}  // namespace quorrin
