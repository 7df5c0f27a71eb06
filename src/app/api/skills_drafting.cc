// The drafting routes of the skills router: the model drafts a card from a process text (distil) or changes one on
// an instruction (rewrite), in one blocking request or as a stream job on the shared job queue whose events a
// client watches, re-attaches to, polls and stops. Nothing is stored in the database.
#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "app/agents/agent_access.h"
#include "app/agents/resource_scope.h"
#include "app/api/skills_internal.h"
#include "app/common/text.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/tools.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/http/sse.h"
#include "app/llm/errors.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/security/auth.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"
#include "app/skills/skill_distiller.h"
#include "app/skills/skill_editor.h"

namespace quorvia::api {
namespace {

using skills::SkillDistillRequest;
using skills::SkillRewriteRequest;
using skills::SkillStreamJob;
using skills::SkillStreamJobStore;

// run_job compares the kind's job_name with kJobDistill to choose the request type; a kind with
// another name is read as a rewrite request.
constexpr const char* kJobDistill = "skill.distill";
constexpr const char* kJobRewrite = "skill.rewrite";
// The queue name goes to enqueue; clients see the job name instead, in job_started and in the job
// state.
constexpr const char* kQueueDistill = "skill.distill_stream";
constexpr const char* kQueueRewrite = "skill.rewrite_stream";
constexpr const char* kPathMismatch = "Path skill_id must match current_skill.skill_id";
// Bucket given to the model for a tool whose own bucket is blank.
constexpr const char* kUnbucketed = "未分桶";

// Everything the drafting routes and their jobs share; the distiller and editor hold references into it, so it
// lives in one place for as long as any route or queued job holds it.
struct Drafting {
  // The distiller and the editor are built from the copy in options, not from the argument,
  // because a queued job can run long after the caller's options are gone.
  explicit Drafting(const SkillApiOptions& given)
      : options(given),
        distiller(options.settings, options.secrets, options.resource_dir, options.chunk_pause),
        editor(options.settings, options.secrets, options.resource_dir, options.chunk_pause) {}

  SkillStreamJobStore& jobs() const { return options.jobs != nullptr ? *options.jobs : skills::stream_jobs(); }
  async_jobs::AsyncJobQueue& queue() const {
    return options.queue != nullptr ? *options.queue : async_jobs::get_async_job_queue();
  }

  // Must stay declared above distiller and editor: members are initialised in declaration order,
  // and both of them are constructed from this one.
  SkillApiOptions options;
  skills::SkillDistiller distiller;
  skills::SkillEditor editor;
};

using DraftingPtr = std::shared_ptr<const Drafting>;

// Cursor of a re-attaching client: the seq of the last event it has seen. The default 0 replays
// the job from its first event, since seqs start at 1.
struct AfterSeqQuery {
  std::int64_t after_seq = 0;
  template <class V>
  void fields(V& v) {
    v("after_seq", after_seq);
  }
};

// ---- model choice and the tool catalogue ----

db::ModelConfig request_model(db::Session& s, std::string_view tenant_id,
                              const std::optional<std::string>& model_config_id) {
  // Without an id the tenant's default is used. If several enabled configs are flagged as default,
  // the one created first wins.
  if (!model_config_id) {
    std::optional<db::ModelConfig> config = s.query<db::ModelConfig>()
                                                .where("tenant_id", tenant_id)
                                                .where("is_default", true)
                                                .where("enabled", true)
                                                .order_by("created_at")
                                                .first();
    if (!config) throw http::HttpError(400, "No enabled default model config");
    return *config;
  }
  // The lookup goes by id alone, so tenant and enabled flag are checked afterwards. An unknown id,
  // another tenant's config and a disabled one give the same 404, and the caller can't tell them
  // apart.
  std::optional<db::ModelConfig> config = s.find<db::ModelConfig>(*model_config_id);
  if (!config || config->tenant_id != tenant_id || !config->enabled) {
    throw http::HttpError(404, "Model config not found");
  }
  return *config;
}

// Optional values that are not set become JSON null, so each entry carries the same keys.
Json catalogue_entry(const db::Tool& tool) {
  return Json{{"id", tool.id},
              {"name", tool.name},
              {"display_name", tool.display_name ? Json(*tool.display_name) : Json()},
              {"description", tool.description ? Json(*tool.description) : Json()},
              {"bucket", text::is_blank(tool.bucket) ? std::string(kUnbucketed) : tool.bucket},
              {"method", tool.method},
              {"url", tool.url},
              {"input_schema", tool.input_schema},
              {"output_schema", tool.output_schema}};
}

// The request's tools followed by the tenant's enabled tools the caller could list through the tools API: an
// administrator all of them, a member those of the gallery and of the staff they may view. Other staff's private
// tools (names, addresses, schemas) never reach the model.
std::vector<Json> with_available_tools(db::Session& s, std::string_view tenant_id, const db::User* user,
                                       std::vector<Json> tools) {
  // A null user, which a job passes when its user row is not found, counts as a member without
  // staff and gets the gallery's tools alone.
  const bool admin = user != nullptr && security::is_admin_user(*user);
  // Ids collected from the gallery and from each visible staff member. Being a set, it holds a
  // tool once even when several staff share it, so the loop below adds it once.
  std::set<std::string> listable;
  if (!admin) {
    for (const db::Tool& tool : agents::visible_tool_rows(s, tenant_id, {}, true)) listable.insert(tool.id);
    if (user != nullptr) {
      for (const db::AgentProfile& agent : s.query<db::AgentProfile>().where("tenant_id", tenant_id).all()) {
        if (agent.is_overall || agent.status == "archived" || !agents::agent_visible_to_user(agent, *user)) continue;
        for (const db::Tool& tool : agents::visible_tool_rows(s, tenant_id, agent.id, true)) listable.insert(tool.id);
      }
    }
  }
  // Walking the tool table, not the set, keeps the catalogue in row order for members and
  // administrators alike. The enabled check here also applies to administrators, whose tools skip
  // the listable test.
  for (const db::Tool& tool : s.query<db::Tool>().where("tenant_id", tenant_id).order_by_rowid().all()) {
    if (!tool.enabled || (!admin && !listable.contains(tool.id))) continue;
    tools.push_back(catalogue_entry(tool));
  }
  return tools;
}

// Tenant, model and tool catalogue of a request, read in a session that is closed before the model is called.
template <class Request>
db::ModelConfig prepare_request(db::Session& s, const db::User* user, Request& request) {
  security::ensure_tenant(s, request.tenant_id);
  db::ModelConfig model = request_model(s, request.tenant_id, request.model_config_id);
  // The vector is moved out, extended and put back, so a request must be prepared once: a second
  // call would append the whole catalogue again. Jobs therefore carry the request as it arrived
  // and prepare it when they run.
  request.available_tools = with_available_tools(s, request.tenant_id, user, std::move(request.available_tools));
  return model;
}

// ---- blocking forms ----

Json distill_skill(const DraftingPtr& d, http::RequestContext& ctx, SkillDistillRequest& body) {
  security::ensure_current_user_tenant(body.tenant_id, ctx.user());
  const db::ModelConfig model = prepare_request(ctx.session(), &ctx.user(), body);
  // Only model errors become 502 here. The 400 and 404 refusals of prepare_request are thrown
  // before the try block and keep their own status.
  try {
    return rec::to_json(d->distiller.distill(body, model));
  } catch (const llm::LLMError& e) {
    throw http::HttpError(502, e.what());
  }
}

void check_path(const http::RequestContext& ctx, const SkillRewriteRequest& body) {
  if (body.current_skill.skill_id != ctx.path_param("skill_id")) throw http::HttpError(400, kPathMismatch);
}

Json rewrite_skill(const DraftingPtr& d, http::RequestContext& ctx, SkillRewriteRequest& body) {
  // The path check comes before the tenant check, so a request wrong in both ways is answered with
  // 400 and not 403. The stream and job routes keep the same order.
  check_path(ctx, body);
  security::ensure_current_user_tenant(body.tenant_id, ctx.user());
  const db::ModelConfig model = prepare_request(ctx.session(), &ctx.user(), body);
  try {
    return rec::to_json(d->editor.rewrite(body, model));
  } catch (const llm::LLMError& e) {
    throw http::HttpError(502, e.what());
  }
}

// ---- jobs ----

struct JobKind {
  // Plain pointers to string literals, so the copy of a JobKind captured by a queued job stays
  // valid after the route has returned.
  const char* job_name;
  const char* queue_name;
  const char* started_text;
  const char* stopped_text;
};

constexpr JobKind kDistillJob{kJobDistill, kQueueDistill, "正在调用模型生成新技能", "已停止生成"};
constexpr JobKind kRewriteJob{kJobRewrite, kQueueRewrite, "正在调用模型分析改写要求", "已停止改写"};

template <class Request>
db::ModelConfig prepare_job_request(const Drafting& d, const SkillStreamJob& job, Request& request) {
  // A job runs outside any request and so opens its own session, which closes on return, before
  // the model call. The config is returned by value for that reason. The user is read again by id,
  // so the catalogue follows the rights held when the job runs, not when it was requested.
  db::Database database = d.options.database;
  db::Session s = database.session();
  std::optional<db::User> user = s.find<db::User>(job.user_id);
  return prepare_request(s, user ? &*user : nullptr, request);
}

// One job from "running" to "succeeded" or "failed". The stop flag is looked at before each event of the producer
// is appended; a stop ends the job with the stop text instead of that event.
void run_job(const DraftingPtr& d, const JobKind& kind, const std::string& job_id, const Json& request_json,
             const std::string& path_skill_id) {
  SkillStreamJobStore& jobs = d->jobs();
  jobs.start(job_id);
  try {
    std::optional<SkillStreamJob> job = jobs.get(job_id);
    // The job is no longer in the store, so there is nothing to complete or fail.
    if (!job) return;
    // Returning false tells the producer to end. The flag is looked at only when an event arrives,
    // so a stop during a silent stretch of the model call takes effect at the producer's next
    // event, and that event is dropped.
    const skills::SkillEventSink sink = [&](std::string_view event, const Json& data) {
      if (jobs.is_cancelled(job_id)) {
        jobs.append(job_id, "status", Json{{"text", kind.stopped_text}});
        return false;
      }
      jobs.append(job_id, event, data);
      return true;
    };
    // Compared as string_view, so the text decides and not the pointer value.
    if (kind.job_name == std::string_view(kJobDistill)) {
      SkillDistillRequest request = rec::from_json_or_throw<SkillDistillRequest>(request_json);
      // Preparation comes before the started text: when no model can be used, the job shows
      // job_started and then the error, without claiming that a model was called.
      const db::ModelConfig model = prepare_job_request(*d, *job, request);
      jobs.append(job_id, "status", Json{{"text", kind.started_text}});
      d->distiller.stream_text(request, model, sink);
    } else {
      SkillRewriteRequest request = rec::from_json_or_throw<SkillRewriteRequest>(request_json);
      if (request.current_skill.skill_id != path_skill_id) throw http::HttpError(400, kPathMismatch);
      const db::ModelConfig model = prepare_job_request(*d, *job, request);
      jobs.append(job_id, "status", Json{{"text", kind.started_text}});
      d->editor.stream_text(request, model, sink);
    }
    // Also reached after a stop, because the producer then returns normally. A stopped job thus
    // ends as "succeeded", and its stop text is what tells it from a full run.
    jobs.complete(job_id);
  } catch (const http::HttpError& e) {
    jobs.fail(job_id, e.detail());
  } catch (const rec::ValidationError& e) {
    jobs.fail(job_id, rec::issues_message(e.issues()));
  } catch (const std::exception& e) {
    jobs.fail(job_id, e.what());
  } catch (...) {
    jobs.fail(job_id, "Skill job failed");
  }
}

std::string start_job(const DraftingPtr& d, const JobKind& kind, const db::User& user, std::string_view tenant_id,
                      Json request_json, const std::string& skill_id = "") {
  SkillStreamJobStore& jobs = d->jobs();
  const SkillStreamJob job = jobs.create(kind.job_name, tenant_id, user.id);
  Json started{{"job_id", job.id}, {"name", kind.job_name}};
  Json metadata{{"tenant_id", std::string(tenant_id)}, {"job_id", job.id}};
  if (!skill_id.empty()) {
    started["skill_id"] = skill_id;
    metadata["skill_id"] = skill_id;
  }
  // Appended before the job is queued, so job_started has seq 1 even if a worker picks the job up
  // at once.
  jobs.append(job.id, "job_started", std::move(started));
  try {
    // Everything is captured by value because the work runs after this function has returned; the
    // shared pointer keeps the distiller and the editor alive until then.
    d->queue().enqueue(
        kind.queue_name,
        [d, kind, id = job.id, request = std::move(request_json), skill_id] {
          run_job(d, kind, id, request, skill_id);
        },
        std::move(metadata));
  } catch (const std::exception& e) {
    // A refused enqueue is not thrown to the caller. The id is still returned, and the client
    // learns of the failure from the job's stream or state.
    jobs.fail(job.id, e.what());
  }
  return job.id;
}

// The caller's own job, else 404 (also for another user's job).
SkillStreamJob owned_job(const Drafting& d, const http::RequestContext& ctx) {
  std::optional<SkillStreamJob> job = d.jobs().get(ctx.path_param("job_id"));
  // Tenant and user must both match. A foreign job gets the same answer as an unknown id, which
  // keeps its existence hidden.
  if (!job || job->tenant_id != ctx.user().tenant_id || job->user_id != ctx.user().id) {
    throw http::HttpError(404, "Job not found");
  }
  return *job;
}

// The frames of a job from after_seq on: job_attached, every event, then job_complete once the job has finished
// and a look finds nothing new. No heartbeat and no time limit; a client that leaves ends only its stream, noticed
// at the next look even while nothing is written.
http::Response stream_job(const DraftingPtr& d, std::string job_id, std::int64_t after_seq) {
  return http::sse::stream([d, job_id = std::move(job_id), after_seq](http::StreamWriter& writer) {
    SkillStreamJobStore& jobs = d->jobs();
    // A negative cursor reads from the start, while job_attached echoes the value as it was given.
    std::int64_t last = std::max<std::int64_t>(0, after_seq);
    auto send = [&](std::string_view event, const Json& data) {
      return http::sse::write_event(writer, event, json::dump_display(data));
    };
    if (!send("job_attached", Json{{"job_id", job_id}, {"after_seq", after_seq}})) return;
    while (writer.is_open()) {
      // Job and events come from one snapshot, so the finished state below is judged together with
      // the events seen beside it.
      auto [job, events] = jobs.snapshot(job_id, last);
      if (!job) {
        send("error", Json{{"message", "Job not found"}});
        return;
      }
      for (const skills::SkillStreamEvent& event : events) {
        Json data{{"job_id", job_id}, {"seq", event.seq}};
        // Payload fields are copied over the two set above, so an event must not carry a different
        // job_id or seq of its own: clients send seq back as their cursor. A payload that is not
        // an object is left out, and the frame holds just those two.
        if (event.data.is_object()) {
          for (const auto& item : event.data.items()) data[item.key()] = item.value();
        }
        if (!send(event.event, data)) return;
        // Moved on only after a successful write, so the next look starts right behind the last
        // event sent.
        last = event.seq;
      }
      // A finished job whose look still brought events gets one more look. With the cursor at 5
      // and the job ended at seq 8, the first look sends 6 to 8 and the next, being empty, sends
      // job_complete.
      if (job->finished() && events.empty()) {
        send("job_complete",
             Json{{"job_id", job_id}, {"status", job->status}, {"error", job->error ? Json(*job->error) : Json()}});
        return;
      }
      std::this_thread::sleep_for(d->options.poll_interval);
    }
  });
}

// last_seq can serve as after_seq for a client that wants just what comes later.
Json job_state(const SkillStreamJob& job) {
  return Json{{"job_id", job.id},
              {"name", job.name},
              {"status", job.status},
              {"error", job.error ? Json(*job.error) : Json()},
              {"created_at", timefmt::to_iso(job.created_at)},
              {"updated_at", timefmt::to_iso(job.updated_at)},
              {"last_seq", job.last_seq}};
}

}  // namespace

void register_skill_drafting_routes(http::Router& router, const SkillApiOptions& options) {
  // One Drafting for all routes; each handler holds a share, so it lives as long as the router
  // keeps any of them.
  const DraftingPtr d = std::make_shared<const Drafting>(options);
  router.post<SkillDistillRequest>("/distill", {}, [d](http::RequestContext& ctx, SkillDistillRequest& body) {
    return http::Response(distill_skill(d, ctx, body));
  });
  router.post<SkillDistillRequest>("/distill/stream", {}, [d](http::RequestContext& ctx, SkillDistillRequest& body) {
    security::ensure_current_user_tenant(body.tenant_id, ctx.user());
    // Refusals up to here have their own HTTP status. From here on the answer is a 200 stream, and
    // a missing model, for example, shows up as an error event and a failed job.
    return stream_job(d, start_job(d, kDistillJob, ctx.user(), body.tenant_id, rec::to_json(body)), 0);
  });
  router.post<SkillRewriteRequest>(
      "/{skill_id}/rewrite/stream", {}, [d](http::RequestContext& ctx, SkillRewriteRequest& body) {
        check_path(ctx, body);
        security::ensure_current_user_tenant(body.tenant_id, ctx.user());
        const std::string skill_id = ctx.path_param("skill_id");
        return stream_job(d, start_job(d, kRewriteJob, ctx.user(), body.tenant_id, rec::to_json(body), skill_id), 0);
      });
  router.post<SkillDistillRequest>("/distill/jobs", {}, [d](http::RequestContext& ctx, SkillDistillRequest& body) {
    security::ensure_current_user_tenant(body.tenant_id, ctx.user());
    // Answers with the id without waiting for the model; the client then follows the job through
    // the routes under /jobs.
    return http::Response(Json{{"job_id", start_job(d, kDistillJob, ctx.user(), body.tenant_id, rec::to_json(body))}});
  });
  router.post<SkillRewriteRequest>(
      "/{skill_id}/rewrite/jobs", {}, [d](http::RequestContext& ctx, SkillRewriteRequest& body) {
        check_path(ctx, body);
        security::ensure_current_user_tenant(body.tenant_id, ctx.user());
        const std::string skill_id = ctx.path_param("skill_id");
        return http::Response(
            Json{{"job_id", start_job(d, kRewriteJob, ctx.user(), body.tenant_id, rec::to_json(body), skill_id)}});
      });
  router.get("/jobs/{job_id}", {},
             [d](http::RequestContext& ctx) { return http::Response(job_state(owned_job(*d, ctx))); });
  router.get("/jobs/{job_id}/stream", http::RouteOptions().query_as<AfterSeqQuery>(), [d](http::RequestContext& ctx) {
    const SkillStreamJob job = owned_job(*d, ctx);
    return stream_job(d, job.id, ctx.query_record<AfterSeqQuery>().after_seq);
  });
  router.post("/jobs/{job_id}/cancel", {}, [d](http::RequestContext& ctx) {
    const SkillStreamJob job = owned_job(*d, ctx);
    // The flag is set before the status is added, so the job can stop as early as possible. The
    // status bypasses the sink's stop check and is therefore added even when the job has already
    // ended.
    d->jobs().cancel(job.id);
    d->jobs().append(job.id, "status", Json{{"text", "已请求停止生成"}});
    return http::Response(Json{{"status", "cancel_requested"}, {"job_id", job.id}});
  });
  router.post<SkillRewriteRequest>("/{skill_id}/rewrite", {},
                                   [d](http::RequestContext& ctx, SkillRewriteRequest& body) {
                                     return http::Response(rewrite_skill(d, ctx, body));
                                   });
}

}  // namespace quorvia::api
