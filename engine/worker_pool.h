// The workers that share a run's long loops with the run's thread.
//
// A loop is cut into pieces, numbered from 0. The run's thread and up to threads - 1
// workers take pieces in turn from a shared counter until none is left; what a piece
// makes is kept under its number and combined in piece order after the loop, never
// in the order the pieces finish, so a loop's result is the same for any thread
// count.
//
// The run's thread keeps its duties in its share (the progress figure, a look at the
// window's messages, the stop check): at every item it ticks, between its pieces, and
// every few milliseconds while it waits for the workers' last pieces. Workers never
// touch the window; they watch the loop's abort flag, which is raised when the run's
// thread leaves the loop early (a stop, exhausted memory, a failure) or a piece fails
// on a worker. The loop returns, or passes the failure on, only once every worker has
// left it: nothing a piece works on is freed under a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorrin {

class PieceLoop;

// The process's workers. They start at the first loop that wants them, one by one as
// loops want more, and then serve every loop of every run, asleep in between:
// starting a thread costs milliseconds on some systems, and a run has dozens of
// loops. A worker that cannot start (no room left for its stack) leaves the loop to
// those that did, down to the run's thread alone. One loop at a time: a loop started
// while another has the workers (or from inside a piece) runs on its own thread.
class WorkerPool {
 public:
  // Starts a thread that runs serve(); throws std::system_error when it cannot, as
  // std::thread does. The tests give a pool a starter that fails on purpose.
  using ThreadStarter = std::function<std::thread(std::function<void()> serve)>;

  WorkerPool();
  explicit WorkerPool(ThreadStarter starter);
  // Wakes the workers, lets them end and waits for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool every engine uses unless given another; made at the first use and never
  // destroyed (its sleeping workers end with the process).
  static WorkerPool& Shared();

  // How many workers have started so far.
  int Started() const;

 private:
  friend class PieceLoop;
  struct Job;

  // Starts workers until `wanted` have started or one fails; returns how many have.
  int Ensure(int wanted);
  // Takes the workers for one loop: false when another loop has them.
  bool Claim();
  void Release();
  // Hands job to workers 1..job.workers, each of which runs job.serve(its number).
  void Begin(Job& job);
  // Waits until the workers of the job have left it, or for `wait` at most; true when
  // they have.
  bool WaitForWorkers(std::chrono::milliseconds wait);
  void WaitForWorkers();
  void Serve(int number, std::uint64_t seen);

  ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // workers: a job, or the pool's end
  std::condition_variable done_;  // the run's thread: the job's last worker has left
  std::vector<std::thread> threads_;
  std::uint64_t generation_ = 0;  // counts the jobs handed out
  Job* job_ = nullptr;
  int jobWorkers_ = 0;  // the workers of the current job: 1..jobWorkers_
  int working_ = 0;     // of them, those still in it
  bool claimed_ = false;
  bool ending_ = false;
};

// The threads a run's loops may use: a pool, and how many threads in all, the run's
// own included.
struct Crew {
  WorkerPool* pool = nullptr;
  int threads = 1;

  // This crew for a loop of `items` items, or the run's thread alone below `from`
  // items, where waking a worker costs more than it saves.
  Crew For(std::size_t items, std::size_t from) const {
    return {pool, items >= from ? threads : 1};
  }
};

// One thread's hand in a loop, given to every piece it works.
class Hand {
 public:
  // 0 on the run's thread, 1, 2, ... on the workers: an index for per-thread state.
  int Number() const { return number_; }
  bool OnRunThread() const { return number_ == 0; }

  // After an item of a piece. On the run's thread it runs the loop's duty, every item;
  // on a worker it publishes its count every 1,024 items. False once the loop is
  // abandoned: the piece then returns at once (what it made is thrown away).
  bool Tick();
  // Between larger steps of a piece (thousands of items each): on the run's thread it
  // runs the loop's duty; on a worker it looks at the abort flag. False once the loop
  // is abandoned.
  bool CheckIn();

 private:
  friend class PieceLoop;
  Hand(PieceLoop& loop, int number) : loop_(loop), number_(number) {}
  void Publish();

  PieceLoop& loop_;
  int number_;
  std::size_t ticks_ = 0;  // not yet published, on a worker
};

// The duty of the run's thread in a loop; its argument is the number of items ticked
// so far by every thread (the workers' counts lag by up to 1,024 items each).
using LoopDuty = std::function<void(std::size_t ticked)>;

// Runs work(piece, hand) for every piece in [0, pieces) on the crew's threads, and
// returns when all are done. A piece that throws (on any thread) abandons the loop,
// and the first failure is thrown here once every worker has left. A crew of one
// thread, or a loop of one piece, runs here alone. Called on the run's thread only,
// never from inside a piece.
void ForEachPiece(const Crew& crew, std::size_t pieces, const LoopDuty& duty,
                  const std::function<void(std::size_t piece, Hand& hand)>& work);

// One loop of ForEachPiece. It may also be run in two steps, so that the run's thread
// does work of its own while the workers take the first pieces: Start hands the loop
// to the workers and returns; Finish takes the pieces left on the run's thread, waits
// for the workers and passes their failure on, as Run does. Neither duty nor work
// may touch what the run's thread works on in between. A loop destroyed between the
// two (the run's thread failed meanwhile) is abandoned, and the destructor waits for
// its workers. duty and work must outlive the loop.
class PieceLoop {
 public:
  PieceLoop(std::size_t pieces, const LoopDuty& duty,
            const std::function<void(std::size_t, Hand&)>& work);
  ~PieceLoop();
  PieceLoop(const PieceLoop&) = delete;
  PieceLoop& operator=(const PieceLoop&) = delete;

  void Run(const Crew& crew);
  void Start(const Crew& crew);
  void Finish();

 private:
  friend class Hand;
  void Take(Hand& hand);
  void Fail();
  void RunDuty();

  const std::size_t pieces_;
  const LoopDuty& duty_;
  const std::function<void(std::size_t, Hand&)>& work_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> abort_{false};
  std::atomic<std::size_t> published_{0};  // items ticked by the workers
  std::size_t runTicks_ = 0;               // items ticked by the run's thread
  std::mutex failureMutex_;
  std::exception_ptr failure_;
  WorkerPool* pool_ = nullptr;  // while workers serve the loop
  std::unique_ptr<WorkerPool::Job> job_;
};

// What a loop's pieces make, written in piece order while the loop still runs: a
// thread that finishes a piece writes it, and every later piece already finished,
// once the pieces before it are written, unless another thread is writing already;
// the others go on with their pieces meanwhile. Every finished piece is written by
// the time the loop returns (a piece abandoned unfinished stops the writing there).
class PieceTurns {
 public:
  // For a loop of `pieces` pieces.
  void Reset(std::size_t pieces) {
    done_.assign(pieces, 0);
    next_ = 0;
    writing_ = false;
  }

  // Called by the thread that finished `piece`; write(p) writes piece p, on this
  // thread, one at a time and in order.
  template <typename Write>
  void Finished(std::size_t piece, Write&& write) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_[piece] = 1;
      if (writing_) return;
      writing_ = true;
    }
    for (;;) {
      std::size_t turn;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ == done_.size() || done_[next_] == 0) {
          writing_ = false;
          return;
        }
        turn = next_;
      }
      write(turn);
      std::lock_guard<std::mutex> lock(mutex_);
      ++next_;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<char> done_;
  std::size_t next_ = 0;
  bool writing_ = false;
};

inline bool Hand::Tick() {
  if (number_ == 0) {
    ++loop_.runTicks_;
    loop_.RunDuty();
  } else if ((++ticks_ & 1023) == 0) {
    Publish();
  } else {
    return true;
  }
  return !loop_.abort_.load(std::memory_order_relaxed);
}

inline bool Hand::CheckIn() {
  if (number_ == 0) loop_.RunDuty();
  return !loop_.abort_.load(std::memory_order_relaxed);
}

}  // namespace quorrin
