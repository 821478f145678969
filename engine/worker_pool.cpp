#include "worker_pool.h"

#include <algorithm>
#include <system_error>

namespace quorrin {

struct WorkerPool::Job {
  std::function<void(int number)> serve;
  int workers = 0;
};

WorkerPool::WorkerPool()
    : WorkerPool([](std::function<void()> serve) { return std::thread(std::move(serve)); }) {}

WorkerPool::WorkerPool(ThreadStarter starter) : starter_(std::move(starter)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

int WorkerPool::Started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(threads_.size());
}

int WorkerPool::Ensure(int wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A start that failed is tried again by the next loop that wants the worker: the
  // room a stack needs may have come back by then.
  while (static_cast<int>(threads_.size()) < wanted) {
    const int number = static_cast<int>(threads_.size()) + 1;
    const std::uint64_t seen = generation_;
    try {
      threads_.push_back(starter_([this, number, seen] { Serve(number, seen); }));
    } catch (const std::system_error&) {
      break;
    }
  }
  return std::min(wanted, static_cast<int>(threads_.size()));
}

bool WorkerPool::Claim() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void WorkerPool::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  job_ = nullptr;
  jobWorkers_ = 0;
  claimed_ = false;
}

void WorkerPool::Begin(Job& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    jobWorkers_ = job.workers;
    working_ = job.workers;
    ++generation_;
  }
  wake_.notify_all();
}

bool WorkerPool::WaitForWorkers(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  return done_.wait_for(lock, wait, [this] { return working_ == 0; });
}

void WorkerPool::WaitForWorkers() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return working_ == 0; });
}

// A worker sleeps until a job is handed out or the pool ends. Workers whose number
// is past the job's count sleep on; the others serve it and say when they leave.
void WorkerPool::Serve(int number, std::uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return ending_ || generation_ != seen; });
    if (ending_) return;
    seen = generation_;
    // A worker outside the job may wake after it has ended, when its Job is gone:
    // only the count kept here tells it so.
    if (number > jobWorkers_) continue;
    Job* job = job_;
    lock.unlock();
    job->serve(number);  // never throws: the loop keeps what its pieces throw
    lock.lock();
    if (--working_ == 0) done_.notify_all();
  }
}

namespace {

// How often the run's thread looks up from waiting for the workers' last pieces.
constexpr std::chrono::milliseconds kDutyEvery{10};

}  // namespace

void PieceLoop::RunDuty() { duty_(runTicks_ + published_.load(std::memory_order_relaxed)); }

void Hand::Publish() { loop_.published_.fetch_add(1024, std::memory_order_relaxed); }

void PieceLoop::Fail() {
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (!failure_) failure_ = std::current_exception();
  }
  abort_.store(true, std::memory_order_relaxed);
}

void PieceLoop::Take(Hand& hand) {
  for (bool first = true;; first = false) {
    if (abort_.load(std::memory_order_relaxed)) return;
    const std::size_t piece = next_.fetch_add(1, std::memory_order_relaxed);
    if (piece >= pieces_) return;
    if (!first && hand.OnRunThread()) RunDuty();
    work_(piece, hand);
  }
}

PieceLoop::PieceLoop(std::size_t pieces, const LoopDuty& duty,
                     const std::function<void(std::size_t, Hand&)>& work)
    : pieces_(pieces), duty_(duty), work_(work) {}

PieceLoop::~PieceLoop() {
  if (pool_ == nullptr) return;
  abort_.store(true, std::memory_order_relaxed);
  pool_->WaitForWorkers();
  pool_->Release();
}

void PieceLoop::Run(const Crew& crew) {
  Start(crew);
  Finish();
}

void PieceLoop::Start(const Crew& crew) {
  WorkerPool* pool = crew.pool;
  const std::size_t others = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(crew.threads, 1) - 1), pieces_ > 0 ? pieces_ - 1 : 0);
  int workers = 0;
  if (pool != nullptr && others > 0 && pool->Claim()) {
    workers = pool->Ensure(static_cast<int>(std::min<std::size_t>(others, 4096)));
    if (workers == 0) pool->Release();
  }
  if (workers == 0) return;

  job_ = std::make_unique<WorkerPool::Job>();
  job_->workers = workers;
  job_->serve = [this](int number) {
    Hand hand(*this, number);
    try {
      Take(hand);
    } catch (...) {
      Fail();
    }
    published_.fetch_add(hand.ticks_ & 1023, std::memory_order_relaxed);
  };
  pool->Begin(*job_);
  pool_ = pool;
}

void PieceLoop::Finish() {
  Hand hand(*this, 0);
  if (pool_ == nullptr) {
    Take(hand);
    return;
  }
  try {
    Take(hand);
    while (!pool_->WaitForWorkers(kDutyEvery)) RunDuty();
  } catch (...) {
    abort_.store(true, std::memory_order_relaxed);
    pool_->WaitForWorkers();
    pool_->Release();
    pool_ = nullptr;
    throw;
  }
  pool_->Release();
  pool_ = nullptr;
  if (failure_) std::rethrow_exception(failure_);
}

void ForEachPiece(const Crew& crew, std::size_t pieces, const LoopDuty& duty,
                  const std::function<void(std::size_t piece, Hand& hand)>& work) {
  PieceLoop(pieces, duty, work).Run(crew);
}

}  // namespace quorrin
