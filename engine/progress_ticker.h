// The progress bar's driver: a thread that, once a second while a run is active,
// turns the phase weights and the running loop's position into a bar position.
// The engine's loops pay for progress with one store of currentIndex per item.
#pragma once

#include <thread>

#include "run_state.h"

namespace quorrin {

class Window;

// Reads the bar; leaves it alone at 100; otherwise computes
// progressBase + min(currentIndex / loopTotal, 1) * phaseWeight, truncated (the base
// alone when loopTotal is 0), and sets the bar to that or, where the bar is further
// on, to where it is (within a run the bar never steps back); stores the position
// set in progressPosition.
void RefreshProgress(RunState& state, Window& window);

// Starts the ticker thread at construction; when no thread can be started, the ticker
// does nothing (Running() is false) and the bar keeps what runs set themselves. While
// tickerInterval is 0 the thread sleeps until RunState::SetTickerInterval wakes it;
// otherwise it refreshes and waits the interval.
// Stop (or the destructor) ends and joins the thread; a front end whose bar requests
// can block on its own thread must make them fail fast before it stops the ticker.
class ProgressTicker {
 public:
  ProgressTicker(RunState& state, Window& window);
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;
  ~ProgressTicker() { Stop(); }
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  void Run();

  RunState& state_;
  Window& window_;
  bool quit_ = false;  // guarded by state_.tickerMutex
  std::thread thread_;
};

}  // namespace quorrin
