/*
 * Answers HTTP requests for scheduled tasks through three route groups, each requiring a signed-in
 * user. A handler first checks that the tenant named in the query or body is the caller's own,
 * then queries the request's database session or hands the work to the scheduled_tasks service,
 * and answers JSON built from the read records. Routes on a single task go through get_task, which
 * settles existence and access before anything is read or changed. The management and chat groups
 * share list_tasks and create_task; they differ in the status filter and in whether a chat message
 * is marked.
 */
#include "app/api/scheduled_tasks.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/api/chat.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/scheduled.h"
#include "app/db/query.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/scheduled_tasks/service.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

using scheduled_tasks::ScheduledTaskCreateRequest;
using scheduled_tasks::ScheduledTaskDraftRequest;
using scheduled_tasks::ScheduledTaskUpdateRequest;

// Counts assistant replies with or without a draft: when 20 plain replies are newer than the
// draft, it is the 21st row and stays unmarked.
constexpr std::int64_t kDraftMessageLookback = 20;

// Used by both the management list and the chat list.
struct TaskListQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> status;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("status", status);
  }
};

struct RunListQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> status;
  int limit = 100;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("status", status);
    // Both ends are allowed; 0 and 501 are refused with 422 before the handler builds its query.
    v("limit", limit, rec::range(1, 500));
  }
};

struct TenantQuery {
  std::string tenant_id;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
  }
};

// Treats an absent, empty or whitespace-only filter alike, so "?status=" lists tasks of every
// status instead of searching for an empty one. The result is trimmed: " paused " filters on
// "paused".
std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Throws 403 unless the ids match exactly. Handlers call it before they query by tenant, so the
// answer does not reveal whether another tenant exists.
void ensure_caller_tenant(std::string_view tenant_id, const db::User& user) {
  if (tenant_id != user.tenant_id) throw http::HttpError(403, "Cannot access another tenant");
}

Json task_json(const db::ScheduledTask& row) { return rec::to_json(scheduled_tasks::scheduled_task_read(row)); }

// Expects the caller's tenant to be checked already. An administrator gets the tenant's tasks, a
// member only those they created, whoever owns the agent.
Json list_tasks(db::Session& db, const db::User& user, const std::string& tenant_id,
                const std::optional<std::string>& agent_id, const std::optional<std::string>& status) {
  // A user whose tenant has no row gets a 404 here rather than an empty list.
  security::ensure_tenant(db, tenant_id);
  auto query = db.query<db::ScheduledTask>().where("tenant_id", tenant_id);
  if (std::optional<std::string> agent = non_blank(agent_id)) query.where("agent_id", *agent);
  if (std::optional<std::string> wanted = non_blank(status)) query.where("status", *wanted);
  if (!security::is_admin_user(user)) query.where("created_by_user_id", user.id);
  Json out = Json::array();
  // The id settles the order of tasks that share an updated_at.
  for (const db::ScheduledTask& row : query.order_by_desc("updated_at").order_by_desc("id").all()) {
    out.push_back(task_json(row));
  }
  return out;
}

// The common gate for reading, updating, archiving, listing runs and running now. The checks run
// in a fixed order: foreign tenant 403, unknown task 404, then the service's access rule for this
// user.
db::ScheduledTask get_task(db::Session& db, const db::User& user, const std::string& tenant_id,
                           const std::string& task_id) {
  ensure_caller_tenant(tenant_id, user);
  std::optional<db::ScheduledTask> row = db.find<db::ScheduledTask>(task_id);
  // The lookup is by id alone, so the tenant has to be compared here. A task of another tenant
  // gets the same answer as one that does not exist.
  if (!row || row->tenant_id != tenant_id) throw http::HttpError(404, "自动任务不存在");
  scheduled_tasks::ensure_task_access(*row, user);
  return *std::move(row);
}

// The newest assistant message among the session's newest 20 that carries a draft gets the created task. Only a
// session of the caller (an administrator: any of the tenant) is marked.
void mark_chat_draft_created(db::Session& db, const db::User& user, const db::ScheduledTask& task) {
  // The task exists by now, so this and the following early returns only leave the message
  // unmarked; the create request still succeeds.
  if (!task.source_session_id || task.source_session_id->empty()) return;
  std::optional<db::ChatSession> chat = db.find<db::ChatSession>(*task.source_session_id);
  // The session is found by id alone, so its tenant is compared before its messages are touched.
  if (!chat || chat->tenant_id != task.tenant_id) return;
  if (!security::is_admin_user(user) && chat->user_id != std::optional<std::string>(user.id)) return;
  std::vector<db::Message> messages = db.query<db::Message>()
                                          .where("tenant_id", task.tenant_id)
                                          .where("session_id", chat->id)
                                          .where("role", "assistant")
                                          .order_by_desc("created_at")
                                          .order_by_rowid(true)
                                          .limit(kDraftMessageLookback)
                                          .all();
  for (db::Message& message : messages) {
    // Only an object counts as a draft; a message without one is passed over and the search goes
    // on to the next older reply.
    if (!json::member(message.metadata_json, "scheduled_task_draft").is_object()) continue;
    // Stores a copy of the task as it was at creation. Later updates through these routes do not
    // refresh it.
    message.metadata_json["scheduled_task_created"] = task_json(task);
    db.update(message, {"metadata_json"});
    db.commit();
    return;
  }
}

// Shared by both create routes. Marking has to follow creation because the marker embeds the
// stored task, id included.
Json create_task(http::RequestContext& ctx, const ScheduledTaskCreateRequest& body, bool from_chat) {
  const db::User& user = ctx.user();
  ensure_caller_tenant(body.tenant_id, user);
  db::Session& db = ctx.session();
  const db::ScheduledTask row = scheduled_tasks::create_scheduled_task(db, body, user);
  if (from_chat) mark_chat_draft_created(db, user, row);
  return task_json(row);
}

// The management handlers. One const instance serves the whole group, so a handler keeps its
// working state in locals; only run_now uses the options.
struct EnterpriseRoutes {
  scheduled_tasks::WorkerOptions options;

  Json list(http::RequestContext& ctx) const {
    const TaskListQuery& q = ctx.query_record<TaskListQuery>();
    ensure_caller_tenant(q.tenant_id, ctx.user());
    return list_tasks(ctx.session(), ctx.user(), q.tenant_id, q.agent_id, q.status);
  }

  Json runs(http::RequestContext& ctx) const {
    const RunListQuery& q = ctx.query_record<RunListQuery>();
    const db::User& user = ctx.user();
    ensure_caller_tenant(q.tenant_id, user);
    db::Session& db = ctx.session();
    security::ensure_tenant(db, q.tenant_id);
    auto query = db.query<db::ScheduledTaskRun>().where("tenant_id", q.tenant_id);
    if (std::optional<std::string> agent = non_blank(q.agent_id)) query.where("agent_id", *agent);
    if (std::optional<std::string> wanted = non_blank(q.status)) query.where("status", *wanted);
    // Runs are narrowed by the run's own user_id, whereas list_tasks narrows by the task's
    // creator.
    if (!security::is_admin_user(user)) query.where("user_id", user.id);
    // Tasks already looked up, including those not found (kept as nullopt), so each id is queried
    // once per request: 100 runs of two tasks cost two lookups.
    std::map<std::string, std::optional<db::ScheduledTask>> tasks;
    Json out = Json::array();
    for (const db::ScheduledTaskRun& run : query.order_by_desc("created_at").order_by_desc("id").limit(q.limit).all()) {
      auto it = tasks.find(run.scheduled_task_id);
      if (it == tasks.end())
        it = tasks.emplace(run.scheduled_task_id, db.find<db::ScheduledTask>(run.scheduled_task_id)).first;
      // Null when the task row no longer exists; the run is then rendered without its task.
      const db::ScheduledTask* task = it->second ? &*it->second : nullptr;
      out.push_back(rec::to_json(scheduled_tasks::scheduled_task_run_read(run, task)));
    }
    return out;
  }

  Json read(http::RequestContext& ctx) const {
    const TenantQuery& q = ctx.query_record<TenantQuery>();
    return task_json(get_task(ctx.session(), ctx.user(), q.tenant_id, ctx.path_param("task_id")));
  }

  // get_task settles access to the task as stored; the service checks the new values, such as a
  // change to an agent the user may not use.
  Json update(http::RequestContext& ctx, const ScheduledTaskUpdateRequest& body) const {
    db::Session& db = ctx.session();
    db::ScheduledTask row = get_task(db, ctx.user(), body.tenant_id, ctx.path_param("task_id"));
    return task_json(scheduled_tasks::update_scheduled_task(db, std::move(row), body, ctx.user()));
  }

  // A soft delete: the row and its runs stay, and the task can still be read by id.
  Json archive(http::RequestContext& ctx) const {
    const TenantQuery& q = ctx.query_record<TenantQuery>();
    db::Session& db = ctx.session();
    db::ScheduledTask row = get_task(db, ctx.user(), q.tenant_id, ctx.path_param("task_id"));
    row.status = "archived";
    row.next_run_at.reset();
    row.updated_at = utc_now();
    // The column list names the fields set above; a further field changed here needs its column
    // added.
    db.update(row, {"status", "next_run_at", "updated_at"});
    db.commit();
    return Json{{"ok", true}};
  }

  // Access is decided once, on the task, so there is no filter by user: whoever may open the task
  // sees all its runs.
  Json task_runs(http::RequestContext& ctx) const {
    const TenantQuery& q = ctx.query_record<TenantQuery>();
    db::Session& db = ctx.session();
    const db::ScheduledTask task = get_task(db, ctx.user(), q.tenant_id, ctx.path_param("task_id"));
    Json out = Json::array();
    for (const db::ScheduledTaskRun& run : db.query<db::ScheduledTaskRun>()
                                               .where("tenant_id", q.tenant_id)
                                               .where("scheduled_task_id", task.id)
                                               .order_by_desc("scheduled_for")
                                               .order_by_desc("id")
                                               .all()) {
      out.push_back(rec::to_json(scheduled_tasks::scheduled_task_run_read(run, &task)));
    }
    return out;
  }

  // Answers as soon as the run is started or skipped, without waiting for it to finish.
  Json run_now(http::RequestContext& ctx) const {
    const TenantQuery& q = ctx.query_record<TenantQuery>();
    db::Session& db = ctx.session();
    db::ScheduledTask task = get_task(db, ctx.user(), q.tenant_id, ctx.path_param("task_id"));
    // Only archived tasks are turned away here; a paused one passes this check.
    if (task.status == "archived") throw http::HttpError(400, "已删除的自动任务不能运行");
    const db::ScheduledTaskRun run = scheduled_tasks::start_scheduled_task_async(db, options, task, utc_now(), true);
    // Read again so that the answer shows what starting the run may have stored on the task. If
    // the row is gone, the copy read earlier serves.
    std::optional<db::ScheduledTask> after = db.find<db::ScheduledTask>(task.id);
    return rec::to_json(scheduled_tasks::scheduled_task_run_read(run, after ? &*after : &task));
  }
};

}  // namespace

void register_scheduled_task_routes(http::Router& router, scheduled_tasks::WorkerOptions options) {
  // The handlers capture this pointer by value, which keeps the options alive after this function
  // returns.
  auto routes = std::make_shared<const EnterpriseRoutes>(EnterpriseRoutes{std::move(options)});
  // The handlers use ctx.user() without a check of their own, so the group has to require
  // authentication.
  http::Router r("/api/enterprise/scheduled-tasks", http::RouteOptions().auth());
  r.get("", http::RouteOptions().query_as<TaskListQuery>(),
        [routes](http::RequestContext& ctx) { return routes->list(ctx); });
  r.post<ScheduledTaskCreateRequest>("", {}, [](http::RequestContext& ctx, ScheduledTaskCreateRequest& body) {
    // No chat message is marked here, even if the body names a source session.
    return create_task(ctx, body, false);
  });
  // Before /{task_id}, which would take "runs" for an id.
  r.get("/runs", http::RouteOptions().query_as<RunListQuery>(),
        [routes](http::RequestContext& ctx) { return routes->runs(ctx); });
  r.get("/{task_id}", http::RouteOptions().query_as<TenantQuery>(),
        [routes](http::RequestContext& ctx) { return routes->read(ctx); });
  r.put<ScheduledTaskUpdateRequest>(
      "/{task_id}", {},
      [routes](http::RequestContext& ctx, ScheduledTaskUpdateRequest& body) { return routes->update(ctx, body); });
  r.del("/{task_id}", http::RouteOptions().query_as<TenantQuery>(),
        [routes](http::RequestContext& ctx) { return routes->archive(ctx); });
  r.get("/{task_id}/runs", http::RouteOptions().query_as<TenantQuery>(),
        [routes](http::RequestContext& ctx) { return routes->task_runs(ctx); });
  r.post("/{task_id}/run-now", http::RouteOptions().query_as<TenantQuery>(),
         [routes](http::RequestContext& ctx) { return routes->run_now(ctx); });
  router.include(r);
}

void register_chat_scheduled_task_routes(http::Router& router) {
  http::Router r("/api/chat/scheduled-tasks", http::RouteOptions().auth());
  r.get("", http::RouteOptions().query_as<TaskListQuery>(), [](http::RequestContext& ctx) {
    const TaskListQuery& q = ctx.query_record<TaskListQuery>();
    ensure_caller_tenant(q.tenant_id, ctx.user());
    // No status filter, so paused and archived tasks are listed too.
    return list_tasks(ctx.session(), ctx.user(), q.tenant_id, q.agent_id, std::nullopt);
  });
  r.post<ScheduledTaskCreateRequest>(
      "", {}, [](http::RequestContext& ctx, ScheduledTaskCreateRequest& body) { return create_task(ctx, body, true); });
  router.include(r);
}

void register_scheduled_task_draft_routes(http::Router& router, scheduled_tasks::DraftModelAccess access) {
  http::Router r("/api/chat/scheduled-task-drafts", http::RouteOptions().auth());
  r.post<ScheduledTaskDraftRequest>("", {}, [access](http::RequestContext& ctx, ScheduledTaskDraftRequest& body) {
    const db::User& user = ctx.user();
    ensure_caller_tenant(body.tenant_id, user);
    db::Session& db = ctx.session();
    security::ensure_tenant(db, body.tenant_id);
    // Stays empty when the agent is unknown, in another tenant or out of the user's reach, and
    // when detection finds nothing; the reply does not tell these apart.
    std::optional<scheduled_tasks::ScheduledTaskDraftRead> draft;
    // Detection spends the staff member's model: only for one the caller may chat with.
    std::optional<db::AgentProfile> agent = db.find<db::AgentProfile>(body.agent_id);
    if (agent && agent->tenant_id == body.tenant_id && chat_agent_visible_to_user(*agent, user)) {
      draft = scheduled_tasks::detect_scheduled_task_draft(db, access, body.tenant_id, body.agent_id, user.id,
                                                           body.message, body.session_id, body.timezone);
    }
    if (draft) return rec::to_json(*draft);
    // The "no draft" answer is a default record, should_create false, carrying the request's ids.
    scheduled_tasks::ScheduledTaskDraftRead none;
    none.tenant_id = body.tenant_id;
    none.agent_id = body.agent_id;
    none.source_session_id = body.session_id;
    return rec::to_json(none);
  });
  router.include(r);
}

}  // namespace quorvia::api
