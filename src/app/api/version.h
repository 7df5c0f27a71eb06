// GET /api/version: the build version, public so an about page shows it before login or after a token expired.
#pragma once

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

// {"version": kAppVersion}.
void register_version_routes(http::Router& router);

}  // namespace quorvia::api
