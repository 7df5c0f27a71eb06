// The draft detector of the chat view's scheduled-task mode: one model call turns a message into an editable task
// draft (title, prompt, schedule, time zone), checked against the schedule rules. It stores nothing; every problem
// but a missing tenant means "no draft".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/config/settings.h"
#include "app/db/session.h"
#include "app/scheduled_tasks/schema.h"
#include "app/security/install_secret.h"

namespace quorvia::scheduled_tasks {

inline constexpr std::size_t kCompactTitleCharLimit = 28;
extern const std::string kScheduleDraftPrompt;

// The model access of the detection.
struct DraftModelAccess {
  config::Settings settings;
  security::SecretContext secrets;
};

// The trimmed message with white space runs made one blank, blanks, "，", "," and "。" stripped at both ends, cut
// to 28 characters; "自动任务" when that is empty.
std::string compact_task_title(std::string_view message);

// A draft with should_create true, or none. Throws only the tenant's 404.
std::optional<ScheduledTaskDraftRead> detect_scheduled_task_draft(db::Session& db, const DraftModelAccess& access,
                                                                  std::string_view tenant_id, std::string_view agent_id,
                                                                  std::string_view user_id, std::string_view message,
                                                                  const std::optional<std::string>& source_session_id,
                                                                  const std::optional<std::string>& timezone);

}  // namespace quorvia::scheduled_tasks
