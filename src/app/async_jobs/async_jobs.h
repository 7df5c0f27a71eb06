// The in-process job queue: up to a fixed number of worker threads ("varnak-job-0", ...) and an in-memory table of
// job records. Workers start as jobs come and end after an idle spell: a worker that stayed would keep, in its
// allocator's per-thread cache, blocks freed at the end of the last burst of jobs, and those pin their pages of the
// arenas long after the burst (most of what a quiet server held above its fresh figure after a burst of chat turns). A
// failing job only ends as "failed" with its exception's text. The table keeps at most max_history records by dropping
// the oldest finished ones; queued and running records are never dropped.
//
// Records are shared: the AsyncJob handed out at enqueue shows later status changes. Its changing fields are
// guarded by the queue's one lock and read only through the locking accessors (or one consistent snapshot()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/common/json.h"
#include "app/common/time.h"

namespace quorvia::async_jobs {

inline constexpr const char* kQueued = "queued";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kFailed = "failed";

// The values of one job record at one moment.
struct AsyncJobRecord {
  std::string id;
  std::string name;
  std::string status = kQueued;
  Json metadata = Json::object();
  Timestamp created_at;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<std::string> error;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("status", status);
    v("metadata", metadata);
    v("created_at", created_at);
    v("started_at", started_at);
    v("finished_at", finished_at);
    v("error", error);
  }
};

class AsyncJob {
 public:
  // id, name, metadata and created_at never change after enqueue.
  const std::string& id() const { return record_.id; }
  const std::string& name() const { return record_.name; }
  const Json& metadata() const { return record_.metadata; }
  Timestamp created_at() const { return record_.created_at; }

  std::string status() const;
  std::optional<Timestamp> started_at() const;
  std::optional<Timestamp> finished_at() const;
  std::optional<std::string> error() const;
  AsyncJobRecord snapshot() const;

  bool finished() const;  // succeeded or failed

 private:
  friend class AsyncJobQueue;
  AsyncJob(std::shared_ptr<std::mutex> lock, AsyncJobRecord record);

  std::shared_ptr<std::mutex> lock_;  // the queue's lock; shared so a record may outlive its queue
  AsyncJobRecord record_;
};

using AsyncJobPtr = std::shared_ptr<AsyncJob>;

class AsyncJobQueue {
 public:
  // A worker ends once it has waited `idle_exit` for a job; the next job starts one again.
  static constexpr std::chrono::milliseconds kWorkerIdleExit{10000};
  explicit AsyncJobQueue(std::size_t max_workers = 4, std::size_t max_history = 500,
                         std::chrono::milliseconds idle_exit = kWorkerIdleExit);
  // Shuts down and waits for the workers, which first run every queued job.
  ~AsyncJobQueue();
  AsyncJobQueue(const AsyncJobQueue&) = delete;
  AsyncJobQueue& operator=(const AsyncJobQueue&) = delete;

  // Records the job (status "queued"; null metadata becomes an empty object), trims the history and queues the
  // run; returns the record at once. The function runs on a worker thread with the span state at its defaults.
  // Throws std::runtime_error after shutdown() (and then records nothing).
  AsyncJobPtr enqueue(std::string name, std::function<void()> function, Json metadata = Json::object());

  // Copies the finished records into blocks allocated now by the calling thread and frees the old ones. The records
  // of a burst of jobs were allocated by the burst's threads among their short-lived blocks, and the history keeps
  // them long after: a quiet server calls this once after a burst (from its release thread) so that they do not keep
  // the burst's pages from going back. Records held elsewhere stay the same objects, with their values copied.
  void compact_history();

  AsyncJobPtr get(const std::string& job_id) const;  // nullptr when unknown or trimmed away
  // Newest created_at first (ties in enqueue order), at most limit.
  std::vector<AsyncJobPtr> list_recent(std::size_t limit = 100) const;
  std::size_t size() const;

  // Closes the queue to new work and returns at once: running jobs go on and queued jobs still run; the
  // workers end when the queue is empty.
  void shutdown();
  // Waits until every worker has ended (call after shutdown(); the destructor does both).
  void join();
  // A shut-down queue waits for its workers to end, then takes work again on fresh workers; an open one is left
  // as it is. For tests, which run many applications (each shutting the queue down) in one process.
  void reopen();
  // The workers running now, idle ones included.
  std::size_t worker_count() const;

 private:
  void start_worker_if_needed();  // under the lock, after a task went in
  void worker_loop();
  void run(const AsyncJobPtr& job, const std::function<void()>& function);
  void trim_history();                          // under the lock
  bool in_table(const AsyncJobPtr& job) const;  // under the lock

  struct Task {
    AsyncJobPtr job;
    std::function<void()> function;
  };

  const std::size_t max_workers_;
  const std::size_t max_history_;
  const std::chrono::milliseconds idle_exit_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::condition_variable work_ready_;
  std::vector<AsyncJobPtr> table_;  // enqueue order
  std::unordered_map<std::string, AsyncJobPtr> by_id_;
  std::deque<Task> tasks_;
  bool closed_ = false;
  std::size_t idle_workers_ = 0;  // workers waiting for a task
  std::mutex join_lock_;
  // Under the lock; a worker that ends idle takes itself out (detached), join() takes the rest.
  std::unordered_map<std::thread::id, std::thread> workers_;
};

// The process's queue (4 workers, 500 records), made on first use.
AsyncJobQueue& get_async_job_queue();
AsyncJobPtr enqueue_async_job(std::string name, std::function<void()> function, Json metadata = Json::object());
// The last step of the web application's shut-down: closes the process's queue without waiting.
void shutdown_async_jobs();
// Reopens the process's queue after a shut-down (AsyncJobQueue::reopen); tests call it between applications.
void reopen_async_jobs();
// Closes the process's queue and waits for its workers. main() calls it before returning, so the last jobs end
// while the other process-wide objects they use still exist (the queue's own destructor would run too late for
// objects made after it).
void join_async_jobs();

}  // namespace quorvia::async_jobs
