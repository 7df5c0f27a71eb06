/*
 * Serves the update API and builds its JSON answers. The POST routes pass the guard made by
 * origin_checked before their handler runs; the status route has none. Status answers start from
 * base_status, and assemble_status lays the check result, the current job and the stored state
 * over it. Applying has a fixed order: begin_apply claims the downloaded update, launch_swap
 * starts the helper, and only then is the application asked to quit; a failed launch is rolled
 * back with abort_apply.
 */
#include "app/updater/update_routes.h"

#include <algorithm>

#include "app/common/record.h"
#include "app/http/errors.h"
#include "app/http/middleware.h"
#include "app/http/router.h"
#include "app/runtime_logging/logger.h"
#include "app/updater/applier.h"
#include "app/updater/downloader.h"
#include "app/updater/state.h"

namespace quorvia::updater {
namespace {

const logging::Logger& routes_log() {
  static const logging::Logger logger("tavrin.updater");
  return logger;
}

// The body of a dismissal. A missing version, or one that is not a string, is answered with 422.
struct DismissRequest {
  std::string version;
  template <class V>
  void fields(V& v) {
    v("version", version, rec::required);
  }
};

// An absent value becomes JSON null, so its key still appears in the answer.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Fixes the set and order of the keys. assemble_status and refusal only overwrite values here, so
// clients find each key even when there is no job and no stored state.
Json base_status(const UpdaterContext& ctx) {
  return Json{{"available", false},
              {"version", nullptr},
              {"notes", nullptr},
              {"dismissed", false},
              {"stale", false},
              {"checking", false},
              {"phase", "idle"},
              {"progress_percent", 0.0},
              {"job_id", nullptr},
              {"poisoned", false},
              {"download_error", nullptr},
              {"manual_download_url", ctx.feed_base() + "/download"},
              {"last_checked_at", nullptr},
              {"last_applied_version", nullptr},
              {"last_applied_from_version", nullptr},
              {"last_applied_at", nullptr},
              {"last_apply_error", nullptr},
              {"last_download_error", nullptr},
              {"last_download_error_at", nullptr}};
}

// A refused start is an ordinary 200 answer whose phase is "failed". It neither creates a job nor
// reads the state file, so the other fields keep their defaults.
Json refusal(const UpdaterContext& ctx, const std::string& text) {
  Json status = base_status(ctx);
  status["phase"] = "failed";
  status["download_error"] = text;
  return status;
}

// The port a request was sent to, from its Host header (no port: 80); 0 when it cannot be read.
int requested_port(const std::optional<std::string>& host) {
  if (!host) return 0;
  // What follows the host name: "localhost:8080" leaves ":8080", and "localhost" leaves nothing,
  // which means port 80.
  const std::string_view rest = std::string_view(*host).substr(http::host_without_port(*host).size());
  if (rest.empty()) return 80;
  const std::string_view digits = rest.substr(1);
  // Five digits at most and nothing but digits, so the std::stoi below can neither overflow nor
  // throw. A number above 65535 still passes and is merely compared as text later.
  if (rest.front() != ':' || digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoi(std::string(digits));
}

// The CORS origins, and the loopback origins of the serving port: the server's own pages. A browser names in
// Host the port it sends to, so a page served on another port of this machine keeps its own origin and is refused.
bool origin_allowed(const std::string& origin, const std::vector<std::string>& allowed, int port) {
  // The configured list comes first, so a listed origin is accepted even when the Host header gave
  // no readable port.
  if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
  if (port <= 0) return false;
  const std::string suffix = port == 80 ? std::string() : ":" + std::to_string(port);
  return origin == "http://localhost" + suffix || origin == "http://127.0.0.1" + suffix;
}

http::RouteOptions origin_checked(const std::vector<std::string>& allowed) {
  // The guard keeps its own copy of the list. A request without an Origin header passes, which
  // lets in clients that are not browsers, such as the launcher's menu.
  return http::RouteOptions().guard([allowed](http::RequestContext& req) {
    const std::optional<std::string> origin = req.header("Origin");
    if (origin && !origin_allowed(*origin, allowed, requested_port(req.header("Host")))) {
      throw http::HttpError(403, "Origin not allowed");
    }
  });
}

}  // namespace

Json assemble_status(const UpdaterContext& ctx, const UpdateCheckResult& result) {
  Json status = base_status(ctx);
  status["available"] = result.available;
  status["version"] = opt(result.version);
  status["notes"] = opt(result.notes);
  status["dismissed"] = result.dismissed;
  status["stale"] = result.stale;
  // Without a job the defaults stay: phase "idle", progress 0 and a null job_id.
  if (const std::optional<UpdateJobState> job = get_job_status()) {
    status["phase"] = job->phase;
    status["progress_percent"] = job->progress_percent;
    status["job_id"] = job->id;
    status["poisoned"] = job->poisoned;
    status["download_error"] = opt(job->error);
  }
  const UpdateState state = load_state(ctx);
  status["last_checked_at"] = opt(state.last_checked_at);
  status["last_applied_version"] = opt(state.last_applied_version);
  status["last_applied_from_version"] = opt(state.last_applied_from_version);
  status["last_applied_at"] = opt(state.last_applied_at);
  status["last_apply_error"] = opt(state.last_apply_error);
  status["last_download_error"] = opt(state.last_download_error);
  status["last_download_error_at"] = opt(state.last_download_error_at);
  return status;
}

void register_update_routes(http::Router& router, UpdateRoutesOptions options) {
  // Each handler captures this shared pointer next to the raw ctx, which points into it. Dropping
  // the capture from a handler could leave its ctx dangling once this function returns.
  auto shared = std::make_shared<const UpdateRoutesOptions>(std::move(options));
  const UpdaterContext* ctx = &shared->context;
  http::Router r("/api/update");

  r.get("/status", [shared, ctx](http::RequestContext&) { return assemble_status(*ctx, get_status(*ctx)); });

  r.post("/check", origin_checked(shared->allowed_origins), [shared, ctx](http::RequestContext&) {
    const UpdateCheckResult result = check_for_update(*ctx, true);
    Json status = assemble_status(*ctx, result);
    // Only the check answer carries "error"; it is null when the check succeeded.
    status["error"] = opt(result.error);
    return status;
  });

  r.post("/start", origin_checked(shared->allowed_origins), [shared, ctx](http::RequestContext&) {
    const UpdateState state = load_state(*ctx);
    if (!state.last_manifest || state.last_manifest->empty()) {
      return refusal(*ctx, "尚未取得更新資訊,請先「檢查更新」再試一次。");
    }
    // A stored manifest is not enough: one such as {"paused": true} passes the test above and is
    // refused here, since it offers nothing to install.
    if (!get_status(*ctx).available) return refusal(*ctx, "目前沒有可用的更新,請先「檢查更新」再試一次。");
    start_update(*ctx, *state.last_manifest);
    return assemble_status(*ctx, get_status(*ctx));
  });

  r.post("/apply", origin_checked(shared->allowed_origins), [shared, ctx](http::RequestContext&) {
    // Declared outside the try block because the staged path and the version are needed after the
    // gate.
    UpdateJobState job;
    try {
      // The gate comes before any side effect. It refuses when no finished download is waiting,
      // and also refuses a second apply while the first is under way; both become 409.
      job = begin_apply();
    } catch (const ApplyGateError& e) {
      throw http::HttpError(409, e.what());
    }
    try {
      // The helper must be running before the quit is requested. If the launch throws, the
      // application simply stays up.
      launch_swap(*ctx, job.staged_app_path, job.version.value_or(""), ctx->app_version);
    } catch (const std::exception& e) {
      routes_log().error(std::string("swap helper 啟動失敗,已中止更新(App 保持執行):") + e.what());
      const std::string message = std::string("更新無法開始:") + e.what();
      // Gives the claim back: the job returns to waiting for a restart with this message as its
      // error, so apply can be tried again without a new download.
      abort_apply("helper_launch_failed", message);
      throw http::HttpError(500, message);
    }
    // The answer is built after this call, so the client can receive it only if the quit itself
    // comes later.
    request_app_quit(*ctx);
    return http::Response::json(
        Json{{"applying", true}, {"version", opt(job.version)}, {"message", "更新已開始,「Quorvia」即將自動重啟。"}},
        202);
  });

  r.post<DismissRequest>("/dismiss", origin_checked(shared->allowed_origins),
                         [shared, ctx](http::RequestContext&, DismissRequest& body) {
                           update_state(*ctx, [&](UpdateState& s) { s.dismissed_version = body.version; });
                           return Json{{"dismissed", true}};
                         });
  router.include(r);
}

}  // namespace quorvia::updater
