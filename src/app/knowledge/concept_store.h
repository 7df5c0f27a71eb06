// Storing OKF pages in a knowledge-base version. A page id is unique per tenant, version and concept id; that
// uniqueness is the only guard, so two writers storing one new id at once collide, and the later one's commit
// fails (db::IntegrityError).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/models/knowledge.h"
#include "app/db/session.h"
#include "app/knowledge/okf_page.h"

namespace quorvia::knowledge {

// Stores the items in order on the caller's session and commits once: an item's normalised id replaces the page of
// that id in the version (its document id, type, title, description, text, front matter, links, citations and
// source references; the status only when the item gives one), else a new page is inserted ("active" unless the
// item says otherwise). Items without id or text are skipped. Returns the stored rows in item order.
std::vector<db::KnowledgeConcept> upsert_concepts(db::Session& session, const std::string& tenant_id,
                                                  const std::string& knowledge_base_id,
                                                  const std::optional<std::string>& knowledge_base_version_id,
                                                  const std::vector<OkfPageItem>& items,
                                                  std::size_t rows_per_commit = 0);

// The concept ids that pages of documents other than `document_id` hold in the version (the `held_elsewhere` of
// build_okf_for_document). Reads ids only.
std::set<std::string> concept_ids_held_elsewhere(db::Session& session, const std::string& tenant_id,
                                                 const std::optional<std::string>& knowledge_base_version_id,
                                                 const std::string& document_id);
// The same, among `concept_ids` only: one query on the version's unique page index, for a caller that asks about
// a few ids among many.
std::set<std::string> concept_ids_held_elsewhere(db::Session& session, const std::string& tenant_id,
                                                 const std::optional<std::string>& knowledge_base_version_id,
                                                 const std::string& document_id,
                                                 const std::vector<std::string>& concept_ids);

// Stores a document's generated pages: `build` makes them, asking the look-up it is given which ids pages of other
// documents hold in the version. The look, the build and the write are made under the version's page lock of this
// process (no write transaction is open meanwhile, so other writers go on): another ingest of the same version
// cannot look up or store its pages in between, which would make this document's write clash with it or take its
// page over. The pages go in as commits of at most 512 rows each, paced to hold the write lock briefly. Returns the stored rows as upsert_concepts()
// does.
std::vector<db::KnowledgeConcept> store_document_pages(
    db::Session& session, const db::KnowledgeDocument& document,
    const std::function<std::vector<OkfPageItem>(const ConceptIdsHeld& held_elsewhere)>& build);

}  // namespace quorvia::knowledge
