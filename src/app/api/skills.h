// The workbench's door to structured skills (/api/enterprise/skills): list, create, edit, publish, archive,
// draft, delete, versions and rollback, in the open gallery or in one staff member's branch; the text of an
// uploaded process file; and the drafting routes (distil and rewrite, blocking, streamed, or as stream jobs that
// a client re-attaches to, polls and stops).
//
// Writes that make content live refuse calls of tools the tenant does not have, and every write that changes
// content or visibility keeps the tools' skill allow-lists in line with the live variants of the skill.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/async_jobs/async_jobs.h"
#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/session.h"
#include "app/security/install_secret.h"
#include "app/skills/drafting.h"
#include "app/skills/stream_jobs.h"

namespace quorvia {
struct ApplicationConfig;
}  // namespace quorvia

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

struct SkillApiOptions {
  config::Settings settings;
  security::SecretContext secrets;
  db::Database database;  // the stream jobs open their sessions here
  std::filesystem::path resource_dir;
  async_jobs::AsyncJobQueue* queue = nullptr;                       // the process's queue unless set
  skills::SkillStreamJobStore* jobs = nullptr;                      // the process's store unless set
  std::chrono::milliseconds poll_interval{150};                     // between two looks of a job stream at its job
  std::chrono::milliseconds chunk_pause = skills::kStreamInterval;  // after each re-sent chunk of a producer

  static SkillApiOptions from_application(const ApplicationConfig& app);
};

void register_skill_routes(http::Router& router, const SkillApiOptions& options);

// ---- allow-list upkeep, shared with the drafting code and tests ----

// 422 "SOP references tools that do not exist: ..." when the content calls a tool the tenant lacks.
void ensure_tools_exist(db::Session& session, std::string_view tenant_id, const Json& content);

// Aligns every tool's allow-list of the tenant with the live tool names of the skill (the given content, the
// skills row and every branch not deleted). Flushes first and writes only allowed_skills_json and updated_at;
// the caller commits.
void sync_skill_tool_bindings(db::Session& session, std::string_view tenant_id, std::string_view skill_id,
                              const Json* content = nullptr);
// Takes the skill id out of every allow-list (after a hard delete).
void purge_skill_tool_bindings(db::Session& session, std::string_view tenant_id, std::string_view skill_id);

}  // namespace quorvia::api
