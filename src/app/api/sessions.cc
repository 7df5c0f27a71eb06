/*
 * Serves chat sessions, their messages, events, attachments and handoffs over HTTP, plus a
 * workbench view of the same stored sessions. One immutable SessionRoutes object is shared by the
 * route lambdas; a handler first checks the requested tenant against the signed-in user, then
 * works through the request's own database session. Rows leave through the read-form functions
 * near the end, which fill gaps in stored payloads and refresh citation text in the answer without
 * saving it. Listing sessions or messages may first complete stale skills, so those two reads can
 * commit or roll back the database session. Uploads are read as a stream, which is why the tenant
 * checks come before the reader touches the body.
 */
#include "app/api/sessions.h"

#include <memory>
#include <set>
#include <utility>

#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/core/handoff.h"
#include "app/core/turn_guard.h"
#include "app/db/models/feedback.h"
#include "app/db/models/knowledge.h"
#include "app/db/models/scheduled.h"
#include "app/db/models/skills.h"
#include "app/http/errors.h"
#include "app/http/multipart_stream.h"
#include "app/http/router.h"
#include "app/knowledge/citations.h"
#include "app/security/tenant.h"
#include "app/session/attachments.h"

namespace quorvia::api {

namespace {

// Reads an id-like field as text. A missing key, an empty string and a value of any type but
// string or number all give nullopt, so callers can chain fallbacks: with {"turn_id": "",
// "user_message_id": "m1"} the first lookup yields nothing and the second yields "m1".
std::optional<std::string> payload_field(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const Json& value = json::member(payload, key);
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  // Numeric ids are turned into text so that they can be compared with the string ids of the rows.
  if (value.is_number()) return json::value_text(value);
  return std::nullopt;
}

// Gives a text form with sorted keys, so two slot objects that differ only in key order compare as
// equal and do not count as a change.
std::string canonical(const Json& value) { return json::dump_sorted(value); }

// The sessions of the tenant named by a scheduled-task run of the caller.
std::set<std::string> scheduled_session_ids(db::Session& db, std::string_view tenant_id, std::string_view user_id) {
  std::set<std::string> ids;
  for (const db::ScheduledTaskRun& run :
       db.query<db::ScheduledTaskRun>().where("tenant_id", tenant_id).where("user_id", user_id).all()) {
    // Runs without a session are skipped, and the set folds several runs of one session into a
    // single entry.
    if (run.session_id && !run.session_id->empty()) ids.insert(*run.session_id);
  }
  return ids;
}

// Completes active skills that already stand at a terminal step. Writes only when some session's skill state
// changed, so reading a list never commits anything else; the rows are read again after a commit.
void cleanup_stale_completed_sessions(db::Session& db, const ChatApiOptions& options, std::string_view tenant_id,
                                      std::vector<db::ChatSession>& sessions) {
  // Holds positions rather than copies, so the edits and rereads below land in the caller's
  // vector.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].active_skill_id && !sessions[i].active_skill_id->empty()) candidates.push_back(i);
  }
  // Leaves before any skill is loaded or loop built, which keeps the common case of no active
  // skill cheap.
  if (candidates.empty()) return;
  const std::vector<db::Skill> skills =
      db.query<db::Skill>().where("tenant_id", tenant_id).where("status", "published").all();
  if (skills.empty()) return;
  core::AgentLoop loop(db, core::AgentLoopContext{.settings = options.settings,
                                                  .secrets = options.secrets,
                                                  .database = options.database,
                                                  .resource_dir = options.resource_dir});
  bool changed = false;
  for (std::size_t i : candidates) {
    db::ChatSession& chat = sessions[i];
    // The loop edits the session in place, so the three values must be copied before the call;
    // comparing them afterwards is how a change is noticed.
    const std::optional<std::string> skill_before = chat.active_skill_id;
    const std::optional<std::string> step_before = chat.active_step_id;
    const std::string slots_before = canonical(chat.slots_json);
    loop._finish_stale_completed_skill(tenant_id, chat, skills);
    if (chat.active_skill_id != skill_before || chat.active_step_id != step_before ||
        canonical(chat.slots_json) != slots_before) {
      changed = true;
    }
  }
  if (!changed) {
    // Rollback drops whatever is pending on this database session, so a caller must not hold
    // uncommitted work when it calls this function.
    db.rollback();
    return;
  }
  db.commit();
  // All candidates are reread, not just the changed ones. A row that can no longer be found keeps
  // its in-memory copy, and the vector keeps its queried order even if a reread row has a newer
  // updated_at.
  for (std::size_t i : candidates) {
    if (std::optional<db::ChatSession> fresh = db.find<db::ChatSession>(sessions[i].id)) sessions[i] = *fresh;
  }
}

// Maps message id to the rating this user gave, so a reader sees their own ratings and not those
// of others. If a message has several usable rows, the last one read stays.
std::map<std::string, std::string> feedback_by_message(db::Session& db, std::string_view tenant_id,
                                                       std::string_view user_id, std::string_view session_id) {
  std::map<std::string, std::string> out;
  for (const db::MessageFeedback& row : db.query<db::MessageFeedback>()
                                            .where("tenant_id", tenant_id)
                                            .where("user_id", user_id)
                                            .where("session_id", session_id)
                                            .all()) {
    // Any other rating value is left out, and the message then appears as unrated.
    if (row.rating == "up" || row.rating == "down") out[row.message_id] = row.rating;
  }
  return out;
}

// Loads just the two event types that message_turn_ids_from_events understands. Order matters
// because later events overwrite earlier ones in that map; the row id settles events with equal
// timestamps.
std::vector<db::AgentEvent> turn_rows(db::Session& db, std::string_view tenant_id, std::string_view session_id) {
  return db.query<db::AgentEvent>()
      .where("tenant_id", tenant_id)
      .where("session_id", session_id)
      .where_in("event_type", {std::string("user_message_received"), std::string("assistant_message_created")})
      .order_by("created_at")
      .order_by_rowid()
      .all();
}

// The row id as second sort key keeps messages with the same created_at in a stable order.
std::vector<db::Message> session_messages(db::Session& db, std::string_view tenant_id, std::string_view session_id) {
  return db.query<db::Message>()
      .where("tenant_id", tenant_id)
      .where("session_id", session_id)
      .order_by("created_at")
      .order_by_rowid()
      .all();
}

// ---- uploads ----

// One upload read as it arrives: each file is parsed as soon as its part is complete and its bytes dropped, so
// the server holds at most one file's bytes at a time. The answers keep their order: a ninth file is refused as
// soon as it shows (before any file is found too large), and a file over the limit is only remembered (its bytes
// skipped) until the whole upload has been read.
class UploadReader {
 public:
  // Meant for one call per reader: the counters are not reset and the result is moved out. The
  // callbacks capture this, which holds because the stream is read to its end inside this call.
  std::vector<session::ChatAttachmentRead> read(http::RequestContext& ctx) {
    const std::string content_type = ctx.header("Content-Type").value_or("");
    if (!http::is_multipart_form(content_type)) throw http::HttpError(400, "No files uploaded");
    http::MultipartStreamHandler handler;
    handler.begin = [this](const http::FormPart& header) { begin(header); };
    handler.data = [this](std::string_view bytes) { data(bytes); };
    handler.end = [this] { end(); };
    http::read_multipart_stream(ctx.body_reader(), content_type, handler);
    // The count covers parts named "files", so a form that carries only other fields gets the same
    // 400 as a body that is not multipart.
    if (files_ == 0) throw http::HttpError(400, "No files uploaded");
    // One oversized file fails the whole upload, even if earlier files were already parsed. The
    // message names the first such file.
    if (oversized_) throw http::HttpError(413, *oversized_ + " 超过上传大小限制");
    return std::move(parsed_);
  }

 private:
  void begin(const http::FormPart& header) {
    // Parts with another field name are ignored: data and end return at once while this flag is
    // false.
    in_file_ = header.name == "files";
    if (!in_file_) return;
    ++files_;
    // The count is raised before the test, so with a limit of eight the ninth part makes it 9 and
    // throws from inside the callback, before that part's bytes are stored.
    if (files_ > kMaxChatAttachments) throw http::HttpError(400, "最多一次上传 8 个文件");
    // The one buffer keeps its capacity from file to file: a single allocation of the largest file's size.
    std::string buffer = std::move(current_.content);
    buffer.clear();
    // Assigning the header replaces the whole part, content included, so the buffer has to be
    // moved out beforehand and put back afterwards.
    current_ = header;
    current_.content = std::move(buffer);
    current_too_large_ = false;
  }
  void data(std::string_view bytes) {
    if (!in_file_ || current_too_large_) return;
    // Tested before appending, so the buffer never grows past the limit. A file of exactly the
    // limit is accepted; one more byte marks it as too large.
    if (current_.content.size() + bytes.size() > kMaxChatAttachmentBytes) {
      current_too_large_ = true;
      current_.content.clear();
      // Keeps the first oversized name; later ones do not replace it. A file without a name gets a
      // generic word, so the error message still reads as a sentence.
      if (!oversized_) oversized_ = current_.filename.empty() ? std::string("文件") : current_.filename;
      return;
    }
    current_.content.append(bytes);
  }
  void end() {
    if (!in_file_) return;
    in_file_ = false;
    // After one oversized file the upload is bound to fail, so later files are still counted but
    // no longer parsed.
    if (current_too_large_ || oversized_) {
      current_.content.clear();
      return;
    }
    // The parser gets a placeholder name when the client sent none, while a missing content type
    // is passed on as nullopt rather than as an empty string.
    const std::string name = current_.filename.empty() ? std::string("uploaded-file") : current_.filename;
    std::optional<std::string> type;
    if (!current_.content_type.empty()) type = current_.content_type;
    parsed_.push_back(session::parse_chat_attachment(name, type, current_.content));
    current_.content.clear();
  }

  // Counts file parts seen so far, including oversized ones, since those use up the allowance too.
  std::size_t files_ = 0;
  bool in_file_ = false;
  bool current_too_large_ = false;
  // The file part being received, with its bytes so far.
  http::FormPart current_;
  // Name of the first file over the limit; once set, read ends in a 413 unless another error comes
  // first.
  std::optional<std::string> oversized_;
  std::vector<session::ChatAttachmentRead> parsed_;
};

// Eight files at the limit with their part headers; a body longer than this has a ninth file or a file over it.
constexpr std::size_t kUploadBodyLimit = (kMaxChatAttachments + 1) * kMaxChatAttachmentBytes + 1024 * 1024;

// Handlers are const and one instance serves all requests, so request state belongs in the context
// or in locals, not in fields here.
struct SessionRoutes {
  ChatApiOptions options;
  core::HandoffResumer resumer;

  Json upload(http::RequestContext& ctx) const {
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, ctx.user());
    security::ensure_tenant(ctx.session(), tenant_id);
    Json out = Json::array();
    // The reader hands its vector out by value, so the loop does not depend on the temporary
    // UploadReader staying alive. Results keep the order of the uploaded files.
    for (const session::ChatAttachmentRead& item : UploadReader().read(ctx)) out.push_back(rec::to_json(item));
    return out;
  }

  Json create(http::RequestContext& ctx, session::ChatSessionCreateRequest& body) const {
    const db::User& user = ctx.user();
    ensure_request_tenant(body.tenant_id, user);
    db::Session& db = ctx.session();
    security::ensure_tenant(db, body.tenant_id);
    const db::AgentProfile agent = ensure_chat_agent_available(db, body.tenant_id, body.agent_id, user);
    db::ChatSession row;
    row.tenant_id = body.tenant_id;
    row.user_id = user.id;
    // Stores the id of the agent that the availability check returned, not the one in the body, so
    // the session is tied to an agent that passed the check.
    row.agent_id = agent.id;
    // A blank title throws here, before the insert, so a refused request leaves no session behind.
    row.title = normalize_session_title(body.title);
    db.insert(row);
    db.commit();
    return rec::to_json(session_read(row));
  }

  Json list(http::RequestContext& ctx) const {
    const db::User& user = ctx.user();
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, user);
    db::Session& db = ctx.session();
    security::ensure_tenant(db, tenant_id);
    std::vector<db::ChatSession> rows = db.query<db::ChatSession>()
                                            .where("tenant_id", tenant_id)
                                            .where("user_id", user.id)
                                            .order_by_desc("updated_at")
                                            .all();
    // Runs before the answer is built because it may replace entries of rows; the flags and output
    // below then use the refreshed data.
    cleanup_stale_completed_sessions(db, options, tenant_id, rows);
    // Fetched once for the whole list instead of with one query per session.
    const std::set<std::string> scheduled = scheduled_session_ids(db, tenant_id, user.id);
    Json out = Json::array();
    for (const db::ChatSession& row : rows) out.push_back(rec::to_json(session_read(row, scheduled.count(row.id) > 0)));
    return out;
  }

  Json rename(http::RequestContext& ctx, session::ChatSessionUpdateRequest& body) const {
    const db::User& user = ctx.user();
    ensure_request_tenant(body.tenant_id, user);
    db::Session& db = ctx.session();
    db::ChatSession row = get_user_chat_session(db, body.tenant_id, user.id, ctx.path_param("session_id"));
    // Wrapped in an optional to share the title rules of create; here a value is always present,
    // so a blank one gives 400 and cannot clear the title.
    row.title = normalize_session_title(std::optional<std::string>(body.title));
    row.updated_at = utc_now();
    // Names just the two fields that changed, so the rest of the row loaded earlier is not part of
    // the update. The new updated_at also moves the session to the top of the list.
    db.update(row, {"title", "updated_at"});
    db.commit();
    const bool scheduled = scheduled_session_ids(db, body.tenant_id, user.id).count(row.id) > 0;
    return rec::to_json(session_read(row, scheduled));
  }

  Json remove(http::RequestContext& ctx) const {
    const db::User& user = ctx.user();
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, user);
    db::Session& db = ctx.session();
    const std::string& session_id = ctx.path_param("session_id");
    // Ownership is checked before the lease is tried, so a user cannot learn from a 409 whether
    // someone else's session is busy.
    const db::ChatSession row = get_user_chat_session(db, tenant_id, user.id, session_id);
    // A turn still running would go on writing into the deleted session.
    core::TurnGuardLease guard = core::TurnGuardLease::try_acquire(tenant_id, session_id);
    // Answers with a conflict instead of waiting for the turn. Once acquired, the lease object
    // lives until the function returns, and so covers the deletes and the commit.
    if (!guard) throw http::HttpError(409, std::string(core::kTurnInFlightMessage));
    for (const db::Message& m :
         db.query<db::Message>().where("tenant_id", tenant_id).where("session_id", session_id).all()) {
      db.remove(m);
    }
    for (const db::AgentEvent& e :
         db.query<db::AgentEvent>().where("tenant_id", tenant_id).where("session_id", session_id).all()) {
      db.remove(e);
    }
    // Feedback is not filtered by user, unlike in feedback_by_message: ratings left by anyone go
    // together with the session.
    for (const db::MessageFeedback& f :
         db.query<db::MessageFeedback>().where("tenant_id", tenant_id).where("session_id", session_id).all()) {
      db.remove(f);
    }
    for (const db::SkillFeedback& f :
         db.query<db::SkillFeedback>().where("tenant_id", tenant_id).where("session_id", session_id).all()) {
      db.remove(f);
    }
    // The session row goes last, after the rows that refer to it, and a single commit covers them
    // all.
    db.remove(row);
    db.commit();
    return Json{{"status", "deleted"}};
  }

  Json messages(http::RequestContext& ctx) const {
    const db::User& user = ctx.user();
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, user);
    db::Session& db = ctx.session();
    const std::string& session_id = ctx.path_param("session_id");
    // A vector of one lets the list cleanup serve a single session. The vector is not used
    // afterwards; what matters is the lookup itself and what the cleanup writes to the database.
    std::vector<db::ChatSession> chat{get_readable_chat_session(db, tenant_id, user, session_id)};
    cleanup_stale_completed_sessions(db, options, tenant_id, chat);
    // Turn ids and ratings are each loaded once and then matched by message id, so these two
    // lookups add no query per message.
    const std::map<std::string, std::string> turn_ids =
        message_turn_ids_from_events(turn_rows(db, tenant_id, session_id));
    const std::map<std::string, std::string> ratings = feedback_by_message(db, tenant_id, user.id, session_id);
    Json out = Json::array();
    for (const db::Message& m : session_messages(db, tenant_id, session_id)) {
      std::optional<std::string> rating;
      if (auto it = ratings.find(m.id); it != ratings.end()) rating = it->second;
      std::optional<std::string> turn;
      if (auto it = turn_ids.find(m.id); it != turn_ids.end()) turn = it->second;
      // Passing the database switches on the citation refresh in message_read, which can add
      // lookups for each cited item.
      out.push_back(rec::to_json(message_read(m, rating, turn, &db)));
    }
    return out;
  }

  Json events(http::RequestContext& ctx) const {
    const db::User& user = ctx.user();
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, user);
    db::Session& db = ctx.session();
    const std::string& session_id = ctx.path_param("session_id");
    // The returned row is not needed; the call stands here for its access check, ahead of reading
    // any event.
    get_readable_chat_session(db, tenant_id, user, session_id);
    Json out = Json::array();
    for (const db::AgentEvent& row : db.query<db::AgentEvent>()
                                         .where("tenant_id", tenant_id)
                                         .where("session_id", session_id)
                                         .order_by("created_at")
                                         .order_by_rowid()
                                         .limit(static_cast<std::int64_t>(kSessionEventsRowLimit))
                                         .all()) {
      out.push_back(normalized_session_event_payload(row));
    }
    return out;
  }

  // ---- handoffs ----

  Json handoffs(http::RequestContext& ctx) const {
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, ctx.user());
    // Without a status in the query, pending handoffs are listed.
    return core::list_human_handoffs(ctx.session(), tenant_id, ctx.user(), ctx.query_or("status", "pending"));
  }

  Json reply(http::RequestContext& ctx, core::HumanHandoffReplyRequest& body) const {
    ensure_request_tenant(body.tenant_id, ctx.user());
    return core::reply_human_handoff(ctx.session(), resumer, body.tenant_id, ctx.user(), ctx.path_param("handoff_id"),
                                     body.reply);
  }

  // ---- workbench ----

  Json workbench_list(http::RequestContext& ctx) const {
    const db::User& user = ctx.user();
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, user);
    db::Session& db = ctx.session();
    security::ensure_tenant(db, tenant_id);
    db::Query<db::ChatSession> query =
        db.query<db::ChatSession>().where("tenant_id", tenant_id).where("user_id", user.id);
    // An empty agent_id counts as no filter, so the sessions of all agents are listed, as when the
    // parameter is absent.
    if (const std::optional<std::string> agent = ctx.query("agent_id"); agent && !agent->empty()) {
      query.where("agent_id", *agent);
    }
    Json out = Json::array();
    // Unlike list, this neither runs the skill cleanup nor looks up scheduled runs, so it is a
    // plain read of the rows as stored.
    for (const db::ChatSession& row : query.order_by_desc("updated_at").all()) {
      out.push_back(rec::to_json(session_read(row)));
    }
    return out;
  }

  Json workbench_detail(http::RequestContext& ctx) const {
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, ctx.user());
    return session_detail(ctx.session(), tenant_id, ctx.user(), ctx.path_param("session_id"));
  }

  Json reset(http::RequestContext& ctx) const {
    const db::User& user = ctx.user();
    const std::string tenant_id = ctx.query_or("tenant_id");
    ensure_request_tenant(tenant_id, user);
    db::Session& db = ctx.session();
    db::ChatSession row = get_user_chat_session(db, tenant_id, user.id, ctx.path_param("session_id"));
    // Clears the working state of the conversation but keeps its history: messages, events, title
    // and agent stay. The JSON fields get empty values of their own kind, an object for the slots
    // and arrays for the stack and the pending tasks.
    row.active_skill_id.reset();
    row.active_step_id.reset();
    row.slots_json = Json::object();
    row.skill_stack_json = Json::array();
    row.pending_tasks_json = Json::array();
    row.resume_after_answer_json = nullptr;
    row.summary.reset();
    row.last_agent_question.reset();
    row.status = "active";
    row.updated_at = utc_now();
    // A field reset above must also be named here; otherwise the answer would show it cleared
    // while the stored row kept the old value.
    db.update(row, {"active_skill_id", "active_step_id", "slots_json", "skill_stack_json", "pending_tasks_json",
                    "resume_after_answer_json", "summary", "last_agent_question", "status", "updated_at"});
    db.commit();
    return rec::to_json(session_read(row));
  }
};

// Replaces the text saved in a citation with the current text of its source. It tries the concept
// first, then the chunk if the concept is missing or has an empty body, and otherwise returns the
// citation as it was stored.
Json citation_with_current_text(db::Session& db, std::string_view tenant_id, const Json& citation) {
  std::string content;
  if (const std::optional<std::string> concept_id = payload_field(citation, "concept_id")) {
    std::optional<db::KnowledgeConcept> found =
        db.query<db::KnowledgeConcept>().where("tenant_id", tenant_id).where("concept_id", *concept_id).first();
    if (!found) {
      // The id may also be a row key instead of a concept_id. A lookup by key takes no tenant, so
      // the tenant is compared by hand; without that, another tenant's text could end up in the
      // answer.
      found = db.find<db::KnowledgeConcept>(*concept_id);
      if (found && found->tenant_id != tenant_id) found.reset();
    }
    if (found) content = strip_okf_frontmatter(found->content_md);
  }
  if (content.empty()) {
    if (const std::optional<std::string> chunk_id = payload_field(citation, "chunk_id")) {
      std::optional<db::KnowledgeChunk> chunk = db.find<db::KnowledgeChunk>(*chunk_id);
      // The same tenant comparison guards the chunk, which is also found by key alone.
      if (chunk && chunk->tenant_id == tenant_id) content = chunk->content;
    }
  }
  // With no current text, for instance after the source was deleted, the reader still sees the
  // saved excerpt.
  if (content.empty()) return citation;
  Json out = citation;
  const std::string cut = text::head(content, knowledge::kCitationExcerptCharLimit);
  out["content"] = cut;
  out["excerpt"] = cut;
  return out;
}

}  // namespace

// ---- read forms ----

session::ChatSessionRead session_read(const db::ChatSession& row, bool is_scheduled) {
  // The row does not record whether a session came from a scheduled task, so the caller has to
  // work out is_scheduled and pass it in.
  session::ChatSessionRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.user_id = row.user_id;
  out.agent_id = row.agent_id;
  out.title = row.title;
  out.active_skill_id = row.active_skill_id;
  out.active_step_id = row.active_step_id;
  out.status = row.status;
  out.summary = row.summary;
  out.last_agent_question = row.last_agent_question;
  out.is_scheduled = is_scheduled;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

std::string strip_okf_frontmatter(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with("---")) {
    // The search starts at 3 so the opening marker cannot match itself. In "---\ntitle:
    // A\n---\nBody" the closing marker is at 13, the rest from 16 is "\nBody", and trimming gives
    // "Body". Without a closing marker the text is kept whole, opening included.
    const std::size_t close = rest.find("---", 3);
    if (close != std::string_view::npos) rest = rest.substr(close + 3);
  }
  return text::trim(rest);
}

// Works on a copy and leaves the stored metadata alone. Metadata that is not an object becomes {},
// so callers can index the result by key.
Json message_metadata_read(db::Session& db, std::string_view tenant_id, const Json& metadata) {
  if (!metadata.is_object()) return Json::object();
  Json out = metadata;
  const Json& citations = json::member(metadata, "knowledge_citations");
  if (!citations.is_array()) return out;
  Json fresh = Json::array();
  for (const Json& item : citations) {
    // Entries that are not objects pass through unchanged, which keeps the length and order of the
    // list.
    fresh.push_back(item.is_object() ? citation_with_current_text(db, tenant_id, item) : item);
  }
  out["knowledge_citations"] = std::move(fresh);
  return out;
}

session::MessageRead message_read(const db::Message& row, const std::optional<std::string>& feedback_rating,
                                  const std::optional<std::string>& turn_id, db::Session* db) {
  session::MessageRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.session_id = row.session_id;
  out.role = row.role;
  out.created_at = row.created_at;
  out.metadata = row.metadata_json.is_object() ? row.metadata_json : Json::object();
  // The refresh comes before the labels are compacted below, so the citations that survive
  // compaction already carry current text.
  if (db != nullptr) out.metadata = message_metadata_read(*db, row.tenant_id, out.metadata);
  out.content = row.content;
  if (row.role == "assistant") {
    const Json& stored = json::member(out.metadata, "knowledge_citations");
    // Content and citation list are rewritten together and must both be taken from this result, or
    // the labels in the text could stop matching the list.
    auto [content, cited] =
        knowledge::compact_knowledge_citation_labels(row.content, stored.is_array() ? stored : Json::array());
    out.content = std::move(content);
    if (!cited.empty()) {
      out.metadata["knowledge_citations"] = std::move(cited);
    } else {
      // When no citation remains, the query that belongs to them is removed as well, so the client
      // gets no trace of a lookup without sources.
      out.metadata.erase("knowledge_citations");
      out.metadata.erase("knowledge_query");
    }
  }
  out.turn_id = turn_id;
  // An id passed by the caller wins; next comes the turn_id in the metadata, then the user message
  // that opened the turn, which is also what message_turn_ids_from_events uses as turn id.
  if (!out.turn_id) out.turn_id = payload_field(out.metadata, "turn_id");
  if (!out.turn_id) out.turn_id = payload_field(out.metadata, "user_message_id");
  out.feedback_rating = feedback_rating;
  return out;
}

// Brings stored events of differing shapes to one form. The payload {"type": "step", "n": 1} in a
// row whose event_type is "log" gives event, type and event_type "step" and data {"n": 1}; n also
// stays at the top level, because the output starts as a copy of the payload.
Json normalized_session_event_payload(const db::AgentEvent& row) {
  const Json payload = row.payload_json.is_object() ? row.payload_json : Json::object();
  Json out = payload;
  const std::string event =
      payload_field(payload, "event").value_or(payload_field(payload, "type").value_or(row.event_type));
  // The payload is const, so indexing cannot add a missing key and the contains test has to come
  // first. A null counts as missing here and in the checks below.
  out["id"] = payload.contains("id") && !payload["id"].is_null() ? payload["id"] : Json(row.id);
  out["event"] = event;
  if (!payload.contains("type") || payload["type"].is_null()) out["type"] = event;
  if (!payload.contains("event_type") || payload["event_type"].is_null()) out["event_type"] = event;
  if (!payload.contains("created_at") || payload["created_at"].is_null()) {
    out["created_at"] = timefmt::to_iso(row.created_at);
  }
  const Json& data = json::member(payload, "data");
  if (data.is_object()) {
    out["data"] = data;
  } else {
    // Without a data object, data is built from the payload fields outside the envelope. A data
    // value of another type is not carried over.
    Json rest = payload;
    for (const char* key : {"id", "data", "type", "event", "created_at", "event_type"}) rest.erase(key);
    out["data"] = std::move(rest);
  }
  // Lifts run_id out of data so clients can find it at the top level. A run_id already there keeps
  // its own type, while a lifted number becomes text.
  if ((!out.contains("run_id") || out["run_id"].is_null()) && out["data"].is_object()) {
    if (const std::optional<std::string> run = payload_field(out["data"], "run_id")) out["run_id"] = *run;
  }
  return out;
}

// A turn is named by the user message that opened it. A user event for m1 and an assistant event
// for m2 with user_message_id m1 give {m1: m1, m2: m1}. For repeated message ids the last row
// wins, so rows should come in time order.
std::map<std::string, std::string> message_turn_ids_from_events(const std::vector<db::AgentEvent>& rows) {
  std::map<std::string, std::string> out;
  for (const db::AgentEvent& row : rows) {
    const Json& p = row.payload_json;
    if (row.event_type == "user_message_received") {
      std::optional<std::string> id = payload_field(p, "message_id");
      if (!id) id = payload_field(p, "user_message_id");
      if (id) out[*id] = *id;
    } else if (row.event_type == "assistant_message_created") {
      std::optional<std::string> id = payload_field(p, "message_id");
      if (!id) id = payload_field(p, "assistant_message_id");
      std::optional<std::string> turn = payload_field(p, "turn_id");
      if (!turn) turn = payload_field(p, "user_message_id");
      // An assistant event lacking either id adds no entry; message_read then falls back to the
      // message's own metadata.
      if (id && turn) out[*id] = *turn;
    }
  }
  return out;
}

// Keeps "no title" apart from "blank title": nullopt passes through, whereas a title of spaces
// alone is refused with 400.
std::optional<std::string> normalize_session_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::string trimmed = text::trim(*title);
  if (trimmed.empty()) throw http::HttpError(400, "Session title cannot be empty");
  // Cut after trimming, so leading spaces do not use up the character limit.
  return text::head(trimmed, kSessionTitleCharLimit);
}

// Looks the session up by its owner, so it is narrower than the readable lookup used by messages
// and events. Messages are converted from the row alone, without ratings or event-based turn ids.
Json session_detail(db::Session& db, std::string_view tenant_id, const db::User& user, std::string_view session_id) {
  const db::ChatSession row = get_user_chat_session(db, tenant_id, user.id, session_id);
  Json messages = Json::array();
  for (const db::Message& m : session_messages(db, tenant_id, session_id))
    messages.push_back(rec::to_json(message_read(m)));
  Json events = Json::array();
  for (const db::AgentEvent& e : db.query<db::AgentEvent>()
                                     .where("tenant_id", tenant_id)
                                     .where("session_id", session_id)
                                     .order_by("created_at")
                                     .order_by_rowid()
                                     .all()) {
    // Gives the payload as stored, without the normalizing done for the chat events route, and
    // with no row limit.
    events.push_back(Json{{"id", e.id},
                          {"event_type", e.event_type},
                          {"payload", e.payload_json},
                          {"created_at", timefmt::to_iso(e.created_at)}});
  }
  return Json{
      {"session", rec::to_json(session_read(row))}, {"messages", std::move(messages)}, {"events", std::move(events)}};
}

void register_session_routes(http::Router& router, ChatApiOptions options) {
  // Fills in the default engine when the caller supplied none. This must happen before the resumer
  // is built, since it takes run_turn from the same options.
  if (!options.engine.run_turn) {
    options.engine.run_turn = agent_loop_engine(options.loop_context(), options.stream_pacing).run_turn;
  }
  core::HandoffResumer resumer{options.database, options.engine.run_turn};
  // Each lambda below holds its own shared pointer, so the object lives as long as any route that
  // uses it.
  auto routes = std::make_shared<const SessionRoutes>(SessionRoutes{options, std::move(resumer)});
  // Builds fresh options on each call, because some routes chain further settings onto the result.
  const auto tenant = [] { return http::RouteOptions().query("tenant_id", rec::required); };

  http::Router chat("/api/chat", http::RouteOptions().auth());
  chat.post("/attachments", tenant().stream_body(kUploadBodyLimit),
            [routes](http::RequestContext& ctx) { return http::Response(routes->upload(ctx)); });
  // Routes with a typed body carry the tenant in that body, so they do not require the query
  // parameter.
  chat.post<session::ChatSessionCreateRequest>(
      "/sessions", {}, [routes](http::RequestContext& ctx, session::ChatSessionCreateRequest& body) {
        return http::Response(routes->create(ctx, body));
      });
  chat.get("/sessions", tenant(), [routes](http::RequestContext& ctx) { return http::Response(routes->list(ctx)); });
  chat.put<session::ChatSessionUpdateRequest>(
      "/sessions/{session_id}", {}, [routes](http::RequestContext& ctx, session::ChatSessionUpdateRequest& body) {
        return http::Response(routes->rename(ctx, body));
      });
  chat.del("/sessions/{session_id}", tenant(),
           [routes](http::RequestContext& ctx) { return http::Response(routes->remove(ctx)); });
  chat.get("/sessions/{session_id}/messages", tenant(),
           [routes](http::RequestContext& ctx) { return http::Response(routes->messages(ctx)); });
  chat.get("/sessions/{session_id}/events", tenant(),
           [routes](http::RequestContext& ctx) { return http::Response(routes->events(ctx)); });
  chat.get("/handoffs", tenant().query("status"),
           [routes](http::RequestContext& ctx) { return http::Response(routes->handoffs(ctx)); });
  chat.post<core::HumanHandoffReplyRequest>("/handoffs/{handoff_id}/reply", {},
                                            [routes](http::RequestContext& ctx, core::HumanHandoffReplyRequest& body) {
                                              return http::Response(routes->reply(ctx, body));
                                            });
  router.include(chat);

  // A second prefix over the same routes object, with sign-in required here too because the
  // handlers read ctx.user().
  http::Router bench("/api/enterprise/sessions", http::RouteOptions().auth());
  bench.get("", tenant(), [routes](http::RequestContext& ctx) { return http::Response(routes->workbench_list(ctx)); });
  bench.get("/{session_id}", tenant(),
            [routes](http::RequestContext& ctx) { return http::Response(routes->workbench_detail(ctx)); });
  bench.post("/{session_id}/reset", tenant(),
             [routes](http::RequestContext& ctx) { return http::Response(routes->reset(ctx)); });
  router.include(bench);
}

}  // namespace quorvia::api
