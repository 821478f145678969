#include "progress_ticker.h"

#include <chrono>
#include <system_error>

#include "window.h"

namespace quorrin {

void RefreshProgress(RunState& state, Window& window) {
  if (window.ProgressPosition() == 100) return;
  const Count total = state.loopTotal.load(std::memory_order_relaxed);
  int position = 0;
  if (total != 0) {
    double q = static_cast<double>(state.currentIndex.load(std::memory_order_relaxed)) /
               static_cast<double>(total);
    q = q * static_cast<double>(state.phaseWeight.load(std::memory_order_relaxed));
    q = q + static_cast<double>(state.progressBase.load(std::memory_order_relaxed));
    position = static_cast<int>(q);
  }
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
