// The update API under /api/update (no bearer token: the launcher's menu has none, and the notice shows before
// login): status, manual check, start of the download, apply, and dismissal. A state-changing request whose
// Origin header is present and neither an allowed origin nor the serving port's own http://localhost or
// http://127.0.0.1 origin (the port the Host header names) is refused with 403 before anything is done, so a web page in the user's browser cannot
// start or apply an update.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/updater/checker.h"
#include "app/updater/context.h"

namespace quorvia::http {
class Router;
}

namespace quorvia::updater {

struct UpdateRoutesOptions {
  UpdaterContext context;
  std::vector<std::string> allowed_origins;  // the CORS origins
};

// The status object of the status, check and start routes (fields in the answer's order).
Json assemble_status(const UpdaterContext& ctx, const UpdateCheckResult& result);

void register_update_routes(http::Router& router, UpdateRoutesOptions options);

}  // namespace quorvia::updater
