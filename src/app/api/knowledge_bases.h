// The knowledge-bases API (/api/enterprise/knowledge-bases): list, create, read, edit, hide and delete knowledge
// bases in a scope (the open gallery, or one staff agent's private bases and branches), their version list, their
// OKF pages (list, read, write), the OKF bundle export and the health check, and the moves of a staff agent's
// branch against the gallery (sync, promote, roll back).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/db/models/knowledge.h"
#include "app/db/session.h"

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

// The `Content-Disposition` of an export: `attachment`, the plain `filename` (base id + "-okf-" + version +
// ".zip", every character outside printable ASCII and every '"' and '\' made "_") and `filename*` (UTF-8, the
// base's name, else its id, + "-okf-" + version + ".zip", percent-encoded except ASCII letters, digits and
// "_.-~/").
std::string okf_export_content_disposition(const db::KnowledgeBase& kb, std::string_view version);

// Pages for every "ready" document of the base in the version that has none yet there (built from its section
// tree and buckets); committed. The ids of the documents without pages are read first and only those rows are
// loaded, so a listing whose pages all exist reads no document. Two first readers at once store them once: the
// second waits for the first writer's lock and then finds its pages.
void ensure_okf_concepts_for_version(db::Session& session, const std::string& tenant_id,
                                     const std::string& knowledge_base_id, const std::string& version_id);

void register_knowledge_base_routes(http::Router& router);

}  // namespace quorvia::api
