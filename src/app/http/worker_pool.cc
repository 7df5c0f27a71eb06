// The HTTP server's pool of handler workers: submitting a job, starting workers for it, and their lives.
#include "app/http/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::http {

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(std::function<void()> job) {
  bool wake = false;
  std::size_t start = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    ++pending_;
    // A sleeper is told of every job that no looking worker will take, even when one told before has not
    // woken yet: under load the first of them to wake takes the job sooner. A worker is started for a job
    // that neither a looking worker nor a told sleeper counts for.
    if (jobs_.size() > spinning_ && sleeping_ > 0) wake = true;
    if (jobs_.size() > takers()) {
      if (sleeping_ > woken_) {
        ++woken_;
      } else if (coming_ == 0) {
        start = reserve_starts(1);  // else a worker on its way starts the next ones
      }
    }
  }
  if (wake) wake_.notify_one();
  start_workers(start);
}

std::size_t WorkerPool::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  std::thread retired;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;  // no worker retires or starts another from now on: the ones left are all in threads_
    placed_.wait(lock, [this] { return unplaced_ == 0; });
    threads = std::move(threads_);
    threads_.clear();
    retired = std::move(retired_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  if (retired.joinable()) retired.join();
}

std::size_t WorkerPool::reserve_starts(std::size_t most) {
  if (closing_) return 0;
  const std::size_t total = threads_.size() + unplaced_;
  const std::size_t room = total < max_threads_ ? max_threads_ - total : 0;
  const std::size_t n = std::min(most, room);
  coming_ += n;
  unplaced_ += n;
  return n;
}

void WorkerPool::start_workers(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::thread thread;
    try {
      thread = logging::start_thread("http-worker", [this] { work(); });
    } catch (...) {
      logging::runtime_log().error("Cannot start an HTTP worker type=" + logging::current_exception_type_name());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (thread.joinable()) {
        threads_.push_back(std::move(thread));
      } else {
        --coming_;  // never came: the queued jobs wait for the workers there are
      }
      --unplaced_;
    }
    placed_.notify_all();
  }
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  --coming_;
  // Jobs that no other worker will take: started for, before this worker takes one itself.
  const std::size_t others = takers();
  const std::size_t waiting = jobs_.size() > others ? jobs_.size() - others : 0;
  if (waiting > 1) {
    const std::size_t start = reserve_starts(std::min(waiting - 1, kStartedByEach));
    lock.unlock();
    start_workers(start);
    lock.lock();
  }
  for (;;) {
    if (jobs_.empty() && !closing_) {
      if (spinning_ < kMostLooking) {
        ++spinning_;
        lock.unlock();
        const auto until = Clock::now() + kLookBeforeSleep;
        for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
          if (i % 64 == 0 && Clock::now() >= until) break;  // the clock costs more than a look
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        lock.lock();
        --spinning_;
      }
      if (jobs_.empty() && !closing_) {
        if (!sleep(lock)) {
          retire(lock);
          return;
        }
      }
    }
    if (jobs_.empty()) return;  // closing, nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_release);
    lock.unlock();
    try {
      job();
    } catch (...) {
      logging::runtime_log().error("Exception in HTTP worker type=" + logging::current_exception_type_name());
    }
    job = nullptr;  // what the job holds goes before it counts as done
    lock.lock();
    --pending_;
  }
}

bool WorkerPool::sleep(std::unique_lock<std::mutex>& lock) {
  const auto until = Clock::now() + idle_exit_;
  ++sleeping_;
  bool job_or_closing = true;
  while (!closing_ && jobs_.empty()) {
    const bool timed_out = wake_.wait_until(lock, until) == std::cv_status::timeout;
    if (woken_ > 0) --woken_;
    if (timed_out) {
      job_or_closing = closing_ || !jobs_.empty();
      break;
    }
  }
  --sleeping_;
  return job_or_closing;
}

void WorkerPool::retire(std::unique_lock<std::mutex>& lock) {
  auto self = threads_.end();
  // A worker's thread is placed in threads_ by the one that started it, just after the start.
  placed_.wait(lock, [&] {
    self = std::find_if(threads_.begin(), threads_.end(),
                        [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    return self != threads_.end();
  });
  std::thread previous = std::exchange(retired_, std::move(*self));
  threads_.erase(self);
  lock.unlock();
  if (previous.joinable()) previous.join();
}

}  // namespace quorvia::http
