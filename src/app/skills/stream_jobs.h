// Skill stream jobs: the in-memory record of one distillation or edit run (owner, status and every event it
// produced, numbered from 1), so a browser can watch a run, lose the connection and attach again from the last
// sequence number it saw. One lock guards the whole store; readers always get copies.
//
// The store keeps at most `max_jobs` jobs after a creation by dropping finished ones, least recently changed
// first; queued and running jobs are never dropped. Jobs live only as long as the process (or the store).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/common/time.h"

namespace quorvia::skills {

inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::size_t kDefaultMaxStreamJobs = 200;

struct SkillStreamEvent {
  std::int64_t seq = 0;
  std::string event;
  Json data = Json::object();
};

struct SkillStreamJob {
  std::string id;
  std::string name;
  std::string tenant_id;
  std::string user_id;
  std::string status{kJobQueued};
  std::vector<SkillStreamEvent> events;
  std::optional<std::string> error;
  Timestamp created_at;
  Timestamp updated_at;
  bool cancel_requested = false;
  std::uint64_t order = 0;    // creation order, which breaks ties of updated_at when trimming
  std::int64_t last_seq = 0;  // seq of the last event (also set in copies made without events)

  bool finished() const { return status == kJobSucceeded || status == kJobFailed; }
};

class SkillStreamJobStore {
 public:
  explicit SkillStreamJobStore(std::size_t max_jobs = kDefaultMaxStreamJobs) : max_jobs_(max_jobs) {}
  SkillStreamJobStore(const SkillStreamJobStore&) = delete;
  SkillStreamJobStore& operator=(const SkillStreamJobStore&) = delete;

  // A new "queued" job with id "skilljob_" + 16 hex digits; the store is trimmed after adding it.
  SkillStreamJob create(std::string_view name, std::string_view tenant_id, std::string_view user_id);

  // Writers: an unknown id changes nothing. Every change sets updated_at.
  void start(std::string_view job_id);
  // Adds an event numbered one past the job's last; returns that seq (0 for an unknown id).
  std::int64_t append(std::string_view job_id, std::string_view event, Json data);
  void complete(std::string_view job_id);
  // Appends `error` {"message": error}, then marks the job failed with that error.
  void fail(std::string_view job_id, std::string_view error);
  // Sets the stop flag; the status is left alone (the runner looks at the flag between events).
  void cancel(std::string_view job_id);

  // Readers: none for an unknown id.
  bool is_cancelled(std::string_view job_id) const;
  std::optional<SkillStreamJob> get(std::string_view job_id) const;
  // The job without its events, and its events with a seq greater than `after`, in order.
  std::pair<std::optional<SkillStreamJob>, std::vector<SkillStreamEvent>> snapshot(std::string_view job_id,
                                                                                   std::int64_t after = 0) const;
  std::size_t size() const;

 private:
  SkillStreamJob* find(std::string_view job_id);  // under the lock
  void trim();                                    // under the lock

  const std::size_t max_jobs_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, SkillStreamJob> jobs_;
  std::uint64_t next_order_ = 0;
};

// The process's store (200 jobs), made on first use.
SkillStreamJobStore& stream_jobs();

}  // namespace quorvia::skills
