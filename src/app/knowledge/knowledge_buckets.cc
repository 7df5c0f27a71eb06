#include "app/knowledge/knowledge_buckets.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/common/encoding.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/knowledge/compact_text.h"
#include "app/knowledge/parallel_work.h"
#include "app/knowledge/section_tree.h"

namespace quorvia::knowledge {

namespace {

constexpr std::size_t kKeyMaxChars = 64;
constexpr std::size_t kFallbackSummaryChars = 300;
constexpr std::size_t kChunkSummaryChars = 180;
constexpr std::size_t kContextWindowChars = 260;
constexpr std::size_t kShortContentChars = 40;
constexpr std::size_t kRepresentativeChunks = 3;
// From this much section text on, a bucket's sections are cut into chunks on a few threads.
constexpr std::size_t kSpreadChunkBytes = 256 * 1024;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A list member as texts: strings kept, numbers written out; non-empty items only.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    std::string t = item.is_string() ? text::trim(item.get<std::string>()) : (item.is_number() ? item.dump() : "");
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string node_path_or_title(const SectionNode& node) { return !node.path.empty() ? node.path : node.title; }

std::string group_title(const SectionNode& node) {
  const std::string_view path = node.path;
  std::string segment = path.empty() ? text::trim(node.title) : text::trim(path.substr(0, path.find(" / ")));
  return segment.empty() ? "未命名章节" : segment;
}

std::string joined_contents(const std::vector<const SectionNode*>& nodes) {
  std::vector<std::string> contents;
  for (const SectionNode* node : nodes) contents.push_back(node->content);
  return text::join(contents, "\n\n");
}

// text::head(joined_contents(nodes), limit), joining only up to the cap: a bucket naming every section of a large
// document copies at most `limit` characters of it.
std::string joined_head(const std::vector<const SectionNode*>& nodes, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < nodes.size() && chars < limit; ++i) {
    if (i > 0) {
      out += "\n\n";
      chars += 2;
    }
    out += nodes[i]->content;
    chars += text::length(nodes[i]->content);
  }
  return text::head(out, limit);
}

Json string_array(std::vector<std::string> values) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(values.size());
  for (std::string& v : values) out.push_back(std::move(v));
  return out;
}

// summarize_text(text::join(texts, "\n"), limit), joining only as much as the summary reads: it is made from the
// first `limit` characters of the collapsed text and whether there are more, and the collapsed join of the first
// texts is the start of the collapsed join of all (a line break always ends a word). So the join stops once the
// texts taken hold more than `limit` characters that are no white space.
std::string summary_of_lines(const std::vector<const std::string*>& texts, std::size_t limit) {
  std::string joined;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < texts.size() && chars <= limit; ++i) {
    if (i > 0) joined += '\n';
    joined += *texts[i];
    chars += text::length(text::collapse_whitespace(*texts[i]));
  }
  return summarize_text(joined, limit);
}

std::string proposal_signature(const BucketProposal& proposal) {
  if (proposal.section_ids.empty()) return "key\x1f" + text::trim(proposal.bucket_key);
  std::vector<std::string> ids = proposal.section_ids;
  std::sort(ids.begin(), ids.end());
  return "ids\x1f" + text::join(ids, "\x1f");
}

}  // namespace

std::string text_of(const Json& value) {
  if (!value.is_string()) return {};
  return text::trim(value.get<std::string>());
}

std::string safe_key(std::string_view title, std::string_view fallback) {
  std::vector<std::string> runs;
  std::string run;
  for (char c : title) {
    if (is_ascii_alnum(c)) {
      run += c;
    } else if (!run.empty()) {
      runs.push_back(std::move(run));
      run.clear();
    }
  }
  if (!run.empty()) runs.push_back(std::move(run));
  std::string key = text::ascii_lower(text::join(runs, "_"));
  if (key.empty()) {
    const std::string digest = enc::sha1(title);
    std::uint32_t head = 0;
    for (int i = 0; i < 4; ++i) head = (head << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
    key = "bucket_" + std::to_string(head % 100000);
  }
  std::string collapsed;
  for (char c : key) {
    if (c == '_' && !collapsed.empty() && collapsed.back() == '_') continue;
    collapsed += c;
  }
  while (!collapsed.empty() && collapsed.front() == '_') collapsed.erase(collapsed.begin());
  while (!collapsed.empty() && collapsed.back() == '_') collapsed.pop_back();
  if (collapsed.size() > kKeyMaxChars) collapsed.resize(kKeyMaxChars);  // ASCII only here
  return collapsed.empty() ? std::string(fallback) : collapsed;
}

SectionIndex::SectionIndex(const std::vector<SectionNode>& nodes) : nodes_(&nodes) {
  by_id_.reserve(nodes.size());
  for (const SectionNode& node : nodes) by_id_.emplace(node.section_id, &node);  // the first of a repeated id stays
}

const SectionNode* SectionIndex::find(std::string_view section_id) const {
  const auto it = by_id_.find(section_id);
  return it != by_id_.end() ? it->second : nullptr;
}

std::vector<const SectionNode*> SectionIndex::existing(const std::vector<std::string>& section_ids) const {
  std::vector<const SectionNode*> out;
  out.reserve(section_ids.size());
  for (const std::string& id : section_ids) {
    if (const SectionNode* node = find(id)) out.push_back(node);
  }
  return out;
}

std::vector<BucketProposal> structure_bucket_proposals(const std::vector<SectionNode>& nodes) {
  std::vector<std::pair<std::string, std::vector<const SectionNode*>>> groups;
  std::unordered_map<std::string, std::size_t> group_of_title;
  for (const SectionNode& node : nodes) {
    std::string title = group_title(node);
    auto [it, added] = group_of_title.try_emplace(title, groups.size());
    if (added) groups.emplace_back(std::move(title), std::vector<const SectionNode*>{});
    groups[it->second].second.push_back(&node);
  }
  std::vector<BucketProposal> proposals;
  proposals.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& [title, members] = groups[g];
    BucketProposal proposal;
    proposal.bucket_key = safe_key(title, "structure_" + std::to_string(g + 1));
    std::vector<const std::string*> summaries;
    summaries.reserve(members.size());
    proposal.section_ids.reserve(members.size());
    proposal.section_paths.reserve(members.size());
    for (const SectionNode* node : members) {
      summaries.push_back(&node->summary);
      proposal.section_ids.push_back(node->section_id);
      proposal.section_paths.push_back(node_path_or_title(*node));
    }
    proposal.summary = summary_of_lines(summaries, kBucketSummaryChars);
    proposal.content = joined_head(members, kBucketSectionChars);
    proposal.title = std::move(title);
    proposal.bucket_type = "structure";
    proposal.concept_type = "Topic";
    proposal.applicable_query_types = {"answer", "policy_check"};
    proposals.push_back(std::move(proposal));
  }
  return proposals;
}

Json bucket_model_input(const std::vector<SectionNode>& nodes) {
  Json sections = Json::array();
  for (std::size_t i = 0; i < nodes.size() && i < kBucketModelSections; ++i) {
    const SectionNode& node = nodes[i];
    sections.push_back(Json{{"section_id", node.section_id},
                            {"path", node.path},
                            {"title", node.title},
                            {"summary", node.summary},
                            {"excerpt", text::head(node.content, kBucketModelExcerptChars)}});
  }
  return Json{{"sections", std::move(sections)}};
}

std::vector<BucketProposal> model_bucket_proposals(const Json& answer, const SectionIndex& index) {
  const std::vector<SectionNode>& nodes = index.nodes();
  std::vector<BucketProposal> proposals;
  const Json& list = json::member(answer, "buckets");
  if (!list.is_array()) return proposals;
  std::size_t i = 0;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    BucketProposal proposal;
    proposal.section_ids = text_list(json::member(item, "section_ids"));
    if (proposal.section_ids.empty()) {
      const Json& indexes = json::member(item, "section_indexes");
      if (indexes.is_array()) {
        for (const Json& index : indexes) {
          if (!index.is_number_integer()) continue;
          const std::int64_t at = index.get<std::int64_t>();
          if (at >= 0 && at < static_cast<std::int64_t>(nodes.size())) {
            proposal.section_ids.push_back(nodes[static_cast<std::size_t>(at)].section_id);
          }
        }
      }
    }
    const std::string n = std::to_string(i + 1);
    proposal.title = text_of(json::member(item, "title"));
    if (proposal.title.empty()) proposal.title = "任务桶 " + n;
    proposal.bucket_key = text_of(json::member(item, "bucket_key"));
    if (proposal.bucket_key.empty()) proposal.bucket_key = safe_key(proposal.title, "task_" + n);
    const std::vector<const SectionNode*> named = index.existing(proposal.section_ids);
    proposal.content = joined_head(named, kBucketSectionChars);
    proposal.summary = text_of(json::member(item, "summary"));
    if (proposal.summary.empty()) proposal.summary = summarize_text(proposal.content, kBucketSummaryChars);
    for (const SectionNode* node : named) proposal.section_paths.push_back(node_path_or_title(*node));
    proposal.bucket_type = text_of(json::member(item, "bucket_type"));
    if (proposal.bucket_type.empty()) proposal.bucket_type = "task";
    proposal.concept_type = text_of(json::member(item, "concept_type"));
    if (proposal.concept_type.empty()) proposal.concept_type = "Topic";
    proposal.applicable_query_types = text_list(json::member(item, "applicable_query_types"));
    if (proposal.applicable_query_types.empty()) {
      proposal.applicable_query_types = {"answer", "policy_check", "tool_discovery", "skill_discovery"};
    }
    proposals.push_back(std::move(proposal));
    ++i;
  }
  return proposals;
}

namespace {

// The first of key_2, key_3, ... that is not taken, the key shortened so that the whole stays within kKeyMaxChars
// (and without a "_" run where the cut meets the suffix).
std::string first_free_suffixed_key(std::string_view key, const std::set<std::string>& taken) {
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    std::string candidate = text::head(key, kKeyMaxChars - suffix.size());
    while (!candidate.empty() && candidate.back() == '_') candidate.pop_back();
    candidate += suffix;
    if (taken.count(candidate) == 0) return candidate;
  }
}

// Hands each proposal that drop_repeated_proposals keeps to `keep` with the key it keeps, in order (a const list's
// to copy, an rvalue list's to move).
template <class Proposals, class Keep>
void keep_first_proposals(Proposals& structure, Proposals& model, const Keep& keep) {
  std::set<std::string> keys;
  std::set<std::string> signatures;
  // Structure keys keep only a title's ASCII letters and digits, so distinct parts ("GUI（图形界面）", "GUI 使用说明")
  // often share one: dropping the later part would leave its sections out of the index, so it takes a suffix.
  // A model bucket only regroups sections that the structure buckets hold already, so a clash still drops it.
  auto take = [&](auto& proposal, bool suffix_taken_key) {
    std::string signature = proposal_signature(proposal);
    if (signatures.count(signature) > 0) return;
    std::string key = text::trim(proposal.bucket_key);
    if (keys.count(key) > 0) {
      if (!suffix_taken_key) return;
      key = first_free_suffixed_key(key, keys);
    }
    keys.insert(key);
    signatures.insert(std::move(signature));
    keep(proposal, key);
  };
  for (auto& proposal : structure) take(proposal, true);
  for (auto& proposal : model) take(proposal, false);
}

// The kept proposal with its kept key: a suffixed one replaces its own, an unchanged one keeps it as written.
void set_kept_key(BucketProposal& proposal, const std::string& key) {
  if (text::trim(proposal.bucket_key) != key) proposal.bucket_key = key;
}

}  // namespace

std::vector<BucketProposal> drop_repeated_proposals(const std::vector<BucketProposal>& structure,
                                                    const std::vector<BucketProposal>& model) {
  std::vector<BucketProposal> out;
  keep_first_proposals(structure, model, [&](const BucketProposal& proposal, const std::string& key) {
    out.push_back(proposal);
    set_kept_key(out.back(), key);
  });
  return out;
}

std::vector<BucketProposal> drop_repeated_proposals(std::vector<BucketProposal>&& structure,
                                                    std::vector<BucketProposal>&& model) {
  std::vector<BucketProposal> out;
  out.reserve(structure.size() + model.size());
  keep_first_proposals(structure, model, [&](BucketProposal& proposal, const std::string& key) {
    out.push_back(std::move(proposal));
    set_kept_key(out.back(), key);
  });
  return out;
}

db::KnowledgeBucket bucket_row(const BucketProposal& proposal, std::size_t index, const db::KnowledgeDocument& document,
                               std::string_view document_text, const DocumentCard& card, const SectionIndex& nodes) {
  const std::string n = std::to_string(index + 1);
  std::vector<std::string> section_ids;
  section_ids.reserve(proposal.section_ids.size());
  for (const std::string& id : proposal.section_ids) {
    if (!text::is_blank(id)) section_ids.push_back(id);
  }
  std::string content = proposal.content;
  if (content.empty()) content = joined_contents(nodes.existing(section_ids));
  if (content.empty()) content = text::head(document_text, kBucketSectionChars);

  db::KnowledgeBucket bucket;
  bucket.tenant_id = document.tenant_id;
  bucket.knowledge_base_id = document.knowledge_base_id;
  bucket.knowledge_base_version_id = document.knowledge_base_version_id;
  bucket.document_id = document.id;
  bucket.bucket_key = !proposal.bucket_key.empty() ? proposal.bucket_key : "bucket_" + n;
  bucket.title = !proposal.title.empty() ? proposal.title : "知识主题 " + n;
  bucket.summary = !proposal.summary.empty() ? proposal.summary : text::head(content, kFallbackSummaryChars);
  const std::size_t content_chars = text::length(content);
  bucket.token_estimate = std::max<std::int64_t>(1, static_cast<std::int64_t>(content_chars / 2));

  const bool has_sections = !section_ids.empty();
  const bool has_summary = !text::is_blank(proposal.summary);
  const bool too_short = text::length(text::trim_view(content)) < kShortContentChars;
  Json warnings = Json::array();
  if (!has_sections) warnings.push_back("missing_source_section");
  if (!has_summary) warnings.push_back("missing_summary");
  if (too_short) warnings.push_back("content_too_short");
  bucket.metadata_json = Json{
      {"content", text::head(content, kBucketSectionChars)},
      {"bucket_type", !proposal.bucket_type.empty() ? proposal.bucket_type : "structure"},
      {"concept_type", !proposal.concept_type.empty() ? proposal.concept_type : "Topic"},
      {"section_ids", string_array(std::move(section_ids))},
      {"section_paths", string_array(proposal.section_paths)},
      {"representative_chunk_ids", Json::array()},
      {"applicable_query_types", string_array(proposal.applicable_query_types)},
      {"quality",
       {{"status", warnings.empty() ? "ready" : "warning"},
        {"warnings", warnings},
        {"has_source_sections", has_sections},
        {"has_summary", has_summary},
        {"content_chars", content_chars}}},
      {"document_card", {{"title", card.title}, {"summary", card.summary}}},
  };
  return bucket;
}

namespace {

// One section's evidence chunks, cut and made ahead of handing them on.
struct EvidenceSection {
  std::vector<std::string> pieces;
  std::vector<std::string> summaries;
  std::string context_window;
  std::int64_t first_index = 0;            // the chunk index of its first piece
  std::vector<std::string> first_ids;      // the ids of its first chunks, as many as can be representative
  std::vector<db::KnowledgeChunk> chunks;  // without metadata, when handed on as chunks
  EvidenceChunkMetadata metadata;
  std::vector<db::Value> values;  // the chunks' rows of stored values, when handed on as rows
};

// The evidence chunks of one bucket, a section at a time in order: each section's chunks (its pieces, their
// summaries, its context window, the rows when `as_rows`) are made ahead, a few threads at a time for a large
// bucket, a stretch of sections before they are handed to `take`. `check` runs before each section.
void each_evidence_section(const db::KnowledgeDocument& document, db::KnowledgeBucket& bucket,
                           const SectionIndex& nodes, const std::function<void()>& check, bool as_rows,
                           const std::function<void(EvidenceSection&)>& take) {
  // Views of the sections (or of the bucket's own fallback texts below), which outlive the loop.
  struct Source {
    std::string_view section_id, path, title, content;
    const SourceSpan* source_span;
  };
  std::vector<Source> sources;
  {
    const std::vector<const SectionNode*> named =
        nodes.existing(text_list(json::member(bucket.metadata_json, "section_ids")));
    sources.reserve(std::max<std::size_t>(named.size(), 1));
    for (const SectionNode* node : named) {
      sources.push_back(Source{node->section_id, node->path, node->title, node->content, &node->source_span});
    }
  }
  const std::string fallback_id = sources.empty() ? bucket.bucket_key + "_content" : std::string();
  const std::string fallback_content =
      sources.empty() ? json::get_string(bucket.metadata_json, "content") : std::string();
  if (sources.empty()) sources.push_back(Source{fallback_id, bucket.title, bucket.title, fallback_content, nullptr});
  // The text work of each section reads only the section.
  const auto cut = [](const Source& source, EvidenceSection& out) {
    out.pieces = chunk_text(source.content, kEvidenceChunkChars);
    if (out.pieces.empty()) return;
    out.context_window = summarize_text(source.content, kContextWindowChars);
    out.summaries.reserve(out.pieces.size());
    for (const std::string& piece : out.pieces) out.summaries.push_back(summarize_text(piece, kChunkSummaryChars));
  };
  const std::string ref_start = document.filename + " / ";
  const db::TableMeta& meta = db::table_meta<db::KnowledgeChunk>();
  const std::size_t metadata_column = stored_column<db::KnowledgeChunk>("metadata_json");
  const std::size_t content_column = stored_column<db::KnowledgeChunk>("content");
  const std::size_t summary_column = stored_column<db::KnowledgeChunk>("summary");
  const std::size_t source_ref_column = stored_column<db::KnowledgeChunk>("source_ref");
  // Each chunk, and its row when asked, from the section's pieces and its place in the bucket.
  const auto make = [&](const Source& source, EvidenceSection& section) {
    if (section.pieces.empty()) return;
    EvidenceChunkMetadata& metadata = section.metadata;
    metadata.bucket_title = bucket.title;
    metadata.section_id = source.section_id;
    metadata.section_path = source.path;
    metadata.section_title = source.title;
    metadata.source_span = source.source_span != nullptr ? rec::to_json(*source.source_span) : Json::object();
    metadata.context_window = std::move(section.context_window);
    const std::string ref_head =
        ref_start + std::string(!source.path.empty() ? source.path : std::string_view(bucket.title)) + " / evidence ";
    std::string metadata_text;
    if (as_rows) {
      append_compact_value(metadata_text, metadata);
      section.values.reserve(meta.columns.size() * section.pieces.size());
    } else {
      section.chunks.reserve(section.pieces.size());
    }
    for (std::size_t p = 0; p < section.pieces.size(); ++p) {
      const std::int64_t n = section.first_index + static_cast<std::int64_t>(p);
      db::KnowledgeChunk chunk;
      chunk.tenant_id = document.tenant_id;
      chunk.knowledge_base_id = document.knowledge_base_id;
      chunk.knowledge_base_version_id = document.knowledge_base_version_id;
      chunk.document_id = document.id;
      chunk.bucket_id = bucket.id;
      chunk.chunk_index = n;
      chunk.summary = std::move(section.summaries[p]);
      chunk.source_ref = ref_head + std::to_string(n + 1);
      chunk.content = std::move(section.pieces[p]);
      if (section.first_ids.size() < kRepresentativeChunks) section.first_ids.push_back(chunk.id);
      if (!as_rows) {
        section.chunks.push_back(std::move(chunk));
        continue;
      }
      // The texts are moved into the row, not copied; the metadata is the section's text.
      std::string content = std::move(chunk.content);
      std::optional<std::string> summary = std::move(chunk.summary);
      std::optional<std::string> source_ref = std::move(chunk.source_ref);
      chunk.content.clear();
      chunk.summary.reset();
      chunk.source_ref.reset();
      chunk.metadata_json = nullptr;
      const std::size_t row = section.values.size();
      for (const db::ColumnMeta& column : meta.columns) section.values.push_back(column.get(&chunk));
      section.values[row + content_column] = std::move(content);
      if (summary) section.values[row + summary_column] = std::move(*summary);
      if (source_ref) section.values[row + source_ref_column] = std::move(*source_ref);
      section.values[row + metadata_column] = metadata_text;
    }
  };
  std::size_t source_bytes = 0;
  for (const Source& source : sources) source_bytes += source.content.size();
  const bool spread = source_bytes >= kSpreadChunkBytes;
  constexpr std::size_t kStretch = 4096;  // sections made ahead at a time
  std::vector<EvidenceSection> stretch;
  std::size_t stretch_from = 0;  // the first source in `stretch`

  std::int64_t n = 0;
  Json representative = Json::array();
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (check) check();
    if (s == 0 || s - stretch_from >= stretch.size()) {
      stretch_from = s;
      stretch.clear();
      stretch.resize(std::min(kStretch, sources.size() - s));
      parallel_for(stretch.size(), spread, [&](std::size_t i) { cut(sources[stretch_from + i], stretch[i]); });
      std::int64_t next = n;
      for (EvidenceSection& section : stretch) {
        section.first_index = next;
        next += static_cast<std::int64_t>(section.pieces.size());
      }
      parallel_for(stretch.size(), spread, [&](std::size_t i) { make(sources[stretch_from + i], stretch[i]); });
    }
    EvidenceSection& section = stretch[s - stretch_from];
    if (section.pieces.empty()) continue;
    for (std::string& id : section.first_ids) {
      if (representative.size() < kRepresentativeChunks) representative.push_back(std::move(id));
    }
    n += static_cast<std::int64_t>(section.pieces.size());
    take(section);
    section = EvidenceSection{};  // what was handed on goes now
  }
  bucket.metadata_json["representative_chunk_ids"] = std::move(representative);
  bucket.metadata_json["chunk_count"] = n;
}

}  // namespace

void each_evidence_chunk(const db::KnowledgeDocument& document, db::KnowledgeBucket& bucket, const SectionIndex& nodes, const std::function<void()>& check,
                         const EvidenceChunkSink& add) {
  each_evidence_section(document, bucket, nodes, check, false, [&](EvidenceSection& section) {
    for (std::size_t p = 0; p < section.chunks.size(); ++p) add(std::move(section.chunks[p]), section.metadata, p == 0);
  });
}

void each_evidence_chunk_rows(const db::KnowledgeDocument& document, db::KnowledgeBucket& bucket,
                              const SectionIndex& nodes, const std::function<void()>& check,
                              const EvidenceRowsSink& add) {
  each_evidence_section(document, bucket, nodes, check, true, [&](EvidenceSection& section) { add(section.values); });
}

std::vector<db::KnowledgeChunk> evidence_chunks(const db::KnowledgeDocument& document, db::KnowledgeBucket& bucket,
                                                const SectionIndex& nodes,
                                                const std::function<void()>& check) {
  std::vector<db::KnowledgeChunk> chunks;
  Json metadata;
  each_evidence_chunk(document, bucket, nodes, check,
                      [&](db::KnowledgeChunk&& chunk, const EvidenceChunkMetadata& section, bool first_of_section) {
                        // What every chunk of the section carries, built once and copied.
                        if (first_of_section) metadata = rec::to_json(section);
                        chunk.metadata_json = metadata;
                        chunks.push_back(std::move(chunk));
                      });
  return chunks;
}

Json discovery_model_input(const db::KnowledgeDocument& document, const std::vector<db::KnowledgeBucket>& buckets) {
  Json items = Json::array();
  for (const db::KnowledgeBucket& bucket : buckets) {
    items.push_back(
        Json{{"id", bucket.id},
             {"title", bucket.title},
             {"summary", bucket.summary},
             {"excerpt", text::head(json::get_string(bucket.metadata_json, "content"), kDiscoveryExcerptChars)}});
  }
  return Json{{"document",
               {{"id", document.id},
                {"filename", document.filename},
                {"title", json::text_or_null(document.title)},
                {"file_type", document.file_type}}},
              {"buckets", std::move(items)}};
}

std::vector<db::KnowledgeDiscoverySuggestion> discovery_rows(const Json& answer, const db::KnowledgeDocument& document,
                                                             const std::function<void()>& check) {
  std::vector<db::KnowledgeDiscoverySuggestion> rows;
  const Json& list = json::member(answer, "discoveries");
  if (!list.is_array()) return rows;
  for (const Json& item : list) {
    if (check) check();
    if (!item.is_object()) continue;
    const std::string type = text_of(json::member(item, "suggestion_type"));
    if (type != "tool" && type != "skill" && type != "warning") continue;
    db::KnowledgeDiscoverySuggestion row;
    row.tenant_id = document.tenant_id;
    row.knowledge_base_id = document.knowledge_base_id;
    row.knowledge_base_version_id = document.knowledge_base_version_id;
    row.document_id = document.id;
    if (std::string bucket_id = text_of(json::member(item, "bucket_id")); !bucket_id.empty()) row.bucket_id = bucket_id;
    row.suggestion_type = type;
    row.title = text_of(json::member(item, "title"));
    if (row.title.empty()) row.title = "未命名建议";
    row.status = "pending";
    const Json& payload = json::member(item, "payload");
    row.payload_json = payload.is_object() ? payload : Json::object();
    const Json& refs = json::member(item, "source_refs");
    row.source_refs_json = refs.is_array() ? refs : Json::array();
    if (std::string reason = text_of(json::member(item, "reason")); !reason.empty()) row.reason = reason;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

Json structure_metadata(const Json& caller_metadata, const std::vector<SectionNode>& nodes, const DocumentCard& card,
                        Json tree) {
  Json metadata = caller_metadata.is_object() ? caller_metadata : Json::object();
  metadata["char_count"] = card.char_count;
  metadata["document_card"] = rec::to_json(card);
  metadata["section_tree"] = std::move(tree);
  // Every paragraph block of the text lies in one section, in order: the last section ends at the last block.
  const std::size_t paragraphs =
      nodes.empty() ? 0 : static_cast<std::size_t>(nodes.back().source_span.end_paragraph) + 1;
  metadata["section_stats"] = {{"section_count", nodes.size()}, {"paragraph_count", paragraphs}};
  return metadata;
}

}  // namespace

Json document_structure_metadata(const Json& caller_metadata, const std::vector<SectionNode>& nodes,
                                 const DocumentCard& card) {
  Json tree = Json::array();
  for (const SectionNode& node : nodes) tree.push_back(rec::to_json(node));
  return structure_metadata(caller_metadata, nodes, card, std::move(tree));
}

Json document_structure_outline(const Json& caller_metadata, const std::vector<SectionNode>& nodes,
                                const DocumentCard& card) {
  return structure_metadata(caller_metadata, nodes, card, nullptr);
}

namespace detail {

void append_compact_string(std::string& out, std::string_view s) {
  std::size_t breaks = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n') {
      ++breaks;
    } else if (b < 0x20 || b == '"' || b == '\\') {
      out += json::dump_compact(Json(s));
      return;
    }
  }
  if (!text::is_valid_utf8(s)) {
    out += json::dump_compact(Json(s));
    return;
  }
  out.reserve(out.size() + s.size() + breaks + 2);
  out += '"';
  std::size_t from = 0;
  for (std::size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', from)) {
    out.append(s.substr(from, at - from));
    out += "\\n";
    from = at + 1;
  }
  out.append(s.substr(from));
  out += '"';
}

}  // namespace detail

void insert_stored_rows(db::Session& session, const db::TableMeta& table, std::vector<db::Value> values) {
  insert_stored_rows_from(session, table, values);
}

void insert_stored_rows_from(db::Session& session, const db::TableMeta& table, std::vector<db::Value>& values) {
  const std::size_t width = table.columns.size();
  if (values.size() % width != 0) throw std::invalid_argument("rows of " + table.table + " must be whole");
  // insert_sql ends with its one group of placeholders, "(?, ?, ...)".
  const std::string group = table.insert_sql.substr(table.insert_sql.rfind('('));
  const std::size_t rows = values.size() / width;
  session.flush();
  std::size_t batch = 64;
  db::Params params;
  for (std::size_t first = 0; first < rows; first += batch) {
    while (batch > rows - first) batch /= 2;
    std::string sql = table.insert_sql;
    for (std::size_t i = 1; i < batch; ++i) sql += ", " + group;
    params.clear();
    for (std::size_t i = first * width; i < (first + batch) * width; ++i) params.emplace_back(std::move(values[i]));
    session.execute(sql, params);
  }
  values.clear();
}

namespace {

// Each thread's buffer for the parts it writes (reused from part to part; the calling thread empties its own).
thread_local std::string section_tree_part_text;

// append_compact_value(out, nodes), a large tree's nodes written in parts on a few threads. Each thread writes a
// part into a buffer of its own, reused from part to part, and appends it to `out` when the part before it is in:
// the parts land in order, and no second copy of the whole tree is ever made.
void append_section_tree(std::string& out, const std::vector<SectionNode>& nodes) {
  constexpr std::size_t kNodesPerPart = 1024;
  const std::size_t parts = (nodes.size() + kNodesPerPart - 1) / kNodesPerPart;
  if (parts <= 1) {
    append_compact_value(out, nodes);
    return;
  }
  out += '[';
  std::mutex turn_lock;
  std::condition_variable turn_cv;
  std::size_t turn = 0;  // the part whose text goes in next
  bool broken = false;   // a part failed: the others stop waiting for it
  // The calling thread's part buffer goes once the tree is written (the other threads end with theirs).
  struct EmptyPartBuffer {
    ~EmptyPartBuffer() { std::string().swap(section_tree_part_text); }
  } empty_part_buffer;
  parallel_for(
      parts, true,
      [&](std::size_t part) {
        const auto give_up = [&] {
          std::lock_guard lock(turn_lock);
          broken = true;
          turn_cv.notify_all();
        };
        std::string& text = section_tree_part_text;
        try {
          text.clear();
          const std::size_t begin = part * kNodesPerPart, end = std::min(nodes.size(), begin + kNodesPerPart);
          for (std::size_t i = begin; i < end; ++i) {
            if (i > 0) text += ',';
            append_compact_value(text, nodes[i]);
          }
        } catch (...) {
          give_up();
          throw;
        }
        std::unique_lock lock(turn_lock);
        // Parts are taken in order, so the one before this is written or being written by a running thread.
        turn_cv.wait(lock, [&] { return turn == part || broken; });
        if (broken) return;  // parallel_for rethrows the failure
        try {
          out += text;
        } catch (...) {
          broken = true;
          turn_cv.notify_all();
          throw;
        }
        ++turn;
        turn_cv.notify_all();
      },
      1);
  out += ']';
}

}  // namespace

std::string document_structure_text(const Json& outline, const std::vector<SectionNode>& nodes) {
  std::size_t content_bytes = 0;
  for (const SectionNode& node : nodes) content_bytes += node.content.size() + node.summary.size() + 512;
  std::string out;
  // Room for the members the document's completion appends to this text (knowledge_ingest.cc) as well.
  out.reserve(content_bytes + 64 * 1024);
  bool first = true;
  for (auto it = outline.begin(); it != outline.end(); ++it) {
    out += first ? '{' : ',';
    first = false;
    detail::append_compact_string(out, it.key());
    out += ':';
    if (it.key() == "section_tree") {
      append_section_tree(out, nodes);
    } else {
      out += json::dump_compact(it.value());
    }
  }
  out += first ? "{}" : "}";
  return out;
}

void complete_ingested_document(db::KnowledgeDocument& doc, const std::vector<db::KnowledgeBucket>& buckets,
                                std::int64_t chunk_count, const std::vector<db::KnowledgeConcept>& pages) {
  doc.bucket_count = static_cast<std::int64_t>(buckets.size());
  doc.chunk_count = chunk_count;
  doc.status = "ready";
  doc.metadata_json["chunk_stats"] = {{"total_chunks", chunk_count},
                                      {"chunk_count", chunk_count},
                                      {"target_chars", kEvidenceChunkChars},
                                      {"section_target_chars", kSectionTargetChars}};
  Json quality = Json::array();
  for (const db::KnowledgeBucket& b : buckets) {
    quality.push_back({{"bucket_id", b.id}, {"title", b.title}, {"quality", json::member(b.metadata_json, "quality")}});
  }
  doc.metadata_json["bucket_quality"] = std::move(quality);
  std::set<std::string> types;
  for (const db::KnowledgeConcept& page : pages) types.insert(page.concept_type);
  Json type_list = Json::array();
  for (const std::string& t : types) type_list.push_back(t);
  doc.metadata_json["okf"] = {
      {"version", "0.1"}, {"concept_count", pages.size()}, {"concept_types", std::move(type_list)}};
  doc.updated_at = utc_now();
}

}  // namespace quorvia::knowledge
