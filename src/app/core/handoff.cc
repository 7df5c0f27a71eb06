/*
 * Carries a human's answer back into a chat session. A reply moves a pending request to "answered"
 * and its session to "active" in one transaction, then starts a background job. That job claims
 * the request through a mark in its metadata, waits for the session's turn guard and runs the
 * reply as a chat turn on its own database session. The status and the metadata marks are the
 * state shared between the threads, so the reply must be committed before the job starts and the
 * mark before the turn runs. A resume that throws turns the request to "failed".
 */
#include "app/core/handoff.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/turn_guard.h"
#include "app/http/errors.h"
#include "app/runtime_logging/background_work.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::core {

namespace {


// A null and an empty assignee both count as nobody, so either form leaves the request open to
// every user of the inbox.
bool unassigned(const db::HumanHandoffRequest& row) { return !row.assignee_user_id || row.assignee_user_id->empty(); }

bool assigned_to(const db::HumanHandoffRequest& row, const db::User& user) {
  // An unset assignee compares unequal to a user id, so no separate null check is needed.
  return row.assignee_user_id == std::optional<std::string>(user.id);
}

// Callers add keys to the result, so stored metadata that is null or not an object is replaced by
// an empty object first.
Json metadata_of(const db::HumanHandoffRequest& row) {
  return row.metadata_json.is_object() ? row.metadata_json : Json::object();
}

// Only builds the event. Callers insert it in the transaction that changes the request and pass
// the same time they write to the row, so the change and its event are committed together and
// agree on when it happened.
db::AgentEvent handoff_event(const db::HumanHandoffRequest& row, std::string event_type, Json payload, Timestamp at) {
  db::AgentEvent event;
  event.tenant_id = row.tenant_id;
  event.session_id = row.session_id;
  event.event_type = std::move(event_type);
  event.payload_json = std::move(payload);
  event.created_at = at;
  return event;
}

std::optional<db::HumanHandoffRequest> find_request(db::Session& db, std::string_view tenant_id,
                                                    std::string_view handoff_id) {
  std::optional<db::HumanHandoffRequest> row = db.find<db::HumanHandoffRequest>(handoff_id);
  // A request of another tenant looks exactly like a missing one, so reply_human_handoff answers
  // both with 404 and does not reveal that the id exists.
  if (!row || row->tenant_id != tenant_id) return std::nullopt;
  return row;
}

std::optional<db::ChatSession> find_session(db::Session& db, const db::HumanHandoffRequest& row) {
  std::optional<db::ChatSession> chat = db.find<db::ChatSession>(row.session_id);
  if (!chat || chat->tenant_id != row.tenant_id) return std::nullopt;
  return chat;
}

// Marks the resume as started unless it already was (or the request cannot be resumed): the turn request to run.
std::optional<session::ChatTurnRequest> start_resume(db::Session& db, const std::string& tenant_id,
                                                     const std::string& handoff_id) {
  db.flush();  // the check and the mark in one write transaction: two resumes of one request cannot both start
  std::optional<db::HumanHandoffRequest> row = find_request(db, tenant_id, handoff_id);
  // Only "answered" can be resumed: "pending" has no reply yet, and "failed" is where
  // record_resume_failure leaves a request, so a failed resume is not started again.
  if (!row || row->status != "answered" || !row->human_reply || row->human_reply->empty()) {
    db.rollback();
    return std::nullopt;
  }
  std::optional<db::ChatSession> chat = find_session(db, *row);
  Json metadata = metadata_of(*row);
  if (!chat || metadata.contains("resume_started_at")) {
    db.rollback();
    return std::nullopt;
  }
  const Timestamp now = utc_now();
  // The mark lives in the metadata while the status stays "answered". A second resume gets past
  // the status check but then finds this key and stops.
  metadata["resume_started_at"] = timefmt::to_iso(now);
  row->metadata_json = metadata;
  db.update(*row, {"metadata_json"});
  db.insert(handoff_event(*row, "human_handoff_resume_started",
                          Json{{"handoff_id", row->id},
                               {"agent_id", json::text_or_null(row->agent_id)},
                               {"trigger_skill_id", json::text_or_null(row->trigger_skill_id)},
                               {"trigger_step_id", json::text_or_null(row->trigger_step_id)}},
                          now));
  // Committed before the turn runs, so no write transaction stays open during the wait for the
  // guard, and the mark survives a turn that fails or is rolled back.
  db.commit();

  session::ChatTurnRequest request;
  request.tenant_id = row->tenant_id;
  request.session_id = row->session_id;
  // The request's own agent wins; a null or empty one falls back to the agent of the session.
  request.agent_id = row->agent_id && !row->agent_id->empty() ? row->agent_id : chat->agent_id;
  if (row->requester_user_id && !row->requester_user_id->empty()) {
    request.user_id = row->requester_user_id;
  } else {
    // When neither the request nor the session names a user, the turn gets an empty user id rather
    // than an unset one.
    request.user_id = chat->user_id.value_or("");
  }
  request.message = *row->human_reply;
  request.channel = std::string(kHandoffResumeChannel);
  request.debug = false;
  return request;
}

// The resume turn runs like any turn of the session: one at a time, so it waits while a user's turn runs.
TurnGuardLease wait_for_turn_guard(const HandoffResumer& resumer, const std::string& tenant_id,
                                   const std::string& session_id) {
  // A steady clock keeps the wait the same length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + resumer.guard_wait;
  for (;;) {
    TurnGuardLease lease = TurnGuardLease::try_acquire(tenant_id, session_id);
    if (lease) return lease;
    // Checked after the attempt, so even a guard_wait of zero tries once. With the defaults of 500
    // ms and 30 minutes, the last attempt can come up to about one retry interval after the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the session's turn stayed in flight; the handoff reply was not resumed");
    }
    std::this_thread::sleep_for(resumer.guard_retry);
  }
}

void record_resume_failure(const HandoffResumer& resumer, const std::string& tenant_id, const std::string& handoff_id,
                           const std::string& message) {
  try {
    // Opens a session of its own, because the one the resume used was destroyed when the exception
    // left its try block.
    db::Database database = resumer.database;
    db::Session db = database.session();
    std::optional<db::HumanHandoffRequest> row = find_request(db, tenant_id, handoff_id);
    if (!row) return;
    const Timestamp now = utc_now();
    const std::string error = text::head(message, kHandoffResumeErrorChars);
    Json metadata = metadata_of(*row);
    metadata["resume_failed_at"] = timefmt::to_iso(now);
    metadata["resume_error"] = error;
    row->metadata_json = metadata;
    // Takes the request out of "answered", the only status start_resume accepts. The human reply
    // and the start mark stay on the row beside the error.
    row->status = "failed";
    row->updated_at = now;
    db.update(*row, {"metadata_json", "status", "updated_at"});
    db.insert(handoff_event(*row, "human_handoff_resume_failed", Json{{"handoff_id", row->id}, {"error", error}}, now));
    db.commit();
  } catch (const std::exception&) {
    // Nothing is left to tell: the reply's author never waits on the resume.
  }
}

}  // namespace

// Absent optional values are written as JSON null, so the keys are the same for every request. The
// resume payload, which holds who answered, is not part of this form.
Json human_handoff_read(const db::HumanHandoffRequest& row) {
  return Json{{"id", row.id},
              {"tenant_id", row.tenant_id},
              {"session_id", row.session_id},
              {"agent_id", json::text_or_null(row.agent_id)},
              {"requester_user_id", json::text_or_null(row.requester_user_id)},
              {"assignee_user_id", json::text_or_null(row.assignee_user_id)},
              {"trigger_skill_id", json::text_or_null(row.trigger_skill_id)},
              {"trigger_step_id", json::text_or_null(row.trigger_step_id)},
              {"context_summary", json::text_or_null(row.context_summary)},
              {"pending_question", json::text_or_null(row.pending_question)},
              {"status", row.status},
              {"human_reply", json::text_or_null(row.human_reply)},
              {"metadata", metadata_of(row)},
              {"created_at", timefmt::to_iso(row.created_at)},
              {"updated_at", timefmt::to_iso(row.updated_at)},
              {"answered_at", row.answered_at ? Json(timefmt::to_iso(*row.answered_at)) : Json(nullptr)}};
}

Json list_human_handoffs(db::Session& db, std::string_view tenant_id, const db::User& user, std::string_view status) {
  security::ensure_tenant(db, tenant_id);
  // The tenant filter is part of the query itself, so it also binds administrators, who skip only
  // the per-user check below.
  db::Query<db::HumanHandoffRequest> query = db.query<db::HumanHandoffRequest>().where("tenant_id", tenant_id);
  if (status != "all") query.where("status", status);
  const bool admin = security::is_admin_user(user);
  Json out = Json::array();
  for (const db::HumanHandoffRequest& row : query.order_by_desc("updated_at").order_by_rowid(true).all()) {
    if (!admin) {
      // Under "pending" a user sees what they could answer: their own assignments and unassigned
      // requests. Under any other status, "all" included, they see requests assigned to them or
      // asked by them.
      const bool visible = status == "pending"
                               ? assigned_to(row, user) || unassigned(row)
                               : assigned_to(row, user) || row.requester_user_id == std::optional<std::string>(user.id);
      if (!visible) continue;
    }
    out.push_back(human_handoff_read(row));
    // Counted after the visibility check, so hidden rows do not use up the limit: if the first 50
    // rows are hidden, the user can still get 200 from the rest.
    if (out.size() >= kHandoffInboxLimit) break;
  }
  return out;
}

Json reply_human_handoff(db::Session& db, const HandoffResumer& resumer, std::string_view tenant_id,
                         const db::User& user, std::string_view handoff_id, std::string_view reply) {
  // The order of the checks decides which refusal is given: a user without access gets 403 before
  // the reply text or the status is looked at.
  std::optional<db::HumanHandoffRequest> row = find_request(db, tenant_id, handoff_id);
  if (!row) throw http::HttpError(404, "Handoff request not found");
  if (!security::is_admin_user(user) && !assigned_to(*row, user) && !unassigned(*row)) {
    throw http::HttpError(403, "Handoff request not assigned to current user");
  }
  // Trimmed before the check, so a reply of spaces gets 400. The trimmed text is what is stored
  // and later sent as the turn's message.
  const std::string answer = text::trim(reply);
  if (answer.empty()) throw http::HttpError(400, "Reply is required");
  if (row->status != "pending") throw http::HttpError(409, "Handoff request is not pending");
  if (!find_session(db, *row)) throw http::HttpError(409, "Original handoff session is not available");

  // The same checks once more inside the write transaction: of two replies racing for the request, the second
  // finds it answered.
  db.flush();
  row = find_request(db, tenant_id, handoff_id);
  if (!row || row->status != "pending") {
    // Ends the write transaction before the refusal leaves, so the caller's session does not keep
    // it open.
    db.rollback();
    throw http::HttpError(409, "Handoff request is not pending");
  }
  std::optional<db::ChatSession> chat = find_session(db, *row);
  if (!chat) {
    db.rollback();
    throw http::HttpError(409, "Original handoff session is not available");
  }
  const Timestamp now = utc_now();
  row->status = "answered";
  row->human_reply = answer;
  row->answered_at = now;
  row->updated_at = now;
  // Keys already in the resume payload are kept; only the answering user is added or replaced.
  Json payload = row->resume_payload_json.is_object() ? row->resume_payload_json : Json::object();
  payload["answered_by_user_id"] = user.id;
  row->resume_payload_json = std::move(payload);
  db.update(*row, {"status", "human_reply", "answered_at", "updated_at", "resume_payload_json"});
  // The session stops waiting for input in the same commit that answers the request, so no reader
  // finds an answered request whose session still waits for it.
  chat->status = "active";
  chat->awaiting_input_json = nullptr;
  // The limit of 120 applies to the reply alone; the prefix comes on top of it.
  chat->summary = "最近回复：" + text::head(answer, kHandoffSummaryReplyChars);
  chat->updated_at = now;
  db.update(*chat, {"status", "awaiting_input_json", "summary", "updated_at"});
  db.insert(handoff_event(*row, "human_handoff_answered",
                          Json{{"handoff_id", row->id},
                               {"agent_id", json::text_or_null(row->agent_id)},
                               {"trigger_skill_id", json::text_or_null(row->trigger_skill_id)},
                               {"trigger_step_id", json::text_or_null(row->trigger_step_id)},
                               {"answered_by_user_id", user.id},
                               {"reply_preview", text::head(answer, kHandoffReplyPreviewChars)}},
                          now));
  db.commit();
  // Must follow the commit: the resume reads through its own database session, and if it still saw
  // "pending" it would end without running the turn.
  resume_human_handoff_async(resumer, std::string(tenant_id), row->id);
  return human_handoff_read(*row);
}

void resume_human_handoff(const HandoffResumer& resumer, const std::string& tenant_id, const std::string& handoff_id) {
  try {
    db::Database database = resumer.database;
    db::Session db = database.session();
    std::optional<session::ChatTurnRequest> request = start_resume(db, tenant_id, handoff_id);
    // Ending here is not a failure and records none: the request is gone, is not answered, has
    // lost its session or was already started by another resume.
    if (!request) return;
    {
      // The lease lives only to the end of this block, so the session is free for the next turn
      // before the finish mark is written.
      TurnGuardLease guard = wait_for_turn_guard(resumer, tenant_id, *request->session_id);
      resumer.run_turn(db, *request);
    }
    db.rollback();  // whatever the turn left uncommitted is not the resume's to keep
    // Read again after the turn, so the finish mark is added to the metadata as it is now and
    // keeps whatever was written to it meanwhile.
    std::optional<db::HumanHandoffRequest> row = find_request(db, tenant_id, handoff_id);
    if (!row) return;
    Json metadata = metadata_of(*row);
    metadata["resume_finished_at"] = timefmt::to_iso(utc_now());
    row->metadata_json = metadata;
    db.update(*row, {"metadata_json"});
    db.commit();
  } catch (const std::exception& error) {
    record_resume_failure(resumer, tenant_id, handoff_id, error.what());
  } catch (...) {
    // A thrown value that is not a std::exception has no message, so the name of its type is
    // stored as the error.
    record_resume_failure(resumer, tenant_id, handoff_id, runtime_logging::current_exception_type_name());
  }
}

void resume_human_handoff_async(const HandoffResumer& resumer, const std::string& tenant_id,
                                const std::string& handoff_id) {
  // The resume's database handle goes with the job, before the resume counts as ended.
  auto job = std::make_shared<HandoffResumer>(resumer);
  // The ids are captured by value because this call returns while the job may still be running,
  // when the caller's strings can already be gone.
  handoff_resumes().start("handoff-resume", "handoff " + handoff_id,
                  [job, tenant_id, handoff_id] { resume_human_handoff(*job, tenant_id, handoff_id); });
}

runtime_logging::BackgroundWork& handoff_resumes() {
  static auto* work = new runtime_logging::BackgroundWork();  // never destroyed: detached resumes may outlive teardown
  return *work;
}

bool wait_handoff_resumes_ended(std::chrono::milliseconds timeout) { return handoff_resumes().wait_ended(timeout); }

}  // namespace quorvia::core
