// The records in which a chat turn enters and leaves the system, the client view of a session, and the records
// of the session and message routes. Missing required fields and values of the wrong type are refused; unknown
// keys are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/time.h"
#include "app/tools/tool_schema.h"

namespace quorvia::session {

// The single list of allowed ratings: MessageRead and MessageFeedbackRequest both check against it
// through detail::feedback_values(). The array length is part of the type, so a third value needs
// the 2 raised as well or the code will not compile.
inline constexpr std::array<std::string_view, 2> kMessageFeedbackValues = {"up", "down"};

namespace detail {
rec::OneOf feedback_values();
}  // namespace detail

// One uploaded file as the upload route parsed it; also the form kept in a user message's metadata.
struct ChatAttachmentRead {
  std::string id;
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
  std::string kind = "binary";
  std::optional<std::string> text;
  std::optional<std::string> preview;
  std::optional<std::string> data_url;
  std::optional<std::string> python_summary;
  std::optional<std::string> error;

  // Visits the members in the order in which they are written as JSON keys. The same list serves
  // reading and writing, so a new member must be added here or it takes part in neither.
  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("filename", filename, rec::required);
    v("content_type", content_type, rec::required);
    // Required despite the initial 0 above, so input without a size is refused rather than read as
    // 0.
    v("size", size, rec::required);
    v("kind", kind, rec::one_of({"text", "pdf", "image", "binary"}));
    v("text", text);
    v("preview", preview);
    v("data_url", data_url);
    v("python_summary", python_summary);
    v("error", error);
  }
};

// One chat turn as the browser, the handoff-resume worker or the scheduled-task worker sends it.
struct ChatTurnRequest {
  std::string tenant_id;
  // Optional members stay nullopt when their key is missing and are written back as null, not left
  // out.
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> model_config_id;
  std::optional<std::string> client_turn_id;
  std::optional<std::string> user_id;
  // Must be present but may be empty: "" is accepted.
  std::string message;
  std::vector<ChatAttachmentRead> attachments;
  std::string channel = "web";
  std::string interaction_mode = "normal";
  std::optional<std::string> client_timezone;
  bool debug = false;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("session_id", session_id);
    v("agent_id", agent_id);
    v("model_config_id", model_config_id);
    v("client_turn_id", client_turn_id);
    v("user_id", user_id);
    v("message", message, rec::required);
    // Each item is validated as a ChatAttachmentRead, and a problem is located by its index, as in
    // attachments.0.id.
    v("attachments", attachments);
    v("channel", channel);
    v("interaction_mode", interaction_mode, rec::one_of({"normal", "scheduled_task"}));
    v("client_timezone", client_timezone);
    v("debug", debug);
  }
};

// The client view of a session's state.
struct SessionPublic {
  std::string session_id;
  std::string tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  std::optional<std::string> active_skill_id;
  std::optional<std::string> active_step_id;
  // Starts as {} so that a view without slots still writes an object; fields() refuses a list.
  Json slots = Json::object();
  std::vector<Json> pending_tasks;
  // nullopt stands for no awaited input and is written as null; a value that is set must be an
  // object.
  std::optional<Json> awaiting_input;
  std::vector<Json> knowledge_context;
  std::optional<std::string> summary;
  std::optional<std::string> last_agent_question;
  std::string status = "active";

  template <class V>
  void fields(V& v) {
    v("session_id", session_id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("user_id", user_id);
    v("agent_id", agent_id);
    v("title", title);
    v("active_skill_id", active_skill_id);
    v("active_step_id", active_step_id);
    v("slots", slots, rec::check(rec::json_object));
    // One item that is not an object refuses the whole list: [1] gives a value_error, whereas
    // public_session drops such items before they get here.
    v("pending_tasks", pending_tasks, rec::check(rec::json_objects));
    v("awaiting_input", awaiting_input, rec::check(rec::json_object_or_null));
    v("knowledge_context", knowledge_context, rec::check(rec::json_objects));
    v("summary", summary);
    v("last_agent_question", last_agent_question);
    v("status", status);
  }
};

// The result of a turn, also the data of the stream event "complete".
struct ChatTurnResponse {
  std::string reply;
  // Held apart from session_state.session_id; nothing here keeps the two equal, so the code that
  // fills the response sets both.
  std::string session_id;
  // When unset, this and the next two members are written as null with their keys in place, so the
  // client finds the same six keys in each response.
  std::optional<Json> router_decision;
  std::optional<Json> step_result;
  std::optional<tools::ToolResult> tool_result;
  SessionPublic session_state;

  template <class V>
  void fields(V& v) {
    v("reply", reply, rec::required);
    v("session_id", session_id, rec::required);
    v("router_decision", router_decision, rec::check(rec::json_object_or_null));
    v("step_result", step_result, rec::check(rec::json_object_or_null));
    v("tool_result", tool_result);
    v("session_state", session_state, rec::required);
  }
};

// Only the tenant is needed to ask for a session; the other members may be missing or null.
struct ChatSessionCreateRequest {
  std::string tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("user_id", user_id);
    v("agent_id", agent_id);
    v("title", title);
  }
};

// Unlike on creation, the title is a plain required string, so a request without it is refused.
struct ChatSessionUpdateRequest {
  std::string tenant_id;
  std::optional<std::string> user_id;
  std::string title;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("user_id", user_id);
    v("title", title, rec::required);
  }
};

// A session row as the chat routes show it.
struct ChatSessionRead {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  std::optional<std::string> active_skill_id;
  std::optional<std::string> active_step_id;
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> last_agent_question;
  bool is_scheduled = false;
  // Written as ISO text that keeps the microseconds, as in 03:04:05.123456, and has no fraction
  // when there is none, as in 03:04:05.
  Timestamp created_at;
  Timestamp updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("user_id", user_id);
    v("agent_id", agent_id);
    v("title", title);
    v("active_skill_id", active_skill_id);
    v("active_step_id", active_step_id);
    v("status", status, rec::required);
    v("summary", summary);
    v("last_agent_question", last_agent_question);
    v("is_scheduled", is_scheduled);
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

// A message row as the chat routes show it.
struct MessageRead {
  std::string id;
  std::string tenant_id;
  std::string session_id;
  std::string role;
  std::string content;
  Json metadata = Json::object();
  std::optional<std::string> turn_id;
  Timestamp created_at;
  // nullopt means that the message has no rating; one that is set must be "up" or "down", and
  // "meh" is refused.
  std::optional<std::string> feedback_rating;

  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("session_id", session_id, rec::required);
    v("role", role, rec::required);
    v("content", content, rec::required);
    v("metadata", metadata, rec::check(rec::json_object));
    v("turn_id", turn_id);
    v("created_at", created_at, rec::required);
    v("feedback_rating", feedback_rating, detail::feedback_values());
  }
};

struct MessageFeedbackRequest {
  std::string tenant_id;
  std::string rating;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    // Both rules report separately: an absent rating gives the issue "missing", and one outside
    // the list gives "literal_error".
    v("rating", rating, rec::required, detail::feedback_values());
  }
};

}  // namespace quorvia::session
