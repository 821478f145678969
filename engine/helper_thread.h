// A second thread for the long loops of a run (splitting, the duplicate search,
// building the result), which split their work in two on machines with more than
// one processor.
//
// The run's own thread keeps its duties in its share: it reports progress, looks at
// pending messages and honours a stop. The helper only watches its abort flag, which
// is raised when the run's thread leaves the shared scope early (a stop, exhausted
// memory, a failure).
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

namespace quorrin {

// True when a loop of `items` items is split in two: there is a second processor,
// and at least `from` items to share (below that a thread costs more than it saves).
inline bool WorthASecondThread(std::size_t items, std::size_t from) {
  return items >= from && std::thread::hardware_concurrency() > 1;
}

// Runs work(abort) on the program's second thread. Leaving the scope early raises
// `abort` and waits for the work; Join() waits and passes on what the work threw.
//
// The second thread is started once, at the first use, and then serves every loop of
// every run: starting a thread costs milliseconds on some systems, and a run has
// dozens of such loops. It takes one piece of work at a time (a second HelperThread
// waits for the first to be done), so work given to it must not start another.
class HelperThread {
 public:
  // A thread that cannot start (no room left for its stack) is exhausted memory like
  // any other allocation: the run ends with the out-of-memory stop, not in
  // std::terminate.
  template <typename Work>
  explicit HelperThread(Work work) {
    Start([this, work] {
      try {
        work(abort_);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }
  ~HelperThread() {
    abort_.store(true, std::memory_order_relaxed);
    if (running_) Finish();
  }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  void Join() {
    Finish();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void Start(std::function<void()> task);
  void Finish();

  std::atomic<bool> abort_{false};
  std::exception_ptr error_;
  bool running_ = false;
};

// Runs first() on this thread and second(abort) on a helper, side by side, and
// returns when both are done. Without a second thread, runs first() then second()
// here, with an abort flag that is never raised.
template <typename First, typename Second>
void SideBySide(bool twoThreads, First first, Second second) {
  if (!twoThreads) {
    const std::atomic<bool> never{false};
    first();
    second(never);
    return;
  }
  HelperThread helper([&](const std::atomic<bool>& abort) { second(abort); });
  first();
  helper.Join();
}

}  // namespace quorrin
