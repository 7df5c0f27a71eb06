// The skill card: the whole content of a structured skill (identity, triggers, slots, reply rules and a graph of
// steps joined by edges), with the checks that make a JSON object a card, and the records of the skills API and of
// tool suggestions that carry or accompany cards.
//
// A card is read strictly at its top level (an unknown key is refused) but leniently inside steps and edges
// (unknown keys are dropped), and every reader accepts the scalar forms model answers and older rows use (digit
// texts for whole numbers, 0/1 and true/false words for booleans). It is written whole, every field present, in the
// declared order.
//
// Stored cards are read by the runtime as raw JSON and may carry fields of their own; never pass a stored row
// through SkillCard to rewrite it, or those fields are lost.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/time.h"

namespace quorvia::skills {

// A JSON object that is not a valid card. The generation chain (distiller, self-review, editor, normaliser) catches
// it together with the JSON parse failures of a model answer: to them both mean "the answer is unusable".
class SkillCardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Action words of a step's allowed_actions. The card does not check them; the writers normalise them.
inline constexpr std::string_view kActionAskUser = "ask_user";
inline constexpr std::string_view kActionAskClarification = "ask_clarification";
inline constexpr std::string_view kActionContinueFlow = "continue_flow";
inline constexpr std::string_view kActionAnswerUser = "answer_user";
inline constexpr std::string_view kActionHandoffHuman = "handoff_human";
// Bare, the step agent may call any tool offered to it; followed by a tool name, only that tool.
inline constexpr std::string_view kActionCallTool = "call_tool";
inline constexpr std::string_view kActionCallToolPrefix = "call_tool:";

// The tool names of the content's "call_tool:<name>" actions in its "nodes" and legacy "steps", in order of
// appearance (repeats kept). Names are trimmed; actions that are not text or name no tool are passed over.
std::vector<std::string> explicit_tool_names(const Json& content);

inline constexpr std::string_view kDefaultStepType = "collect_info";
inline constexpr std::string_view kDefaultCardVersion = "1.0.0";

// One step of the graph.
struct SkillGraphNode {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};

  std::string node_id;
  std::string type{kDefaultStepType};
  std::string name;
  std::string instruction;
  bool optional = false;
  std::optional<std::string> condition;
  std::vector<std::string> expected_user_info;  // a name ending in "_confirmed" is a confirmation slot
  std::vector<std::string> allowed_actions;
  Json knowledge_scope = Json::object();
  Json retry_policy = Json::object();
  Json metadata = Json::object();  // never shown to the model stages

  template <class V>
  void fields(V& v) {
    v("node_id", node_id, rec::required);
    v("type", type);
    v("name", name, rec::required);
    v("instruction", instruction);
    v("optional", optional);
    v("condition", condition);
    v("expected_user_info", expected_user_info);
    v("allowed_actions", allowed_actions);
    v("knowledge_scope", knowledge_scope, rec::check(rec::json_object));
    v("retry_policy", retry_policy, rec::check(rec::json_object));
    v("metadata", metadata, rec::check(rec::json_object));
  }
};

// One transition. A condition that is empty, "else" or "default" (any case) is unconditional to the runtime;
// among the edges leaving one step the lowest priority comes first.
struct SkillGraphEdge {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};

  std::string source_node_id;
  std::string next_node_id;
  std::optional<std::string> condition;
  int priority = 0;
  std::optional<std::string> label;

  template <class V>
  void fields(V& v) {
    v("source_node_id", source_node_id, rec::required);
    v("next_node_id", next_node_id, rec::required);
    v("condition", condition);
    v("priority", priority);
    v("label", label);
  }
};

struct SkillCard {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true, .forbid_unknown_keys = true};

  std::string skill_id;
  std::string name;
  std::string version{kDefaultCardVersion};
  std::optional<std::string> business_domain;
  std::string description;
  std::vector<std::string> trigger_intents;
  std::vector<std::string> user_utterance_examples;
  std::vector<std::string> goal;
  std::vector<std::string> required_info;
  Json slot_filling_policy = Json::object();  // free-form, handed unchanged to the model stages
  std::vector<std::string> response_rules;
  std::vector<SkillGraphNode> nodes;  // order matters: first step, last step, positions in warnings
  std::vector<SkillGraphEdge> edges;
  std::string start_node_id;
  std::vector<std::string> terminal_node_ids;
  Json interruption_policy = Json::object();  // text to text, in the input's key order

  template <class V>
  void fields(V& v) {
    v("skill_id", skill_id, rec::required);
    v("name", name, rec::required);
    v("version", version);
    v("business_domain", business_domain);
    v("description", description);
    v("trigger_intents", trigger_intents);
    v("user_utterance_examples", user_utterance_examples);
    v("goal", goal);
    v("required_info", required_info);
    v("slot_filling_policy", slot_filling_policy, rec::check(rec::json_object));
    v("response_rules", response_rules);
    v("nodes", nodes);
    v("edges", edges);
    v("start_node_id", start_node_id, rec::required);
    v("terminal_node_ids", terminal_node_ids);
    v("interruption_policy", interruption_policy, rec::check(rec::json_text_object));
  }
};

// The graph rules of a card whose fields are already valid: the message of the first rule broken, or nullopt.
// Only node presence, id uniqueness and references are checked; empty ids, unreachable steps, cycles and unknown
// action words are all allowed.
std::optional<std::string> validate_graph(const SkillCard& card);

// Card validation: field checks first (missing required fields, wrong types, unknown card keys; the message names
// the field), then validate_graph. Returns nullopt and fills `out`, or the failure's message (`out` is then
// unspecified).
std::optional<std::string> validate_skill_card(const Json& input, SkillCard& out);
// As validate_skill_card, throwing SkillCardError with the message.
SkillCard parse_skill_card(const Json& input);

// Every field, nested steps and edges included, in declared order.
Json skill_card_to_json(const SkillCard& card);

// A tool that distillation or editing found in the source text, resolved against the tenant's tools.
struct ToolSuggestion {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string bucket = "技能自发现工具";
  std::string method = "POST";
  std::string url;
  Json input_schema = Json::object();
  Json output_schema = Json::object();
  Json sample_arguments = Json::object();
  std::optional<std::string> source_excerpt;
  std::optional<Json> probe_result;
  std::string reason;
  std::string resolution_status = "new_candidate";
  std::optional<std::string> matched_tool_id;
  std::optional<std::string> matched_tool_name;
  std::optional<std::string> matched_tool_display_name;
  std::optional<std::string> missing_reason;

  template <class V>
  void fields(V& v) {
    v("name", name, rec::required);
    v("display_name", display_name);
    v("description", description);
    v("bucket", bucket);
    v("method", method, rec::one_of({"GET", "POST", "PUT", "PATCH", "DELETE"}));
    v("url", url);
    v("input_schema", input_schema, rec::check(rec::json_object));
    v("output_schema", output_schema, rec::check(rec::json_object));
    v("sample_arguments", sample_arguments, rec::check(rec::json_object));
    v("source_excerpt", source_excerpt);
    v("probe_result", probe_result, rec::check(rec::json_object_or_null));
    v("reason", reason);
    v("resolution_status", resolution_status, rec::one_of({"existing", "new_candidate", "incomplete"}));
    v("matched_tool_id", matched_tool_id);
    v("matched_tool_name", matched_tool_name);
    v("matched_tool_display_name", matched_tool_display_name);
    v("missing_reason", missing_reason);
  }
};

// ---- records of the skills API -------------------------------------------------------------------------------
// Unknown keys are ignored, except inside a card. A card member is read as a card and then held to the graph
// rules, so a request with a broken graph is refused with the graph's message.

inline rec::OneOf skill_status_values() { return rec::one_of({"draft", "published", "archived"}); }

struct SkillCreateRequest {
  std::string tenant_id;
  SkillCard content;
  std::string status = "draft";

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("content", content, rec::required, rec::check(validate_graph));
    v("status", status, skill_status_values());
  }
};

struct SkillUpdateRequest {
  std::string tenant_id;
  SkillCard content;
  std::optional<std::string> status;  // null: the route decides

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("content", content, rec::required, rec::check(validate_graph));
    v("status", status, skill_status_values());
  }
};

struct SkillDistillRequest {
  std::string tenant_id;
  std::string title;
  std::string raw_content;
  std::optional<std::string> business_domain;
  std::optional<std::string> model_config_id;
  std::vector<Json> available_tools;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("title", title, rec::required);
    v("raw_content", raw_content, rec::required);
    v("business_domain", business_domain);
    v("model_config_id", model_config_id);
    v("available_tools", available_tools, rec::check(rec::json_objects));
  }
};

struct SkillDistillResponse {
  SkillCard draft_skill;
  std::vector<std::string> warnings;
  std::vector<ToolSuggestion> tool_suggestions;

  template <class V>
  void fields(V& v) {
    v("draft_skill", draft_skill, rec::required, rec::check(validate_graph));
    v("warnings", warnings);
    v("tool_suggestions", tool_suggestions);
  }
};

struct SkillRewriteRequest {
  std::string tenant_id;
  SkillCard current_skill;
  std::string instruction;
  std::optional<std::string> model_config_id;
  std::string target_path = "all";
  std::vector<std::string> target_paths;
  std::optional<std::string> target_label;
  std::vector<Json> conversation;  // objects of text values, key order kept
  std::vector<Json> available_tools;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("current_skill", current_skill, rec::required, rec::check(validate_graph));
    v("instruction", instruction, rec::required);
    v("model_config_id", model_config_id);
    v("target_path", target_path);
    v("target_paths", target_paths);
    v("target_label", target_label);
    v("conversation", conversation, rec::check(rec::json_text_objects));
    v("available_tools", available_tools, rec::check(rec::json_objects));
  }
};

struct SkillRewriteResponse {
  SkillCard draft_skill;
  std::string assistant_message;
  std::vector<std::string> changed_paths;
  std::vector<std::string> warnings;
  std::vector<ToolSuggestion> tool_suggestions;

  template <class V>
  void fields(V& v) {
    v("draft_skill", draft_skill, rec::required, rec::check(validate_graph));
    v("assistant_message", assistant_message, rec::required);
    v("changed_paths", changed_paths);
    v("warnings", warnings);
    v("tool_suggestions", tool_suggestions);
  }
};

struct SkillFileExtractRequest {
  std::string filename;
  json::BulkText content_base64;

  template <class V>
  void fields(V& v) {
    v("filename", filename, rec::required);
    v("content_base64", content_base64, rec::required);
  }
};

struct SkillFileExtractResponse {
  std::string filename;
  std::string text;

  template <class V>
  void fields(V& v) {
    v("filename", filename, rec::required);
    v("text", text, rec::required);
  }
};

// A skill as the API shows it; counts, rates and branch fields are filled by the skills API and the statistics.
struct SkillRead {
  std::string id;
  std::string tenant_id;
  std::string skill_id;
  std::string version;
  std::string name;
  std::optional<std::string> business_domain;
  std::optional<std::string> description;
  SkillCard content;
  std::string status;
  std::int64_t call_count = 0;
  std::int64_t positive_feedback_count = 0;
  std::int64_t negative_feedback_count = 0;
  double positive_rate = 0.0;
  double negative_rate = 0.0;
  std::int64_t total_call_count = 0;
  std::int64_t total_positive_feedback_count = 0;
  std::int64_t total_negative_feedback_count = 0;
  double total_positive_rate = 0.0;
  double total_negative_rate = 0.0;
  std::vector<std::string> recent_versions;
  std::int64_t recent_call_count = 0;
  std::int64_t recent_positive_feedback_count = 0;
  std::int64_t recent_negative_feedback_count = 0;
  double recent_positive_rate = 0.0;
  double recent_negative_rate = 0.0;
  std::optional<std::string> agent_id;
  std::optional<std::string> branch_status;
  std::optional<std::string> branch_sync_state;
  std::optional<std::string> branch_base_version;
  std::optional<std::string> branch_head_version;
  Json metadata = Json::object();
  Timestamp created_at;
  Timestamp updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("skill_id", skill_id, rec::required);
    v("version", version, rec::required);
    v("name", name, rec::required);
    v("business_domain", business_domain);
    v("description", description);
    v("content", content, rec::required);
    v("status", status, rec::required);
    v("call_count", call_count);
    v("positive_feedback_count", positive_feedback_count);
    v("negative_feedback_count", negative_feedback_count);
    v("positive_rate", positive_rate);
    v("negative_rate", negative_rate);
    v("total_call_count", total_call_count);
    v("total_positive_feedback_count", total_positive_feedback_count);
    v("total_negative_feedback_count", total_negative_feedback_count);
    v("total_positive_rate", total_positive_rate);
    v("total_negative_rate", total_negative_rate);
    v("recent_versions", recent_versions);
    v("recent_call_count", recent_call_count);
    v("recent_positive_feedback_count", recent_positive_feedback_count);
    v("recent_negative_feedback_count", recent_negative_feedback_count);
    v("recent_positive_rate", recent_positive_rate);
    v("recent_negative_rate", recent_negative_rate);
    v("agent_id", agent_id);
    v("branch_status", branch_status);
    v("branch_sync_state", branch_sync_state);
    v("branch_base_version", branch_base_version);
    v("branch_head_version", branch_head_version);
    v("metadata", metadata, rec::check(rec::json_object));
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

// One stored version of a skill.
struct SkillVersionRead {
  std::string id;
  std::string tenant_id;
  std::string skill_id;
  std::string version;
  std::string name;
  std::optional<std::string> business_domain;
  std::optional<std::string> description;
  SkillCard content;
  std::string status;
  std::int64_t call_count = 0;
  std::int64_t positive_feedback_count = 0;
  std::int64_t negative_feedback_count = 0;
  double positive_rate = 0.0;
  double negative_rate = 0.0;
  std::optional<std::string> agent_id;
  std::optional<std::string> branch_sync_state;
  std::optional<std::string> branch_base_version;
  Timestamp created_at;
  Timestamp updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id, rec::required);
    v("tenant_id", tenant_id, rec::required);
    v("skill_id", skill_id, rec::required);
    v("version", version, rec::required);
    v("name", name, rec::required);
    v("business_domain", business_domain);
    v("description", description);
    v("content", content, rec::required);
    v("status", status, rec::required);
    v("call_count", call_count);
    v("positive_feedback_count", positive_feedback_count);
    v("negative_feedback_count", negative_feedback_count);
    v("positive_rate", positive_rate);
    v("negative_rate", negative_rate);
    v("agent_id", agent_id);
    v("branch_sync_state", branch_sync_state);
    v("branch_base_version", branch_base_version);
    v("created_at", created_at, rec::required);
    v("updated_at", updated_at, rec::required);
  }
};

}  // namespace quorvia::skills
