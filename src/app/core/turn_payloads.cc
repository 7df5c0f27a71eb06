// The payloads of a turn's events and stage inputs, built from their arguments alone.
#include "app/core/turn_payloads.h"

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/response_generator.h"

namespace quorvia::core {

namespace {

using json::text_or_null;

// The first of `keys` that holds a non-blank text.
std::optional<std::string> first_text(const Json& obj, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their precedence. A value that is missing, not a string or blank
  // passes the search on to the next key, and the text found is returned untrimmed:
  // {"target_skill_id": " ", "skill_id": "s1"} gives "s1".
  for (std::string_view key : keys) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && !text::is_blank(it->get_ref<const std::string&>())) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// The result points into the caller's vector, so it is good only while that vector lives and is
// not changed.
const db::Skill* offered_skill(const std::vector<db::Skill>& skills, std::string_view skill_id) {
  for (const db::Skill& skill : skills) {
    if (skill.skill_id == skill_id) return &skill;
  }
  return nullptr;
}

// Items that are Json already are copied as they stand and records go through rec::to_json. The
// branch is chosen at compile time, so rec::to_json is not instantiated for Json. An empty vector
// gives an empty array, not null.
template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) {
    if constexpr (std::is_same_v<T, Json>) {
      out.push_back(item);
    } else {
      out.push_back(rec::to_json(item));
    }
  }
  return out;
}

}  // namespace

Json user_message_metadata(const session::ChatTurnRequest& request) {
  Json metadata = Json::object();
  if (text::has_text(request.client_turn_id)) metadata["client_turn_id"] = *request.client_turn_id;
  // Only this mode is recorded; with any other the key is left out.
  if (request.interaction_mode == "scheduled_task") metadata["interaction_mode"] = "scheduled_task";
  if (text::has_text(request.model_config_id)) metadata["model_config_id"] = *request.model_config_id;
  if (!request.attachments.empty()) {
    Json attachments = Json::array();
    for (const session::ChatAttachmentRead& attachment : request.attachments) {
      attachments.push_back(rec::to_json(attachment));
    }
    metadata["attachments"] = std::move(attachments);
  }
  return metadata;
}

Json runtime_stream_context(const Json& decision, const std::optional<std::string>& before_skill,
                            const std::optional<std::string>& before_step, const db::ChatSession& chat_session) {
  // The key is tested first because reading a missing key with [] on a const Json is undefined; a
  // decision without it is reported as null.
  const Json* value = decision.is_object() && decision.contains("decision") ? &decision["decision"] : nullptr;
  // The "to" values are read from the session itself, so the caller must copy the "before" values
  // first and call this once the decision has been applied.
  return Json{{"runtimeDecision", value != nullptr ? *value : Json(nullptr)},
              {"fromSkillId", text_or_null(before_skill)},
              {"fromStepId", text_or_null(before_step)},
              {"toSkillId", text_or_null(chat_session.active_skill_id)},
              {"toStepId", text_or_null(chat_session.active_step_id)}};
}

Json skill_state_payload(const db::ChatSession& chat_session, const std::vector<db::Skill>& skills,
                         const Json& runtime_context, std::optional<std::string_view> user_message_id) {
  // An active skill that is not among those offered counts as none: its id, its step and its entry
  // in the list all drop out together.
  const db::Skill* active =
      text::has_text(chat_session.active_skill_id) ? offered_skill(skills, *chat_session.active_skill_id) : nullptr;
  const Json active_step = active != nullptr ? text_or_null(chat_session.active_step_id) : Json(nullptr);

  Json current = Json::array();
  if (active != nullptr) {
    // The active skill comes first and the pending tasks follow in stored order. Nothing removes
    // duplicates, so a skill that is active and also pending appears twice.
    current.push_back(
        Json{{"skillId", active->skill_id}, {"name", active->name}, {"stepId", active_step}, {"state", "active"}});
  }
  if (chat_session.pending_tasks_json.is_array()) {
    for (const Json& task : chat_session.pending_tasks_json) {
      if (!task.is_object()) continue;
      // A task may name its skill under either key. One that names none, or one that is not
      // offered, is skipped below, so each listed entry has a known name.
      const std::optional<std::string> target = first_text(task, {"target_skill_id", "skill_id"});
      const db::Skill* skill = target ? offered_skill(skills, *target) : nullptr;
      if (skill == nullptr) continue;
      current.push_back(Json{{"skillId", skill->skill_id},
                             {"name", skill->name},
                             {"stepId", text_or_null(first_text(task, {"target_step_id", "step_id"}))},
                             {"state", first_text(task, {"status"}).value_or("pending")}});
    }
  }

  Json payload{{"activeSkillId", active != nullptr ? Json(active->skill_id) : Json(nullptr)},
               {"activeStepId", active_step},
               {"currentSkills", std::move(current)}};
  if (runtime_context.is_object()) {
    // Written over the fields above, so a context key such as "activeSkillId" would replace the
    // value worked out here.
    for (const auto& [key, value] : runtime_context.items()) payload[key] = value;
  }
  // Set last, so the turn's id wins over the same keys from the runtime context; turn_payload does
  // the opposite and keeps what is there.
  if (user_message_id && !user_message_id->empty()) {
    payload["user_message_id"] = *user_message_id;
    payload["turn_id"] = *user_message_id;
  }
  return payload;
}

Json task_response_context(const db::ChatSession& chat_session, const db::Skill* active_skill,
                           const RouterDecision& router_decision, const StepAgentResult& step_result,
                           const std::optional<tools::ToolResult>& tool_result) {
  // Each candidate is trimmed before the test, so a blank one falls through to the next: an intent
  // of "  " with a skill named " Refund " gives "Refund".
  std::string task = text::trim(router_decision.user_intent.value_or(""));
  if (task.empty() && active_skill != nullptr) task = text::trim(active_skill->name);
  if (task.empty()) task = std::string(kDefaultTaskName);
  return Json{{"task", task},
              {"current_step_id", text_or_null(chat_session.active_step_id)},
              {"skill_content", active_skill != nullptr ? active_skill->content_json : Json(nullptr)},
              {"slots", chat_session.slots_json},
              {"step_result", step_result.to_json()},
              {"tool_result", tool_result ? rec::to_json(*tool_result) : Json(nullptr)}};
}

Json knowledge_result_object(const KnowledgeQuery& query, std::string_view source_message,
                             const knowledge::KnowledgeSearchResponse& response) {
  // Every key is present even for an empty response, with empty arrays as values. The trace is
  // taken from route_trace as soon as that has an entry and from trace otherwise; the two are
  // never merged.
  return Json{{"query", query.to_json()},
              {"source_message", source_message},
              {"selected_buckets", list_json(response.selected_buckets)},
              {"chunks", list_json(response.chunks)},
              {"trace", list_json(response.route_trace.empty() ? response.trace : response.route_trace)},
              {"selected_documents", list_json(response.selected_documents)},
              {"selected_concepts", list_json(response.selected_concepts)},
              {"expanded_sections", list_json(response.expanded_sections)},
              {"okf_citations", list_json(response.okf_citations)},
              {"evidence_pack", list_json(response.evidence_pack)}};
}

Json tool_loop_decision_payload(int iteration, std::string_view mode, const std::optional<tools::ToolCall>& tool_call) {
  Json payload{{"mode", mode}, {"iteration", iteration}};
  // Without a call both keys are absent rather than null.
  if (tool_call) {
    payload["tool_call"] = rec::to_json(*tool_call);
    payload["target_tool_name"] = tool_call->name;
  }
  return payload;
}

Json turn_payload(const Json& payload, std::optional<std::string_view> user_message_id) {
  // A payload that is not an object is replaced by an empty one, which can still receive the ids.
  Json out = payload.is_object() ? payload : Json::object();
  if (!user_message_id || user_message_id->empty()) return out;
  // The two keys are tested separately: {"turn_id": "t1"} with the id "u1" gains user_message_id
  // "u1" and keeps turn_id "t1".
  if (!out.contains("user_message_id")) out["user_message_id"] = *user_message_id;
  if (!out.contains("turn_id")) out["turn_id"] = *user_message_id;
  return out;
}

}  // namespace quorvia::core
