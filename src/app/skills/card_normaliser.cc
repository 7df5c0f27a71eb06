/*
 * Turns a model's loosely shaped JSON answer into a complete skill card. normalize_response drives
 * the work: it builds the request's fallback card for missing values, then passes one JSON list of
 * steps through defaults, the closed-loop pass, id repair and the removal of unknown tools, and
 * assembles edges, rules and policies around it. The order matters: the closed-loop pass may add a
 * step, id repair may rename one, and edges, start and terminals are checked against the ids that
 * result. Suffixes, actions and rules are added only when absent, so a finished card can go
 * through again unchanged.
 */
#include "app/skills/card_normaliser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/skills/flow_rules.h"
#include "app/skills/step_ids.h"
#include "app/skills/tool_catalogue.h"

namespace quorvia::skills {

namespace {

// Label of the edges that are made here rather than read from the answer.
constexpr std::string_view kProgressLabel = "默认推进";
// A slot whose name ends this way stands for a user confirmation: it guards the tool steps after
// it and brings in the confirmation rule.
constexpr std::string_view kConfirmedSuffix = "_confirmed";

std::string str(std::string_view s) { return std::string(s); }

// A list read as texts: items trimmed, blank ones dropped; nullopt when it is no list or nothing is left.
std::optional<std::vector<std::string>> text_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : value) {
    // Items need not be strings: the number 3 is read as "3".
    std::string text = text::trim(json::value_text(item));
    if (!text.empty()) out.push_back(std::move(text));
  }
  // Nullopt rather than an empty list, so that a list such as ["", " "] gives way to the caller's
  // fallback just as a missing one does.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> text_list_or(const Json& value, const std::vector<std::string>& fallback) {
  return text_list(value).value_or(fallback);
}

// The trimmed text of a value, or nullopt for null and blank ones, so that value_or can supply the
// default.
std::optional<std::string> trimmed_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = text::trim(json::value_text(value));
  if (text.empty()) return std::nullopt;
  return text;
}

Json to_json_list(const std::vector<std::string>& items) {
  // Starts as an array because a default Json is null: an empty list must come out as [].
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Keeps the order of first appearance, so a repeated item never moves.
void append_once(std::vector<std::string>& items, std::string item) {
  if (!contains(items, item)) items.push_back(std::move(item));
}

// Adds the suffix unless the instruction already holds it anywhere, not just at its end. Several
// suffixes may follow one another, and a second run over the same card must not add them again.
void append_suffix(Json& step, std::string_view suffix) {
  std::string instruction = json::value_text(step["instruction"]);
  if (instruction.find(suffix) == std::string::npos) instruction += suffix;
  step["instruction"] = instruction;
}

// Unlike text_list, this neither trims nor drops blank items, and gives an empty list when the key
// holds no list. It is meant for steps and cards that are already normalised.
std::vector<std::string> step_texts(const Json& step, std::string_view key) {
  std::vector<std::string> out;
  const Json& list = json::member(step, key);
  if (list.is_array()) {
    for (const Json& item : list) out.push_back(json::value_text(item));
  }
  return out;
}

bool has_tool_action(const Json& step) {
  for (const std::string& action : step_texts(step, "allowed_actions")) {
    if (action.starts_with(kActionCallToolPrefix)) return true;
  }
  return false;
}

// A lower-case ASCII slug of the title, or a hash when the title has no ASCII letter or digit.
// Each run of other ASCII characters becomes one underscore: "Refund -- Flow!! v2" gives
// "refund_flow_v2".
std::string fallback_skill_id(const std::string& title, const std::string& raw_content) {
  std::string id;
  for (unsigned char c : title) {
    // Bytes of multi-byte UTF-8 characters vanish without leaving an underscore, so a title
    // written only in Chinese yields an empty slug.
    if (c >= 0x80) continue;
    if (std::isalnum(c)) {
      id += static_cast<char>(std::tolower(c));
    } else if (id.empty() || id.back() != '_') {
      id += '_';
    }
  }
  const std::size_t first = id.find_first_not_of('_');
  // Strips underscores at both ends: for "_a_b_" first is 1 and the last match is 3, so three
  // characters are kept, "a_b". A slug of underscores alone becomes empty.
  id = first == std::string::npos ? std::string() : id.substr(first, id.find_last_not_of('_') - first + 1);
  // Only ASCII is left by now, so cutting at 48 bytes cannot split a character.
  if (id.size() > 48) id.resize(48);
  if (!id.empty()) return id;
  // Hashing title and content gives the same request the same id each time, while two requests
  // that share a title but not their content get different ones.
  return "skill_" + enc::hex_encode(enc::md5(title + ":" + raw_content)).substr(0, 8);
}

// Splits the raw text into clauses by turning each separator into a newline first. Neighbouring
// separators, as in "；\n", give blank pieces, which are dropped; text with no clause at all gets
// four general goals.
std::vector<std::string> fallback_goal(const std::string& raw_content) {
  std::string unified = raw_content;
  for (const char* separator : {"；", ";", ",", "。", "，", "\r"})
    unified = text::replace_all(unified, separator, "\n");
  std::vector<std::string> clauses;
  for (const std::string& piece : text::split(unified, "\n")) {
    std::string clause = text::trim(piece);
    if (!clause.empty()) clauses.push_back(std::move(clause));
  }
  if (clauses.empty()) return {"理解用户诉求", "收集必要信息", "完成流程处理", "向用户反馈结果"};
  return clauses;
}

SkillGraphNode fallback_step(std::string id, std::string type, std::string name, std::string instruction,
                             std::vector<std::string> actions) {
  SkillGraphNode node;
  node.node_id = std::move(id);
  node.type = std::move(type);
  node.name = std::move(name);
  // The suffix is put on here so that closed_loop_pass finds it present and leaves the instruction
  // alone.
  node.instruction = std::move(instruction) + str(kAdaptiveStepInstructionSuffix);
  node.allowed_actions = std::move(actions);
  return node;
}

// ---- steps ----

Json normalise_step(const Json& given, const Json& defaults) {
  // A missing or blank text takes the value of the fallback step passed as defaults, which must
  // hold all four of the keys read below.
  auto text_or_default = [&](std::string_view key) {
    return trimmed_text(json::member(given, key)).value_or(json::value_text(defaults[std::string(key)]));
  };
  Json step = Json::object();
  step["node_id"] = text_or_default("node_id");
  step["type"] = text_or_default("type");
  step["name"] = text_or_default("name");
  step["instruction"] = text_or_default("instruction");
  step["optional"] = json::truthy(json::member(given, "optional"));
  const Json& condition = json::member(given, "condition");
  // A null condition stays null instead of turning into text, which keeps "no condition" apart
  // from a written one.
  step["condition"] = condition.is_null() ? Json() : Json(json::value_text(condition));
  step["expected_user_info"] = to_json_list(text_list_or(json::member(given, "expected_user_info"), {}));
  // Repeats are dropped: ["answer_user", "answer_user"] leaves one. A missing or all-blank list
  // takes the default step's actions instead.
  std::vector<std::string> actions;
  for (std::string& action :
       text_list_or(json::member(given, "allowed_actions"), step_texts(defaults, "allowed_actions"))) {
    append_once(actions, std::move(action));
  }
  step["allowed_actions"] = to_json_list(actions);
  for (const char* key : {"knowledge_scope", "retry_policy", "metadata"}) {
    const Json& value = json::member(given, key);
    // Anything but an object, such as a text or a list, is replaced by an empty object.
    step[key] = value.is_object() ? value : Json::object();
  }
  return step;
}

// The fallback steps replace the given ones only when there is not a single object among them;
// otherwise the objects are kept in order and other items are skipped.
Json normalise_steps(const Json& given, const Json& fallback_nodes) {
  bool has_object = false;
  if (given.is_array()) {
    for (const Json& item : given) has_object = has_object || item.is_object();
  }
  if (!has_object) return fallback_nodes;
  Json steps = Json::array();
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (!given[i].is_object()) continue;
    // The position in the given list, skipped items included, picks the defaults: position 0 takes
    // those of understand_request, later ones those of reply_result. Several steps without ids
    // thus share "reply_result" until ensure_unique_node_ids separates them. fallback_nodes must
    // hold at least two steps.
    steps.push_back(normalise_step(given[i], fallback_nodes[i == 0 ? 0 : 1]));
  }
  return steps;
}

// Walks the steps once in list order and edits them in place, collecting confirmations on the way,
// then makes sure that the last step can answer the user. Returns the warnings for what it added.
std::vector<std::string> closed_loop_pass(Json& steps) {
  std::vector<std::string> warnings;
  std::vector<std::string> confirmations;
  for (Json& step : steps) {
    const bool calls_tool = has_tool_action(step);
    // The step's own confirmations are collected further down, so only those of earlier steps
    // guard its tool call. With "order_confirmed" asked for earlier, the text demands
    // order_confirmed=true.
    if (calls_tool && !confirmations.empty()) {
      std::vector<std::string> guards;
      for (const std::string& name : confirmations) guards.push_back(name + "=true");
      append_suffix(step, "调用工具前必须确认字段已满足：" + text::join(guards, "、") + "。");
    }
    for (std::string& name : step_texts(step, "expected_user_info")) {
      if (name.ends_with(kConfirmedSuffix)) append_once(confirmations, std::move(name));
    }
    append_suffix(step, kAdaptiveStepInstructionSuffix);
    if (calls_tool) {
      std::vector<std::string> actions = step_texts(step, "allowed_actions");
      // A tool step must also be able to move on: ["call_tool:refund.apply"] becomes
      // ["call_tool:refund.apply", "continue_flow"]. If the tool action is removed later, this one
      // remains.
      append_once(actions, str(kActionContinueFlow));
      step["allowed_actions"] = to_json_list(actions);
      append_suffix(step, kToolStepInstructionSuffix);
    }
  }
  // Only the last step counts: an earlier one that may answer the user does not close the flow.
  // The check for an empty list must come first, as back() needs an element.
  if (steps.empty() || !contains(step_texts(steps.back(), "allowed_actions"), kActionAnswerUser)) {
    // Takes the first free id, trying reply_final_result, then reply_final_result_2 and so on, so
    // the new step does not clash with one the model named the same.
    std::set<std::string> ids;
    for (const Json& step : steps) ids.insert(json::value_text(step["node_id"]));
    std::string id = "reply_final_result";
    for (int n = 2; ids.count(id); ++n) id = "reply_final_result_" + std::to_string(n);
    // This step joins after the loop has ended, so it has to bring along what the loop gives the
    // others, such as the adaptive suffix.
    Json closing = {{"node_id", id},
                    {"type", "response"},
                    {"name", "反馈最终结果"},
                    {"instruction",
                     "基于已收集信息和工具结果给用户明确最终回复；信息不足时追问缺失信息，无法闭环时转人工，"
                     "不要只说请稍候；" +
                         str(kAdaptiveStepInstructionSuffix)},
                    {"optional", false},
                    {"condition", nullptr},
                    {"expected_user_info", Json::array()},
                    {"allowed_actions", {kActionAnswerUser, kActionHandoffHuman}},
                    {"knowledge_scope", Json::object()},
                    {"retry_policy", Json::object()},
                    {"metadata", Json::object()}};
    steps.push_back(std::move(closing));
    warnings.emplace_back("原始改写缺少最终回复节点，已补充闭环反馈节点。");
  }
  // The closing step takes the final suffix as well, so a card that has been through the pass is a fixed point.
  append_suffix(steps.back(), kFinalResponseInstructionSuffix);
  return warnings;
}

// ---- edges ----

// A priority as a whole number, or nullopt when the position stands in for it. Throws for anything else.
std::optional<int> read_priority(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // An empty list or object counts as absent, while one with content falls through to the throw
  // below.
  if ((value.is_array() || value.is_object()) && value.empty()) return std::nullopt;
  double number = 0.0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = text::trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // strtod also reads hexadecimal, "inf" and "nan". This check limits the text to plain decimal
    // characters, so "0x10" is refused although strtod would consume all of it.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    });
    // Comparing end with the end of the text refuses a number followed by leftovers, such as "7-".
    if (end != text.c_str() + text.size() || !plain) {
      throw SkillCardError("edge priority must be a number: " + text);
    }
  } else {
    // Booleans land here too, since they are not numbers in Json.
    throw SkillCardError("edge priority must be a number: " + json::value_text(value));
  }
  // Keeps the cast below within the range of int, where it is defined. Text such as "1e400"
  // overflows to infinity in strtod and is caught here.
  if (!std::isfinite(number) || std::fabs(number) >= static_cast<double>(std::numeric_limits<int>::max())) {
    throw SkillCardError("edge priority must be a whole number in range: " + json::value_text(value));
  }
  // Zero, as a number or as text, means that the position is used instead.
  if (number == 0.0) return std::nullopt;
  // Fractions are cut towards zero: 2.9 gives 2 and -1.5 gives -1. A value such as 0.4 has passed
  // the zero test and gives a real priority of 0.
  return static_cast<int>(std::trunc(number));
}

// Sets all five keys, with null for an absent condition or label, because
// complete_linear_reachability reads the two ids without checking that they are there.
Json edge(const std::string& source, const std::string& next, int priority, Json condition, Json label) {
  return {{"source_node_id", source},
          {"next_node_id", next},
          {"condition", std::move(condition)},
          {"priority", priority},
          {"label", std::move(label)}};
}

Json optional_text(const Json& value) { return value.is_null() ? Json() : Json(json::value_text(value)); }

// Tries three sources in turn: the given edges whose two ends are known steps, then the fallback
// edge when both its steps exist, then a chain through all steps in list order.
Json normalise_edges(const Json& given, const std::vector<std::string>& ids, const Json& fallback_edges) {
  auto is_id = [&](const std::string& id) { return contains(ids, id); };
  Json edges = Json::array();
  if (given.is_array()) {
    for (std::size_t i = 0; i < given.size(); ++i) {
      const Json& item = given[i];
      if (!item.is_object()) continue;
      const std::string source = text::trim(json::value_text(json::member(item, "source_node_id")));
      const std::string next = text::trim(json::value_text(json::member(item, "next_node_id")));
      // Leaving here, before the priority is read, means that a malformed priority throws only on
      // an edge that would be kept.
      if (!is_id(source) || !is_id(next)) continue;
      // The position counts skipped items as well: a usable edge at index 3 without a priority
      // gets 3, even if the three before it were dropped.
      const int priority = read_priority(json::member(item, "priority")).value_or(static_cast<int>(i));
      edges.push_back(edge(source, next, priority, optional_text(json::member(item, "condition")),
                           optional_text(json::member(item, "label"))));
    }
  }
  if (!edges.empty()) return edges;
  const Json& fallback = fallback_edges[0];
  if (is_id(fallback["source_node_id"].get<std::string>()) && is_id(fallback["next_node_id"].get<std::string>())) {
    edges.push_back(fallback);
    return edges;
  }
  // Written as i + 1 < size because size - 1 would wrap around for an empty list. Steps a, b, c
  // give a>b with priority 0 and b>c with priority 1; a single step gives no edge.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    edges.push_back(edge(ids[i], ids[i + 1], static_cast<int>(i), Json(), str(kProgressLabel)));
  }
  return edges;
}

// Gives each step after the first that no edge leads to an edge from the step before it in the
// list. With steps a, b, c and only a>c, step b has no incoming edge, so a>b is added with b's
// position, 1, as its priority.
void complete_linear_reachability(Json& edges, const std::vector<std::string>& ids) {
  if (ids.size() < 2) return;
  std::set<std::string> reached;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const Json& e : edges) {
    reached.insert(e["next_node_id"].get<std::string>());
    pairs.emplace(e["source_node_id"].get<std::string>(), e["next_node_id"].get<std::string>());
  }
  for (std::size_t p = 1; p < ids.size(); ++p) {
    if (reached.count(ids[p]) || pairs.count({ids[p - 1], ids[p]})) continue;
    edges.push_back(edge(ids[p - 1], ids[p], static_cast<int>(p), Json(), str(kProgressLabel)));
    pairs.emplace(ids[p - 1], ids[p]);
    reached.insert(ids[p]);
  }
}

// ---- the rest of the card ----

Json slot_filling_policy(const Json& draft_policy, const Json& fallback_policy,
                         const std::vector<std::string>& required, const Json& steps) {
  // Gathers slot names from the required info, the steps and the draft's own policy. The set
  // removes repeats and sorts by bytes, so the order does not depend on where a name came from.
  std::set<std::string> names(required.begin(), required.end());
  for (const Json& step : steps) {
    for (const std::string& name : step_texts(step, "expected_user_info")) names.insert(name);
  }
  if (draft_policy.is_object()) {
    for (const std::string& name : text_list_or(json::member(draft_policy, "target_info"), {})) names.insert(name);
  }
  const std::vector<std::string> sorted(names.begin(), names.end());
  Json policy =
      json::overlay(default_slot_filling_policy(sorted), draft_policy.is_object() ? draft_policy : fallback_policy);
  // Written after the overlay so that a draft cannot change them: "enabled": false comes out true.
  // The target list is replaced too, as the overlay may have put in the draft's shorter one. A
  // draft's description and extra keys survive.
  policy["enabled"] = true;
  policy["multi_slot_per_turn"] = true;
  policy["extract_scope"] = "all_skill_expected_user_info";
  policy["skip_satisfied_steps"] = true;
  policy["target_info"] = to_json_list(sorted);
  return policy;
}

// Keeps the given replies as texts and drops blank keys. The fallback is used whole when nothing
// is left; it is not merged with a partly filled policy.
Json interruption_policy(const Json& given, const Json& fallback) {
  if (!given.is_object()) return fallback;
  Json out = Json::object();
  for (auto it = given.begin(); it != given.end(); ++it) {
    if (!text::is_blank(it.key())) out[it.key()] = json::value_text(it.value());
  }
  return out.empty() ? fallback : out;
}

std::vector<std::string> card_ids_of(const Json& steps) {
  std::vector<std::string> ids;
  for (const Json& step : steps) ids.push_back(json::value_text(step["node_id"]));
  return ids;
}

}  // namespace

Json default_slot_filling_policy(const std::vector<std::string>& target_info) {
  // slot_filling_policy sets the four fixed values again after its overlay, so a change to one of
  // them must be made in both places.
  return {{"enabled", true},
          {"multi_slot_per_turn", true},
          {"extract_scope", "all_skill_expected_user_info"},
          {"skip_satisfied_steps", true},
          {"description",
           "每轮用户消息都应同时抽取所有可识别的信息；如果用户一次提供多个字段，必须一次性写入 "
           "slot_updates，不要按步骤重复追问。"},
          {"target_info", to_json_list(target_info)}};
}

SkillCard fallback_card(const SkillDistillRequest& request) {
  const std::string title = text::is_blank(request.title) ? std::string("新技能") : text::trim(request.title);
  const std::string content = text::trim(request.raw_content);
  SkillCard card;
  // The id is hashed from the raw content before trimming, so surrounding white space counts as a
  // difference when the title gives no slug.
  card.skill_id = fallback_skill_id(title, request.raw_content);
  card.name = title;
  card.version = str(kDefaultCardVersion);
  const std::optional<std::string> domain =
      request.business_domain ? trimmed_text(*request.business_domain) : std::nullopt;
  card.business_domain = domain.value_or("general");
  card.description = content.empty() ? std::string("根据原始技能文本生成的流程。") : text::head(content, 120);
  card.trigger_intents = {title};
  card.user_utterance_examples = {title};
  card.goal = fallback_goal(request.raw_content);
  card.slot_filling_policy = default_slot_filling_policy({});
  card.response_rules = {"信息不足时先追问，不要编造事实。", str(kAdaptiveFlowResponseRule)};
  // The ids of these two steps are also the default start and terminal in normalize_response, and
  // steps without an id inherit them. Renaming one means changing those places as well.
  card.nodes.push_back(
      fallback_step("understand_request", "decision", "理解原始流程",
                    "根据原始流程文档理解用户目标、缺失信息和下一步处理方式；不要基于固定话术推进，信息不足"
                    "时追问，涉及外部事实或外部副作用时转人工或等待人工补充工具配置；",
                    {"ask_user", "continue_flow", "handoff_human"}));
  card.nodes.push_back(fallback_step("reply_result", "response", "反馈结果",
                                     "根据已收集的信息和工具结果给用户明确回复；信息不足时继续追问，不要编造事实；",
                                     {"answer_user", "handoff_human"}));
  SkillGraphEdge first;
  first.source_node_id = "understand_request";
  first.next_node_id = "reply_result";
  first.priority = 0;
  first.label = str(kProgressLabel);
  card.edges.push_back(std::move(first));
  card.start_node_id = "understand_request";
  card.terminal_node_ids = {"reply_result"};
  card.interruption_policy = {{"related_question", "回答相关问题后回到当前流程。"},
                              {"unrelated_business", "可切换新流程并保留当前进度。"},
                              {"chitchat", "简短回应后引导用户继续当前流程。"},
                              {"user_wants_human", "直接转人工。"}};
  return card;
}

std::vector<std::string> compact_warnings(const std::vector<std::string>& warnings) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kShortForms = {
      {"原始改写未包含工具步骤，已按可用工具补充闭环执行步骤。", "已补充工具执行步骤。"},
      {"原始改写缺少执行前确认步骤，已补充确认步骤。", "已补充执行前确认步骤。"},
      {"原始改写缺少最终回复步骤，已补充闭环反馈步骤。", "已补充最终回复步骤。"},
      {"模型未生成步骤，已使用规则生成默认步骤。", "已生成默认步骤。"},
  };
  std::vector<std::string> out;
  for (const std::string& warning : warnings) {
    std::string text = text::trim(warning);
    if (text.empty()) continue;
    // The match is on the whole trimmed text. Shortening comes before append_once, so a long form
    // and its short form in the same list end up as one warning. No short form is itself a long
    // form, so the loop can run on after a match.
    for (const auto& [long_form, short_form] : kShortForms) {
      if (text == long_form) text = str(short_form);
    }
    append_once(out, std::move(text));
  }
  return out;
}

SkillDistillResponse normalize_response(const Json& answer, const SkillDistillRequest& request) {
  const Json& given_draft = json::member(answer, "draft_skill");
  // A draft_skill that is not an object is ignored and the answer itself is read as the card.
  // Warnings are taken from the answer in both cases.
  const Json& draft = given_draft.is_object() ? given_draft : answer;
  std::vector<std::string> warnings;
  const Json& answer_warnings = json::member(answer, "warnings");
  if (answer_warnings.is_array()) {
    for (const Json& item : answer_warnings) warnings.push_back(json::value_text(item));
  }
  auto add = [&](const std::vector<std::string>& more) { warnings.insert(warnings.end(), more.begin(), more.end()); };

  // Held as JSON so that defaults can be looked up under the same keys as the draft's values.
  const Json fallback = skill_card_to_json(fallback_card(request));
  const std::vector<std::string> required = text_list_or(json::member(draft, "required_info"), {});
  Json steps = normalise_steps(json::member(draft, "nodes"), fallback["nodes"]);

  // Must run before the ids are collected, since it may append the closing step, which then needs
  // a unique id, an incoming edge and a chance to be the terminal.
  add(closed_loop_pass(steps));
  RepairedNodes repaired = ensure_unique_node_ids(steps);
  steps = std::move(repaired.nodes);
  add(repaired.warnings);
  const std::vector<std::string> ids = card_ids_of(steps);

  Json edges = normalise_edges(json::member(draft, "edges"), ids, fallback["edges"]);
  complete_linear_reachability(edges, ids);

  // The default id goes through the same check as a given one, so a draft that names its own steps
  // but no start gets the first step and the warning too.
  std::string start = trimmed_text(json::member(draft, "start_node_id")).value_or("understand_request");
  if (!contains(ids, start)) {
    start = ids.empty() ? std::string() : ids.front();
    warnings.emplace_back("模型输出的 start_node_id 不存在，已改为第一个节点。");
  }
  std::vector<std::string> terminals;
  // Unknown terminal ids are dropped without a warning; if none is left, the last step, which can
  // answer the user, becomes the terminal.
  for (const std::string& id : text_list_or(json::member(draft, "terminal_node_ids"), {"reply_result"})) {
    if (contains(ids, id)) terminals.push_back(id);
  }
  if (terminals.empty() && !ids.empty()) terminals.push_back(ids.back());

  // Unknown tool actions go after the closed-loop pass: a step that called a tool keeps the "continue_flow" the
  // pass gave it, so no step is left without actions, and the closing step is decided on the model's own flow.
  const ToolContext tools = tool_context(request);
  const std::vector<ToolSuggestion> suggestions = normalize_tool_suggestions(answer_mentions(answer), tools);
  // An action survives if its tool is available or its name comes from the suggestions built out
  // of the answer's mentions.
  CleanedSteps cleaned =
      remove_unknown_tool_actions(steps, tools.available_tools, tool_action_names_from_suggestions(suggestions));
  steps = std::move(cleaned.steps);
  for (const std::string& name : cleaned.missing_names) {
    warnings.push_back(
        "技能草稿引用了未配置工具 " + name +
        "，已移出 allowed_actions；如确需该工具，模型必须在 tool_mentions 中提供来自原文的完整工具提及。");
  }

  std::vector<std::string> rules =
      text_list_or(json::member(draft, "response_rules"), step_texts(fallback, "response_rules"));
  // The fixed rules are appended even when the draft brings its own list, but a rule that is
  // already in it keeps its place.
  append_once(rules, str(kClosedLoopResponseRule));
  append_once(rules, str(kAdaptiveFlowResponseRule));
  bool needs_confirmation = false;
  // One confirmation slot in any step is enough, whether or not a tool step follows it.
  for (const Json& step : steps) {
    for (const std::string& name : step_texts(step, "expected_user_info")) {
      needs_confirmation = needs_confirmation || name.ends_with(kConfirmedSuffix);
    }
  }
  if (needs_confirmation) append_once(rules, str(kConfirmationFlowResponseRule));

  Json card = Json::object();
  for (const char* key : {"skill_id", "name", "version", "description"}) {
    card[key] = trimmed_text(json::member(draft, key)).value_or(fallback[key].get<std::string>());
  }
  const std::optional<std::string> domain = trimmed_text(json::member(draft, "business_domain"));
  card["business_domain"] = domain ? Json(*domain) : fallback["business_domain"];
  for (const char* key : {"trigger_intents", "user_utterance_examples", "goal"}) {
    card[key] = to_json_list(text_list_or(json::member(draft, key), step_texts(fallback, key)));
  }
  card["required_info"] = to_json_list(required);
  // Reads the steps, so it must stay ahead of the line that moves them into the card.
  card["slot_filling_policy"] =
      slot_filling_policy(json::member(draft, "slot_filling_policy"), fallback["slot_filling_policy"], required, steps);
  card["response_rules"] = to_json_list(rules);
  card["nodes"] = std::move(steps);
  card["edges"] = std::move(edges);
  card["start_node_id"] = start;
  card["terminal_node_ids"] = to_json_list(terminals);
  card["interruption_policy"] =
      interruption_policy(json::member(draft, "interruption_policy"), fallback["interruption_policy"]);

  // Parsing is the last gate: SkillCardError leaves the function from here when the assembled card
  // is not valid.
  RepairedCard valid = skill_card_with_unique_step_ids(parse_skill_card(card));
  add(valid.warnings);
  add(tool_resolution_warnings(suggestions));

  SkillDistillResponse response;
  response.draft_skill = std::move(valid.card);
  // Compacted only now, when each stage has added its warnings, so repeats across stages are
  // dropped as well.
  response.warnings = compact_warnings(warnings);
  response.tool_suggestions = retained_suggestions(suggestions);
  return response;
}

}  // namespace quorvia::skills
