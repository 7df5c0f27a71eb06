// The bucket, chunk and discovery steps of the ingest pipeline, and carrying out or rejecting a suggestion.

#include <algorithm>
#include <utility>

#include "app/agents/resource_scope.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/batch_pacer.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/knowledge/compact_text.h"
#include "app/knowledge/knowledge_buckets.h"
#include "app/knowledge/knowledge_search.h"
#include "app/llm/client.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/security/permissions.h"
#include "app/skills/skill_schema.h"

namespace quorvia::knowledge {

namespace {

// A model call that answers JSON; nullopt for any failure (an unreadable prompt file included).
std::optional<Json> ask_model(const db::ModelConfig& model, const config::Settings& settings,
                              const security::SecretContext& secrets, const std::filesystem::path& resource_dir,
                              std::string_view operation, std::string_view prompt_file, const Json& attributes,
                              const Json& input) {
  try {
    observability::LlmOperation scope{std::string(operation), attributes};
    const std::string system_prompt = llm::read_prompt(prompt_file, resource_dir);
    llm::LLMClient client(model, settings, secrets);
    return client.generate_json(system_prompt, llm::Payload(input));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void run_check(const KnowledgeService::CancellationCheck& check) {
  if (check) check();
}


}  // namespace

namespace {

// The most rows one commit of the bucket and chunk steps writes. Within it the batches are paced to hold the write
// lock for about db::BatchPacer::kTarget each, however much text (and full-text indexing) their rows carry.
constexpr std::size_t kRowsPerCommit = 512;

}  // namespace

std::vector<db::KnowledgeBucket> KnowledgeService::build_buckets(
    const db::KnowledgeDocument& document, std::string_view text, const SectionIndex& section_index,
    const DocumentCard& document_card, const std::optional<db::ModelConfig>& model, const CancellationCheck& check) {
  const std::vector<SectionNode>& section_nodes = section_index.nodes();
  std::vector<BucketProposal> structure = structure_bucket_proposals(section_nodes);
  std::vector<BucketProposal> proposed;
  if (model) {
    const std::optional<Json> answer =
        ask_model(*model, settings_, secrets_, resource_dir_, kIngestBucketOperation, kBucketPromptFile,
                  Json{{"section_count", section_nodes.size()}}, bucket_model_input(section_nodes));
    if (answer) proposed = model_bucket_proposals(*answer, section_index);
  }
  run_check(check);
  const std::vector<BucketProposal> proposals = drop_repeated_proposals(std::move(structure), std::move(proposed));

  // Every row is made before the first write.
  std::vector<db::KnowledgeBucket> buckets;
  buckets.reserve(proposals.size());
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    run_check(check);
    buckets.push_back(bucket_row(proposals[i], i, document, text, document_card, section_index));
  }
  db::BatchPacer pacer(kRowsPerCommit);
  auto began = db::BatchPacer::Clock::now();
  session_.flush();
  for (std::string_view table :
       {db::KnowledgeChunk::kTable, db::KnowledgeDiscoverySuggestion::kTable, db::KnowledgeBucket::kTable}) {
    session_.execute("DELETE FROM " + std::string(table) + " WHERE +tenant_id = ? AND document_id = ?",
                     {document.tenant_id, document.id});
  }
  std::size_t in_batch = 0;
  for (db::KnowledgeBucket& bucket : buckets) {
    session_.insert(bucket);
    if (++in_batch < pacer.rows()) continue;
    session_.commit();
    pacer.wrote(in_batch, db::BatchPacer::Clock::now() - began);
    in_batch = 0;
    began = db::BatchPacer::Clock::now();
  }
  session_.commit();
  return buckets;
}

std::int64_t KnowledgeService::build_chunks(const db::KnowledgeDocument& document,
                                            std::vector<db::KnowledgeBucket>& buckets,
                                            const SectionIndex& section_index, const CancellationCheck& check) {
  // The rows are cut outside any write transaction (a large bucket's on a few threads) as stored values, with each
  // section's metadata text written once, straight from its record, for all of the section's chunks; a batch of
  // them, with the metadata updates of the buckets completed meanwhile, goes in as one short commit. A batch
  // reuses the memory of the one before, so a large document's rows never pile up.
  const db::TableMeta& meta = db::table_meta<db::KnowledgeChunk>();
  std::vector<db::Value> values;
  values.reserve(meta.columns.size() * kRowsPerCommit);
  std::size_t queued_updates = 0;
  db::BatchPacer pacer(kRowsPerCommit);
  const auto write_batch = [&] {
    const std::size_t rows = values.size() / meta.columns.size() + queued_updates;
    const auto began = db::BatchPacer::Clock::now();
    insert_stored_rows_from(session_, meta, values);  // after the queued updates
    session_.commit();
    pacer.wrote(rows, db::BatchPacer::Clock::now() - began);
    queued_updates = 0;
  };
  std::int64_t total = 0;
  for (db::KnowledgeBucket& bucket : buckets) {
    run_check(check);
    // each_evidence_chunk_rows checks before each of the bucket's sections (a bucket has at least one).
    each_evidence_chunk_rows(document, bucket, section_index, check, [&](std::vector<db::Value>& rows) {
      values.insert(values.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      total += static_cast<std::int64_t>(rows.size() / meta.columns.size());
      if (values.size() >= meta.columns.size() * pacer.rows()) write_batch();
    });
    bucket.updated_at = utc_now();
    session_.update(bucket, {"metadata_json", "updated_at"});
    if (++queued_updates >= pacer.rows()) write_batch();
  }
  write_batch();
  return total;
}

void KnowledgeService::discover_from_document(const db::KnowledgeDocument& document,
                                              const std::vector<db::KnowledgeBucket>& buckets,
                                              const std::optional<db::ModelConfig>& model,
                                              const CancellationCheck& check) {
  if (!model) return;
  run_check(check);
  const std::optional<Json> answer =
      ask_model(*model, settings_, secrets_, resource_dir_, kDiscoveryOperation, kDiscoveryPromptFile,
                Json{{"bucket_count", buckets.size()}}, discovery_model_input(document, buckets));
  if (!answer) return;
  run_check(check);
  for (db::KnowledgeDiscoverySuggestion& row : discovery_rows(*answer, document, check)) {
    session_.insert(std::move(row));
  }
  session_.commit();
}

Json KnowledgeService::confirm_discovery(const db::KnowledgeDiscoverySuggestion& suggestion, const db::User& caller) {
  const std::string& tenant_id = suggestion.tenant_id;
  const Json payload = json::object_or_empty(suggestion.payload_json);
  const Timestamp now = utc_now();
  Json result;
  if (suggestion.suggestion_type == "tool") {
    std::string name = text_of(json::member(payload, "name"));
    if (name.empty()) name = text_of(json::member(payload, "tool_name"));
    if (name.empty()) throw DiscoveryConfirmError("工具建议缺少 name。");
    if (std::optional<db::Tool> tool =
            session_.query<db::Tool>().where("tenant_id", tenant_id).where("name", name).first()) {
      // Reviving a tool changes what every staff member may call: only the gallery's administrators.
      security::ensure_open_gallery_admin(tenant_id, caller);
      tool->enabled = true;
      tool->updated_at = now;
      session_.update(*tool, {"enabled", "updated_at"});
      result = Json{{"status", "existing"}, {"tool_id", tool->id}};
    } else {
      db::Tool row;
      row.tenant_id = tenant_id;
      row.name = name;
      const std::string display_name = text_of(json::member(payload, "display_name"));
      row.display_name = display_name.empty() ? suggestion.title : display_name;
      const Json& description = json::member(payload, "description");
      if (description.is_string() && !description.get<std::string>().empty()) {
        row.description = description.get<std::string>();
      } else if (suggestion.reason && !text::trim(*suggestion.reason).empty()) {
        row.description = text::trim(*suggestion.reason);
      }
      const std::string bucket = text_of(json::member(payload, "bucket"));
      row.bucket = bucket.empty() ? "知识自发现工具" : bucket;
      const std::string method = text_of(json::member(payload, "method"));
      row.method = method.empty() ? "POST" : text::ascii_upper(method);
      const Json& url = json::member(payload, "url");
      row.url = url.is_string() ? url.get<std::string>() : "";
      row.headers_json = json::object_or_empty(json::member(payload, "headers"));
      row.auth_json = json::object_or_empty(json::member(payload, "auth"));
      row.input_schema = json::object_or_empty(json::member(payload, "input_schema"));
      row.output_schema = json::object_or_empty(json::member(payload, "output_schema"));
      const Json& allowed = json::member(payload, "allowed_skills");
      row.allowed_skills_json = allowed.is_array() ? allowed : Json::array();
      row.origin = "user";
      row.enabled = true;
      session_.insert(row);
      result = Json{{"status", "created"}, {"tool_id", row.id}};
    }
  } else if (suggestion.suggestion_type == "skill") {
    const Json& draft = json::member(payload, "draft_skill");
    skills::SkillCard card;
    if (std::optional<std::string> error = skills::validate_skill_card(draft.is_object() ? draft : payload, card)) {
      throw DiscoveryConfirmError(*error);
    }
    const Json content = skills::skill_card_to_json(card);
    if (std::optional<db::Skill> skill =
            session_.query<db::Skill>().where("tenant_id", tenant_id).where("skill_id", card.skill_id).first()) {
      // Overwriting a skill's card reaches every staff member who uses it: only the gallery's administrators.
      security::ensure_open_gallery_admin(tenant_id, caller);
      skill->content_json = content;
      skill->name = card.name;
      skill->version = card.version;
      skill->business_domain = card.business_domain;
      skill->description = card.description;
      skill->updated_at = now;
      session_.update(*skill);
      result = Json{{"status", "updated"}, {"skill_id", skill->id}};
    } else {
      db::Skill row;
      row.tenant_id = tenant_id;
      row.skill_id = card.skill_id;
      row.version = card.version;
      row.name = card.name;
      row.business_domain = card.business_domain;
      row.description = card.description;
      row.content_json = content;
      row.status = "draft";
      session_.insert(row);
      // As a gallery create of a draft: listed in the gallery, not yet live.
      agents::ensure_open_gallery_binding(session_, tenant_id, agents::kResourceSkill, row.id, agents::kBindingInactive,
                                          agents::user_creator_metadata(&caller));
      result = Json{{"status", "created"}, {"skill_id", row.id}};
    }
  } else {
    result = Json{{"status", "confirmed"}};
  }
  db::KnowledgeDiscoverySuggestion confirmed = suggestion;
  confirmed.status = "confirmed";
  confirmed.updated_at = now;
  session_.update(confirmed, {"status", "updated_at"});
  session_.commit();
  return result;
}

void KnowledgeService::reject_discovery(const db::KnowledgeDiscoverySuggestion& suggestion) {
  db::KnowledgeDiscoverySuggestion rejected = suggestion;
  rejected.status = "rejected";
  rejected.updated_at = utc_now();
  session_.update(rejected, {"status", "updated_at"});
  session_.commit();
}

}  // namespace quorvia::knowledge
