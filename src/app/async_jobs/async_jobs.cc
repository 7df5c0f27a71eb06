#include "app/async_jobs/async_jobs.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "app/common/ids.h"
#include "app/observability/spans.h"
#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::async_jobs {

namespace {

bool is_finished_status(const std::string& status) { return status == kSucceeded || status == kFailed; }

}  // namespace

AsyncJob::AsyncJob(std::shared_ptr<std::mutex> lock, AsyncJobRecord record)
    : lock_(std::move(lock)), record_(std::move(record)) {}

std::string AsyncJob::status() const {
  std::lock_guard guard(*lock_);
  return record_.status;
}

std::optional<Timestamp> AsyncJob::started_at() const {
  std::lock_guard guard(*lock_);
  return record_.started_at;
}

std::optional<Timestamp> AsyncJob::finished_at() const {
  std::lock_guard guard(*lock_);
  return record_.finished_at;
}

std::optional<std::string> AsyncJob::error() const {
  std::lock_guard guard(*lock_);
  return record_.error;
}

AsyncJobRecord AsyncJob::snapshot() const {
  std::lock_guard guard(*lock_);
  return record_;
}

bool AsyncJob::finished() const {
  std::lock_guard guard(*lock_);
  return is_finished_status(record_.status);
}

AsyncJobQueue::AsyncJobQueue(std::size_t max_workers, std::size_t max_history, std::chrono::milliseconds idle_exit)
    : max_workers_(std::max<std::size_t>(max_workers, 1)), max_history_(max_history), idle_exit_(idle_exit) {}

void AsyncJobQueue::start_worker_if_needed() {
  // The idle workers take the tasks first; one more starts only for tasks beyond them.
  if (tasks_.size() <= idle_workers_ || workers_.size() >= max_workers_) return;
  std::thread worker =
      runtime_logging::start_thread("varnak-job-" + std::to_string(workers_.size()), [this] { worker_loop(); });
  const std::thread::id id = worker.get_id();
  workers_.emplace(id, std::move(worker));  // before the worker can look: it waits for the lock held here
}

void AsyncJobQueue::reopen() {
  {
    std::lock_guard guard(*lock_);
    if (!closed_) return;
  }
  join();  // the workers of the closed queue end once it is drained
  std::lock_guard guard(join_lock_);
  std::lock_guard state(*lock_);
  closed_ = false;
}

std::size_t AsyncJobQueue::worker_count() const {
  std::lock_guard guard(*lock_);
  return workers_.size();
}

AsyncJobQueue::~AsyncJobQueue() {
  shutdown();
  join();
}

AsyncJobPtr AsyncJobQueue::enqueue(std::string name, std::function<void()> function, Json metadata) {
  AsyncJobRecord record;
  record.id = new_id("job");
  record.name = std::move(name);
  record.metadata = metadata.is_null() ? Json::object() : std::move(metadata);
  record.created_at = utc_now();
  auto job = AsyncJobPtr(new AsyncJob(lock_, std::move(record)));
  {
    std::lock_guard guard(*lock_);
    // Checked before the record goes in, so a refused job leaves no record that would stay "queued" for ever.
    if (closed_) throw std::runtime_error("job queue is shut down");
    table_.push_back(job);
    by_id_.emplace(job->id(), job);
    trim_history();
    tasks_.push_back(Task{job, std::move(function)});
    start_worker_if_needed();
  }
  work_ready_.notify_one();
  return job;
}

void AsyncJobQueue::compact_history() {
  std::lock_guard guard(*lock_);
  std::vector<AsyncJobPtr> table;
  table.reserve(table_.size());
  std::unordered_map<std::string, AsyncJobPtr> by_id;
  by_id.reserve(by_id_.size());
  for (AsyncJobPtr& job : table_) {
    if (is_finished_status(job->record_.status)) {
      if (job.use_count() == 2) {
        // Only the table and the index hold it: a new record, every string and value copied, in place of the old.
        job = AsyncJobPtr(new AsyncJob(lock_, job->record_));
      } else {
        // Held elsewhere, where id, name and metadata are read without the lock: only the fields read under it.
        std::optional<std::string> error = job->record_.error;
        job->record_.error = std::move(error);
      }
    }
    table.push_back(job);
    by_id.emplace(job->id(), job);
  }
  by_id_.clear();  // before the table goes, so the records it held alone are freed with their index entries
  table_ = std::move(table);
  by_id_ = std::move(by_id);
}

AsyncJobPtr AsyncJobQueue::get(const std::string& job_id) const {
  std::lock_guard guard(*lock_);
  auto it = by_id_.find(job_id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::vector<AsyncJobPtr> AsyncJobQueue::list_recent(std::size_t limit) const {
  std::vector<AsyncJobPtr> out;
  {
    std::lock_guard guard(*lock_);
    out = table_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AsyncJobPtr& a, const AsyncJobPtr& b) { return a->created_at() > b->created_at(); });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::size_t AsyncJobQueue::size() const {
  std::lock_guard guard(*lock_);
  return table_.size();
}

void AsyncJobQueue::shutdown() {
  {
    std::lock_guard guard(*lock_);
    closed_ = true;
  }
  work_ready_.notify_all();
}

void AsyncJobQueue::join() {
  std::lock_guard guard(join_lock_);
  for (;;) {
    std::vector<std::thread> workers;
    {
      std::lock_guard state(*lock_);
      for (auto& [id, worker] : workers_) workers.push_back(std::move(worker));
      workers_.clear();
    }
    if (workers.empty()) return;
    for (std::thread& worker : workers) {
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();  // a job that ends the queue cannot wait for its own thread
      } else {
        worker.join();
      }
    }
  }
}

void AsyncJobQueue::worker_loop() {
  const std::shared_ptr<std::mutex> lock = lock_;  // a worker that ended idle unlocks it after the queue may be gone
  std::unique_lock guard(*lock);
  for (;;) {
    ++idle_workers_;
    work_ready_.wait_for(guard, idle_exit_, [this] { return closed_ || !tasks_.empty(); });
    --idle_workers_;
    if (tasks_.empty()) {
      if (closed_) return;  // closed and drained: join() waits for this thread
      // Idle for the whole spell: the thread ends, and with it its allocator cache. Not found when join() has
      // taken it already (it then waits for it).
      if (auto self = workers_.find(std::this_thread::get_id()); self != workers_.end()) {
        self->second.detach();
        workers_.erase(self);
      }
      return;
    }
    {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      guard.unlock();
      run(task.job, task.function);
    }  // the task's function (and what it holds) freed before the lock is taken again
    guard.lock();
  }
}

void AsyncJobQueue::run(const AsyncJobPtr& job, const std::function<void()>& function) {
  {
    std::lock_guard guard(*lock_);
    if (in_table(job)) {
      job->record_.status = kRunning;
      job->record_.started_at = utc_now();
    }
  }
  std::optional<std::string> error;
  try {
    // Each job starts from the default span state, whatever an earlier job on this worker left behind.
    observability::SpanContextScope fresh_spans(observability::SpanContext{});
    function();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  std::lock_guard guard(*lock_);
  if (!in_table(job)) return;
  job->record_.status = error ? kFailed : kSucceeded;
  job->record_.finished_at = utc_now();
  job->record_.error = std::move(error);
}

bool AsyncJobQueue::in_table(const AsyncJobPtr& job) const {
  auto it = by_id_.find(job->id());
  return it != by_id_.end() && it->second == job;
}

void AsyncJobQueue::trim_history() {
  if (table_.size() <= max_history_) return;
  std::size_t overflow = table_.size() - max_history_;
  std::vector<AsyncJobPtr> finished;
  for (const AsyncJobPtr& job : table_) {
    if (is_finished_status(job->record_.status)) finished.push_back(job);
  }
  if (finished.empty()) return;
  std::stable_sort(finished.begin(), finished.end(),
                   [](const AsyncJobPtr& a, const AsyncJobPtr& b) { return a->created_at() < b->created_at(); });
  if (finished.size() > overflow) finished.resize(overflow);
  std::unordered_set<const AsyncJob*> removed;
  for (const AsyncJobPtr& job : finished) {
    removed.insert(job.get());
    by_id_.erase(job->id());
  }
  std::erase_if(table_, [&](const AsyncJobPtr& job) { return removed.contains(job.get()); });
}

AsyncJobQueue& get_async_job_queue() {
  static AsyncJobQueue queue;
  return queue;
}

AsyncJobPtr enqueue_async_job(std::string name, std::function<void()> function, Json metadata) {
  return get_async_job_queue().enqueue(std::move(name), std::move(function), std::move(metadata));
}

void shutdown_async_jobs() { get_async_job_queue().shutdown(); }

void reopen_async_jobs() { get_async_job_queue().reopen(); }

void join_async_jobs() {
  AsyncJobQueue& queue = get_async_job_queue();
  queue.shutdown();
  queue.join();
}

}  // namespace quorvia::async_jobs
