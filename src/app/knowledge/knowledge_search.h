// The knowledge search: one query narrowed in stages (concept pages, documents, buckets of the chosen documents, the
// sections behind the chosen buckets, evidence chunks) into an evidence pack, every step recorded in a trace. The
// document and bucket routes are the model's when a model configuration is given, else lexical; pages, chunks and
// evidence are always scored lexically. Model failures never raise: a failed route is traced and selects nothing.
// Database failures do raise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/db/session.h"
#include "app/knowledge/knowledge_schema.h"
#include "app/security/install_secret.h"

namespace quorvia::knowledge {

inline constexpr std::string_view DOCUMENT_ROUTE_PROMPT_FILE = "knowledge_document_route_prompt.md";
inline constexpr std::string_view BUCKET_ROUTE_PROMPT_FILE = "knowledge_search_prompt.md";
inline constexpr std::string_view DOCUMENT_ROUTE_OPERATION = "knowledge.document_route";
inline constexpr std::string_view BUCKET_ROUTE_OPERATION = "knowledge.bucket_route";
inline constexpr std::string_view KNOWLEDGE_SPAN = "knowledge_span";

// The search's bounds: the candidate windows, the routes' limits and the chunks ranked per search.
inline constexpr std::size_t CONCEPT_WINDOW = 120;
inline constexpr std::size_t CONCEPT_BODY_CHARS = 2400;
inline constexpr std::size_t DOCUMENT_WINDOW = 40;
inline constexpr std::size_t DOCUMENT_ROUTE_LIMIT = 5;
inline constexpr std::size_t BUCKET_WINDOW = 80;
inline constexpr std::size_t RANKED_CHUNK_CAP = 2000;
inline constexpr std::size_t MAX_QUERY_TERMS = 96;
inline constexpr double MIN_LEXICAL_SCORE = 2.0;

// Query terms: runs of at least 2 ASCII letters, digits, "_", "." and "-" (the concept tokeniser also ":" and
// "/"), or of at least 2 CJK ideographs; lower-cased; a CJK run of 3 or more followed by its 4-, 3- and 2-character
// pieces (each size only when shorter than the run); repeats dropped; the first 96.
std::vector<std::string> search_terms(std::string_view query);
std::vector<std::string> concept_terms(std::string_view query);

// The lexical score of a text: 5.0 when the whole lower-cased query occurs in it, plus per term min(8.0,
// non-overlapping count x weight) with weight 2.0, 2.5 for a CJK term of 3 characters, 3.0 for one of 4 and 3.4
// for any term of 5 or more. `lowered_query` and `terms` are lower-cased already.
double lexical_score(std::string_view text, std::string_view lowered_query, const std::vector<std::string>& terms);

// A service object over one database session (the caller's, on the caller's thread).
class KnowledgeService {
 public:
  // The references must outlive the service.
  KnowledgeService(db::Session& session, const config::Settings& settings, const security::SecretContext& secrets,
                   std::filesystem::path resource_dir);

  KnowledgeSearchResponse search(const KnowledgeSearchRequest& request,
                                 const std::optional<db::ModelConfig>& model_config);

 private:
  db::Session& session_;
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
};

}  // namespace quorvia::knowledge
