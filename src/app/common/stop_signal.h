// The stop request and the "alive" mark of one detached background thread, shared by its starter and the thread
// (hold it in a shared_ptr so it outlives the process's statics). stop() wakes a thread pausing in wait_for().
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvia {

class StopSignal {
 public:
  // Marks the thread alive and clears the stop request; false, changing nothing, while it is alive already.
  bool try_begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (alive_) return false;
    alive_ = true;
    stop_ = false;
    return true;
  }

  // Marks the thread gone (also when starting it failed).
  void end() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      alive_ = false;
    }
    wake_.notify_all();
  }

  // For a thread that has seen a stop: marks it gone when the stop still stands and returns true; false when a
  // start withdrew the stop in the meantime (the thread carries on, never seen as ended). One step under the lock,
  // so a start always finds either a live thread that will carry on or an ended one it may replace.
  bool end_if_stopped() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stop_) return false;
      alive_ = false;
    }
    wake_.notify_all();
    return true;
  }
  // Withdraws a stop request: a thread still running carries on.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }

  // Asks the thread to stop and returns at once.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  bool stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  bool alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_;
  }

  // Pauses for `timeout` or until a stop is asked; returns whether it was. A pause longer than a year is one year:
  // the clock's deadline arithmetic would overflow and not wait at all.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    constexpr std::chrono::hours kLongestWait{24 * 366};
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeout > kLongestWait) return wake_.wait_for(lock, kLongestWait, [&] { return stop_; });
    return wake_.wait_for(lock, timeout, [&] { return stop_; });
  }

  // Waits up to `timeout` for the thread to end; returns whether it has.
  template <class Rep, class Period>
  bool wait_ended(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, timeout, [&] { return !alive_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool alive_ = false;
};

}  // namespace quorvia
