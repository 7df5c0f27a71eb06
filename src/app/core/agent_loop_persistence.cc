// How a turn leaves its trace: the session row, the messages and the event log of a chat turn.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/core/failure_reply.h"
#include "app/core/reply_lock.h"
#include "app/core/turn_closing.h"
#include "app/core/turn_guard.h"
#include "app/core/turn_reply.h"
#include "app/db/query.h"
#include "app/db/table.h"
#include "app/db/value.h"
#include "app/knowledge/citations.h"
#include "app/memory/jobs.h"
#include "app/session/helpers.h"

namespace quorvia::core {

namespace {

// The prefix is five characters long, so with the cut below a summary holds at most 125
// characters.
constexpr std::string_view kStoredReplyPrefix = "最近回复：";
// Counted in characters, not bytes, so a cut never splits a Chinese character.
constexpr std::size_t kSummaryReplyChars = 120;


// Blank and absent ids mean the same: no skill, no step.
std::optional<std::string> stored_id(const std::optional<std::string>& value) {
  return text::has_text(value) ? value : std::nullopt;
}

using json::text_or_null;

// ---- recording the runtime event ----

std::string runtime_event_type(std::string_view decision) {
  // Decisions without a line of their own, an empty one included, end in "skill_step_changed".
  // Only that type may be dropped by _record_runtime_event when nothing moved.
  if (decision == "start_new_task") return "skill_started";
  if (decision == "switch_to_pending") return "skill_resumed";
  if (decision == "complete_task") return "skill_exited";
  if (decision == "handoff_human") return "handoff_triggered";
  return "skill_step_changed";
}

// ---- closing the turn, in its steps ----

// The turn is over, unless a human has taken the conversation.
void close_session_status(db::ChatSession& chat_session) {
  // Changes the copy in memory only, and does so under a handoff too; the row gets the new time in
  // write_closed_session.
  chat_session.updated_at = utc_now();
  session::set_status_unless_handoff(chat_session, "active");
}

// Only the cited citations stay, renumbered by first appearance; the reply's labels follow them.
std::string keep_cited_citations(const std::string& reply, Json& metadata) {
  if (!metadata.contains("knowledge_citations")) return reply;
  // With two citations, "A[2] B[1]" comes back as "A[1] B[2]", and the list is reordered to match:
  // the second citation first, the first one second.
  auto [relabelled, cited] = knowledge::compact_knowledge_citation_labels(reply, metadata["knowledge_citations"]);
  // When no label points at the list, the query goes along with the citations, so the metadata
  // keeps no trace of a lookup the reply did not use.
  if (cited.empty()) {
    metadata.erase("knowledge_citations");
    metadata.erase("knowledge_query");
    return reply;
  }
  metadata["knowledge_citations"] = std::move(cited);
  // A name from a structured binding is not moved implicitly on return; without std::move the
  // string would be copied.
  return std::move(relabelled);
}

// The fallback title goes only on a session without a title. The row was read when the turn began: a title that
// another writer committed since then counts too, so a stale copy never replaces it.
bool set_fallback_title(db::Session& session, db::ChatSession& chat_session,
                        std::optional<std::string_view> source_message) {
  // A closing without a source message, such as the one in _finish_with_error, never sets a title.
  if (text::has_text(chat_session.title) || !source_message) return false;
  if (std::optional<db::ChatSession> committed = session.query<db::ChatSession>().where("id", chat_session.id).first();
      committed && text::has_text(committed->title)) {
    // The copy in memory takes the committed title so that the session event of this closing shows
    // it. The result stays false, because the row already holds that title and must not be written
    // again.
    chat_session.title = committed->title;
    return false;
  }
  std::string title = fallback_session_title_from_message(*source_message);
  // A message made only of question marks leaves nothing to use; the session stays untitled and a
  // later turn can still name it.
  if (title.empty()) return false;
  chat_session.title = std::move(title);
  return true;
}

// Expects the reply after its citations were cut and renumbered, so the summary and the stored
// message show the same labels. The reply "好的" gives "最近回复：好的".
void set_reply_summary(db::ChatSession& chat_session, std::string_view reply) {
  chat_session.summary = std::string(kStoredReplyPrefix) + text::head(reply, kSummaryReplyChars);
}

// The session columns that closing changed, and only those: the title only when this turn set it.
void write_closed_session(AgentLoop& loop, const db::ChatSession& chat_session, bool titled) {
  loop._write_session_columns(chat_session, {"updated_at", "status", "summary"});
  if (titled) loop._write_session_columns(chat_session, {"title"});
}

// Both keys get the user message's id, since that id also names the turn. Keys already in the
// metadata keep their values.
void add_turn_ids(Json& metadata, std::optional<std::string_view> user_message_id) {
  if (!user_message_id || user_message_id->empty()) return;
  if (!metadata.contains("user_message_id")) metadata["user_message_id"] = *user_message_id;
  if (!metadata.contains("turn_id")) metadata["turn_id"] = *user_message_id;
}

// The ids come from the argument and not from the metadata, while the citations come from the
// metadata. Call it after keep_cited_citations, or the event would list citations that the message
// no longer has.
Json assistant_message_created(const db::Message& message, const Json& metadata,
                               std::optional<std::string_view> user_message_id) {
  Json payload{{"message_id", message.id}, {"assistant_message_id", message.id}, {"reply", message.content}};
  if (user_message_id && !user_message_id->empty()) {
    payload["user_message_id"] = *user_message_id;
    payload["turn_id"] = *user_message_id;
  }
  if (metadata.contains("knowledge_citations")) payload["knowledge_citations"] = metadata["knowledge_citations"];
  return payload;
}

// Returns a reference, either into the metadata or to a static empty array, so the metadata must
// stay unchanged while the result is in use. _finalize_turn is done with it before
// keep_cited_citations rewrites that key.
const Json& cited_list(const Json& metadata) {
  static const Json none = Json::array();
  auto it = metadata.find("knowledge_citations");
  return it != metadata.end() ? *it : none;
}

}  // namespace

// ---- session and messages ----

db::ChatSession AgentLoop::_get_or_create_session(const session::ChatTurnRequest& request) {
  // A blank id counts as none, so " " gets a generated id just as an absent one does.
  const bool named = text::has_text(request.session_id);
  const std::string id = named ? *request.session_id : new_id(db::ChatSession::kIdPrefix);
  // A creator that committed the same id meanwhile is found by the second look, which holds the write lock. A new
  // id is nobody else's: its row waits in the queue for the turn's first commit, which holds the lock only for
  // its own writes.
  std::optional<db::ChatSession> existing;
  if (named) existing = session_.find_or_lock([&] { return session_.find<db::ChatSession>(id); });
  if (existing) {
    // Checked before anything is written, so a request with a foreign id changes nothing in that
    // row.
    if (existing->tenant_id != request.tenant_id) throw std::invalid_argument("session belongs to another tenant");
    if (!text::has_text(existing->agent_id) && text::has_text(request.agent_id)) {
      existing->agent_id = request.agent_id;
      // Only this column is updated; a write of the whole row could undo what others changed in
      // it.
      session_.update(*existing, {"agent_id"});
    }
    // Noted after the agent is filled in, so the baseline already holds what was just queued for
    // the row.
    _note_session_read(*existing);
    return *std::move(existing);
  }
  db::ChatSession created;
  created.id = id;
  created.tenant_id = request.tenant_id;
  created.user_id = request.user_id;
  created.agent_id = request.agent_id;
  session_.insert(created);
  // Sends the insert now, so queries of this turn find the row before the commit. The write lock
  // stays with the turn until it commits.
  if (named) session_.flush();
  // Nobody can know the id before the first commit: a route that waits for it guards the session from now on.
  claim_new_session_guard(created.tenant_id, created.id);
  _note_session_read(created);
  return created;
}

// Takes the baseline that _write_session_columns compares against: the row as this turn last read
// or wrote it. Call it after each fresh read, or later writes are judged by old values.
void AgentLoop::_note_session_read(const db::ChatSession& chat_session) {
  session_written_ = chat_session;
  session_state_written_ = false;
}

void AgentLoop::_reload_session(db::ChatSession& chat_session) {
  // If the row cannot be found, both the caller's copy and the baseline stay as they were.
  if (std::optional<db::ChatSession> fresh = session_.find<db::ChatSession>(chat_session.id)) {
    chat_session = *std::move(fresh);
    _note_session_read(chat_session);
  }
}

void AgentLoop::_write_session_columns(const db::ChatSession& chat_session,
                                       std::initializer_list<std::string_view> columns) {
  // Writes the named columns whose value differs from the baseline. If the turn noted "running"
  // and its copy still says "running", status is skipped, and an "active" that a stop committed in
  // between survives.
  const db::TableMeta& table = db::table_meta<db::ChatSession>();
  // A baseline of another session says nothing about this row; then the named columns are written
  // without a comparison.
  const bool noted = session_written_ && session_written_->id == chat_session.id;
  for (std::string_view name : columns) {
    if (noted) {
      const db::ColumnMeta& column = table.require_column(name);
      db::Value value = column.get(&chat_session);
      if (value == column.get(&*session_written_)) continue;
      // The baseline moves along with the write, so a second call with the same value writes
      // nothing.
      column.set(&*session_written_, value);
    }
    session_.update(chat_session, {name});
    // Reached only for columns that were really written, because unchanged ones left the loop
    // above. _note_session_read lowers the flag again.
    if (name == "status" || name == "summary" || name == "last_agent_question") session_state_written_ = true;
  }
}

void AgentLoop::_mark_session_running(db::ChatSession& chat_session) {
  // When the status is not taken, nothing is written, updated_at included.
  if (!session::set_status_unless_handoff(chat_session, "running")) return;
  chat_session.updated_at = utc_now();
  _write_session_columns(chat_session, {"status", "updated_at"});
}

db::Message AgentLoop::_append_message(std::string_view tenant_id, std::string_view session_id, std::string_view role,
                                       std::string_view content, Json metadata) {
  db::Message message;
  message.tenant_id = std::string(tenant_id);
  message.session_id = std::string(session_id);
  message.role = std::string(role);
  message.content = std::string(content);
  // The column holds an object even when the caller gives no metadata: null becomes {}.
  message.metadata_json = metadata.is_null() ? Json::object() : std::move(metadata);
  // The message has its id before any commit; _finalize_turn relies on that to name it in the
  // event it records in the same transaction.
  session_.insert(message);
  return message;
}

// ---- skill state ----

void AgentLoop::_record_runtime_event(std::string_view tenant_id, const db::ChatSession& chat_session,
                                      const std::optional<std::string>& before_skill,
                                      const std::optional<std::string>& before_step, const Json& decision) {
  // Compares the position before the decision, given by the caller, with the one now in
  // chat_session, so call it after the session's active skill and step were changed.
  const std::string value = json::get_string(decision, "decision");
  const std::string event_type = runtime_event_type(value);
  const std::optional<std::string> from_skill = stored_id(before_skill);
  const std::optional<std::string> from_step = stored_id(before_step);
  const std::optional<std::string> to_skill = stored_id(chat_session.active_skill_id);
  const std::optional<std::string> to_step = stored_id(chat_session.active_step_id);
  // Only the fallback type is dropped. Completing a task with skill and step unchanged is still an
  // event, because the decision itself is the news.
  if (event_type == "skill_step_changed" && from_skill == to_skill && from_step == to_step) return;

  // Versions are looked up at the time of recording; a skill the tenant does not have gets null,
  // while its id is still logged.
  events_.record(std::string(tenant_id), chat_session.id, event_type,
                 Json{{"decision", value},
                      {"from_skill_id", text_or_null(from_skill)},
                      {"to_skill_id", text_or_null(to_skill)},
                      {"from_skill_version", text_or_null(_skill_version(tenant_id, from_skill.value_or("")))},
                      {"to_skill_version", text_or_null(_skill_version(tenant_id, to_skill.value_or("")))},
                      {"from_step_id", text_or_null(from_step)},
                      {"to_step_id", text_or_null(to_step)}});
}

std::optional<std::string> AgentLoop::_skill_version(std::string_view tenant_id, std::string_view skill_id) {
  if (skill_id.empty()) return std::nullopt;
  // Looks within the tenant only, so the same skill id at another tenant does not count.
  std::optional<db::Skill> skill =
      session_.query<db::Skill>().where("tenant_id", tenant_id).where("skill_id", skill_id).first();
  if (!skill) return std::nullopt;
  return skill->version;
}

Json AgentLoop::_tool_activity_payload(std::string_view tenant_id, std::string_view tool_name,
                                       const tools::ToolResult& tool_result,
                                       const std::optional<tools::ToolCall>& tool_call,
                                       std::optional<std::string_view> tool_call_id) {
  // The name shown falls back in steps: the tenant's display name, then the row's name, then the
  // raw name when the tenant has no such tool.
  std::string display(tool_name);
  if (std::optional<db::Tool> row =
          session_.query<db::Tool>().where("tenant_id", tenant_id).where("name", tool_name).first()) {
    display = text::has_text(row->display_name) ? *row->display_name : row->name;
  }
  Json payload{{"toolId", tool_name},
               {"toolName", std::move(display)},
               {"rawToolName", tool_name},
               {"content", tool_result.to_json()},
               {"isError", !tool_result.success},
               {"success", tool_result.success}};
  if (tool_call) {
    payload["toolCall"] = rec::to_json(*tool_call);
    payload["arguments"] = tool_call->arguments;
  }
  if (tool_call_id && !tool_call_id->empty()) payload["toolCallId"] = *tool_call_id;
  return payload;
}

// ---- citations ----

// ---- closing the turn ----

db::Message AgentLoop::_finalize_turn(db::ChatSession& chat_session, std::string_view tenant_id, std::string_view reply,
                                      const Json& step_result, std::optional<std::string_view> source_message,
                                      std::optional<std::string_view> user_message_id,
                                      std::optional<db::Message> replaced) {
  // Closes only the copy in memory; title and summary follow below, and write_closed_session then
  // writes them together.
  close_session_status(chat_session);
  Json metadata = assistant_message_metadata(step_result, chat_session, source_message);
  // The order of these three steps matters. With two citations, "[5]" first becomes "[2]", a label
  // the list has, and only then does the renumbering turn it into "[1]".
  std::string final_reply = normalize_reply_citation_labels(reply, cited_list(metadata));
  // The closing list must go before the cited ones are picked; otherwise a tail such as
  // "参考资料：[1][2]" would count as citing both.
  final_reply = strip_trailing_citation_summary(final_reply);
  final_reply = keep_cited_citations(final_reply, metadata);
  const bool titled = set_fallback_title(session_, chat_session, source_message);
  set_reply_summary(chat_session, final_reply);
  write_closed_session(*this, chat_session, titled);
  add_turn_ids(metadata, user_message_id);
  db::Message message;
  if (replaced) {
    // Same id and creation time: the conversation shows the real reply where the stand-in stood.
    message = *std::move(replaced);
    message.content = final_reply;
    message.metadata_json = metadata;
    // A replaced message keeps its row and gets new content and metadata; the event below is
    // recorded for it as well.
    session_.update(message, {"content", "metadata_json"});
  } else {
    message = _append_message(tenant_id, chat_session.id, "assistant", final_reply, metadata);
  }
  events_.record(std::string(tenant_id), chat_session.id, "assistant_message_created",
                 assistant_message_created(message, metadata, user_message_id));
  // Recorded last, so the event shows the status, title and summary as this closing set them.
  events_.record(std::string(tenant_id), chat_session.id, "session_state_changed",
                 rec::to_json(session::public_session(chat_session)));
  // Nothing is committed here: message, session columns and events wait for the caller's commit
  // and land together.
  return message;
}

session::ChatTurnResponse AgentLoop::_finish_with_error(db::ChatSession& chat_session, std::string_view code,
                                                        std::string_view message,
                                                        std::optional<std::string_view> turn_id) {
  const std::string tenant_id = chat_session.tenant_id;
  const std::string reply =
      format_runtime_failure_reply(kConfigurationFailureTitle, message, code, kConfigurationFailureSuggestion);
  events_.record(tenant_id, chat_session.id, "error_occurred", Json{{"code", code}, {"message", message}});
  // A cancel writer holds the reply lock while it waits for the database's write lock: commit first, so this turn
  // never holds the write lock while it waits for the reply lock.
  session_.commit();
  std::optional<db::Message> answered;
  {
    // The lock covers the look-up, the write and the commit. A stop that holds it first is found
    // by the look-up; one that comes later finds this reply already committed.
    ReplyLock lock = lock_reply(chat_session.id);
    if (turn_id && !turn_id->empty()) {
      answered = turn_reply_message(session_, tenant_id, chat_session.id, turn_ids(*turn_id, events_.client_turn_id()));
    }
    // There is no step result and no source message, so this reply has no citations and gives the
    // session no title.
    if (!answered) _finalize_turn(chat_session, tenant_id, reply, nullptr, std::nullopt, turn_id);
    session_.commit();
  }
  // If a stop answered first, the caller's copy is out of date; the reload brings in the stop's
  // status and summary for the response.
  _reload_session(chat_session);
  session::ChatTurnResponse response;
  // A turn stopped before its failure reply was stored answers the stop's reply, as stored.
  response.reply = answered ? answered->content : reply;
  response.session_id = chat_session.id;
  response.session_state = session::public_session(chat_session);
  return response;
}

// ---- memory capture ----

namespace {

std::shared_ptr<const memory::MemoryJobContext> memory_job_context(const AgentLoopContext& context) {
  if (context.memory_jobs) return context.memory_jobs;
  // Without a shared context each call builds a new one; share_memory_jobs builds it once, and
  // copies of its result then share it.
  return std::make_shared<const memory::MemoryJobContext>(
      memory::MemoryJobContext{context.settings, context.secrets, context.database, context.resource_dir});
}

}  // namespace

AgentLoopContext share_memory_jobs(AgentLoopContext context) {
  context.memory_jobs = memory_job_context(context);
  return context;
}

Json AgentLoop::_enqueue_memory_capture(const session::ChatTurnRequest& request, const db::ChatSession& chat_session,
                                        const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
                                        const db::ModelConfig& model_config) {
  async_jobs::AsyncJobPtr job;
  try {
    job = memory::enqueue_memory_capture(memory_job_context(context_), request, chat_session.id, step_result,
                                         tool_result, model_config.id, events_.turn_id(), job_queue_);
  } catch (const std::exception& e) {
    events_.record(chat_session.tenant_id, chat_session.id, "memory_error", Json{{"message", e.what()}});
    // Memory is optional to the turn: a failed enqueue becomes an event and an empty list, and the
    // event waits for the caller's commit.
    return Json::array();
  }
  events_.record(chat_session.tenant_id, chat_session.id, "async_job_enqueued",
                 Json{{"job_id", job->id()}, {"job_name", job->name()}, {"feature", "memory"}});
  // Commits everything pending on the turn's session, not just the job's event.
  session_.commit();
  return Json::array({Json{{"job_id", job->id()}, {"job_name", job->name()}}});
}

}  // namespace quorvia::core
