// The health check of the OKF pages of one knowledge-base version: five rules over the version's active pages
// (missing type, missing citations, broken links, pages nothing links to, repeated titles), and storing the
// findings as pending warning suggestions of that version.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/db/models/knowledge.h"
#include "app/db/session.h"

namespace quorvia::knowledge {

inline constexpr std::size_t kOkfLintStoredIssues = 100;

// The issue records ({issue_type, title, message, concept_id, concept_type, document_id, knowledge_base_id,
// knowledge_base_version_id}) of the version's active pages in the order the store keeps them: per page its
// missing_type, missing_citation and broken_link issues, then the orphans, then the repeated titles.
std::vector<Json> lint_okf_concepts(db::Session& session, const std::string& tenant_id,
                                    const std::string& knowledge_base_id,
                                    const std::optional<std::string>& knowledge_base_version_id);

// The first 100 issues stored as pending "warning" suggestions of the version, skipping every title that is
// already a pending warning there (or was stored earlier in this call); commits. Returns how many were stored.
std::size_t persist_lint_issues(db::Session& session, const std::string& tenant_id,
                                const std::string& knowledge_base_id,
                                const std::optional<std::string>& knowledge_base_version_id,
                                const std::vector<Json>& issues);

}  // namespace quorvia::knowledge
