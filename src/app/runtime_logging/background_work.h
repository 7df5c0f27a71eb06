// Work of one kind that runs on threads of its own (stream workers, handoff resumes, title summaries, scheduled
// runs started by hand, update jobs): each piece is counted under its identity from before its thread starts
// until its body has returned and let go of everything it captured (a database handle among them), and a bounded
// wait sees all of them end. Shut-down waits on each kind in turn; the identities tell what was still running.
// Keep one per kind for the life of the process (never destroyed: a detached piece can outlive the statics of a
// process that ends under it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvia::runtime_logging {

class BackgroundWork {
 public:
  // A piece's place in the count, given back when it is destroyed or end() is called.
  class Entry {
   public:
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    ~Entry() { end(); }
    void end();

   private:
    friend class BackgroundWork;
    Entry(BackgroundWork* work, std::multiset<std::string>::iterator at) : work_(work), at_(at) {}
    BackgroundWork* work_;
    std::multiset<std::string>::iterator at_;
  };

  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Counts a piece under `identity` (work that runs on a thread started elsewhere). With `unique`: none when a
  // piece of that identity is counted already.
  std::optional<Entry> enter(std::string identity, bool unique = false);

  // Runs `body` on a new detached thread named `thread_name` (start_thread: an escaping exception is the crash
  // line), counted under `identity` until it has returned and its captures are destroyed. False without starting
  // when `unique` and a piece of that identity is counted. Throws what starting a thread throws, counting nothing.
  bool start(std::string thread_name, std::string identity, std::function<void()> body, bool unique = false);

  std::size_t running() const;
  // The identities of the pieces still counted, in order.
  std::vector<std::string> running_identities() const;
  // Whether every piece ended within `timeout`.
  bool wait_ended(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::multiset<std::string> running_;
};

}  // namespace quorvia::runtime_logging
