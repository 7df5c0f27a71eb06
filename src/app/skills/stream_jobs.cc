/*
 * Holds the run records in a hash map behind one mutex. A run is created, started, fed with events
 * and then completed or failed, but the store doesn't enforce that order: each writer just sets
 * its fields. Public methods take the lock themselves, while find and trim expect it to be held.
 * As std::mutex can't be locked twice by one thread, a public method must not call another one
 * while it holds the lock.
 */
#include "app/skills/stream_jobs.h"

#include <algorithm>

#include "app/common/ids.h"

namespace quorvia::skills {

SkillStreamJob SkillStreamJobStore::create(std::string_view name, std::string_view tenant_id,
                                           std::string_view user_id) {
  SkillStreamJob job;
  job.id = new_id("skilljob");
  job.name = std::string(name);
  job.tenant_id = std::string(tenant_id);
  job.user_id = std::string(user_id);
  job.created_at = utc_now();
  job.updated_at = job.created_at;
  std::lock_guard<std::mutex> guard(lock_);
  // The counter is shared, so it may be read and raised only under the lock.
  job.order = next_order_++;
  // The map gets its own copy; the job returned to the caller doesn't follow later changes. The
  // new job is still queued, so the trim below can't drop it.
  jobs_[job.id] = job;
  trim();
  return job;
}

// The pointer leads into the map, so it must not be used once the lock is released: a later trim
// may erase the entry.
SkillStreamJob* SkillStreamJobStore::find(std::string_view job_id) {
  auto it = jobs_.find(std::string(job_id));
  return it == jobs_.end() ? nullptr : &it->second;
}

void SkillStreamJobStore::trim() {
  if (jobs_.size() <= max_jobs_) return;
  std::vector<const SkillStreamJob*> finished;
  for (const auto& [id, job] : jobs_) {
    if (job.finished()) finished.push_back(&job);
  }
  std::sort(finished.begin(), finished.end(), [](const SkillStreamJob* a, const SkillStreamJob* b) {
    if (a->updated_at != b->updated_at) return a->updated_at < b->updated_at;
    return a->order < b->order;
  });
  // With 203 jobs, a limit of 200 and 2 finished jobs, min(3, 2) drops 2 and leaves 201. The early
  // return above keeps the subtraction from wrapping around.
  const std::size_t excess = std::min(jobs_.size() - max_jobs_, finished.size());
  // The ids are copied out first because the pointers in `finished` lead into the entries about to
  // be erased.
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < excess; ++i) doomed.push_back(finished[i]->id);
  for (const std::string& id : doomed) jobs_.erase(id);
}

void SkillStreamJobStore::start(std::string_view job_id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (SkillStreamJob* job = find(job_id)) {
    job->status = std::string(kJobRunning);
    job->updated_at = utc_now();
  }
}

std::int64_t SkillStreamJobStore::append(std::string_view job_id, std::string_view event, Json data) {
  std::lock_guard<std::mutex> guard(lock_);
  SkillStreamJob* job = find(job_id);
  if (job == nullptr) return 0;
  // Numbering by list size works only while events are never removed; snapshot relies on it to
  // turn a seq into an index.
  const std::int64_t seq = static_cast<std::int64_t>(job->events.size()) + 1;
  job->events.push_back(SkillStreamEvent{seq, std::string(event), std::move(data)});
  job->last_seq = seq;
  job->updated_at = utc_now();
  return seq;
}

void SkillStreamJobStore::complete(std::string_view job_id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (SkillStreamJob* job = find(job_id)) {
    job->status = std::string(kJobSucceeded);
    job->updated_at = utc_now();
  }
}

void SkillStreamJobStore::fail(std::string_view job_id, std::string_view error) {
  std::lock_guard<std::mutex> guard(lock_);
  SkillStreamJob* job = find(job_id);
  if (job == nullptr) return;
  // Repeats the steps of append, which would lock again. Under this one lock no reader can see the
  // error event without the failed status.
  const std::int64_t seq = static_cast<std::int64_t>(job->events.size()) + 1;
  job->events.push_back(SkillStreamEvent{seq, "error", Json{{"message", std::string(error)}}});
  job->last_seq = seq;
  job->status = std::string(kJobFailed);
  job->error = std::string(error);
  job->updated_at = utc_now();
}

void SkillStreamJobStore::cancel(std::string_view job_id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (SkillStreamJob* job = find(job_id)) {
    job->cancel_requested = true;
    // On a finished job this also moves it back in the trim order.
    job->updated_at = utc_now();
  }
}

bool SkillStreamJobStore::is_cancelled(std::string_view job_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = jobs_.find(std::string(job_id));
  return it != jobs_.end() && it->second.cancel_requested;
}

// Copies the job with its whole event list while holding the lock, so the cost grows with the run;
// snapshot copies only the newer events.
std::optional<SkillStreamJob> SkillStreamJobStore::get(std::string_view job_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = jobs_.find(std::string(job_id));
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::pair<std::optional<SkillStreamJob>, std::vector<SkillStreamEvent>> SkillStreamJobStore::snapshot(
    std::string_view job_id, std::int64_t after) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = jobs_.find(std::string(job_id));
  if (it == jobs_.end()) return {std::nullopt, {}};
  const SkillStreamJob& job = it->second;
  // Copied field by field to leave out the event list. A field added to SkillStreamJob must be
  // added here too, or readers see its default.
  SkillStreamJob copy;
  copy.id = job.id;
  copy.name = job.name;
  copy.tenant_id = job.tenant_id;
  copy.user_id = job.user_id;
  copy.status = job.status;
  copy.error = job.error;
  copy.created_at = job.created_at;
  copy.updated_at = job.updated_at;
  copy.cancel_requested = job.cancel_requested;
  copy.order = job.order;
  copy.last_seq = job.last_seq;
  // seq = index + 1, so the events after `after` start at that index.
  std::vector<SkillStreamEvent> events;
  // An `after` of 3 skips indexes 0 to 2 and starts at seq 4. A negative one reads from the start,
  // and one at or past the end leaves the list empty.
  const std::size_t from = after <= 0 ? 0 : static_cast<std::size_t>(after);
  if (from < job.events.size()) events.assign(job.events.begin() + static_cast<std::ptrdiff_t>(from), job.events.end());
  return {std::move(copy), std::move(events)};
}

std::size_t SkillStreamJobStore::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return jobs_.size();
}

SkillStreamJobStore& stream_jobs() {
  // A local static is initialised once, even when several threads make the first call together.
  static SkillStreamJobStore store;
  return store;
}

}  // namespace quorvia::skills
