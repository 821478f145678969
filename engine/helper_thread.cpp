#include "helper_thread.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

namespace quorrin {
namespace {

// The second thread: sleeps until it is given a task, runs it, and says so.
class Worker {
 public:
  Worker() try : thread_([this] { Serve(); }) {
    thread_.detach();
  } catch (const std::system_error&) {
    throw std::bad_alloc();
  }

  void Begin(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    task_ = std::move(task);
    busy_ = true;
    done_ = false;
    changed_.notify_all();
  }

  void End() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    task_ = nullptr;
    busy_ = false;
    changed_.notify_all();
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ && !done_; });
      lock.unlock();
      task_();  // never throws: HelperThread keeps what its work throws
      lock.lock();
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool busy_ = false;  // a task was handed over and its end not yet taken
  bool done_ = false;  // the task handed over has finished
  std::thread thread_;  // last: it starts once the members above exist
};

Worker& TheWorker() {
  // Made at the first use and never destroyed: the thread sleeps while idle and ends
  // with the process. A failed start is tried again at the next use.
  static Worker* worker = new Worker();
  return *worker;
}

}  // namespace

void HelperThread::Start(std::function<void()> task) {
  TheWorker().Begin(std::move(task));
  running_ = true;
}

void HelperThread::Finish() {
  if (!running_) return;
  running_ = false;
  TheWorker().End();
}

}  // namespace quorrin
