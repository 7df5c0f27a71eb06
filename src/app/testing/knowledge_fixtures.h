// Knowledge rows for tests, built from fixture texts by the ingest pipeline's own builders as an ingest without a
// model makes them: the section tree and card in metadata, one structure bucket per top-level part of the tree, and
// evidence chunks of at most 900 characters per bucket. No concept pages and no job (the whole pipeline, pages
// included, runs through knowledge::run_ingest_job).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/time.h"
#include "app/db/models/knowledge.h"
#include "app/db/session.h"

namespace quorvia::testing {

struct KnowledgeFixture {
  db::KnowledgeDocument document;
  std::vector<db::KnowledgeBucket> buckets;  // in tree order
  std::vector<db::KnowledgeChunk> chunks;    // bucket by bucket, then chunk_index

  std::vector<std::string> bucket_ids() const;
  std::vector<std::string> chunk_ids() const;
};

struct KnowledgeDocumentOptions {
  std::string title = "";          // empty: the file name without its extension
  std::string status = "ready";    // the document's status
  Json metadata = Json::object();  // caller's keys, spread at the top of the document metadata
  std::string file_type = "";      // empty: the file name's extension without its dot ("txt" when none)
  std::optional<Timestamp> timestamp = std::nullopt;  // created_at and updated_at of every row; now when unset
};

// Queues the document, its buckets and its chunks in `session` and commits. `text` is normalised first; an empty
// text gives a document without buckets or chunks.
KnowledgeFixture add_knowledge_document(db::Session& session, std::string_view tenant_id,
                                        std::string_view knowledge_base_id, std::string_view version_id,
                                        std::string_view filename, std::string_view text,
                                        const KnowledgeDocumentOptions& options = {});

// The same rows without touching a database (for tests that insert them themselves or inspect them).
KnowledgeFixture build_knowledge_document(std::string_view tenant_id, std::string_view knowledge_base_id,
                                          std::string_view version_id, std::string_view filename, std::string_view text,
                                          const KnowledgeDocumentOptions& options = {});

// An OKF page of a few hundred bytes whose front matter (title "Bomb") nests `levels` levels of ten YAML aliases
// each: read by copying every alias, the last level alone is 10^levels nodes. The body is "Body".
std::string okf_alias_bomb_page(int levels);

}  // namespace quorvia::testing
