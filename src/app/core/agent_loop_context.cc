// The conversation context of a turn: the session's messages and stored compaction state in, one shared context
// object out, with the model writing the summaries when the turn has a model.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/llm/client.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/session/attachments.h"

namespace quorvia::core {

namespace {

constexpr std::string_view kCompressionPhase = "Context Compression";
constexpr std::string_view kCompressionOperation = "context.compact";
constexpr std::string_view kCompressionInstructions =
    "把输入的历史对话压缩成一段可供后续对话继续使用的中文事实摘要。保留用户身份与偏好、已确认事实、未完成任务、"
    "关键约束、工具或知识结论；删除寒暄、重复内容、内部 ID、时间戳和推理过程，不新增原文没有的信息。";

// The length limit reaches the model only as wording in the prompt; the builder below trims
// whitespace from the reply but does not cut it to the budget.
std::string compression_contract(std::int64_t token_budget) {
  return "只输出一段纯文本摘要，控制在约 " + std::to_string(token_budget) + " tokens 以内。";
}

}  // namespace

// Turns one stored message into the entry shape the context builder reads. The content is merged
// with the attachment text derived from the metadata, so it can differ from the stored message.
Json AgentLoop::_message_context_entry(const db::Message& message) {
  Json entry{{"id", message.id},
             {"role", message.role},
             {"content", session::message_content_with_attachment_context(message.content, message.metadata_json)},
             {"created_at", timefmt::to_iso(message.created_at)}};
  // Images are attached to user messages only, and the key is left out altogether when there are
  // none, so readers must not assume it exists.
  if (message.role == "user") {
    Json images = session::message_images_from_metadata(message.metadata_json);
    if (images.is_array() && !images.empty()) entry["images"] = std::move(images);
  }
  return entry;
}

std::shared_ptr<Json> AgentLoop::_conversation_context(db::ChatSession& chat_session,
                                                       const std::optional<db::ModelConfig>& model_config) {
  // The id breaks ties between messages with the same creation time, which keeps the history in
  // the same order from turn to turn.
  std::vector<db::Message> rows = db().query<db::Message>()
                                      .where("tenant_id", chat_session.tenant_id)
                                      .where("session_id", chat_session.id)
                                      .order_by("created_at")
                                      .order_by("id")
                                      .all();
  Json entries = Json::array();
  for (const db::Message& row : rows) entries.push_back(_message_context_entry(row));

  // Without a model configuration the builder stays an empty function, and the context is built
  // with no model to write summaries.
  session::SummaryBuilder summary_builder;
  if (model_config.has_value()) summary_builder = _context_summary_builder(*model_config);
  // This is a reference into the session, not a copy, so the comparison below has to happen before
  // the new state is assigned over it.
  const Json& stored = chat_session.context_state_json;
  auto context = std::make_shared<Json>(
      session::build_conversation_context(entries, session::kDefaultContextTokenBudget, stored, summary_builder));

  const Json& state = (*context)["context_state"];
  // A null column counts as an empty object: a session that never had state and gets {} back
  // causes no write and keeps its updated_at.
  const Json stored_or_empty = stored.is_null() ? Json::object() : stored;
  if (state != stored_or_empty) {
    chat_session.context_state_json = state;
    chat_session.updated_at = utc_now();
    _write_session_columns(chat_session, {"context_state_json", "updated_at"});
  }
  return context;
}

// A context that is not an object, or has no metadata, counts as not compacted.
bool AgentLoop::_context_compacted_now(const Json& context) {
  if (!context.is_object()) return false;
  auto metadata = context.find("metadata");
  return metadata != context.end() && json::is_true(*metadata, "compacted_now");
}

// The returned function copies the model configuration but holds a plain pointer to this loop, so
// it must not be called after the loop is gone. _conversation_context uses it only while building
// the context.
session::SummaryBuilder AgentLoop::_context_summary_builder(const db::ModelConfig& model_config) {
  return [this, model_config](std::string_view label, std::string_view source, std::int64_t token_budget) {
    llm::StagePayloadArgs args;
    args.phase = std::string(kCompressionPhase);
    args.user_message = "请压缩" + std::string(label);
    // The history travels as stage data only: the summariser sees no conversation of its own.
    args.conversation_context = std::make_shared<Json>(Json::object());
    args.memory_context = nullptr;
    args.instructions = std::string(kCompressionInstructions);
    args.stage_data = Json{{"history_to_compress", std::string(source)}};
    args.output_contract = compression_contract(token_budget);
    const llm::Payload payload = llm::stage_payload(args);
    const std::string system_prompt = llm::unified_system_prompt(resource_dir());

    // A named local, so the operation stays in scope until the model call below has returned.
    observability::LlmOperation operation{std::string(kCompressionOperation)};
    llm::LLMClient client(model_config, settings(), secrets());
    return text::trim(client.generate_text(system_prompt, payload));
  };
}

}  // namespace quorvia::core
