/*
 * Adds the version route without the auth option, so it answers callers that have no token.
 */
#include "app/api/version.h"

#include "app/common/json.h"
#include "app/http/router.h"
#include "app/version.h"

namespace quorvia::api {

void register_version_routes(http::Router& router) {
  router.get("/api/version", [](http::RequestContext&) { return Json{{"version", kAppVersion}}; });
}

}  // namespace quorvia::api
