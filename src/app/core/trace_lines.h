// Turn traces: what the staff member did for each reply, built from a session's stored rows. Each row gives zero or
// more labelled lines (JSON objects: id, kind, text, detail, state, icon and, for some, phase, code, language,
// collapsible, output, outputLanguage and outputTitle); the builder groups them by turn, a later line of the same
// id replacing the earlier one in place. Pure functions over stored values: odd or missing fields give fallbacks,
// never an error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/db/models/conversations.h"

namespace quorvia::core {

inline constexpr std::string_view kDefaultTaskTime = "09:00";
inline constexpr std::size_t kTraceErrorDetailCharLimit = 2000;

// Business skill id -> skill name.
using SkillNames = std::map<std::string, std::string, std::less<>>;

// ---- scheduled-task drafts ----

// The plan text of a schedule ("每天 09:00", "每周 周一、周五 18:30", ...); a non-object schedule counts as empty, a
// missing or unknown type as "daily".
std::string format_scheduled_task_schedule(const Json& schedule_type, const Json& schedule);
// Title, plan text and "等待确认后启用", the non-empty ones joined by " · ".
std::string scheduled_task_trace_detail(const Json& draft);
// The three decision lines of a draft (intent, parse, draft), without icons; the last takes `state`.
std::vector<Json> scheduled_task_trace_lines(const Json& draft, std::string_view state = "completed");

// ---- lines of one row ----

// The row's lines for a turn whose skill hint is `hint`, each with its icon.
std::vector<Json> event_trace_lines(const db::AgentEvent& row, const std::optional<std::string>& hint,
                                    const SkillNames& skill_names);
std::string error_trace_text(const Json& payload, bool interrupted = false);
std::optional<std::string> error_trace_detail(const Json& payload);
// A value shown as output text: JSON text re-indented by 2, other text as it is, any other value as indented JSON.
std::string trace_payload_text(const Json& value);

// ---- the traces of a session ----

// One trace per turn, sorted by start time: rows oldest first, messages oldest first.
Json build_turn_traces(const std::vector<db::AgentEvent>& rows, const std::vector<db::Message>& messages,
                       const SkillNames& skill_names);

}  // namespace quorvia::core
