// Chat sessions with the agent loop's running state, their messages, the agent event log and human handoffs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// One chat conversation of a user with a staff member; its id is given by its creator.
struct ChatSession {
  static constexpr std::string_view kTable = "sessions";
  static constexpr std::string_view kIdPrefix = "session";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  std::optional<std::string> active_skill_id;
  std::optional<std::string> active_step_id;
  Json slots_json = Json::object();
  Json skill_stack_json = Json::array();
  Json pending_tasks_json = Json::array();
  Json resume_after_answer_json;
  Json awaiting_input_json;
  Json knowledge_context_json = Json::array();
  Json context_state_json = Json::object();
  std::optional<std::string> summary;
  std::optional<std::string> last_agent_question;
  std::string status = "active";
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &ChatSession::id, primary_key);
    v.column("tenant_id", &ChatSession::tenant_id, indexed);
    v.column("user_id", &ChatSession::user_id, indexed);
    v.column("agent_id", &ChatSession::agent_id, indexed);
    v.column("title", &ChatSession::title);
    v.column("active_skill_id", &ChatSession::active_skill_id);
    v.column("active_step_id", &ChatSession::active_step_id);
    v.column("slots_json", &ChatSession::slots_json);
    v.column("skill_stack_json", &ChatSession::skill_stack_json);
    v.column("pending_tasks_json", &ChatSession::pending_tasks_json);
    v.column("resume_after_answer_json", &ChatSession::resume_after_answer_json);
    v.column("awaiting_input_json", &ChatSession::awaiting_input_json);
    v.column("knowledge_context_json", &ChatSession::knowledge_context_json);
    v.column("context_state_json", &ChatSession::context_state_json);
    v.column("summary", &ChatSession::summary);
    v.column("last_agent_question", &ChatSession::last_agent_question);
    v.column("status", &ChatSession::status);
    v.column("created_at", &ChatSession::created_at);
    v.column("updated_at", &ChatSession::updated_at);
  }
};

// One message of a session (created_at only).
struct Message {
  static constexpr std::string_view kTable = "messages";
  static constexpr std::string_view kIdPrefix = "msg";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string session_id;
  std::string role;
  std::string content;
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &Message::id, primary_key);
    v.column("tenant_id", &Message::tenant_id, indexed);
    v.column("session_id", &Message::session_id, indexed);
    v.column("role", &Message::role);
    v.column("content", &Message::content);
    v.column("metadata_json", &Message::metadata_json);
    v.column("created_at", &Message::created_at);
    v.index("ix_messages_session_created", {"session_id", "created_at"});
  }
};

// The skill and version a skill start names, as the usage statistics count them: the payload's to_skill_id as
// text, and its to_skill_version (blank or absent: skill_version) as text, '' when neither; both NULL when the
// payload is not JSON. An index keeps them, so counting reads no payload.
inline constexpr std::string_view kSkillStartTypesSql = "event_type IN ('skill_started', 'skill_resumed')";
inline constexpr std::string_view kSkillStartSkillIdSql =
    "(CASE WHEN json_valid(payload_json) THEN CAST(json_extract(payload_json, '$.to_skill_id') AS TEXT) END)";
inline constexpr std::string_view kSkillStartVersionSql =
    "(CASE WHEN json_valid(payload_json) THEN COALESCE(NULLIF(CAST(json_extract(payload_json, '$.to_skill_version') "
    "AS TEXT), ''), CAST(json_extract(payload_json, '$.skill_version') AS TEXT), '') END)";

// One event of a session: the durable event log and the transport of the chat stream
// (created_at only). Readers following the table page on its rowid.
struct AgentEvent {
  static constexpr std::string_view kTable = "agent_events";
  static constexpr std::string_view kIdPrefix = "evt";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string session_id;
  std::string event_type;
  Json payload_json = Json::object();
  Timestamp created_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &AgentEvent::id, primary_key);
    v.column("tenant_id", &AgentEvent::tenant_id, indexed);
    v.column("session_id", &AgentEvent::session_id, indexed);
    v.column("event_type", &AgentEvent::event_type, indexed);
    v.column("payload_json", &AgentEvent::payload_json);
    v.column("created_at", &AgentEvent::created_at);
    // A session's latest event of a type, and its count of a type, without reading the type's rows of every session.
    v.index("ix_agent_events_session_type_created", {"session_id", "event_type", "created_at"});
    v.index("ix_agent_events_skill_starts", {"tenant_id", kSkillStartSkillIdSql, kSkillStartVersionSql},
            kSkillStartTypesSql);
  }
};

// A request that a human answer a question the staff member could not settle.
struct HumanHandoffRequest {
  static constexpr std::string_view kTable = "human_handoff_requests";
  static constexpr std::string_view kIdPrefix = "handoff";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> requester_user_id;
  std::optional<std::string> assignee_user_id;
  std::optional<std::string> trigger_skill_id;
  std::optional<std::string> trigger_step_id;
  std::optional<std::string> context_summary;
  std::optional<std::string> pending_question;
  std::string status = "pending";
  std::optional<std::string> human_reply;
  Json resume_payload_json = Json::object();
  Json metadata_json = Json::object();
  std::optional<Timestamp> answered_at;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &HumanHandoffRequest::id, primary_key);
    v.column("tenant_id", &HumanHandoffRequest::tenant_id, indexed);
    v.column("session_id", &HumanHandoffRequest::session_id, indexed);
    v.column("agent_id", &HumanHandoffRequest::agent_id, indexed);
    v.column("requester_user_id", &HumanHandoffRequest::requester_user_id, indexed);
    v.column("assignee_user_id", &HumanHandoffRequest::assignee_user_id, indexed);
    v.column("trigger_skill_id", &HumanHandoffRequest::trigger_skill_id, indexed);
    v.column("trigger_step_id", &HumanHandoffRequest::trigger_step_id, indexed);
    v.column("context_summary", &HumanHandoffRequest::context_summary);
    v.column("pending_question", &HumanHandoffRequest::pending_question);
    v.column("status", &HumanHandoffRequest::status, indexed);
    v.column("human_reply", &HumanHandoffRequest::human_reply);
    v.column("resume_payload_json", &HumanHandoffRequest::resume_payload_json);
    v.column("metadata_json", &HumanHandoffRequest::metadata_json);
    v.column("answered_at", &HumanHandoffRequest::answered_at);
    v.column("created_at", &HumanHandoffRequest::created_at);
    v.column("updated_at", &HumanHandoffRequest::updated_at);
  }
};

}  // namespace quorvia::db
