/*
 * Moves an answered turn's memory capture off the turn's path and onto a worker. The enqueueing
 * side flattens the request, the results and the ids into one compact text; the worker parses it,
 * reloads the session and model rows, works out which turn is meant, rebuilds the conversation up
 * to that turn's reply and hands it to capture_turn. Two kinds of database session are in play:
 * the job's own, which commits the outcome row, and a short-lived one for each span event. Each
 * step must succeed before the next, and the model is not asked until a stored reply is found.
 */
#include "app/memory/jobs.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/db/durability.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/query.h"
#include "app/memory/service.h"
#include "app/observability/event_log.h"
#include "app/observability/spans.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::memory {

namespace {

using json::text_or_null;

// A value of another type, such as null or the number 42, counts as absent just like blank text,
// so a payload's null turn_id needs no case of its own in the callers.
std::optional<std::string> non_blank_member(const Json& object, std::string_view key) {
  const Json& value = json::member(object, key);
  if (!value.is_string()) return std::nullopt;
  return text::trimmed_or_none(value.get<std::string>());
}

// The first of the keys that holds a non-blank text.
std::optional<std::string> first_member(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (std::optional<std::string> value = non_blank_member(object, key)) return value;
  }
  return std::nullopt;
}

// Newest first, with the id breaking ties between rows of the same created_at, so that
// find_turn_id can take the first row that fits. No limit is set: the session's whole history of
// received messages is loaded on each call.
std::vector<db::AgentEvent> user_message_rows(db::Session& db, const std::string& session_id) {
  return db.query<db::AgentEvent>()
      .where("session_id", session_id)
      .where("event_type", "user_message_received")
      .order_by_desc("created_at")
      .order_by_desc("id")
      .all();
}

// The turn the job is about: the payload names it; else the newest received message (that of the request's
// client turn id, when it has one).
std::optional<std::string> find_turn_id(db::Session& db, const Json& payload, const session::ChatTurnRequest& request,
                                        const std::string& session_id) {
  // A job may run after later turns have been stored. The named id keeps it on its own turn; the
  // search below would then find a newer one.
  if (std::optional<std::string> named = non_blank_member(payload, "turn_id")) return named;
  const std::optional<std::string> client_turn_id = text::trimmed_or_none(request.client_turn_id);
  for (const db::AgentEvent& row : user_message_rows(db, session_id)) {
    // A row without a client_turn_id compares unequal to a set one and is skipped. When the
    // request has none, the condition is never true and the newest row decides.
    if (client_turn_id && non_blank_member(row.payload_json, "client_turn_id") != client_turn_id) continue;
    // The first row that fits ends the search even if it holds none of these ids: the result is
    // then empty and older rows are not tried.
    return first_member(row.payload_json, {"turn_id", "user_message_id", "message_id"});
  }
  return std::nullopt;
}

// The user messages of resumed handoffs (by their "user_message_received" rows' channel).
std::set<std::string> handoff_resume_message_ids(db::Session& db, const std::string& session_id) {
  std::set<std::string> ids;
  for (const db::AgentEvent& row : user_message_rows(db, session_id)) {
    if (json::get_string(row.payload_json, "channel") != kHandoffResumeChannel) continue;
    // message_id comes first because the set is matched against the ids of stored user messages.
    // The same set also screens replies by their turn id, which matches when the turn id is the id
    // of the user message.
    if (std::optional<std::string> id = first_member(row.payload_json, {"message_id", "user_message_id"})) {
      ids.insert(*id);
    }
  }
  return ids;
}

// Yields nothing for a message whose metadata names no turn, and nothing never equals a given turn
// id in memory_capture_conversation.
std::optional<std::string> message_turn_id(const db::Message& message) {
  return first_member(message.metadata_json, {"turn_id", "user_message_id"});
}

// For the endings that return early: without the commit the row would stay queued on the job's
// session and be lost when the function returns.
void record_and_commit(db::Session& db, observability::EventLog& events, const std::string& tenant_id,
                       const std::string& session_id, const std::string& event_type, const Json& payload) {
  events.record(tenant_id, session_id, event_type, payload);
  db.commit();
}

void capture_from_payload(const MemoryJobContext& context, const Json& payload) {
  const auto request = rec::from_json_or_throw<session::ChatTurnRequest>(json::member(payload, "request"));
  // Checked before a database session is opened, so a resumed handoff leaves no row at all, not
  // even an error.
  if (request.channel == kHandoffResumeChannel) return;
  const std::string session_id = json::get_string(payload, "session_id");
  const std::string model_config_id = json::get_string(payload, "model_config_id");

  db::Database database = context.database;
  db::Session db = database.session();
  // Not bound to the turn: the job's own rows carry no turn ids.
  observability::EventLog events(db);
  const std::optional<db::ChatSession> chat_session = db.find<db::ChatSession>(session_id);
  const std::optional<db::ModelConfig> model_config = db.find<db::ModelConfig>(model_config_id);
  if (!chat_session || !model_config) {
    // The tenant comes from the request because the session row that would name it may be the one
    // missing. The two flags tell which lookup failed; both can be true.
    record_and_commit(db, events, request.tenant_id, session_id, "memory_error",
                      Json{{"message", kMemoryJobMissingRowsMessage},
                           {"missing_session", !chat_session},
                           {"missing_model_config", !model_config}});
    return;
  }
  const std::string& tenant_id = chat_session->tenant_id;

  // The stored session's tenant is used from here on, not the request's.
  const std::optional<std::string> turn_id = find_turn_id(db, payload, request, session_id);
  const Json conversation = turn_id ? memory_capture_conversation(db, session_id, *turn_id) : Json::array();
  // A missing turn id also arrives here as an empty conversation and returns, which is what makes
  // the later *turn_id valid.
  if (conversation.empty()) {
    record_and_commit(db, events, tenant_id, session_id, "memory_error", Json{{"message", kMemoryJobNoHistoryMessage}});
    return;
  }

  std::vector<db::MemoryRecord> saved;
  // The block also bounds the sink's life: spans is destroyed before the catch body runs and
  // before the outcome is recorded below.
  try {
    // Job threads start from the default span state: the sink is bound here, for this job only.
    observability::BindSpanSink spans(
        job_span_sink(context.database, tenant_id, session_id, *turn_id, text::trimmed_or_none(request.client_turn_id)));
    saved = capture_turn(db, context, request, *chat_session, json::member(payload, "step_result"),
                         json::member(payload, "tool_result"), *model_config, conversation);
  } catch (const std::exception& e) {
    record_and_commit(db, events, tenant_id, session_id, "memory_error", Json{{"message", e.what()}});
    return;
  }
  // Upserts are what saved lists. A capture that found nothing, or only deleted, writes no
  // "memory_saved" row.
  if (!saved.empty()) {
    Json reads = Json::array();
    for (const db::MemoryRecord& row : saved) reads.push_back(memory_read(row));
    events.record(tenant_id, session_id, "memory_saved", Json{{"memories", std::move(reads)}, {"async", true}});
  }
  // Outside the condition, so that changes still pending on the session are kept even when saved
  // is empty.
  db.commit();
}

}  // namespace

// Optional parts are written as null rather than left out, so the payload has the same six keys
// for every turn.
Json memory_capture_payload(const session::ChatTurnRequest& request, std::string_view session_id,
                            const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
                            std::string_view model_config_id, const std::optional<std::string>& turn_id) {
  return Json{
      {"request", rec::to_json(request)},   {"session_id", session_id},
      {"step_result", step_result},         {"tool_result", tool_result ? tool_result->to_json() : Json(nullptr)},
      {"model_config_id", model_config_id}, {"turn_id", text_or_null(turn_id)}};
}

namespace {

// The user id is null in the metadata when the request has none. A null queue selects the
// process-wide one.
async_jobs::AsyncJobPtr enqueue_capture_run(const session::ChatTurnRequest& request, std::string_view session_id,
                                            std::function<void()> run, async_jobs::AsyncJobQueue* queue) {
  Json metadata{
      {"tenant_id", request.tenant_id}, {"session_id", session_id}, {"user_id", text_or_null(request.user_id)}};
  if (queue != nullptr) {
    return queue->enqueue(std::string(kMemoryCaptureJobName), std::move(run), std::move(metadata));
  }
  return async_jobs::enqueue_async_job(std::string(kMemoryCaptureJobName), std::move(run), std::move(metadata));
}

}  // namespace

async_jobs::AsyncJobPtr enqueue_memory_capture(const MemoryJobContext& context, const session::ChatTurnRequest& request,
                                               std::string_view session_id, const Json& step_result,
                                               const std::optional<tools::ToolResult>& tool_result,
                                               std::string_view model_config_id,
                                               const std::optional<std::string>& turn_id,
                                               async_jobs::AsyncJobQueue* queue) {
  // Copies the context once into shared ownership, so the caller's object may go away before the
  // job runs.
  return enqueue_memory_capture(std::make_shared<const MemoryJobContext>(context), request, session_id, step_result,
                                tool_result, model_config_id, turn_id, queue);
}

async_jobs::AsyncJobPtr enqueue_memory_capture(
    std::shared_ptr<const MemoryJobContext> context, const session::ChatTurnRequest& request,
    std::string_view session_id, const Json& step_result, const std::optional<tools::ToolResult>& tool_result,
    std::string_view model_config_id, const std::optional<std::string>& turn_id, async_jobs::AsyncJobQueue* queue) {
  // The job runs on a worker thread after the turn has moved on: it owns its payload. While it waits (a busy server
  // can queue one per answered turn faster than four workers run them) it holds the payload as compact text, a
  // fraction of the parsed value's memory, without the room the writer grew it by, and only a share of the context.
  std::string text =
      json::dump_compact(memory_capture_payload(request, session_id, step_result, tool_result, model_config_id, turn_id));
  // Has to come before the move into the closure: the string is not touched again until the job
  // parses it.
  text.shrink_to_fit();
  // Captures owned values only. The request and session_id are borrowed from the caller, and a
  // reference or view kept here would dangle once the worker gets to it.
  auto run = [context = std::move(context), payload = std::move(text)] {
    run_memory_capture_job(*context, Json::parse(payload));  // our own text: no nesting limit to apply
  };
  return enqueue_capture_run(request, session_id, std::move(run), queue);
}

void run_memory_capture_job(const MemoryJobContext& context, const Json& payload) noexcept {
  // The noexcept promise rests on this guard: an exception that left the function would terminate
  // the process. It covers what capture_from_payload does not turn into a row itself, such as a
  // request that fails to parse.
  runtime_logging::run_guarded("", [&] { capture_from_payload(context, payload); });
}

observability::SpanSink job_span_sink(db::Database database, const std::string& tenant_id,
                                      const std::string& session_id, const std::optional<std::string>& turn_id,
                                      const std::optional<std::string>& client_turn_id) {
  // Everything is captured by value because the sink outlives the call that made it. The lambda is
  // mutable so that it can open sessions on its own copy of the database handle.
  return [database, tenant_id, session_id, turn_id, client_turn_id](const std::string& event_type,
                                                                    const Json& payload) mutable {
    // A thread that holds the write lock cannot wait for a second one: the row is dropped, the job goes on.
    if (db::thread_holds_write_transaction()) return;
    try {
      db::Session spans = database.session();
      // Progress rows, as a turn's own span rows are: a power cut may lose the last of them, never the job's
      // outcome, whose synced commit also makes every span row before it durable.
      db::set_durability(spans, db::Durability::kNormal);
      observability::EventLog log(spans);
      // Binding comes before the record, so the turn's ids reach this row. The job's own EventLog
      // is left unbound, which is why "memory_saved" and "memory_error" rows lack them.
      if (turn_id) log.bind_turn(*turn_id, client_turn_id);
      // A payload that is not an object becomes {}, so the row is still written and has somewhere
      // to put the turn's ids.
      log.record(tenant_id, session_id, event_type, payload.is_object() ? payload : Json::object());
      spans.commit();
    } catch (const std::exception& e) {
      logging::runtime_log().warning("job span row lost: " + runtime_logging::type_name(typeid(e)));
    }
  };
}

Json memory_capture_conversation(db::Session& db, const std::string& session_id, const std::string& turn_id) {
  // Sorted newest first so that the limit cuts off the oldest messages, then reversed into reading
  // order. The 100 count messages of every role, blank ones included, since filtering comes later.
  std::vector<db::Message> window = db.query<db::Message>()
                                        .where("session_id", session_id)
                                        .order_by_desc("created_at")
                                        .order_by_desc("id")
                                        .limit(static_cast<std::int64_t>(kMemoryCaptureMessageWindow))
                                        .all();
  std::reverse(window.begin(), window.end());
  auto end = std::find_if(window.rbegin(), window.rend(),
                          [&](const db::Message& m) { return m.role == "assistant" && message_turn_id(m) == turn_id; });
  // Also the result when the reply exists but has fallen out of the latest 100 messages.
  if (end == window.rend()) return Json::array();
  // base() of a reverse iterator points one past its element, so the reply itself stays. With u1
  // a1 u2 a2 u3 a3 and turn 2, the search stops at a2 (index 3), base() is index 4, and u3 and a3
  // go.
  window.erase(end.base(), window.end());

  const std::set<std::string> resumed = handoff_resume_message_ids(db, session_id);
  Json messages = Json::array();
  for (const db::Message& m : window) {
    if (m.role != "user" && m.role != "assistant") continue;
    if (text::is_blank(m.content)) continue;
    // A user message is looked up by its own id, a reply by the turn it answers. A reply without a
    // turn gives "", which the set cannot hold because its ids are non-blank, so that reply is
    // kept.
    if (resumed.count(m.role == "user" ? m.id : message_turn_id(m).value_or(""))) continue;
    messages.push_back(Json{{"role", m.role}, {"content", m.content}});
  }
  // Applied after the filters, so blank and handoff messages take up no places. With 15 left, the
  // first 3 are erased and the newest 12 remain.
  if (messages.size() > kMemoryCaptureMessageLimit) {
    messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kMemoryCaptureMessageLimit));
  }
  return messages;
}

}  // namespace quorvia::memory
