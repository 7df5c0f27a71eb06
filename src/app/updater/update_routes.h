// The update API under /api/update (public). Stand-in until the release feed client exists: a check never finds a
// release, and there is never a staged release to apply.
#pragma once

namespace quorvia::http {
class Router;
}

namespace quorvia::updater {

// POST /api/update/check: 200 with the update status (nothing available). POST /api/update/apply: 409.
void register_update_routes(http::Router& router);

}  // namespace quorvia::updater
