// ResponseGenerator: writes the reply the user sees at the end of a turn from what the turn's stages produced (the
// current step, slots, step result, tool result, retrieved knowledge with its citation labels, the skill's response
// rules and the staff member's persona). A fixed text skips the model (the step's own question, a tool failure);
// a model failure never escapes: it becomes the failure reply. Stateless: the prompt file is read on every call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/conversations.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/llm/payload.h"
#include "app/security/install_secret.h"
#include "app/tools/tool_schema.h"

namespace quorvia::core {

inline constexpr std::string_view kResponsePhase = "Response Generator";
inline constexpr std::string_view kResponsePromptFile = "response_generator_prompt.md";
inline constexpr std::string_view kResponseOperation = "response.generate";
inline constexpr std::string_view kResponseStreamOperation = "response.generate_stream";
inline constexpr std::size_t kResponseMemoryItemLimit = 12;
inline constexpr std::size_t kResponseMemoryItemCharLimit = 300;
// Fixed texts are streamed in pieces of this many characters, so they look like model text in the chat.
inline constexpr std::size_t kResponseChunkSize = 8;
inline constexpr std::string_view kResponseOutputContract =
    "只输出最终用户可见的纯文本，不输出 JSON、Markdown 代码围栏、分析过程或内部状态。";
// The task name of a task result that names none.
inline constexpr std::string_view kDefaultTaskName = "当前任务";

// What the reply of one turn is written from. The referenced rows outlive the call (the turn holds them).
struct ResponseInput {
  std::string user_message;
  const db::ChatSession& session;
  const db::Skill* active_skill = nullptr;  // none: the turn runs without a skill
  const db::ModelConfig& model_config;
  // The router decision and the step result in their JSON forms (`decision`, `clarification_question`, ...;
  // `action`, `reply`, `tool_call`, `knowledge_query`, `knowledge_results`, `is_step_completed`, ...).
  Json router_decision = Json::object();
  Json step_result = Json::object();
  std::optional<tools::ToolResult> tool_result = std::nullopt;
  std::optional<std::string> persona_prompt = std::nullopt;
  Json memory_context = nullptr;  // a list of memory read forms, or null
  // The turn's context, sent as it is (the client fits the request): no compaction here.
  std::shared_ptr<Json> conversation_context = nullptr;
  // One object per task run of a reply that covers several tasks ({task, current_step_id, skill_content, slots,
  // step_result, tool_result}); null or [] when the reply covers one.
  Json task_results = nullptr;
};

// Receives each piece of a streamed reply; returning false stops the reply there (nothing more is produced).
using ReplySink = std::function<bool(std::string_view piece)>;

// The trimmed text in pieces of `size` characters (code points; the last may be shorter); nothing for a blank
// text. A size of 0 counts as 1.
std::vector<std::string> chunk_text(std::string_view text, std::size_t size = kResponseChunkSize);

// The step's own reply, trimmed, when it answers the turn with no model call: a single-task turn whose step asks
// ("clarify" or "ask_user") with a non-blank reply and did nothing else (no tool result or call, no knowledge
// query or results). None otherwise.
std::optional<std::string> direct_step_reply(const ResponseInput& input);

// {missing_current_step_info, missing_required_info, skill_completion_ready} and, with a skill, step_completed.
Json response_progress(const ResponseInput& input);

// The stage data of the reply call, in the order the model reads it.
Json response_stage_data(const ResponseInput& input);

// The stage payload of the reply call; `instructions` is the text of the prompt file.
llm::Payload response_payload(const ResponseInput& input, std::string instructions);

// The reply when the model was called (or the stream produced nothing) and answered `model_text`: the first
// non-blank of the candidates in the order the turn's state calls for, down to kFallbackReply.
std::string choose_visible_reply(const ResponseInput& input, std::string_view model_text);

class ResponseGenerator {
 public:
  // The references must outlive the generator (the application's settings and secrets).
  ResponseGenerator(const config::Settings& settings, const security::SecretContext& secrets,
                    std::filesystem::path resource_dir);

  // The whole reply. A missing prompt file is raised (std::filesystem::filesystem_error) except for a direct step
  // reply, which reads none; every later failure becomes the model-failure reply.
  std::string generate(const ResponseInput& input) const;

  // The reply piece by piece: model pieces are handed on as they arrive (the first one left-trimmed, blank ones
  // before it dropped), fixed texts in pieces of kResponseChunkSize characters. A failure after some text appends
  // the failure reply's pieces. Raises like `generate`; an exception of the sink itself is passed on unchanged.
  void generate_stream(const ResponseInput& input, const ReplySink& on_piece) const;

 private:
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  std::filesystem::path resource_dir_;
};

}  // namespace quorvia::core
