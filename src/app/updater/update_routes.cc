#include "app/updater/update_routes.h"

#include "app/common/json.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/version.h"

namespace quorvia::updater {

void register_update_routes(http::Router& router) {
  http::Router r("/api/update");
  r.post("/check", {}, [](http::RequestContext&) {
    return Json{{"current_version", APP_VERSION},
                {"available", false},
                {"version", nullptr},
                {"error", nullptr},
                {"stale", false},
                {"dismissed", false}};
  });
  r.post("/apply", {},
         [](http::RequestContext&) -> http::Response { throw http::HttpError(409, "沒有等待重啟的更新"); });
  router.include(r);
}

}  // namespace quorvia::updater
