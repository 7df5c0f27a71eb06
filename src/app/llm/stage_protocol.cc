/*
 * Builds and renders the text with which an agent stage addresses a model. stage_payload packs
 * phase, instructions, contract, memory and turn time into a header under "_agent_stage", adds the
 * user message and the stage data, and carries the conversation context beside them as a shared
 * pointer. render_stage_user_message takes that value apart again: header and user message become
 * labelled sections, and what remains is pruned and dumped as the stage's own content. The schemas
 * are built once at program start, while prompt files are read from disk on each call.
 */
#include "app/llm/stage_protocol.h"

#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/paths/paths.h"

namespace quorvia::llm {

namespace {

// Goes into every rendering, with or without the turn header. The byte-for-byte test holds its own
// copy of this text, so a change has to be made in both places.
constexpr std::string_view kThinkingRule =
    "保留完成当前阶段所需的简短思考；不要复述上下文、逐字段展开检查、罗列无关备选方案或反复验证已明确的信息。"
    "得到可靠结论后立即按输出约束作答。";

// Json::array is spelled out because a braced list around a single Json can also be read as that
// Json itself, which would lose the brackets.
Json list_of(Json element) { return Json::array({std::move(element)}); }

// Json keeps insertion order, so the order of these assignments is the key order the model reads.
// The values are descriptions for the model; nothing here validates an answer against them.
Json router_schema() {
  Json task_frame = Json::object();
  task_frame["task_id"] = "string?";
  task_frame["status"] = "pending?";
  task_frame["decision"] = "start_new_task | continue_active?";
  task_frame["target_skill_id"] = "string";
  task_frame["target_step_id"] = "string?";
  task_frame["user_intent"] = "string?";
  task_frame["slot_hints"] = "object?";

  Json pending = Json::object();
  pending["task_id"] = "string?";
  pending["status"] = "pending?";
  pending["decision"] = "start_new_task | continue_active?";
  pending["target_skill_id"] = "string?";
  pending["target_step_id"] = "string?";
  pending["confidence"] = "number?";
  pending["user_intent"] = "string?";
  pending["reason"] = "string?";
  pending["slot_hints"] = "object?";

  Json update = Json::object();
  update["task_id"] = "string";
  update["status"] = "string?";
  update["target_skill_id"] = "string?";
  update["target_step_id"] = "string?";
  update["user_intent"] = "string?";
  update["reason"] = "string?";
  update["slot_hints"] = "object?";
  update["remove"] = "boolean?";

  Json schema = Json::object();
  schema["decision"] =
      "continue_active | switch_to_pending | create_pending | update_pending | complete_task | start_new_task | "
      "answer_only | handoff_human | clarify";
  schema["selected_task_id"] = "string?";
  schema["target_skill_id"] = "string?";
  schema["target_step_id"] = "string?";
  schema["confidence"] = "number";
  schema["user_intent"] = "string?";
  schema["general_intent"] = "string?";
  schema["reason"] = "string?";
  schema["clarification_question"] = "string?";
  schema["slot_hints"] = "object?";
  // Each list holds one sample element that shows the shape of its entries, so the dump reads
  // "task_frames":[{...}].
  schema["task_frames"] = list_of(std::move(task_frame));
  schema["pending_tasks"] = list_of(std::move(pending));
  schema["task_updates"] = list_of(std::move(update));
  return schema;
}

// tool_call and knowledge_query are nested as single objects, unlike the task lists of the router
// contract.
Json step_agent_schema() {
  Json tool_call = Json::object();
  tool_call["name"] = "string";
  tool_call["arguments"] = "object";

  Json knowledge_query = Json::object();
  knowledge_query["query"] = "string";
  knowledge_query["reason"] = "string?";
  knowledge_query["scope"] = "object?";
  knowledge_query["max_chunks"] = "integer?";
  knowledge_query["query_type"] = "answer | policy_check | tool_discovery | skill_discovery?";

  Json schema = Json::object();
  schema["action"] = "ask_user | clarify | reply | advance | call_tool | query_knowledge | handoff";
  schema["reply"] = "string?";
  schema["slot_updates"] = "object";
  schema["tool_call"] = std::move(tool_call);
  schema["knowledge_query"] = std::move(knowledge_query);
  schema["next_step_id"] = "string?";
  schema["is_step_completed"] = "boolean";
  schema["handoff"] = "boolean?";
  return schema;
}

Json reflection_schema() {
  Json schema = Json::object();
  schema["action"] = "pass | retry_tool | try_other_tool | ask_user | revise_step | stop";
  schema["needs_retry"] = "boolean";
  schema["reason"] = "string?";
  schema["target_skill_id"] = "string?";
  schema["target_step_id"] = "string?";
  schema["target_tool_name"] = "string?";
  return schema;
}

bool memory_enabled(std::string_view phase) {
  for (std::string_view p : kMemoryEnabledPhases) {
    if (p == phase) return true;
  }
  return false;
}

// Looks at one level: {"a":null} does not count as empty here, which is why drop_empty_values
// prunes the children first. A string of blanks is not empty either.
bool is_empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// Each level is checked before it is entered, so a null context, a missing "metadata" or an empty
// time all end at the fallback text.
std::string turn_time_of(const Json* context) {
  if (context != nullptr && context->is_object()) {
    const auto meta = context->find("metadata");
    if (meta != context->end() && meta->is_object()) {
      const auto value = meta->find("current_turn_time");
      if (value != meta->end() && !is_empty_value(*value)) return value_text(*value);
    }
  }
  return "未提供";
}

std::string header_text(const Json& header, std::string_view key) {
  if (!header.is_object()) return "";
  const auto it = header.find(key);
  return it == header.end() ? "" : value_text(*it);
}

std::string contract_text(const Json& header) {
  if (!header.is_object()) return "{}";
  const auto it = header.find("output_contract");
  if (it == header.end() || it->is_null()) return "{}";
  // A text contract goes out raw; dumping it would wrap it in quotes and escape it.
  if (it->is_string()) return it->get<std::string>();
  return json::dump_compact(*it);
}

void add_section(std::vector<std::string>& sections, std::string_view label, std::string_view value) {
  std::string section(label);
  section += '\n';
  section += value;
  sections.push_back(std::move(section));
}

// Replaces the empty string alone, so a text that may be blank has to be trimmed before it gets
// here.
std::string or_default(std::string value, std::string_view fallback) {
  if (value.empty()) return std::string(fallback);
  return value;
}

}  // namespace

// Initialized dynamically, so a static initializer in another source file must not read these
// three: it could run first and find them unbuilt.
const Json kRouterOutputSchema = router_schema();
const Json kStepAgentOutputSchema = step_agent_schema();
const Json kReflectionOutputSchema = reflection_schema();

std::string memory_text(const Json& memory_context) {
  if (memory_context.is_string()) return text::trim(memory_context.get_ref<const std::string&>());
  if (!memory_context.is_array()) return "";
  std::vector<std::string> lines;
  std::unordered_set<std::string> seen;
  for (const Json& record : memory_context) {
    if (!record.is_object()) continue;
    const auto it = record.find("content");
    if (it == record.end()) continue;
    std::string content = text::collapse_whitespace(value_text(*it));
    // Duplicates are judged by the collapsed text, and the first one keeps its place: "A", "  A
    // ", "B" gives "- A" and "- B".
    if (content.empty() || !seen.insert(content).second) continue;
    lines.push_back("- " + content);
  }
  return text::join(lines, "\n");
}

Json drop_empty_values(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Children are pruned before the emptiness test, so emptiness climbs: [{},"",[[]]] loses {}
      // and "", [[]] shrinks to [] and goes too, and the outer list ends up empty for its own
      // parent to drop.
      Json kept = drop_empty_values(it.value());
      if (!is_empty_value(kept)) out[it.key()] = std::move(kept);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) {
      Json kept = drop_empty_values(element);
      if (!is_empty_value(kept)) out.push_back(std::move(kept));
    }
    return out;
  }
  return value;
}

Payload stage_payload(const StagePayloadArgs& args) {
  std::shared_ptr<Json> context = args.conversation_context;
  if (context == nullptr || !context->is_object()) context = std::make_shared<Json>(Json::object());

  Json header = Json::object();
  header["phase"] = args.phase;
  header["instructions"] = text::trim(args.instructions);
  header["output_contract"] = args.output_contract;
  // Other phases keep the key with an empty text, which renders as "无".
  header["memory"] = memory_enabled(args.phase) ? memory_text(args.memory_context) : std::string();
  // Read before the stage data is merged, so the turn time comes from the caller's context even if
  // the stage brings a context of its own.
  header["turn_time"] = turn_time_of(context.get());

  Json value = Json::object();
  value[std::string(kStageProtocolKey)] = std::move(header);
  value["user_message"] = args.user_message;
  // Stage data of another shape is ignored. Merging after the two fixed entries lets a stage key
  // of the same name win, as with a rewritten "user_message".
  if (args.stage_data.is_object()) {
    for (auto it = args.stage_data.begin(); it != args.stage_data.end(); ++it) {
      // The context is carried by pointer, never inside the value, so a stage's own context replaces the pointer.
      if (it.key() == "conversation_context") {
        // A new object holding a copy, so this payload no longer shares the caller's context.
        context = std::make_shared<Json>(it.value());
        continue;
      }
      value[it.key()] = it.value();
    }
  }
  Payload payload(std::move(value), std::move(context));
  payload.turn_context = args.turn_context;
  return payload;
}

std::string render_stage_user_message(const Payload& user_payload, bool include_turn_header) {
  // Works on a copy, because the entries are erased as they are used and the caller's payload must
  // stay whole.
  Json rest = user_payload.value.is_object() ? user_payload.value : Json::object();
  rest.erase("conversation_context");

  Json header = Json::object();
  if (const auto it = rest.find(kStageProtocolKey); it != rest.end()) {
    // The header has to be copied out before the erase, which invalidates the iterator. A header
    // that is not a mapping is dropped, and the fallback texts take over.
    if (it->is_object()) header = *it;
    rest.erase(it);
  }
  std::string user_message;
  if (const auto it = rest.find("user_message"); it != rest.end()) {
    user_message = text::trim(value_text(*it));
    rest.erase(it);
  }
  // By now only stage data is left. If pruning removes all of it, the section shows {}.
  const Json specific = drop_empty_values(rest);

  std::vector<std::string> sections;
  // These sections come first, so the rendering without them is exactly the tail of the full one.
  if (include_turn_header) {
    add_section(sections, "用户记忆：", or_default(header_text(header, "memory"), "无"));
    add_section(sections, "本轮时间：", or_default(header_text(header, "turn_time"), "未提供"));
    add_section(sections, "本轮用户输入：", or_default(user_message, "（空）"));
  }
  add_section(sections, "当前阶段：", or_default(header_text(header, "phase"), "未指定"));
  add_section(sections, "思考要求：", kThinkingRule);
  add_section(sections, "阶段规则：", text::trim(header_text(header, "instructions")));
  add_section(sections, "当前阶段独有内容：", json::dump_compact(specific));
  add_section(sections, "输出约束：", contract_text(header));
  return text::join(sections, "\n\n");
}

std::string unified_system_prompt() { return unified_system_prompt(paths::resource_dir()); }

std::string read_prompt(std::string_view name, const std::filesystem::path& resource_dir) {
  // Both separators are refused on every platform, so "../../secret.md" throws before a path is
  // built from it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    throw std::invalid_argument("not a prompt file name: " + std::string(name));
  }
  const std::filesystem::path path = resource_dir / kPromptsDir / std::string(name);
  std::optional<std::string> content = fs::read_file(path);
  if (!content) {
    // An empty result carries no cause, so an unreadable file is reported as a missing one as
    // well.
    throw std::filesystem::filesystem_error("cannot read the prompt file " + std::string(name), path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return std::move(*content);
}

std::string unified_system_prompt(const std::filesystem::path& resource_dir) {
  // Cuts "app/llm/prompts" (15 characters) and the slash, leaving the bare name read_prompt
  // accepts. kUnifiedPromptPath must therefore lie directly in kPromptsDir.
  return text::trim(read_prompt(kUnifiedPromptPath.substr(kPromptsDir.size() + 1), resource_dir));
}

}  // namespace quorvia::llm
