/*
 * Turns a chat message into an editable draft of a scheduled task by asking the agent's model for
 * a JSON answer. The agent is checked first, then the model is asked, and its answer is validated
 * and completed field by field with values from the message or the user's time zone. An unusable
 * agent, a failed model call or an answer that cannot be scheduled all end in an empty result, so
 * the caller cannot tell them apart. The draft is only returned; no task is created here.
 */
#include "app/scheduled_tasks/draft.h"

#include <exception>

#include "app/agents/resource_scope.h"
#include "app/common/text.h"
#include "app/common/time_zone.h"
#include "app/db/models/agents.h"
#include "app/http/errors.h"
#include "app/llm/client.h"
#include "app/observability/spans.h"
#include "app/scheduled_tasks/service.h"
#include "app/security/tenant.h"

namespace quorvia::scheduled_tasks {

// The text refers to now and default_timezone, which are keys of the input built in ask_model(),
// and the fields it asks for are read into ScheduledTaskDraftModelAnswer. A renamed key or field
// has to change in both places.
const std::string kScheduleDraftPrompt =
    "你是 Quorvia 数字员工的自动任务配置解析器。用户在输入框中选择了“创建定时任务”模式，"
    "你要把用户的输入整理成一个可编辑的自动任务草案。\n"
    "\n"
    "默认规则：\n"
    "- 用户没有给出时间计划时，默认每天 09:00 执行。\n"
    "- 用户没有给出明确的任务目标时，直接把用户的原始输入作为执行内容，不做改写。\n"
    "\n"
    "请返回一个 JSON object，字段如下：\n"
    "- should_create：布尔值，是否应当创建自动任务。\n"
    "- title：12 到 32 个中文字符，概括这个自动任务。\n"
    "- prompt：每次执行时在新会话里交给员工的任务描述；只写要做的事，不要包含“帮我设置定时”这类配置说明。\n"
    "- description：可选，说明为什么这样拆分。\n"
    "- schedule_type：\"once\"、\"daily\"、\"weekly\"、\"monthly\" 之一。\n"
    "- schedule：按类型填写。once 为 {\"run_at\": \"YYYY-MM-DDTHH:mm:ss±HH:MM\"}；daily 为 {\"time\": \"HH:mm\"}；"
    "weekly 为 {\"time\": \"HH:mm\", \"weekdays\": [0-6]}，0 表示周一，6 表示周日；"
    "monthly 为 {\"time\": \"HH:mm\", \"day_of_month\": 1-31}。\n"
    "- timezone：IANA 时区名，默认使用 default_timezone。\n"
    "- rrule：可选，RRULE 文本。\n"
    "- confidence：0 到 1 之间的数字。\n"
    "- reason：简短的理由。\n"
    "\n"
    "补全时间：只说“每天”或只说“每周一”而没有具体时刻时，按 09:00 处理。\n"
    "\n"
    "类型规则：\n"
    "- 只给出一个具体时间（例如下午两点十分、14:10、今晚 8 点），且没有“每天”“每日”“每周”“每月”“定期”“重复”等"
    "明确的重复用词时，schedule_type 为 \"once\"；run_at 使用 now 的日期和给出的时间，如果这个时间已经过去，"
    "就顺延到第二天。\n"
    "- 只有出现明确的重复用词（包括每晚、每天早上、工作日等）时，才使用 \"daily\"、\"weekly\" 或 \"monthly\"。\n"
    "\n"
    "输出要求：只输出 JSON，不要 Markdown，不要解释。\n";

namespace {

// Works on whole code points because the full-width comma and full stop take several bytes in
// UTF-8.
bool is_title_edge(char32_t c) { return text::is_space(c) || c == U'，' || c == U',' || c == U'。'; }

std::string trimmed(const std::string& value) { return text::trim(value); }

std::optional<ScheduledTaskDraftModelAnswer> ask_model(db::Session& db, const DraftModelAccess& access,
                                                       std::string_view tenant_id, std::string_view agent_id,
                                                       std::string_view message, const std::string& zone_name) {
  std::optional<db::ModelConfig> model = agents::model_for_agent(db, tenant_id, agent_id, "router");
  if (!model) return std::nullopt;
  const date::time_zone* zone = tz::find_zone(zone_name);
  if (zone == nullptr) return std::nullopt;
  // The time is given in the user's zone because the prompt takes the date of a one-time run from
  // it: 23:30 UTC is already 07:30 of the next day in Asia/Shanghai.
  const Json input{{"now", tz::local_iso_with_offset(*zone, utc_now())},
                   {"default_timezone", zone_name},
                   {"user_message", std::string(message)}};
  // Covers building the client as well as the call and the reading of its answer, so each
  // std::exception from them means "no draft" instead of an error for the chat.
  try {
    observability::LlmOperation operation("scheduled_task.detect");
    llm::LLMClient client(*model, access.settings, access.secrets);
    Json answer = client.generate_json(kScheduleDraftPrompt, llm::Payload(input));
    ScheduledTaskDraftModelAnswer read;
    std::vector<rec::ValidationIssue> issues;
    if (!answer.is_object() || !rec::from_json(std::move(answer), read, issues)) return std::nullopt;
    return read;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Makes a title from the message itself: "，提醒我  开会。" becomes "提醒我 开会", with the inner spaces
// collapsed and the outer punctuation removed. A message of nothing but spaces and such
// punctuation gets the fixed fallback title.
std::string compact_task_title(std::string_view message) {
  std::u32string s = text::to_u32(text::collapse_whitespace(text::trim(message)));
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_title_edge(s[begin])) ++begin;
  while (end > begin && is_title_edge(s[end - 1])) --end;
  std::string out = text::head(text::from_u32(s.substr(begin, end - begin)), kCompactTitleCharLimit);
  return out.empty() ? std::string("自动任务") : out;
}

std::optional<ScheduledTaskDraftRead> detect_scheduled_task_draft(db::Session& db, const DraftModelAccess& access,
                                                                  std::string_view tenant_id, std::string_view agent_id,
                                                                  std::string_view user_id, std::string_view message,
                                                                  const std::optional<std::string>& source_session_id,
                                                                  const std::optional<std::string>& timezone) {
  (void)user_id;  // who may schedule for the staff member is checked when the task is created
  security::ensure_tenant(db, tenant_id);
  std::optional<db::AgentProfile> agent = db.find<db::AgentProfile>(agent_id);
  // An agent of another tenant gives the same empty result as one that does not exist.
  if (!agent || agent->tenant_id != tenant_id || agent->is_overall || agent->status != "active") return std::nullopt;
  const std::string user_zone = known_time_zone_or_default(timezone);

  std::optional<ScheduledTaskDraftModelAnswer> answer = ask_model(db, access, tenant_id, agent_id, message, user_zone);
  if (!answer || !answer->should_create) return std::nullopt;
  if (std::find(kScheduleTypes.begin(), kScheduleTypes.end(), answer->schedule_type) == kScheduleTypes.end()) {
    return std::nullopt;
  }
  // The model's zone wins only if it is known once trimmed; otherwise the user's zone, already
  // resolved to a known one or the default, is used.
  const std::string zone = answer->timezone && tz::is_known_time_zone(text::trim(*answer->timezone))
                               ? text::trim(*answer->timezone)
                               : user_zone;
  Json schedule;
  // The model may send a schedule that does not fit its type. The HTTP error raised for that is
  // meant for requests, so here it becomes an empty result.
  try {
    schedule = normalize_schedule(answer->schedule_type, answer->schedule, zone);
  } catch (const http::HttpError&) {
    return std::nullopt;
  }
  std::string title = trimmed(answer->title);
  if (title.empty()) title = compact_task_title(message);
  std::string prompt = trimmed(answer->prompt);
  if (prompt.empty()) prompt = text::trim(message);
  // Reached only when both the model's prompt and the message are blank, as there would be nothing
  // to run.
  if (prompt.empty()) return std::nullopt;

  ScheduledTaskDraftRead draft;
  draft.should_create = true;
  draft.tenant_id = std::string(tenant_id);
  draft.agent_id = std::string(agent_id);
  draft.title = text::head(text::trim(title), 80);
  draft.prompt = std::move(prompt);
  draft.description = answer->description;
  draft.schedule_type = answer->schedule_type;
  draft.schedule = std::move(schedule);
  draft.timezone = zone;
  // A blank rule counts as missing. The replacement is built from the normalized schedule, so type
  // and schedule must be set in the draft before this line.
  draft.rrule = answer->rrule && !text::is_blank(*answer->rrule) ? answer->rrule
                                                                 : build_rrule(draft.schedule_type, draft.schedule);
  draft.confidence = answer->confidence;
  draft.reason = answer->reason;
  draft.source_session_id = source_session_id;
  return draft;
}

}  // namespace quorvia::scheduled_tasks
