/*
 * Builds the client record from a session row, checking the shape of the JSON columns on the way,
 * and changes a row's status in place unless a handoff holds it.
 */
#include "app/session/helpers.h"

#include <string>
#include <vector>

namespace quorvia::session {
namespace {

// Keeps the object items in their order and drops the others: [{"id": 1}, "x", 3] gives one item,
// and null gives none.
std::vector<Json> object_list(const Json& column) {
  std::vector<Json> out;
  if (!column.is_array()) return out;
  for (const Json& item : column) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

}  // namespace

bool set_status_unless_handoff(db::ChatSession& row, std::string_view status) {
  if (row.status == "handoff") return false;
  row.status = std::string(status);
  return true;
}

SessionPublic public_session(const db::ChatSession& row) {
  SessionPublic out;
  out.session_id = row.id;
  out.tenant_id = row.tenant_id;
  out.user_id = row.user_id;
  out.agent_id = row.agent_id;
  out.title = row.title;
  out.active_skill_id = row.active_skill_id;
  out.active_step_id = row.active_step_id;
  out.slots = row.slots_json.is_object() ? row.slots_json : Json::object();
  out.pending_tasks = object_list(row.pending_tasks_json);
  // Any other shape leaves awaiting_input as nullopt, which the client reads as null rather than
  // {}.
  if (row.awaiting_input_json.is_object()) out.awaiting_input = row.awaiting_input_json;
  out.knowledge_context = object_list(row.knowledge_context_json);
  out.summary = row.summary;
  out.last_agent_question = row.last_agent_question;
  out.status = row.status;
  return out;
}

}  // namespace quorvia::session
