/*
 * Builds one timeline of an agent's work for the calling user. agent_work_record looks up the
 * agent, checks access and the zone, then gathers events in a single vector: first the caller's
 * replies, which are also counted per local day, then the active resource bindings, then the
 * scheduled tasks. The reply total is read from the size of that vector, so the replies have to go
 * in before the other two groups. A final sort by timestamp text and id merges the groups.
 */
#include "app/agents/work_record.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <tuple>
#include <vector>

#include "app/agents/agent_access.h"
#include "app/agents/resource_scope.h"
#include "app/common/time_zone.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/scheduled.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/security/permissions.h"

namespace quorvia::agents {

namespace {

const date::time_zone* find_zone(std::string_view name) { return tz::find_zone(name); }

AgentWorkRecordEventRead event(std::string id, const char* kind, const char* phase, Timestamp at, std::string label) {
  return AgentWorkRecordEventRead{std::move(id), kind, phase, utc_iso_z(at), std::move(label)};
}

// Replies of the agent in the caller's own conversations with it, oldest first.
std::vector<db::Message> caller_replies(db::Session& s, const db::AgentProfile& agent, const db::User& user) {
  // Messages are picked by session, so the caller's sessions with this agent are collected first;
  // without that filter, replies given to other users of the same agent would be counted too.
  std::vector<db::Param> session_ids;
  for (const db::ChatSession& cs : s.query<db::ChatSession>()
                                       .where("tenant_id", agent.tenant_id)
                                       .where("agent_id", agent.id)
                                       .where("user_id", user.id)
                                       .all()) {
    session_ids.emplace_back(cs.id);
  }
  // A user who never talked to the agent has no replies, so no message query is made with an empty
  // id list.
  if (session_ids.empty()) return {};
  return s.query<db::Message>()
      .where("tenant_id", agent.tenant_id)
      .where("role", "assistant")
      .where_in("session_id", std::move(session_ids))
      .order_by("created_at")
      .order_by("id")
      .all();
}

// Returns the event kind and sets the label, or returns nullopt when the resource is gone, belongs
// to another tenant or is not published, active or enabled. In that case the label stays
// untouched, so read it only after a kind came back. Kinds are not the resource types: a skill
// becomes "sop", a general skill becomes "skill".
std::optional<std::string> assigned_kind_and_label(db::Session& s, const db::AgentProfile& agent,
                                                   const db::AgentResourceBinding& b, std::string& label) {
  const std::string& tenant = agent.tenant_id;
  if (b.resource_type == kResourceSkill) {
    std::optional<db::Skill> skill = s.find<db::Skill>(b.resource_id);
    if (!skill || skill->tenant_id != tenant || skill->status != "published") return std::nullopt;
    std::optional<db::AgentSkillBranch> branch = s.query<db::AgentSkillBranch>()
                                                     .where("tenant_id", tenant)
                                                     .where("agent_id", agent.id)
                                                     .where("skill_id", skill->skill_id)
                                                     .first();
    // A missing branch row does not hide the skill; only an existing branch with a status other
    // than active does. Knowledge bases below follow the same rule.
    if (branch && branch->status != "active") return std::nullopt;
    label = skill->name;
    return "sop";
  }
  if (b.resource_type == kResourceGeneralSkill) {
    std::optional<db::GeneralSkill> gs = s.find<db::GeneralSkill>(b.resource_id);
    if (!gs || gs->tenant_id != tenant || gs->status != "published") return std::nullopt;
    label = gs->name;
    return "skill";
  }
  if (b.resource_type == kResourceKnowledgeBase) {
    std::optional<db::KnowledgeBase> kb = s.find<db::KnowledgeBase>(b.resource_id);
    if (!kb || kb->tenant_id != tenant || kb->status != "active") return std::nullopt;
    std::optional<db::AgentKnowledgeBranch> branch = s.query<db::AgentKnowledgeBranch>()
                                                         .where("tenant_id", tenant)
                                                         .where("agent_id", agent.id)
                                                         .where("knowledge_base_id", kb->id)
                                                         .first();
    if (branch && branch->status != "active") return std::nullopt;
    label = kb->name;
    return "knowledge";
  }
  if (b.resource_type == kResourceTool) {
    std::optional<db::Tool> tool = s.find<db::Tool>(b.resource_id);
    if (!tool || tool->tenant_id != tenant || !tool->enabled) return std::nullopt;
    // The display name may be unset or empty; falling back to the plain name avoids a blank label.
    label = tool->display_name && !tool->display_name->empty() ? *tool->display_name : tool->name;
    return "tool";
  }
  return std::nullopt;
}

void add_resource_timeline_events(db::Session& s, const db::AgentProfile& agent,
                                  std::vector<AgentWorkRecordEventRead>& events) {
  for (const db::AgentResourceBinding& b : s.query<db::AgentResourceBinding>()
                                               .where("tenant_id", agent.tenant_id)
                                               .where("agent_id", agent.id)
                                               .where("status", "active")
                                               .all()) {
    std::string label;
    std::optional<std::string> kind = assigned_kind_and_label(s, agent, b, label);
    // A binding can still be active when its resource was disabled or removed, so such bindings
    // are dropped here.
    if (!kind) continue;
    events.push_back(AgentWorkRecordEventRead{.id = b.id + ":assigned",
                                              .kind = *kind,
                                              .phase = "assigned",
                                              .timestamp = utc_iso_z(b.created_at),
                                              .label = label});
  }
}

// Adds up to two events per task, since each run time is optional: a task that has run but has no
// next run adds only last_run. Administrators get the tasks of every creator, other users only
// their own.
void add_scheduled_task_timeline_events(db::Session& s, const db::AgentProfile& agent, const db::User& user,
                                        std::vector<AgentWorkRecordEventRead>& events) {
  db::Query<db::ScheduledTask> q = s.query<db::ScheduledTask>()
                                       .where("tenant_id", agent.tenant_id)
                                       .where("agent_id", agent.id)
                                       .where_op("status", "!=", "archived");
  if (!security::is_admin_user(user)) q.where("created_by_user_id", user.id);
  for (const db::ScheduledTask& task : q.all()) {
    if (task.last_run_at)
      events.push_back(event(task.id + ":last_run", "task", "last_run", *task.last_run_at, task.title));
    if (task.next_run_at)
      events.push_back(event(task.id + ":next_run", "task", "next_run", *task.next_run_at, task.title));
  }
}

}  // namespace

bool is_known_time_zone(std::string_view name) { return find_zone(name) != nullptr; }

std::optional<std::string> local_date(Timestamp t, std::string_view zone_name) {
  const date::time_zone* zone = find_zone(zone_name);
  if (zone == nullptr) return std::nullopt;
  const auto local = zone->to_local(t);
  // Floored after the shift into the zone, so the day is the local one: 2025-03-01T23:30 UTC is
  // 07:30 on 2025-03-02 in Asia/Shanghai and yields 2025-03-02.
  return date::format("%F", date::floor<date::days>(local));
}

std::string utc_iso_z(Timestamp t) { return timefmt::to_iso(t) + "Z"; }

AgentWorkRecordRead agent_work_record(db::Session& session, const db::User& user, std::string_view tenant_id,
                                      std::string_view agent_id, std::string_view timezone, Timestamp now) {
  const db::AgentProfile agent = lookup_agent(session, tenant_id, agent_id);
  ensure_can_access_agent(agent, user);
  // Has to precede the counting: the local_date results below are dereferenced without a test,
  // which holds only for a known zone.
  if (!is_known_time_zone(timezone)) throw http::HttpError(400, "Invalid timezone");

  AgentWorkRecordRead out;
  out.agent_id = std::string(agent_id);
  out.timezone = std::string(timezone);
  out.generated_at = utc_iso_z(now);

  std::vector<AgentWorkRecordEventRead> events;
  for (const db::Message& reply : caller_replies(session, agent, user)) {
    events.push_back(event(reply.id + ":reply", "chat", "reply", reply.created_at, "对话回复"));
    ++out.reply_stats.by_day[*local_date(reply.created_at, timezone)];
  }
  // Read while the vector holds replies only; after the next two calls its size would include
  // resources and tasks.
  out.reply_stats.total = static_cast<std::int64_t>(events.size());
  // find is used instead of the index operator, so a day without replies gives 0 without adding an
  // entry to by_day.
  auto today = out.reply_stats.by_day.find(*local_date(now, timezone));
  out.reply_stats.today = today == out.reply_stats.by_day.end() ? 0 : today->second;

  add_resource_timeline_events(session, agent, events);
  add_scheduled_task_timeline_events(session, agent, user, events);
  // The id breaks ties between equal timestamps, so the result does not depend on the order in
  // which the groups were added.
  std::sort(events.begin(), events.end(), [](const AgentWorkRecordEventRead& a, const AgentWorkRecordEventRead& b) {
    return std::tie(a.timestamp, a.id) < std::tie(b.timestamp, b.id);
  });
  out.events = std::move(events);
  return out;
}

}  // namespace quorvia::agents
