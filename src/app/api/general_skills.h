// The general-skills routes under /api/enterprise/general-skills: imports (files or Markdown, an uploaded package,
// a source on the web), the gallery and private listings, reading one, publish, archive, hide and delete, and runs
// answered after the whole run or streamed as server-sent events from a worker thread of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "app/runtime_logging/background_work.h"
#include "app/general_skills/general_skill_runner.h"
#include "app/general_skills/remote_source.h"

namespace quorvia {
struct ApplicationConfig;
}  // namespace quorvia

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

inline constexpr std::chrono::seconds kGeneralSkillStreamIdleTimeoutSeconds{120};
inline constexpr std::chrono::milliseconds kGeneralSkillStreamWait{5000};

struct GeneralSkillsApiOptions {
  general_skills::RemoteSkillEndpoints remote_sources;
  // Runs of both run routes; empty: the application's script runner.
  std::shared_ptr<general_skills::Runner> runner;
  // A streamed run waits this long for the worker before it sends a heartbeat...
  std::chrono::milliseconds stream_wait = kGeneralSkillStreamWait;
  // ...and ends with the time-out error at the first wait that ends this long after the last item.
  std::chrono::milliseconds stream_idle_timeout = kGeneralSkillStreamIdleTimeoutSeconds;

  static GeneralSkillsApiOptions from_application(const ApplicationConfig& app);
};

void register_general_skill_routes(http::Router& router, GeneralSkillsApiOptions options);

// Streamed-run workers of this process still running (shut-down stops their runs, then waits for them), and a
// bounded wait for them to end.
runtime_logging::BackgroundWork& general_skill_stream_workers();
bool wait_general_skill_stream_workers_ended(std::chrono::milliseconds timeout);

}  // namespace quorvia::api
