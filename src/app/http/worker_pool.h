// The workers of the HTTP server that run the blocking handlers: a pool that grows with the load, up to a limit,
// and shrinks again after an idle spell.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvia::http {

// Workers for the blocking handlers: started as the load needs them, up to a limit. A worker that runs out of
// jobs looks for the next one for a moment before it sleeps (a few at a time), so that under load a job rarely
// needs a sleeping thread woken; one that sleeps through an idle spell ends, so that after a burst the threads
// it needed give back their stacks and what the allocator caches for each of them.
//
// Starting a thread takes a millisecond or more on a loaded machine, so no thread is ever started under the
// pool's lock, and the submitting thread (an I/O thread) starts one only when no worker is on its way: each new
// worker first starts up to kStartedByEach more while jobs still wait for a taker, so a burst's workers start in
// a tree of starting workers, in parallel, and the I/O threads go on reading requests meanwhile.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
      : max_threads_(std::max<std::size_t>(1, max_threads)), idle_exit_(idle_exit) {}
  ~WorkerPool();

  void submit(std::function<void()> job);

  // Jobs queued or running.
  std::size_t pending() const;

  // Runs the jobs still queued, then ends every worker, including the ones still being started, and waits.
  void shutdown();

 private:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::microseconds kLookBeforeSleep{50};
  // A few looking workers catch the next jobs of a busy moment; more would only burn the cores the I/O threads
  // and the running handlers need.
  static constexpr std::size_t kMostLooking = 8;
  // Workers a new worker starts before its first job, at most: the tree of a burst of n workers is about
  // log2(n) starts deep, and no worker puts off its own job by more than two starts.
  static constexpr std::size_t kStartedByEach = 2;

  // Workers that will take a queued job without being told: looking, woken, or on their way.
  std::size_t takers() const { return spinning_ + woken_ + coming_; }

  // Under the lock: counts up to `most` workers about to be started (within the limit) and returns how many.
  std::size_t reserve_starts(std::size_t most);

  // Outside the lock: starts the reserved workers and places each in threads_.
  void start_workers(std::size_t n);

  void work();

  // Under the lock: waits for a job or the closing; false when the idle spell ended first. Every wake counts off
  // one told sleeper, also one that finds its job taken by a looking worker and sleeps on: a count of sleepers
  // told that stayed too high would leave a queued job to a sleeper that never comes.
  bool sleep(std::unique_lock<std::mutex>& lock);

  // The calling worker leaves the pool (under the lock, not closing). Its thread waits to be joined by the next
  // worker that retires, or by shutdown(); it joins the one that retired before it, which has ended or is ending.
  void retire(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable placed_;  // a started worker's thread is in threads_
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock by looking workers
  std::vector<std::thread> threads_;    // the workers in the pool
  std::thread retired_;                 // the last worker that left it, not joined yet
  std::size_t spinning_ = 0;
  std::size_t sleeping_ = 0;
  std::size_t woken_ = 0;     // sleeping workers told to wake that have not woken yet
  std::size_t coming_ = 0;    // workers started or being started that have not looked at the jobs yet
  std::size_t unplaced_ = 0;  // workers being started whose thread is not in threads_ yet
  std::size_t pending_ = 0;
  bool closing_ = false;
};

}  // namespace quorvia::http
