// The knowledge routes under /api/enterprise/knowledge: uploads queue ingest jobs; jobs are listed, read and
// cancelled; documents, buckets and chunks are listed, read and edited (an edit regenerates the document's concept
// pages); a search runs as a chat turn would; discovery suggestions are listed, confirmed and rejected. Each route
// works in a scope: the open gallery (no agent id, or the overall agent) or one staff member.
//
// Also the rights and version helpers that the OKF import route shares with the upload.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/accounts.h"
#include "app/db/models/knowledge.h"
#include "app/db/session.h"
#include "app/security/install_secret.h"

namespace quorvia {
struct ApplicationConfig;
}
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

struct KnowledgeApiOptions {
  config::Settings settings;
  security::SecretContext secrets;
  db::Database database;
  std::filesystem::path resource_dir;

  static KnowledgeApiOptions from_application(const ApplicationConfig& config);
};

void register_knowledge_routes(http::Router& app, const KnowledgeApiOptions& options);

// The write guard of a base: a base whose metadata names an `owner_agent_id` needs a manager of that agent;
// anything else (a gallery base, another tenant's or a missing base) a gallery administrator.
void ensure_open_gallery_knowledge_admin(db::Session& session, std::string_view tenant_id,
                                         std::string_view knowledge_base_id, const db::User& caller);

// What an upload or OKF import asks for its target base.
struct UploadTarget {
  std::string tenant_id;
  std::optional<std::string> agent_id;           // the scope
  std::optional<std::string> knowledge_base_id;  // an existing base; none: a new base is made
  std::optional<std::string> title;              // the name of a new base (else the file's stem, else its name)
  std::string filename;
  Json creator_metadata = Json::object();   // the caller's creator stamps (over the request's metadata)
  Json new_base_metadata = Json::object();  // the whole metadata of a new base
};

// The base that an upload or import writes into. Checks the caller as manager of the scope first. An existing
// base must be in the tenant and not archived (404 "Knowledge base not found"); in the gallery scope the base
// guard applies. A new base needs a gallery administrator in the gallery scope; its name is made unique among all
// bases of the tenant (" 2", " 3", ...; a name taken by a concurrent upload at its commit takes the next free one),
// and it is marked private to the staff member (with its binding, version row and branch) or published to the
// gallery. The new base is flushed, nothing is committed.
db::KnowledgeBase resolve_upload_knowledge_base(db::Session& session, const UploadTarget& target,
                                                const db::User& caller);

// A single row of a knowledge version is readable in the scope: 404 with the version-check texts when the row has
// no version, the version is not in the tenant, its base is not visible, or the version is another one of a
// visible base that the scope may not open (knowledge/version_visibility.h).
void ensure_knowledge_version_visible(db::Session& session, std::string_view tenant_id,
                                      const std::optional<std::string>& version_id,
                                      const std::optional<std::string>& agent_id);

// The page regeneration of a document after an edit: source-document and source-section pages replaced, bucket
// pages overwritten by id; nothing for a document without section tree and buckets, and nothing for a document of
// an OKF import, whose pages are the imported ones. Commits.
void refresh_document_okf_concepts(db::Session& session, const db::KnowledgeDocument& document);

}  // namespace quorvia::api
