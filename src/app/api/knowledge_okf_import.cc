/*
 * Turns an uploaded bundle into one document row plus its pages, inside a knowledge base version
 * picked for the caller. The handler checks the tenant, then decodes and parses the whole upload,
 * and only after that resolves a base and a version to write into. The parsed pages feed two
 * things: a summary card kept in the document's metadata, and the page items that are stored and
 * then given their evidence rows. All writes go through the request's session, and the handler
 * itself flushes but does not commit.
 */
#include "app/api/knowledge_okf_import.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/agents/branches.h"
#include "app/agents/resource_scope.h"
#include "app/api/knowledge.h"
#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/db/models/knowledge.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/knowledge/concept_store.h"
#include "app/knowledge/okf_bundle.h"
#include "app/knowledge/okf_page.h"
#include "app/security/auth.h"
#include "app/security/tenant.h"

namespace quorvia::api {

namespace {

constexpr const char* kImportFailed = "OKF import failed: ";
// Bounds only the outline of the card. The section count and the list of types still cover every
// page.
constexpr std::size_t kOutlinePages = 80;

// Drops the directories and the last extension: "docs/My Bundle.zip" gives "My Bundle" and
// "a.tar.gz" gives "a.tar". A dot in first place is kept, so ".zip" stays ".zip". The result can
// be empty, as for "docs/", and callers supply their own fallback.
std::string file_stem(const std::string& filename) {
  std::string name = filename;
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return text::trim(name);
}

// A null value and a blank one both come back as an empty string, so callers need one empty() test
// before falling back.
std::string frontmatter_text(const Json& frontmatter, std::string_view key) {
  const Json& value = json::member(frontmatter, key);
  return value.is_null() ? "" : text::trim(json::value_text(value));
}

// Step 2: the pages of the file, or the route's 400.
std::vector<knowledge::ParsedOkfDocument> read_bundle(knowledge::KnowledgeOkfImportRequest& body) {
  std::optional<std::string> bytes = json::decode_base64_strict(body.content_base64);
  if (!bytes) throw http::HttpError(400, std::string(kImportFailed) + "content_base64 is not valid base64");
  std::vector<knowledge::ParsedOkfDocument> pages;
  try {
    // Only OkfBundleError becomes a 400 here; any other exception passes through unchanged.
    pages = knowledge::parse_okf_bundle(body.filename, std::move(*bytes));
  } catch (const knowledge::OkfBundleError& e) {
    throw http::HttpError(400, std::string(kImportFailed) + e.what());
  }
  if (pages.empty()) throw http::HttpError(400, "OKF bundle does not contain concept markdown files");
  return pages;
}

Json document_card(const std::string& title, const std::string& filename,
                   const std::vector<knowledge::ParsedOkfDocument>& pages) {
  Json outline = Json::array();
  // The set removes duplicates and sorts, so key_entities does not depend on the order of the
  // pages.
  std::set<std::string> types;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const knowledge::ParsedOkfDocument& page = pages[i];
    std::string type = frontmatter_text(page.frontmatter, "type");
    types.insert(type.empty() ? "Topic" : std::move(type));
    // Skips rather than stops, because the types of later pages must still be collected: 100 pages
    // give 80 outline entries and a section_count of 100.
    if (i >= kOutlinePages) continue;
    std::string page_title = frontmatter_text(page.frontmatter, "title");
    outline.push_back(Json{{"section_id", page.concept_id},
                           {"title", page_title.empty() ? page.concept_id : page_title},
                           {"path", page.concept_id},
                           {"level", 1},
                           {"summary", frontmatter_text(page.frontmatter, "description")}});
  }
  Json key_entities = Json::array();
  for (const std::string& type : types) key_entities.push_back(type);
  return Json{{"title", title},
              {"filename", filename},
              {"file_type", "okf"},
              {"summary", "从 OKF bundle 导入 " + std::to_string(pages.size()) + " 个概念页。"},
              {"outline", std::move(outline)},
              {"applicable_scenarios", Json::array({"OKF Wiki", "业务知识检索"})},
              {"key_entities", std::move(key_entities)},
              {"section_count", pages.size()}};
}

}  // namespace

Json import_okf_bundle(http::RequestContext& ctx, knowledge::KnowledgeOkfImportRequest& body) {
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  security::ensure_tenant(s, body.tenant_id);
  // Only a caller of the tenant gets its bundle read at all.
  security::ensure_current_user_tenant(body.tenant_id, user);
  // Parsing finishes before the first call that may create a base or version, so a refused upload
  // leaves no rows behind.
  const std::vector<knowledge::ParsedOkfDocument> pages = read_bundle(body);

  const std::string stem = file_stem(body.filename);
  const Json creator =
      agents::user_creator_metadata(&user, Json{{"okf_import", true}, {"source_filename", body.filename}});
  UploadTarget target{.tenant_id = body.tenant_id,
                      .agent_id = body.agent_id,
                      .knowledge_base_id = body.knowledge_base_id,
                      .title = stem.empty() ? "OKF Bundle" : stem,
                      .filename = body.filename,
                      .creator_metadata = creator,
                      .new_base_metadata = {}};
  // A base created by this import carries the creator fields plus the upload marks below; the
  // version and the document get the creator fields alone as their start.
  target.new_base_metadata = creator;
  target.new_base_metadata["created_from_document_upload"] = true;
  target.new_base_metadata["source_filename"] = body.filename;
  const db::KnowledgeBase base = resolve_upload_knowledge_base(s, target, user);
  const db::KnowledgeBaseVersion version =
      agents::knowledge_version_for_upload(s, body.tenant_id, base.id, body.agent_id.value_or(""), creator);

  db::KnowledgeDocument document;
  document.tenant_id = body.tenant_id;
  document.knowledge_base_id = base.id;
  document.knowledge_base_version_id = version.id;
  document.filename = body.filename;
  document.file_type = "okf";
  // An empty stem falls back to the file name here, but to "OKF Bundle" for the base. The title
  // must be set before the card is built, which dereferences it.
  document.title = stem.empty() ? body.filename : stem;
  document.status = "processing";
  Json metadata = creator;
  metadata["document_card"] = document_card(*document.title, body.filename, pages);
  metadata["okf"] = Json{{"version", knowledge::kOkfVersion}, {"concept_count", pages.size()}};
  document.metadata_json = std::move(metadata);
  s.insert(document);
  // The pages below refer to this row by id, so it is sent to the database ahead of them.
  s.flush();

  std::vector<knowledge::OkfPageItem> items;
  items.reserve(pages.size());
  for (const knowledge::ParsedOkfDocument& page : pages) {
    knowledge::OkfPageItem item;
    item.concept_id = page.concept_id;
    item.content_md = page.content_md;
    item.document_id = document.id;
    // The file name is rebuilt from the concept id, not taken from the archive: an entry
    // "topics/A.MD" with the id "topics/a" is recorded as "topics/a.md".
    item.source_refs = Json::array({Json{{"document_id", document.id}, {"okf_file", page.concept_id + ".md"}}});
    items.push_back(std::move(item));
  }
  const std::vector<db::KnowledgeConcept> stored =
      knowledge::upsert_concepts(s, body.tenant_id, base.id, version.id, items);
  // Needs the stored rows returned by the upsert, so it has to come after it.
  knowledge::create_concept_evidence_rows(s, body.tenant_id, base.id, version.id, document, stored);

  return Json{{"status", "imported"},       {"knowledge_base_id", base.id}, {"knowledge_base_version_id", version.id},
              {"version", version.version}, {"document_id", document.id},   {"concept_count", stored.size()}};
}

void register_okf_import_route(http::Router& knowledge_router) {
  // The limit applies to the JSON body, not to the decoded file. Base64 turns 3 bytes into 4
  // characters, so a file takes about a third more room here than on disk.
  knowledge_router.post<knowledge::KnowledgeOkfImportRequest>(
      "/okf/import", http::RouteOptions().max_body(http::kFileCarryingBodyLimit), import_okf_bundle);
}

}  // namespace quorvia::api
