/*
 * Builds a knowledge document with its buckets and chunks from plain text by calling the
 * application's own ingest functions, so tests get rows shaped like real ones without a model.
 * build_knowledge_document() works in memory, and add_knowledge_document() stores its result. A
 * separate helper writes a page with deeply nested YAML aliases.
 */
#include "app/testing/knowledge_fixtures.h"

#include <algorithm>
#include <utility>

#include "app/common/text.h"
#include "app/knowledge/knowledge_buckets.h"
#include "app/knowledge/section_tree.h"
#include "app/knowledge/text_extraction.h"

namespace quorvia::testing {
namespace {

using knowledge::SectionNode;

// Without a timestamp the row keeps the times it already has.
template <class Row>
void stamp(Row& row, const std::optional<Timestamp>& timestamp) {
  if (!timestamp) return;
  row.created_at = *timestamp;
  row.updated_at = *timestamp;
}

}  // namespace

std::vector<std::string> KnowledgeFixture::bucket_ids() const {
  std::vector<std::string> ids;
  for (const auto& b : buckets) ids.push_back(b.id);
  return ids;
}

std::vector<std::string> KnowledgeFixture::chunk_ids() const {
  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id);
  return ids;
}

KnowledgeFixture build_knowledge_document(std::string_view tenant_id, std::string_view knowledge_base_id,
                                          std::string_view version_id, std::string_view filename,
                                          std::string_view raw_text, const KnowledgeDocumentOptions& options) {
  const std::string text = knowledge::normalize_text(raw_text);
  std::string file_type = options.file_type;
  if (file_type.empty()) {
    const std::string ext = knowledge::file_extension(filename);
    // Drops the leading dot, so ".md" becomes "md".
    file_type = ext.empty() ? "txt" : ext.substr(1);
  }
  const std::string title = options.title.empty() ? knowledge::file_stem(filename) : options.title;
  // Empty text gives no sections, but the document, its card and its metadata are still built.
  const std::vector<SectionNode> nodes =
      text.empty() ? std::vector<SectionNode>{} : knowledge::build_section_nodes(text);
  const knowledge::DocumentCard card = knowledge::build_document_card(title, filename, file_type, text, nodes);

  KnowledgeFixture out;
  db::KnowledgeDocument& doc = out.document;
  doc.tenant_id = std::string(tenant_id);
  doc.knowledge_base_id = std::string(knowledge_base_id);
  doc.knowledge_base_version_id = std::string(version_id);
  doc.filename = std::string(filename);
  doc.file_type = file_type;
  doc.title = title;
  doc.status = options.status;
  stamp(doc, options.timestamp);

  doc.metadata_json = knowledge::document_structure_metadata(options.metadata, nodes, card);

  // The structure buckets of ingest (no model), their evidence chunks and the document's completion, without the
  // concept pages.
  const std::vector<knowledge::BucketProposal> proposals =
      knowledge::drop_repeated_proposals(knowledge::structure_bucket_proposals(nodes), {});
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    // The document's fields and metadata are filled in before this loop because the bucket and
    // chunk builders are given doc. The bucket is moved into the result last, as evidence_chunks()
    // still needs it.
    db::KnowledgeBucket bucket = knowledge::bucket_row(proposals[i], i, doc, text, card, nodes);
    stamp(bucket, options.timestamp);
    for (db::KnowledgeChunk& chunk : knowledge::evidence_chunks(doc, bucket, nodes)) {
      stamp(chunk, options.timestamp);
      out.chunks.push_back(std::move(chunk));
    }
    out.buckets.push_back(std::move(bucket));
  }
  // complete_ingested_document() gets doc to modify, so the time is saved here and put back
  // afterwards together with the status; the caller's options therefore win over whatever
  // completion sets.
  const Timestamp updated_at = doc.updated_at;
  knowledge::complete_ingested_document(doc, out.buckets, static_cast<std::int64_t>(out.chunks.size()), {});
  doc.metadata_json.erase("okf");
  doc.status = options.status;
  doc.updated_at = updated_at;
  return out;
}

KnowledgeFixture add_knowledge_document(db::Session& session, std::string_view tenant_id,
                                        std::string_view knowledge_base_id, std::string_view version_id,
                                        std::string_view filename, std::string_view text,
                                        const KnowledgeDocumentOptions& options) {
  KnowledgeFixture out = build_knowledge_document(tenant_id, knowledge_base_id, version_id, filename, text, options);
  // The document goes in before its buckets and chunks, and the single commit comes after all of
  // them.
  session.insert(out.document);
  for (const auto& b : out.buckets) session.insert(b);
  for (const auto& c : out.chunks) session.insert(c);
  session.commit();
  return out;
}

// Each level is a list of ten aliases to the level below, so the text grows by one line per level
// while the expanded value grows tenfold: 3 levels give 1000 copies of "x", and 9 give a billion.
// With 0 levels just the plain l0 entry remains.
std::string okf_alias_bomb_page(int levels) {
  std::string page = "---\ntitle: Bomb\nl0: &l0 x\n";
  // Levels are written upwards because a YAML alias may refer only to an anchor that appeared
  // earlier.
  for (int level = 1; level <= levels; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    page += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) page += (i > 0 ? "," : "") + below;
    page += "]\n";
  }
  return page + "---\n\nBody\n";
}

}  // namespace quorvia::testing
