// The one form in which every agent stage speaks to a model: the stage payload, its rendering into the current
// user message, the unified system prompt and the output contracts of the router, step agent and reflection.
// Nothing here fails on odd shapes: missing pieces render as "无", "未提供", "（空）" and "未指定".
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/llm/payload.h"

namespace quorvia::llm {

// Payload key of the stage header; a payload whose value under it is a mapping is a stage payload.
inline constexpr std::string_view kStageProtocolKey = "_agent_stage";
// Key inside the conversation context of the list of the turn's stage exchanges.
inline constexpr std::string_view kTurnStageMessagesKey = "_agent_turn_messages";
// The only phases whose payload carries the user's memories (exact, case-sensitive).
inline constexpr std::array<std::string_view, 2> kMemoryEnabledPhases = {"Router", "Response Generator"};
// Under the resource folder: the prompt files of the stages, and the system prompt among them.
inline constexpr std::string_view kPromptsDir = "app/llm/prompts";
inline constexpr std::string_view kUnifiedPromptPath = "app/llm/prompts/unified_agent_prompt.md";

// The output contracts, sent to the model word for word: key order and value texts are fixed.
extern const Json kRouterOutputSchema;
extern const Json kStepAgentOutputSchema;
extern const Json kReflectionOutputSchema;

struct StagePayloadArgs {
  std::string phase;
  std::string user_message;
  // The turn's context, shared (never copied); null or not a mapping gives a fresh empty mapping.
  std::shared_ptr<Json> conversation_context;
  // The turn's own context when `conversation_context` is a compacted copy of it (see Payload::turn_context).
  std::shared_ptr<Json> turn_context;
  // A list of memory records, a text, or null.
  Json memory_context;
  std::string instructions;
  // Merged last: a key named like "user_message" or "conversation_context" replaces that entry.
  Json stage_data = Json::object();
  // A mapping or a text.
  Json output_contract = Json::object();
};

// The payload of one stage call. Its value holds "_agent_stage", "user_message" and the stage data; the
// conversation context travels as the payload's shared pointer.
Payload stage_payload(const StagePayloadArgs& args);

// The text sent as the stage's current user message. The turn header (memory, turn time, user input) is meant
// for the first stage call of a turn only; later calls find it in the first recorded exchange.
std::string render_stage_user_message(const Payload& user_payload, bool include_turn_header = true);

// The text of the prompt file `name` (a bare file name such as "general_skill_selector_prompt.md") in kPromptsDir
// of the resource folder, read on every call so an edit takes effect at the next model call. Throws
// std::filesystem::filesystem_error when the file is missing or unreadable (an ordinary failure of the call, not a
// model failure), std::invalid_argument for a name that is not a bare file name.
std::string read_prompt(std::string_view name, const std::filesystem::path& resource_dir);

// The trimmed text of kUnifiedPromptPath, read anew on every call so an edit takes effect at the next stage.
// Throws std::filesystem::filesystem_error when the file is missing or unreadable.
std::string unified_system_prompt();
std::string unified_system_prompt(const std::filesystem::path& resource_dir);

// The memory text of a stage header: "- content" lines from a list of memory records (white space collapsed,
// empty and repeated contents skipped), a trimmed text, or "" for anything else.
std::string memory_text(const Json& memory_context);

// A value with every member or element that is null, "", [] or {} (after its own members were dropped) removed,
// bottom-up. 0 and false stay. The value itself is returned even when it ends up empty.
Json drop_empty_values(const Json& value);

// Text of a loose value, as the rules "turned into text" mean it.
using json::value_text;

}  // namespace quorvia::llm
