#include "app/testing/knowledge_fixtures.h"

#include <algorithm>
#include <utility>

#include "app/common/text.h"
#include "app/knowledge/section_tree.h"
#include "app/knowledge/text_extraction.h"

namespace quorvia::testing {
namespace {

using knowledge::SectionNode;

constexpr std::size_t kBucketTextChars = 6000;

std::string first_path_segment(const SectionNode& node) {
  std::string segment = node.path.empty() ? node.title : text::trim(text::split(node.path, " / ").front());
  return segment.empty() ? "未命名章节" : segment;
}

// The ASCII letter and digit runs of a title, lower-cased and joined by "_"; the fallback when there are none.
std::string bucket_key(std::string_view title, const std::string& fallback) {
  std::vector<std::string> runs;
  std::string run;
  for (char c : title) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      run += c;
    } else if (!run.empty()) {
      runs.push_back(std::move(run));
      run.clear();
    }
  }
  if (!run.empty()) runs.push_back(std::move(run));
  std::string key = text::ascii_lower(text::join(runs, "_")).substr(0, 64);
  return key.empty() ? fallback : key;
}

std::string stem_of(std::string_view filename) {
  const std::string ext = knowledge::file_extension(filename);
  std::string_view name = filename;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  return std::string(name.substr(0, name.size() - ext.size()));
}

template <class Row>
void stamp(Row& row, const std::optional<Timestamp>& timestamp) {
  if (!timestamp) return;
  row.created_at = *timestamp;
  row.updated_at = *timestamp;
}

struct Group {
  std::string title;
  std::vector<const SectionNode*> nodes;
};

std::vector<Group> group_by_top_section(const std::vector<SectionNode>& nodes) {
  std::vector<Group> groups;
  for (const SectionNode& node : nodes) {
    const std::string title = first_path_segment(node);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.title == title; });
    if (it == groups.end()) {
      groups.push_back(Group{title, {}});
      it = groups.end() - 1;
    }
    it->nodes.push_back(&node);
  }
  return groups;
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
    file_type = ext.empty() ? "txt" : ext.substr(1);
  }
  const std::string title = options.title.empty() ? stem_of(filename) : options.title;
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

  Json tree = Json::array();
  for (const SectionNode& node : nodes) tree.push_back(rec::to_json(node));

  for (const Group& group : group_by_top_section(nodes)) {
    const std::size_t g = out.buckets.size() + 1;
    std::vector<std::string> summaries, contents, section_ids, section_paths;
    for (const SectionNode* node : group.nodes) {
      summaries.push_back(node->summary);
      contents.push_back(node->content);
      section_ids.push_back(node->section_id);
      section_paths.push_back(node->path.empty() ? node->title : node->path);
    }
    const std::string content = text::join(contents, "\n\n");
    db::KnowledgeBucket bucket;
    bucket.tenant_id = doc.tenant_id;
    bucket.knowledge_base_id = doc.knowledge_base_id;
    bucket.knowledge_base_version_id = doc.knowledge_base_version_id;
    bucket.document_id = doc.id;
    bucket.bucket_key = bucket_key(group.title, "structure_" + std::to_string(g));
    bucket.title = group.title;
    bucket.summary = knowledge::summarize_text(text::join(summaries, "\n"), 420);
    bucket.token_estimate = std::max<std::int64_t>(1, static_cast<std::int64_t>(text::length(content) / 2));
    const bool short_content = text::length(text::trim(content)) < 40;
    Json warnings = Json::array();
    if (short_content) warnings.push_back("content_too_short");
    bucket.metadata_json = Json{
        {"content", text::head(content, kBucketTextChars)},
        {"bucket_type", "structure"},
        {"concept_type", "Topic"},
        {"section_ids", section_ids},
        {"section_paths", section_paths},
        {"representative_chunk_ids", Json::array()},
        {"applicable_query_types", Json::array({"answer", "policy_check"})},
        {"quality",
         {{"status", short_content ? "warning" : "ready"},
          {"warnings", warnings},
          {"has_source_sections", true},
          {"has_summary", true},
          {"content_chars", text::length(content)}}},
        {"document_card", {{"title", card.title}, {"summary", card.summary}}},
    };
    stamp(bucket, options.timestamp);

    std::int64_t n = 0;
    Json representative = Json::array();
    for (const SectionNode* node : group.nodes) {
      const std::string context = knowledge::summarize_text(node->content, 260);
      for (std::string& piece : knowledge::chunk_text(node->content, knowledge::EVIDENCE_CHUNK_CHARS)) {
        db::KnowledgeChunk chunk;
        chunk.tenant_id = doc.tenant_id;
        chunk.knowledge_base_id = doc.knowledge_base_id;
        chunk.knowledge_base_version_id = doc.knowledge_base_version_id;
        chunk.document_id = doc.id;
        chunk.bucket_id = bucket.id;
        chunk.chunk_index = n;
        chunk.summary = knowledge::summarize_text(piece, 180);
        chunk.source_ref = doc.filename + " / " + (node->path.empty() ? bucket.title : node->path) + " / evidence " +
                           std::to_string(n + 1);
        chunk.metadata_json = Json{
            {"node_type", "evidence_chunk"}, {"section_id", node->section_id},
            {"section_path", node->path},    {"section_title", node->title},
            {"bucket_title", bucket.title},  {"source_span", rec::to_json(node->source_span)},
            {"context_window", context},
        };
        chunk.content = std::move(piece);
        stamp(chunk, options.timestamp);
        if (representative.size() < 3) representative.push_back(chunk.id);
        out.chunks.push_back(std::move(chunk));
        ++n;
      }
    }
    bucket.metadata_json["representative_chunk_ids"] = representative;
    bucket.metadata_json["chunk_count"] = n;
    out.buckets.push_back(std::move(bucket));
  }

  Json metadata = options.metadata.is_object() ? options.metadata : Json::object();
  metadata["char_count"] = text::length(text);
  metadata["document_card"] = rec::to_json(card);
  metadata["section_tree"] = std::move(tree);
  metadata["section_stats"] = {{"section_count", nodes.size()}, {"paragraph_count", knowledge::paragraph_count(text)}};
  metadata["chunk_stats"] = {{"total_chunks", out.chunks.size()},
                             {"chunk_count", out.chunks.size()},
                             {"target_chars", knowledge::EVIDENCE_CHUNK_CHARS},
                             {"section_target_chars", knowledge::SECTION_TARGET_CHARS}};
  Json quality = Json::array();
  for (const auto& b : out.buckets) {
    quality.push_back({{"bucket_id", b.id}, {"title", b.title}, {"quality", b.metadata_json.at("quality")}});
  }
  metadata["bucket_quality"] = std::move(quality);
  doc.metadata_json = std::move(metadata);
  doc.bucket_count = static_cast<std::int64_t>(out.buckets.size());
  doc.chunk_count = static_cast<std::int64_t>(out.chunks.size());
  return out;
}

KnowledgeFixture add_knowledge_document(db::Session& session, std::string_view tenant_id,
                                        std::string_view knowledge_base_id, std::string_view version_id,
                                        std::string_view filename, std::string_view text,
                                        const KnowledgeDocumentOptions& options) {
  KnowledgeFixture out = build_knowledge_document(tenant_id, knowledge_base_id, version_id, filename, text, options);
  session.insert(out.document);
  for (const auto& b : out.buckets) session.insert(b);
  for (const auto& c : out.chunks) session.insert(c);
  session.commit();
  return out;
}

}  // namespace quorvia::testing
