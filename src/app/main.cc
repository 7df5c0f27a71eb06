/*
 * Assembles the server: build_application completes the configuration, then installs middleware,
 * the authenticator, the life-cycle hooks and the routes on one router. The start-up hook prepares
 * the database, settles what an earlier process left unfinished and then starts the background
 * work. The shutdown hook first tells that work to stop and then waits for it under one common
 * deadline. Both hooks, the routes and the worker use the general-skill runner stored in the
 * configuration, so it has to be set before any of them is created.
 */
#include "app/main.h"

#include <chrono>
#include <exception>
#include <utility>

#include "app/api/agent_scope.h"
#include "app/api/agents.h"
#include "app/api/auth.h"
#include "app/api/chat.h"
#include "app/api/chat_agents.h"
#include "app/api/chat_stream.h"
#include "app/api/demo_backend.h"
#include "app/api/feedback.h"
#include "app/api/general_skills.h"
#include "app/api/knowledge.h"
#include "app/api/knowledge_bases.h"
#include "app/api/memories.h"
#include "app/api/model_configs.h"
#include "app/api/persona.h"
#include "app/api/provider_logins.h"
#include "app/api/scheduled_tasks.h"
#include "app/api/sessions.h"
#include "app/api/skills.h"
#include "app/api/store.h"
#include "app/api/tools.h"
#include "app/api/traces.h"
#include "app/api/ui_config.h"
#include "app/api/version.h"
#include "app/async_jobs/async_jobs.h"
#include "app/common/allocator.h"
#include "app/common/time.h"
#include "app/core/handoff.h"
#include "app/core/turn_guard.h"
#include "app/core/session_title.h"
#include "app/general_skills/runner.h"
#include "app/http/middleware.h"
#include "app/knowledge/knowledge_ingest.h"
#include "app/knowledge/knowledge_search.h"
#include "app/migration/migration.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/scheduled_tasks/worker.h"
#include "app/security/auth.h"
#include "app/security/host_guard.h"
#include "app/security/user_cache.h"
#include "app/updater/update_routes.h"
#include "app/updater/updater.h"

namespace quorvia {
namespace {

// Start-up steps after the database is ready report their own failures: the server starts regardless.
template <class F>
void run_logged(const char* step, F&& fn) {
  // The second handler catches what does not derive from std::exception; such an object has no
  // message, so its type name is logged instead.
  try {
    fn();
  } catch (const std::exception& e) {
    logging::runtime_log().error(std::string("Start-up step ") + step + " failed: " + e.what());
  } catch (...) {
    logging::runtime_log().error(std::string("Start-up step ") + step +
                                 " failed type=" + logging::current_exception_type_name());
  }
}

void on_startup(const ApplicationConfig& config) {
  // Not wrapped in run_logged: a failure leaves on_startup as an exception, because every later
  // step counts on a prepared database.
  migration::prepare_database(config.database, config.settings, config.secrets);
  // No turn or run of this process has started yet: whatever is still "running" was cut by the last one's end.
  run_logged("interrupt_cut_turns", [&] {
    db::Database database = config.database;
    api::interrupt_turns_of_running_sessions(database, api::kServerRestartedReason);
  });
  // Has to come before the worker starts. After that, a run marked as running could belong to this
  // process and would be failed by mistake.
  run_logged("fail_interrupted_runs", [&] {
    db::Database database = config.database;
    db::Session session = database.session();
    scheduled_tasks::fail_interrupted_runs(session);
  });
  scheduled_tasks::start_background_worker(worker_options(config));
  const updater::UpdaterContext update_context =
      updater::UpdaterContext::production(config.settings, config.secrets.data_dir);
  run_logged("finalize_orphaned_ingest_jobs", [&] {
    knowledge::ingest_instance_id(config.secrets.data_dir);  // held from here for the process's life
    db::Database jobs_database = config.database;
    db::Session session = jobs_database.session();
    // The service is a temporary that works on the session declared above it, so the session
    // outlives it.
    knowledge::KnowledgeService(session, config.settings, config.secrets, paths::resource_dir())
        .finalize_orphaned_ingest_jobs();
  });
  run_logged("finalize_after_restart", [&] { updater::finalize_after_restart(update_context); });
  run_logged("cleanup_orphaned_updates", [&] { updater::cleanup_orphaned_updates(update_context); });
  run_logged("start_background_check", [&] { updater::start_background_check(update_context); });
  // Start-up (migration, seeds, the first table reads) freed more than a waiting server needs to keep.
  allocator::release_free_memory();
  // The callback runs long after on_startup has returned, so it owns a copy of the database object
  // instead of referring to config. It is mutable because it calls non-const members on that copy.
  allocator::start_periodic_release(&logging::start_thread, allocator::kReleasePeriod, allocator::kReleaseSlackBytes,
                                    [database = config.database]() mutable {
                                      // Once a burst's surplus connections go, so do the scattered records of its jobs:
                                      // on a thread that ends after them, taking the last blocks they free with it.
                                      if (!database.idle_surplus_due()) return;
                                      // The inner lambda reaches the database through the outer
                                      // callback, so that callback has to stay alive until the
                                      // thread's work is done.
                                      allocator::run_on_passing_thread(&logging::start_thread, "mem-renew", [&] {
                                        // The job history is compacted only when at least one
                                        // connection was really closed; otherwise the pass changes
                                        // nothing.
                                        if (database.close_idle_surplus() > 0)
                                          async_jobs::get_async_job_queue().compact_history();
                                      });
                                    });
}

// Each stop returns at once; then the background threads get a bounded while to end, since a process that exits
// under a thread mid-pass pulls its statics and database away from it.
void on_shutdown(const ApplicationConfig& config) {
  const std::shared_ptr<general_skills::Runner>& general_skill_runner = config.general_skill_runner;
  // General-skill runs of turns, scheduled runs and the routes end first: the waits below would sit through them.
  if (auto script = std::dynamic_pointer_cast<general_skills::GeneralSkillRunner>(general_skill_runner)) {
    script->stop_all_runs();
  }
  // All stops are issued before the first wait, so the threads wind down side by side and share
  // the grace instead of using it up one after another.
  scheduled_tasks::stop_background_worker();
  updater::stop_background_check();
  async_jobs::shutdown_async_jobs();
  allocator::stop_periodic_release();
  constexpr std::chrono::milliseconds kThreadEndWait{10000};
  // One deadline for all waits together. If the first takes 4 of the 10 seconds, the next ones
  // share the remaining 6. The steady clock keeps a change of the system time from stretching or
  // shortening it.
  const auto deadline = std::chrono::steady_clock::now() + kThreadEndWait;
  // Computed anew at each wait. Once the deadline has passed the result is zero or negative, so
  // the wait functions must cope with that.
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (!scheduled_tasks::wait_background_worker_ended(left())) {
    logging::runtime_log().warning("Scheduled-task worker still running at shut-down");
  }
  // The result is not looked at, so an update check that is still running leaves no warning.
  updater::wait_background_check_ended(left());
  // Work started per request, in the order it is waited for; a kind still running after the grace is named with
  // the identities of what still runs.
  const auto wait_for = [&](const char* what, const logging::BackgroundWork& work) {
    if (work.wait_ended(left())) return;
    std::string running;
    // Joined as "a, b". The list is taken after the wait has given up, so work that ended in
    // between is no longer in it.
    for (const std::string& identity : work.running_identities()) running += (running.empty() ? "" : ", ") + identity;
    logging::runtime_log().warning(std::string(what) + " still running at shut-down: " + running);
  };
  wait_for("Scheduled-task runs", scheduled_tasks::manual_runs());
  wait_for("General-skill stream workers", api::general_skill_stream_workers());
  wait_for("Chat stream workers", api::stream_workers());
  // The turns still in flight after the grace end as interrupted now, not only at the next start.
  try {
    // Placed after the wait for the stream workers, so turns that finished within the grace keep
    // their own ending and only the remaining ones are marked.
    db::Database database = config.database;
    api::interrupt_cut_turns(database, core::turns_in_flight(), api::kServerStoppedReason);
  } catch (const std::exception& e) {
    // The failure is logged and not passed on, so the two waits below still take place.
    logging::runtime_log().error(std::string("Could not end the turns still running at shut-down: ") + e.what());
  }
  // These get whatever is left of the common deadline, which may be nothing if the earlier waits
  // used it up.
  wait_for("Handoff resumes", core::handoff_resumes());
  wait_for("Session title summaries", core::session_title_summaries());
}

// Answers with a constant and touches no database, so "ok" says that the router responds and
// nothing about the state of storage.
void register_health_route(http::Router& app) {
  app.get("/api/health", http::RouteOptions().non_blocking(), [](http::RequestContext&) {
    return Json{{"status", "ok"}, {"app", "Quorvia"}};
  });
}

// The API routers in their fixed order.
void register_api_routers(http::Router& app, const ApplicationConfig& config) {
  // Built from the same settings and data folder as the context in on_startup, so the routes and
  // the background check work on the same update data.
  const updater::UpdateRoutesOptions update_routes{
      updater::UpdaterContext::production(config.settings, config.secrets.data_dir),
      config.settings.cors_origin_list()};
  // The trailing numbers give the position in the order; a route group inserted in the middle
  // means renumbering the ones after it. Each from_application call reads config afresh, so config
  // must be complete by now.
  api::register_chat_routes(app, api::ChatApiOptions::from_application(config));                      // 1
  api::register_chat_agent_routes(app);                                                               // 2
  api::register_chat_ui_config_routes(app);                                                           // 3
  api::register_auth_routes(app, api::AccountKeys{config.settings, config.secrets});                  // 4
  api::register_store_routes(app, api::StoreApiOptions::from_application(config));                    // 5
  api::register_store_login_routes(app, api::StoreApiOptions::from_application(config));              // 6
  api::register_store_callback_routes(app, api::StoreApiOptions::from_application(config));           // 7
  api::register_version_routes(app);                                                                  // 8
  updater::register_update_routes(app, update_routes);                                                // 9
  api::register_agent_scope_routes(app);                                                              // 10
  api::register_agent_routes(app);                                                                    // 11
  api::register_general_skill_routes(app, api::GeneralSkillsApiOptions::from_application(config));    // 12
  api::register_knowledge_base_routes(app);                                                           // 13
  api::register_knowledge_routes(app, api::KnowledgeApiOptions::from_application(config));            // 14
  api::register_skill_routes(app, api::SkillApiOptions::from_application(config));                    // 15
  api::register_model_config_routes(app, api::ModelConfigKeys{config.settings, config.secrets});      // 16
  api::register_provider_login_routes(app, api::ProviderLoginOptions::from_application(config));      // 17
  api::register_memory_routes(app);                                                                   // 18
  api::register_feedback_routes(app, api::FeedbackApiOptions::from_application(config));              // 19
  api::register_persona_routes(app);                                                                  // 20
  // A second WorkerOptions beside the one made in on_startup. Both come from a config that already
  // holds the runner, so runs started by a route and runs of the worker share it.
  api::register_scheduled_task_routes(app, worker_options(config));                                   // 21
  api::register_chat_scheduled_task_routes(app);                                                      // 22
  api::register_scheduled_task_draft_routes(app, {config.settings, config.secrets});                  // 23
  api::register_ui_config_routes(app);                                                                // 24
  api::register_tool_routes(app, tools::ToolExecutorOptions(config.settings, config.secrets));        // 25
  api::register_mcp_server_routes(app, tools::ToolExecutorOptions(config.settings, config.secrets));  // 26
  api::register_session_routes(app, api::ChatApiOptions::from_application(config));                   // 27
  api::register_trace_routes(app);                                                                    // 28
  api::register_demo_backend_routes(app, config.secrets);                                             // 29
}

}  // namespace

// Gathers what an agent turn needs. Settings, secrets and database are taken from app, and the
// caller chooses the resource folder.
core::AgentLoopContext agent_loop_context(const ApplicationConfig& app, std::filesystem::path resource_dir) {
  core::AgentLoopContext context{app.settings, app.secrets, app.database, std::move(resource_dir)};
  // With a configuration prepared by build_application this is the shared runner. A caller passing
  // a configuration without one must not expect two calls to yield the same object.
  context.general_skill_runner = app.general_skill_runner_or_new();
  return context;
}

// Uses the installed resource folder, so scheduled runs read the same prompt files as
// unified_system_prompt() without an argument.
scheduled_tasks::WorkerOptions worker_options(const ApplicationConfig& app) {
  return scheduled_tasks::WorkerOptions{agent_loop_context(app, paths::resource_dir())};
}

http::Router build_application(const ApplicationConfig& given) {
  // Model clients are built from the settings alone: they carry the ChatGPT refresh address with them.
  ApplicationConfig config = given;
  config.settings.chatgpt_auth_base = config.providers.chatgpt.auth_base;
  // on_shutdown stops runs through this same pointer, so a run started on a runner made elsewhere
  // would not be reached by it. It must be set before the hooks below copy config.
  config.general_skill_runner = config.general_skill_runner_or_new();  // one for every from_application below
  http::Router app;
  app.set_database(config.database);
  app.use(http::trusted_host(security::allowed_host_names(config.trusted_host)));
  app.use(http::cors(config.settings.cors_origin_list()));
  const security::SecretContext secrets = config.secrets;
  // Held by shared_ptr so that copies of the authenticator use one cache instead of each filling
  // its own.
  auto users = std::make_shared<security::UserRowCache>(config.database.file_path());
  // Captures by value because the authenticator is called for requests long after this function
  // has returned. The session arrives as a function, which leaves it to get_current_user whether
  // and when to ask for one. The time is read per call, since a value captured here would stay
  // fixed at start-up.
  app.set_authenticator(
      [secrets, users](const std::function<db::Session&()>& session, const std::optional<std::string>& authorization) {
        return security::get_current_user(session, *users, authorization, secrets, timefmt::now_unix_seconds());
      });
  // Each hook keeps its own copy of the completed config. A change made to config after this line
  // would not reach them, but the copies still point to the same runner.
  app.on_startup([config] { on_startup(config); });
  app.on_shutdown([config] { on_shutdown(config); });
  register_health_route(app);
  register_api_routers(app, config);
  return app;
}

// The variant without arguments takes the production configuration; the other overload lets a
// caller supply a different one.
http::Router build_application() { return build_application(ApplicationConfig::production()); }

}  // namespace quorvia
