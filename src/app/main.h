// The HTTP application: the trusted-host and CORS middleware, the health route, the API routers in their fixed
// order, and the start-up and shut-down hooks. Everything it depends on is given in an ApplicationConfig, so tests
// run the whole application on their own database and data folder.
#pragma once

#include <filesystem>

#include "app/application_config.h"
#include "app/core/agent_loop.h"
#include "app/http/router.h"
#include "app/scheduled_tasks/worker.h"

namespace quorvia {

// The turns' context from the application: its settings, secrets, database and general-skill runner (a new
// script runner when it has none), with `resource_dir` as the turns' resource folder.
core::AgentLoopContext agent_loop_context(const ApplicationConfig& app, std::filesystem::path resource_dir);

// What the scheduled-task runs need of the application (the resource folder of the running program).
scheduled_tasks::WorkerOptions worker_options(const ApplicationConfig& app);

// The application; `config` is copied into it. Serve it with http::Server (the start-up hook runs before the port
// is bound).
http::Router build_application(const ApplicationConfig& config);
http::Router build_application();  // ApplicationConfig::production()

}  // namespace quorvia
