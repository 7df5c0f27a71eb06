/*
 * Stores a user's rating of an assistant reply, links it to the skill active in that turn, and
 * reads stored ratings back for the caller's own sessions. A new rating passes an ownership check,
 * then a walk over the session's events to find the skill, then one commit covering the rating,
 * the skill rating and an event. The analysis job is queued only after that commit, because it
 * receives ids rather than the row. Summary and session list start from the ids of sessions the
 * caller owns; the detail and reanalyze routes check a single session instead. The handlers share
 * one const object, and per-request state lives in the request context.
 */
#include "app/api/feedback.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/api/chat.h"
#include "app/api/scope_queries.h"
#include "app/api/sessions.h"
#include "app/application_config.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/errors.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/models/skills.h"
#include "app/db/query.h"
#include "app/http/conflicts.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/observability/event_log.h"
#include "app/security/tenant.h"
#include "app/session/session_schema.h"

namespace quorvia::api {

namespace {

constexpr std::string_view kMessageNotFound = "Message not found";
constexpr std::string_view kNoSuchSession = "Session not found";

// Query parameters of the summary route. The limit caps how many ratings are read, so a summary
// covers at most the newest 1000 unless the caller asks for another number from 1 to 5000.
struct SummaryQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  int limit = 1000;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("limit", limit, rec::range(1, 5000));
  }
};

struct SessionsQuery {
  std::string tenant_id;
  // No set of allowed values is declared for the rating here. It goes into an equality filter, so
  // a value that matches no row gives an empty list rather than an error.
  std::string rating = "down";
  std::optional<std::string> agent_id;
  int limit = 200;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("rating", rating);
    v("agent_id", agent_id);
    v("limit", limit, rec::range(1, 1000));
  }
};

// The first of the keys holding a non-blank text; empty values count as none.
std::optional<std::string> first_text(const Json& payload, std::initializer_list<std::string_view> keys) {
  // Key order is priority order. With {"to_skill_id": " ", "from_skill_id": "a"} the blank first
  // value is passed over and "a" is returned. The text comes back untrimmed, and values that are
  // not strings are skipped.
  for (std::string_view key : keys) {
    const Json& value = json::member(payload, key);
    if (value.is_string() && !text::is_blank(value.get_ref<const std::string&>())) return value.get<std::string>();
  }
  return std::nullopt;
}

// ---- skill context of a reply ----

struct SkillContext {
  // The one required part: an event that yields no skill id produces no context at all, while
  // version and node may stay unset.
  std::string skill_id;
  std::optional<std::string> skill_version;
  std::optional<std::string> node_id;
};

// Reads one event into a skill context, with key names chosen by event type. Other types leave the
// skill id unset and so return nullopt, which the caller takes as "no change". The hint is the
// skill id last seen in the same turn.
std::optional<SkillContext> skill_context_from_event(const db::AgentEvent& row,
                                                     const std::optional<std::string>& hint) {
  const Json& p = row.payload_json;
  SkillContext context;
  std::optional<std::string> skill_id;
  const std::string& type = row.event_type;
  if (type == "skill_started" || type == "skill_resumed" || type == "skill_step_changed") {
    // The skill being moved to wins over the one being left. Only this group of events falls back
    // to the hint, so a step change that names no skill is still credited to the skill already
    // known in the turn.
    skill_id = first_text(p, {"to_skill_id", "from_skill_id"});
    if (!skill_id) skill_id = hint;
    context.skill_version = first_text(p, {"to_skill_version", "from_skill_version"});
    context.node_id = first_text(p, {"to_node_id", "from_node_id", "to_step_id", "from_step_id"});
  } else if (type == "skill_completed") {
    // Completion and reflection events must name their skill themselves; without an id they are
    // ignored, even when a hint exists.
    skill_id = first_text(p, {"skill_id"});
    context.skill_version = first_text(p, {"skill_version"});
    context.node_id = first_text(p, {"node_id", "step_id"});
  } else if (type == "reflection_decision_created") {
    skill_id = first_text(p, {"target_skill_id"});
    context.skill_version = first_text(p, {"target_skill_version"});
    context.node_id = first_text(p, {"target_node_id", "target_step_id"});
  }
  if (!skill_id || skill_id->empty()) return std::nullopt;
  context.skill_id = *skill_id;
  return context;
}

// Finds the skill behind a reply in two stages: the stored messages give the user message that
// opened the turn, then the session's events are replayed from that message up to the reply.
// Returns nullopt when the reply is not in the session, no user message precedes it, or the turn
// holds no usable skill event.
std::optional<SkillContext> active_skill_context(db::Session& session, std::string_view tenant_id,
                                                 std::string_view session_id, std::string_view message_id) {
  // Sorting by id after created_at gives messages with equal times a fixed order, which the
  // backward search below depends on.
  const std::vector<db::Message> messages =
      session.query<db::Message>().where("session_id", session_id).order_by("created_at").order_by("id").all();
  auto reply = std::find_if(messages.begin(), messages.end(), [&](const db::Message& m) { return m.id == message_id; });
  if (reply == messages.end()) return std::nullopt;
  // A reverse iterator built from reply starts at the element just before it. For user A,
  // assistant B, assistant C with C as the reply, the search looks at B, then A, and stops at A.
  auto user = std::find_if(std::make_reverse_iterator(reply), messages.rend(),
                           [](const db::Message& m) { return m.role == "user"; });
  if (user == messages.rend()) return std::nullopt;
  const std::string& user_message_id = user->id;

  const std::vector<db::AgentEvent> rows = session.query<db::AgentEvent>()
                                               .where("tenant_id", tenant_id)
                                               .where("session_id", session_id)
                                               .order_by("created_at")
                                               .order_by("id")
                                               .all();
  // Example: the events are message U1, skill A started, message U2, router target B, a step
  // change with node n2 but no skill id, then reply M2. For M2, U1 and A are passed over, U2 turns
  // collecting on, the router sets the hint to B, and the step change gives skill B at node n2.
  bool collecting = false;
  std::optional<SkillContext> current;
  std::optional<std::string> hint;
  for (const db::AgentEvent& row : rows) {
    if (row.event_type == "user_message_received") {
      // Another user message switches collecting off again, so events of other turns do not leak
      // in. An event without a message id compares as nullopt, which never equals the id, and also
      // ends collecting.
      collecting = first_text(row.payload_json, {"message_id", "user_message_id"}) == user_message_id;
      if (collecting) {
        // Starting afresh here means that a second event for the same user message discards what
        // the first pass gathered.
        current.reset();
        hint.reset();
      }
      continue;
    }
    if (!collecting) continue;
    // A router decision only sets the hint. If no skill event follows in the turn, the result
    // stays empty even though a target was named.
    if (row.event_type == "router_decision_created") {
      if (std::optional<std::string> target = first_text(row.payload_json, {"target_skill_id"})) hint = target;
    }
    // The latest skill event replaces the whole context. Version and node are not merged from the
    // earlier one, so a later event without a node clears the node.
    if (std::optional<SkillContext> found = skill_context_from_event(row, hint)) {
      hint = found->skill_id;
      current = std::move(found);
    }
    // Stopping at the reply's own event keeps skill changes made after it out of the result. The
    // check comes last in the loop, and without a matching event the walk runs on to the end of
    // the list.
    if (row.event_type == "assistant_message_created" &&
        first_text(row.payload_json, {"message_id", "assistant_message_id"}) == std::string(message_id)) {
      break;
    }
  }
  // When the last skill event carried no version, the one on the tenant's skill row at the time of
  // rating is used. If there is no such row, the version stays unset.
  if (current && !current->skill_version) {
    if (std::optional<db::Skill> skill =
            session.query<db::Skill>().where("tenant_id", tenant_id).where("skill_id", current->skill_id).first()) {
      current->skill_version = skill->version;
    }
  }
  return current;
}

// ---- rating ----

db::Message target_message(db::Session& session, std::string_view tenant_id, const std::string& message_id,
                           const db::User& user) {
  // Shared entry check for rating and withdrawing. An unknown id, another tenant's message, a
  // message that is not from the assistant and a chat of another user end in the same 404 text, so
  // the answer does not reveal which case applied.
  security::ensure_tenant(session, tenant_id);
  std::optional<db::Message> message = session.find<db::Message>(message_id);
  if (!message || message->tenant_id != tenant_id || message->role != "assistant") {
    throw http::HttpError(404, std::string(kMessageNotFound));
  }
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(message->session_id);
  // The chat's user_id is optional, so the caller's id is wrapped for the comparison; a chat
  // without a user matches nobody.
  if (!chat || chat->tenant_id != tenant_id || chat->user_id != std::optional<std::string>(user.id)) {
    throw http::HttpError(404, std::string(kMessageNotFound));
  }
  return *std::move(message);
}

// Works for both MessageFeedback and SkillFeedback, since each is looked up by the same three
// columns: tenant, message and user. Keeping one lookup ties the two rows of a rating together.
template <class Row>
std::optional<Row> rating_row(db::Session& session, std::string_view tenant_id, std::string_view message_id,
                              std::string_view user_id) {
  return session.query<Row>()
      .where("tenant_id", tenant_id)
      .where("message_id", message_id)
      .where("user_id", user_id)
      .first();
}

// Puts a row back to the state before analysis, so that results for an old rating are not shown
// beside a new one. It changes only the object in memory; the caller must still write it with
// update. A result field added to the row needs clearing here too.
void reset_analysis(db::MessageFeedback& row, Json analysis_json) {
  row.analysis_status = "pending";
  row.analysis_bucket.reset();
  row.analysis_reason.reset();
  row.analysis_summary.reset();
  row.analysis_confidence.reset();
  row.analyzed_at.reset();
  row.analysis_json = std::move(analysis_json);
  row.updated_at = utc_now();
}

// Queues the rating, the skill rating and the change row. The look for the caller's rating is repeated inside the
// write transaction, so a concurrent rating of the same reply is found and updated instead of clashing.
db::MessageFeedback queue_rating(db::Session& session, const db::Message& message, const db::User& user,
                                 const std::string& rating, const std::optional<SkillContext>& skill) {
  const std::string& tenant_id = message.tenant_id;
  std::optional<db::MessageFeedback> existing =
      session.find_or_lock([&] { return rating_row<db::MessageFeedback>(session, tenant_id, message.id, user.id); });
  db::MessageFeedback row;
  if (existing) {
    // Re-rating keeps the row's id and created_at and changes only the rating, the analysis fields
    // and updated_at. This happens even when the rating is the same as before.
    row = *std::move(existing);
    row.rating = rating;
    reset_analysis(row, Json::object());
    session.update(row);
  } else {
    row.tenant_id = tenant_id;
    row.session_id = message.session_id;
    row.message_id = message.id;
    row.user_id = user.id;
    row.rating = rating;
    row.created_at = utc_now();
    row.updated_at = row.created_at;
    session.insert(row);
  }
  // Without a skill context, no skill rating is looked up or written, and only the message rating
  // is stored.
  if (skill) {
    std::optional<db::SkillFeedback> skill_row = rating_row<db::SkillFeedback>(session, tenant_id, message.id, user.id);
    db::SkillFeedback s = skill_row ? *std::move(skill_row) : db::SkillFeedback{};
    s.skill_id = skill->skill_id;
    s.skill_version = skill->skill_version;
    s.step_id = skill->node_id;
    s.rating = rating;
    s.updated_at = utc_now();
    // Moving the value out with *std::move does not disengage the optional, so skill_row still
    // tells here whether the row existed. Identity columns and created_at are filled only for a
    // new row.
    if (skill_row) {
      session.update(s);
    } else {
      s.tenant_id = tenant_id;
      s.session_id = message.session_id;
      s.message_id = message.id;
      s.user_id = user.id;
      s.created_at = s.updated_at;
      session.insert(s);
    }
  }
  // The event goes through the same session before the caller commits, so it belongs to the same
  // unit of work as the rating it reports.
  observability::EventLog events(session);
  events.record(tenant_id, message.session_id, "message_feedback_changed",
                Json{{"message_id", message.id}, {"rating", rating}, {"user_id", user.id}});
  return row;
}

// ---- workbench ----

std::vector<std::string> owned_session_ids(db::Session& session, std::string_view tenant_id, const db::User& user,
                                           const std::optional<std::string>& agent_id) {
  // Collects the ids that the summary and session list filter ratings by. Ratings are thus limited
  // through session ownership, not through the rating's own user_id.
  auto query = session.query<db::ChatSession>().where("tenant_id", tenant_id).where("user_id", user.id);
  // The result of where is not used, so this relies on the builder changing in place.
  if (agent_id) query.where("agent_id", *agent_id);
  std::vector<std::string> ids;
  for (const db::ChatSession& chat : query.all()) ids.push_back(chat.id);
  return ids;
}

std::vector<db::Param> id_params(const std::vector<std::string>& ids) {
  return std::vector<db::Param>(ids.begin(), ids.end());
}

// Loads a session and hides foreign ones: a missing session, another tenant's and another user's
// give the same 404.
db::ChatSession owned_chat_session(db::Session& session, std::string_view tenant_id, const db::User& user,
                                   const std::string& session_id) {
  std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
  if (!chat || chat->tenant_id != tenant_id || chat->user_id != std::optional<std::string>(user.id)) {
    throw http::HttpError(404, std::string(kNoSuchSession));
  }
  return *std::move(chat);
}

// Takes the object by value and returns it with both name keys set, so callers pass it in with
// std::move or as a temporary. The keys are present with null when there is no user id or no such
// user.
Json user_names(db::Session& session, const std::optional<std::string>& user_id, Json into) {
  std::optional<db::User> user = user_id ? session.find<db::User>(*user_id) : std::nullopt;
  into["username"] = user ? Json(user->username) : Json(nullptr);
  into["display_name"] = user ? json::text_or_null(user->display_name) : Json(nullptr);
  return into;
}

// The read routes and reanalyze call this before any query. Rating and withdrawing run the first
// half themselves and get the second from target_message.
void check_tenant(http::RequestContext& ctx, std::string_view tenant_id) {
  ensure_request_tenant(tenant_id, ctx.user());
  security::ensure_tenant(ctx.session(), tenant_id);
}

struct FeedbackRoutes {
  FeedbackApiOptions options;

  // Hands over ids, not the row's contents, so call it after the commit; otherwise the job could
  // look for a row that is not yet visible.
  async_jobs::AsyncJobPtr enqueue(const db::MessageFeedback& row) const {
    return feedback::enqueue_feedback_analysis(options.analysis, row.tenant_id, row.id, row.session_id, options.queue);
  }

  Json rate(http::RequestContext& ctx, session::MessageFeedbackRequest& body) const {
    const db::User& user = ctx.user();
    ensure_request_tenant(body.tenant_id, user);
    db::Session& session = ctx.session();
    const db::Message message = target_message(session, body.tenant_id, ctx.path_param("message_id"), user);
    // Worked out before the retry block, so a second round reuses the context and does not replay
    // the events.
    std::optional<SkillContext> skill = active_skill_context(session, body.tenant_id, message.session_id, message.id);
    // A concurrent first rating that won the unique key is found by the second round and updated.
    const db::MessageFeedback row = http::retry_unique_clash(session, 2, {}, [&](int) {
      db::MessageFeedback rated = queue_rating(session, message, user, body.rating, skill);
      // The commit sits inside the retried function so that a clash reported only at commit also
      // leads to another round.
      session.commit();
      return rated;
    });
    // Outside the retry, so one request queues one job however many rounds were needed.
    enqueue(row);
    return Json{{"id", row.id},
                {"tenant_id", row.tenant_id},
                {"session_id", row.session_id},
                {"message_id", row.message_id},
                {"rating", row.rating},
                {"analysis_status", row.analysis_status},
                {"updated_at", timefmt::to_iso(row.updated_at)}};
  }

  Json withdraw(http::RequestContext& ctx) const {
    const std::string tenant_id = ctx.query_record<TenantOnlyQuery>().tenant_id;
    const db::User& user = ctx.user();
    ensure_request_tenant(tenant_id, user);
    db::Session& session = ctx.session();
    const db::Message message = target_message(session, tenant_id, ctx.path_param("message_id"), user);
    // Withdrawing can be repeated: with no rating left, nothing is written, no event is recorded,
    // and the answer is still "deleted". Otherwise both rows and the event go out in one commit.
    if (std::optional<db::MessageFeedback> row =
            rating_row<db::MessageFeedback>(session, tenant_id, message.id, user.id)) {
      session.remove(*row);
      if (auto skill_row = rating_row<db::SkillFeedback>(session, tenant_id, message.id, user.id)) {
        session.remove(*skill_row);
      }
      observability::EventLog events(session);
      events.record(tenant_id, message.session_id, "message_feedback_changed",
                    Json{{"message_id", message.id}, {"rating", nullptr}, {"user_id", user.id}});
      session.commit();
    }
    return Json{{"status", "deleted"}};
  }

  Json summary(http::RequestContext& ctx) const {
    const SummaryQuery& query = ctx.query_record<SummaryQuery>();
    check_tenant(ctx, query.tenant_id);
    db::Session& session = ctx.session();
    const std::vector<std::string> ids =
        owned_session_ids(session, query.tenant_id, ctx.user(), text::trimmed_or_none(query.agent_id));
    // Returning early keeps an empty id list out of where_in and still gives the caller a summary
    // of zero ratings in the usual shape.
    if (ids.empty()) return feedback::feedback_summary({});
    return feedback::feedback_summary(session.query<db::MessageFeedback>()
                                          .where("tenant_id", query.tenant_id)
                                          .where_in("session_id", id_params(ids))
                                          .order_by_desc("updated_at")
                                          .limit(query.limit)
                                          .all());
  }

  // Lists sessions that have ratings of the requested kind. The limit counts ratings, not
  // sessions: 200 ratings spread over 3 sessions fill the default limit and give 3 items. Counts
  // in each item cover only the rows read here.
  Json sessions(http::RequestContext& ctx) const {
    const SessionsQuery& query = ctx.query_record<SessionsQuery>();
    check_tenant(ctx, query.tenant_id);
    db::Session& session = ctx.session();
    const db::User& user = ctx.user();
    const std::optional<std::string> agent_id = text::trimmed_or_none(query.agent_id);
    const std::vector<std::string> ids = owned_session_ids(session, query.tenant_id, user, agent_id);
    Json items = Json::array();
    if (ids.empty()) return items;
    const std::vector<db::MessageFeedback> rows = session.query<db::MessageFeedback>()
                                                      .where("tenant_id", query.tenant_id)
                                                      .where_in("session_id", id_params(ids))
                                                      .where("rating", query.rating)
                                                      .order_by_desc("updated_at")
                                                      .limit(query.limit)
                                                      .all();
    // A vector of pairs keeps the sessions in the order first met, which follows the newest-first
    // query. The pointers refer into rows, so rows must stay unchanged and outlive the groups.
    std::vector<std::pair<std::string, std::vector<const db::MessageFeedback*>>> groups;
    for (const db::MessageFeedback& row : rows) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == row.session_id; });
      if (it == groups.end()) {
        groups.emplace_back(row.session_id, std::vector<const db::MessageFeedback*>{&row});
      } else {
        it->second.push_back(&row);
      }
    }
    for (const auto& [session_id, group] : groups) {
      std::optional<db::ChatSession> chat = session.find<db::ChatSession>(session_id);
      // Each session is loaded again for its details and checked once more. One that is gone or no
      // longer matches is left out, so the rest of the list is still returned.
      if (!chat || chat->tenant_id != query.tenant_id || chat->user_id != std::optional<std::string>(user.id)) continue;
      if (agent_id && chat->agent_id != agent_id) continue;
      items.push_back(session_item(session, *chat, group));
    }
    // Times are compared as text, which matches time order only while to_iso writes one uniform
    // format. Items with equal text keep their order from the grouping.
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
      return a["latest_feedback_at"].get<std::string>() > b["latest_feedback_at"].get<std::string>();
    });
    return items;
  }

  static Json session_item(db::Session& session, const db::ChatSession& chat,
                           const std::vector<const db::MessageFeedback*>& group) {
    // The group must not be empty, which holds because a group is created together with its first
    // row. The analysis fields of the item come from this newest rating, while the primary bucket
    // is drawn from all "down" ratings in the group.
    const db::MessageFeedback* latest = group.front();
    for (const db::MessageFeedback* row : group) {
      if (row->updated_at > latest->updated_at) latest = row;
    }
    // Bucket -> (count, newest "down" rating of the bucket).
    std::vector<std::pair<std::string, std::pair<std::size_t, Timestamp>>> buckets;
    for (const db::MessageFeedback* row : group) {
      // Only "down" ratings are bucketed. A list of another rating therefore has empty
      // bucket_counts, a null primary_bucket and the label for "unknown".
      if (row->rating != "down") continue;
      // A rating not yet analysed has no bucket, so it counts under "unknown" and the bucket
      // counts still add up to the number of "down" ratings.
      const std::string bucket =
          row->analysis_bucket && !row->analysis_bucket->empty() ? *row->analysis_bucket : std::string("unknown");
      auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == bucket; });
      if (it == buckets.end()) {
        buckets.push_back({bucket, {1, row->updated_at}});
      } else {
        ++it->second.first;
        it->second.second = std::max(it->second.second, row->updated_at);
      }
    }
    std::optional<std::string> primary;
    std::pair<std::size_t, Timestamp> best{};
    Json bucket_counts = Json::object();
    for (const auto& [bucket, stats] : buckets) {
      bucket_counts[bucket] = stats.first;
      // The highest count wins, and a tie goes to the bucket with the newer rating. With A (2,
      // 10:00), B (2, 11:00) and C (1, 12:00), A is taken first, B replaces it on time, and C
      // loses on count despite being newest. On a full tie the earlier bucket stays.
      if (!primary || stats.first > best.first || (stats.first == best.first && stats.second > best.second)) {
        primary = bucket;
        best = stats;
      }
    }
    const Json analysis = feedback::feedback_analysis_read(*latest);
    std::optional<db::Message> message = session.find<db::Message>(latest->message_id);
    Json item{{"session_id", chat.id},
              {"tenant_id", chat.tenant_id},
              {"agent_id", json::text_or_null(chat.agent_id)},
              {"user_id", json::text_or_null(chat.user_id)}};
    item = user_names(session, chat.user_id, std::move(item));
    item["title"] = json::text_or_null(chat.title);
    item["summary"] = json::text_or_null(chat.summary);
    item["status"] = chat.status;
    item["feedback_count"] = group.size();
    item["latest_feedback_at"] = timefmt::to_iso(latest->updated_at);
    item["latest_message_id"] = latest->message_id;
    // A rating may outlive its message; the text is then an empty string, not null.
    item["latest_message"] = message ? message->content : std::string();
    item["analysis_status"] = analysis["status"];
    item["analysis_bucket"] = analysis["bucket"];
    item["analysis_bucket_label"] = analysis["bucket_label"];
    item["analysis_summary"] = analysis["summary"];
    item["primary_bucket"] = json::text_or_null(primary);
    item["primary_bucket_label"] = feedback::bucket_label(primary.value_or("unknown"));
    item["bucket_counts"] = std::move(bucket_counts);
    item["updated_at"] = timefmt::to_iso(chat.updated_at);
    return item;
  }

  // Builds one session's transcript with ratings merged in, plus the ratings as a list of their
  // own. The ownership check comes first, so the message and event queries can go by the session
  // id alone.
  Json session_detail(http::RequestContext& ctx) const {
    const std::string tenant_id = ctx.query_record<TenantOnlyQuery>().tenant_id;
    check_tenant(ctx, tenant_id);
    db::Session& session = ctx.session();
    const db::ChatSession chat = owned_chat_session(session, tenant_id, ctx.user(), ctx.path_param("session_id"));
    const std::vector<db::Message> messages =
        session.query<db::Message>().where("session_id", chat.id).order_by("created_at").order_by("id").all();
    const std::vector<db::MessageFeedback> ratings = session.query<db::MessageFeedback>()
                                                         .where("tenant_id", tenant_id)
                                                         .where("session_id", chat.id)
                                                         .order_by_desc("updated_at")
                                                         .all();
    const std::map<std::string, std::string> turn_ids = message_turn_ids_from_events(
        session.query<db::AgentEvent>().where("session_id", chat.id).order_by("created_at").order_by("id").all());

    Json message_items = Json::array();
    for (const db::Message& m : messages) {
      // The caller's own rating is the one shown; the session is the caller's, so every rating of it is.
      auto rated = std::find_if(ratings.begin(), ratings.end(), [&](const auto& r) { return r.message_id == m.id; });
      std::optional<std::string> rating;
      if (rated != ratings.end()) rating = rated->rating;
      std::optional<std::string> turn_id;
      if (auto it = turn_ids.find(m.id); it != turn_ids.end()) turn_id = it->second;
      Json item = rec::to_json(message_read(m, rating, turn_id));
      // The three feedback keys are added only for rated messages; for others they are absent
      // rather than null.
      if (rated != ratings.end()) {
        item["feedback_id"] = rated->id;
        item["feedback_updated_at"] = timefmt::to_iso(rated->updated_at);
        item["feedback_analysis"] = feedback::feedback_analysis_read(*rated);
      }
      message_items.push_back(std::move(item));
    }
    Json feedback_items = Json::array();
    for (const db::MessageFeedback& r : ratings) {
      feedback_items.push_back(Json{{"id", r.id},
                                    {"message_id", r.message_id},
                                    {"user_id", r.user_id},
                                    {"rating", r.rating},
                                    {"analysis", feedback::feedback_analysis_read(r)},
                                    {"created_at", timefmt::to_iso(r.created_at)},
                                    {"updated_at", timefmt::to_iso(r.updated_at)}});
    }
    return Json{{"session", user_names(session, chat.user_id, rec::to_json(session_read(chat)))},
                {"messages", std::move(message_items)},
                {"feedback", std::move(feedback_items)}};
  }

  // Clears a stored analysis and queues another one, leaving the rating itself as it is.
  Json reanalyze(http::RequestContext& ctx) const {
    const std::string tenant_id = ctx.query_record<TenantOnlyQuery>().tenant_id;
    check_tenant(ctx, tenant_id);
    db::Session& session = ctx.session();
    std::optional<db::MessageFeedback> row = session.find<db::MessageFeedback>(ctx.path_param("feedback_id"));
    if (!row || row->tenant_id != tenant_id) throw http::HttpError(404, "Feedback not found");
    // Called for its 404 alone; the returned session is not needed. It must run before the row is
    // changed, as the tenant check above does not show that the session belongs to the caller.
    owned_chat_session(session, tenant_id, ctx.user(), row->session_id);
    const Timestamp now = utc_now();
    reset_analysis(*row, Json{{"retry_requested_at", timefmt::to_iso(now)}});
    // reset_analysis stamps its own time, so it is overwritten to make updated_at equal the
    // retry_requested_at stored in the JSON.
    row->updated_at = now;
    // The list names every column that reset_analysis touches and must grow with it. The rating is
    // not among them.
    session.update(*row, {"analysis_status", "analysis_bucket", "analysis_reason", "analysis_summary",
                          "analysis_confidence", "analysis_json", "analyzed_at", "updated_at"});
    session.commit();
    async_jobs::AsyncJobPtr job = enqueue(*row);
    return Json{{"feedback_id", row->id},
                {"analysis_status", "pending"},
                {"job_id", job->id()},
                {"updated_at", timefmt::to_iso(row->updated_at)}};
  }
};

}  // namespace

FeedbackApiOptions FeedbackApiOptions::from_application(const ApplicationConfig& app) {
  // Aggregate initialisation goes by position, so the values must follow the member order of both
  // structs. The queue is left null here.
  return FeedbackApiOptions{feedback::FeedbackJobContext{app.settings, app.secrets, app.database, {}}, nullptr};
}

void register_feedback_routes(http::Router& router, FeedbackApiOptions options) {
  // Each handler captures this shared pointer by value, which keeps the options alive after
  // registration returns. As the object is const, handlers cannot keep request data in it.
  auto routes = std::make_shared<const FeedbackRoutes>(FeedbackRoutes{std::move(options)});

  // Both routers ask for authentication because the handlers read ctx.user() without checking
  // whether there is one.
  http::Router chat("/api/chat", http::RouteOptions().auth());
  chat.post<session::MessageFeedbackRequest>(
      "/messages/{message_id}/feedback", {},
      [routes](http::RequestContext& ctx, session::MessageFeedbackRequest& body) {
        return http::Response(routes->rate(ctx, body));
      });
  chat.del("/messages/{message_id}/feedback", http::RouteOptions().query_as<TenantOnlyQuery>(),
           [routes](http::RequestContext& ctx) { return http::Response(routes->withdraw(ctx)); });
  router.include(chat);

  // The record type named in query_as must be the one the handler reads with query_record, so
  // change the two together.
  http::Router r("/api/enterprise/feedback", http::RouteOptions().auth());
  r.get("/summary", http::RouteOptions().query_as<SummaryQuery>(),
        [routes](http::RequestContext& ctx) { return http::Response(routes->summary(ctx)); });
  r.get("/sessions", http::RouteOptions().query_as<SessionsQuery>(),
        [routes](http::RequestContext& ctx) { return http::Response(routes->sessions(ctx)); });
  r.get("/sessions/{session_id}", http::RouteOptions().query_as<TenantOnlyQuery>(),
        [routes](http::RequestContext& ctx) { return http::Response(routes->session_detail(ctx)); });
  r.post("/{feedback_id}/reanalyze", http::RouteOptions().query_as<TenantOnlyQuery>(),
         [routes](http::RequestContext& ctx) { return http::Response(routes->reanalyze(ctx)); });
  router.include(r);
}

}  // namespace quorvia::api
