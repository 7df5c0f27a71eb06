/*
 * Turns a model's answer to an edit request into a new version of a skill card while holding the
 * change to the parts the user selected. Both entry points build the same payload, call the model
 * and pass the answer to normalize_response, which applies patches or reads a whole draft, merges
 * the targeted parts into the current card, drops actions of unknown tools and makes step ids
 * unique. The self-review then runs, and its cards go through the same function with the same
 * request, so they are held to the same targets. The blocking form lets a failed edit throw; the
 * streamed form tries one repair and then keeps the current card.
 */
#include "app/skills/skill_editor.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/skills/card_normaliser.h"
#include "app/skills/llm_limits.h"
#include "app/skills/skill_reflection.h"
#include "app/skills/step_ids.h"
#include "app/skills/tool_catalogue.h"

namespace quorvia::skills {

namespace {

// Besides being thrown, this text is what the repair request gives the model as previous_error
// when the streamed answer holds no object.
constexpr std::string_view kNotObject = "模型输出不是 JSON object";
constexpr std::string_view kDefaultMessage = "已完成选中部分的改写。";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Tests the prefix only, so a target naming a step that does not exist still counts as one. The
// bare word nodes does not.
bool is_step_target(std::string_view target) { return target.starts_with("nodes.") || target.starts_with("nodes["); }

bool is_identifier(std::string_view s) {
  // The cast matters: the character functions are undefined for negative values, which bytes of
  // non-ASCII text can have where char is signed.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string node_id_of(const Json& node) { return json::value_text(json::member(node, "node_id")); }

std::optional<std::size_t> bracket_index(std::string_view path, std::string_view& rest) {
  if (!path.starts_with("nodes[")) return std::nullopt;
  const std::size_t close = path.find(']');
  if (close == std::string_view::npos || close == 6) return std::nullopt;
  const std::string_view digits = path.substr(6, close - 6);
  // At most nine digits are accepted. The largest value, 999999999, fits an unsigned long of 32
  // bits, so the conversion below cannot throw.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      digits.size() > 9) {
    return std::nullopt;
  }
  rest = path.substr(close + 1);
  return static_cast<std::size_t>(std::stoul(std::string(digits)));
}

// A step addressed by a patch path: its position, and the field when the path names one of the step fields.
struct StepPath {
  std::size_t index = 0;
  std::optional<std::string> field;
};

// The part after the step: nothing (the whole step) or "." and a field name; nullopt for anything else.
std::optional<StepPath> with_remainder(std::size_t index, std::string_view rest) {
  if (rest.empty()) return StepPath{index, std::nullopt};
  if (!rest.starts_with(".") || !is_identifier(rest.substr(1))) return std::nullopt;
  const std::string field(rest.substr(1));
  return StepPath{index, listed(kNodeFields, field) ? std::optional<std::string>(field) : std::nullopt};
}

// Finds the step a path means, trying the index form, then an id that ends at the first dot, then
// ids that contain dots. The result is a position in the nodes passed in, so it holds only until
// that list is changed.
std::optional<StepPath> resolve_step_path(std::string_view path, const Json& nodes) {
  const std::size_t count = nodes.is_array() ? nodes.size() : 0;
  std::string_view rest;
  if (const std::optional<std::size_t> index = bracket_index(path, rest)) {
    if (*index >= count) return std::nullopt;
    return with_remainder(*index, rest);
  }
  if (!path.starts_with("nodes.")) return std::nullopt;
  const std::string_view tail = path.substr(6);
  const std::size_t dot = tail.find('.');
  // For nodes.ask.name the tail is "ask.name" and the head "ask". Without a dot the head is the
  // whole tail, because substr accepts npos as a length.
  const std::string_view head = tail.substr(0, dot);
  for (std::size_t i = 0; i < count; ++i) {
    if (node_id_of(nodes[i]) == head) {
      if (auto resolved = with_remainder(i, dot == std::string_view::npos ? std::string_view() : tail.substr(dot))) {
        return resolved;
      }
      // The first step with this id decides; if what follows does not fit it, the search goes on
      // with dotted ids. With steps a and a.b, the path nodes.a.b.name fails for a, since "b.name"
      // is no identifier, and the loop below then finds a.b with ".name" left over.
      break;
    }
  }
  // A step id with dots of its own: the longest id that the path continues with its end or "." and a field.
  std::optional<StepPath> best;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = node_id_of(nodes[i]);
    // Only an id longer than the best so far is tried, so of two equal ids the first one wins.
    if (id.empty() || id.size() <= best_length || !tail.starts_with(id)) continue;
    if (auto resolved = with_remainder(i, tail.substr(id.size()))) {
      best = resolved;
      best_length = id.size();
    }
  }
  return best;
}

// Accepts a basic field with or without its prefix: basic.name and name lead to the same field.
std::optional<std::string> basic_field_of(std::string_view path) {
  if (path.starts_with("basic.")) path.remove_prefix(6);
  if (listed(kBasicFields, path)) return std::string(path);
  return std::nullopt;
}

// Decides whether a patch path lies within the targets. The card must have a nodes key, and it has
// to be the card as patched so far, since ids and positions are looked up in it.
bool patch_allowed(std::string_view path, const Json& card, const std::vector<std::string>& targets) {
  const bool all = targets.size() == 1 && targets[0] == "all";
  const bool basic = basic_field_of(path).has_value();
  const std::optional<StepPath> step = resolve_step_path(path, card["nodes"]);
  if (all) return basic || path == "nodes" || step.has_value();
  auto targeted = [&](std::string_view target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  };
  if (basic) return targeted("basic");
  // A patch of the whole list is let through as soon as one step is targeted. How much of it is
  // kept is settled later, in merge_targets.
  if (path == "nodes")
    return std::any_of(targets.begin(), targets.end(), [](const std::string& t) { return is_step_target(t); });
  if (!step) return false;
  // The target and the path may address the same step in different ways. With reply at position 1,
  // the target nodes[1] permits the path nodes.reply, and the target nodes.reply permits nodes[1].
  return targeted("nodes[" + std::to_string(step->index) + "]") ||
         targeted("nodes." + node_id_of(card["nodes"][step->index]));
}

struct PatchResult {
  std::optional<Json> card;  // set when at least one patch was applied
  // The refused paths, trimmed, in the order of the answer and with repeats; normalize_response
  // joins them into one warning.
  std::vector<std::string> ignored_paths;
};

// Applies the answer's patches one after another to a JSON copy of the current card. Nothing is
// validated here: the caller parses the result, so a value of the wrong type shows up there.
// Without a patches array the result is empty and the caller looks for a whole draft instead.
PatchResult skill_from_patches(const Json& answer, const SkillCard& current, const std::vector<std::string>& targets) {
  PatchResult result;
  const Json& patches = json::member(answer, "patches");
  if (!patches.is_array()) return result;
  Json working = skill_card_to_json(current);
  // Stays false when no patch took effect, whether refused or carrying an unusable value. The card
  // is then left unset, so the caller does not mistake an untouched copy for an edit.
  bool applied = false;
  for (const Json& patch : patches) {
    if (!patch.is_object()) continue;
    const std::string path = text::trim(json::value_text(json::member(patch, "path")));
    if (path.empty()) continue;
    // The check uses the working copy because an earlier patch may have replaced the list or
    // renamed a step, and later paths refer to that state.
    if (!patch_allowed(path, working, targets)) {
      result.ignored_paths.push_back(path);
      continue;
    }
    const Json& value = json::member(patch, "value");
    if (const std::optional<std::string> field = basic_field_of(path)) {
      working[*field] = value;
      applied = true;
    } else if (path == "nodes") {
      // A value that is not an array is dropped without being recorded: ignored_paths holds only
      // paths outside the targets.
      if (value.is_array()) {
        working["nodes"] = value;
        applied = true;
      }
    } else if (const std::optional<StepPath> step = resolve_step_path(path, working["nodes"])) {
      Json& node = working["nodes"][step->index];
      // An earlier patch of the whole list may have put something other than an object at this
      // position, so the node is checked before a field is set on it.
      if (step->field && node.is_object()) {
        node[*step->field] = value;
        applied = true;
      } else if (!step->field && value.is_object()) {
        // The step is replaced, not merged, so fields that the value leaves out are gone from the
        // working copy.
        node = value;
        applied = true;
      }
    }
  }
  if (applied) result.card = std::move(working);
  return result;
}

// Moves each reference to a step from its old id to the new one: start, terminals and both ends of
// the edges. The step itself must already carry the new id, as this function does not touch the
// nodes.
void rename_references(Json& card, const std::string& from, const std::string& to) {
  if (card["start_node_id"] == from) card["start_node_id"] = to;
  for (Json& id : card["terminal_node_ids"]) {
    if (id == from) id = to;
  }
  for (Json& edge : card["edges"]) {
    if (edge["source_node_id"] == from) edge["source_node_id"] = to;
    if (edge["next_node_id"] == from) edge["next_node_id"] = to;
  }
}

std::vector<std::string> ids_of(const Json& nodes) {
  std::vector<std::string> ids;
  for (const Json& node : nodes) ids.push_back(node_id_of(node));
  return ids;
}

// Tells whether steps were added, removed or reordered, in which case copying single steps would
// not be enough. Edits that target no step never count, so a change to the basic fields cannot
// bring in another list of steps.
bool structure_changed(const Json& current, const Json& candidate, const std::vector<std::string>& targets) {
  if (std::none_of(targets.begin(), targets.end(), [](const std::string& t) { return is_step_target(t); }))
    return false;
  if (current["nodes"].size() != candidate["nodes"].size()) return true;
  std::vector<std::string> a = ids_of(current["nodes"]);
  std::vector<std::string> b = ids_of(candidate["nodes"]);
  if (a == b) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Equal only after sorting means the same ids in another order: a, b, c against a, c, b is a
  // change of structure. With a, b against a, x the sorted lists differ too; that is a renamed
  // step, which apply_targets handles by moving the references.
  return a == b;
}

// Picks the candidate's counterpart of a current step. A target given by index takes the same
// position; otherwise the id is looked up first, and the position serves when the id is gone or
// ambiguous.
std::optional<Json> replacement_step(const Json& candidate_nodes, const Json& current_step, std::size_t position,
                                     bool by_index) {
  if (by_index && position < candidate_nodes.size()) return candidate_nodes[position];
  const std::string id = node_id_of(current_step);
  if (!id.empty()) {
    std::optional<Json> same;
    // An id that occurs more than once in the candidate does not say which step is meant, so it is
    // not used and the position decides.
    int count = 0;
    for (const Json& node : candidate_nodes) {
      if (node_id_of(node) == id) {
        same = node;
        ++count;
      }
    }
    if (count == 1) return same;
  }
  // Reached, for example, when the model renamed the step: its old id is no longer found, but it
  // still stands at the same position.
  if (position < candidate_nodes.size()) return candidate_nodes[position];
  return std::nullopt;
}

// Starts from the current card and copies over only the targeted parts of the candidate. Edges,
// start and terminals stay as they were, apart from ids that follow a renamed step, so a model's
// changes to untargeted steps are lost here on purpose.
SkillCard apply_targets(const SkillCard& current_card, const SkillCard& candidate_card,
                        const std::vector<std::string>& targets) {
  Json result = skill_card_to_json(current_card);
  const Json candidate = skill_card_to_json(candidate_card);
  for (const std::string& target : targets) {
    if (target == "basic") {
      for (std::string_view field : kBasicFields) result[std::string(field)] = candidate[std::string(field)];
      // The parsed card is discarded; the call is made for its checks, so that a bad value is
      // reported at the target that brought it in.
      parse_skill_card(result);
      continue;
    }
    std::optional<std::size_t> position;
    bool by_index = false;
    std::string_view rest;
    // Only a whole step is accepted as an index target. For nodes[0].name the rest is not empty,
    // position stays unset and the target is skipped.
    if (const std::optional<std::size_t> index = bracket_index(target, rest); index && rest.empty()) {
      if (*index < result["nodes"].size()) position = *index;
      by_index = true;
    } else if (target.starts_with("nodes.")) {
      const std::string id = target.substr(6);
      for (std::size_t i = 0; i < result["nodes"].size() && !position; ++i) {
        if (node_id_of(result["nodes"][i]) == id) position = i;
      }
    }
    // A target whose step is not in the current card changes nothing and is not an error.
    if (!position) continue;
    Json& step = result["nodes"][*position];
    const std::optional<Json> replacement = replacement_step(candidate["nodes"], step, *position, by_index);
    if (!replacement) continue;
    // Taken before the copy below, because step refers into result and its node_id may be
    // overwritten.
    const std::string old_id = node_id_of(step);
    for (std::string_view field : kNodeFields) step[std::string(field)] = (*replacement)[std::string(field)];
    const std::string new_id = node_id_of(step);
    // Without this, a step renamed from reply to answer would leave the edge from ask pointing at
    // reply. Empty ids are left out, as they identify no step and would match unrelated
    // references.
    if (!old_id.empty() && !new_id.empty() && old_id != new_id) rename_references(result, old_id, new_id);
    parse_skill_card(result);
  }
  return parse_skill_card(result);
}

// Anything but an array gives an empty list. Blank items are dropped, while the others keep their
// surrounding spaces.
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    std::string text = json::value_text(item);
    if (!text::is_blank(text)) out.push_back(std::move(text));
  }
  return out;
}

// Compares against the list as it grows, so repeats within more are dropped as well. Appending to
// an empty list therefore removes duplicates and keeps the first occurrences in order.
void append_missing(std::vector<std::string>& to, const std::vector<std::string>& more) {
  for (const std::string& item : more) {
    if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
  }
}

}  // namespace

// Gives the targets in the form the other functions expect: trimmed, without duplicates, never
// empty, and with "all" standing alone. For example " basic ", "nodes[0]", "basic" becomes basic,
// nodes[0].
std::vector<std::string> target_paths(const SkillRewriteRequest& request) {
  std::vector<std::string> targets;
  for (const std::string& path : request.target_paths) {
    std::string trimmed = text::trim(path);
    if (!trimmed.empty()) targets.push_back(std::move(trimmed));
  }
  // The single path counts only when the list yields nothing, and a request without either targets
  // the whole card.
  if (targets.empty()) {
    const std::string single = text::trim(request.target_path);
    targets.push_back(single.empty() ? std::string("all") : single);
  }
  // Collapsing to one entry is required, because patch_allowed recognises "all" only when it is
  // the sole target.
  if (std::find(targets.begin(), targets.end(), "all") != targets.end()) return {"all"};
  std::vector<std::string> unique;
  append_missing(unique, targets);
  return unique;
}

Json edit_payload(const SkillRewriteRequest& request) {
  Json targets = Json::array();
  for (const std::string& target : target_paths(request)) targets.push_back(target);
  Json conversation = Json::array();
  // Keeps the latest items of the conversation. The comparison comes first because the sizes are
  // unsigned and the subtraction would wrap around for a short conversation.
  const std::size_t from =
      request.conversation.size() > kConversationItemLimit ? request.conversation.size() - kConversationItemLimit : 0;
  for (std::size_t i = from; i < request.conversation.size(); ++i) conversation.push_back(request.conversation[i]);
  Json tools = Json::array();
  for (const Json& tool : request.available_tools) tools.push_back(tool);
  return {{"current_skill", skill_card_to_json(request.current_skill)},
          {"instruction", request.instruction},
          {"target_path", request.target_path},
          {"target_paths", std::move(targets)},
          {"target_label", json::text_or_null(request.target_label)},
          {"conversation", std::move(conversation)},
          {"available_tools", std::move(tools)}};
}

// Lists the differences in the notation of the targets: one basic entry however many basic fields
// differ, and one entry per step position. Going from two steps to three with the first two
// unchanged gives nodes[2], while a step inserted in front also marks the positions of the steps
// it pushed back.
std::vector<std::string> changed_paths(const SkillCard& before, const SkillCard& after) {
  const Json a = skill_card_to_json(before);
  const Json b = skill_card_to_json(after);
  std::vector<std::string> paths;
  for (std::string_view field : kBasicFields) {
    if (a[std::string(field)] != b[std::string(field)]) {
      paths.emplace_back("basic");
      break;
    }
  }
  const std::size_t longest = std::max(a["nodes"].size(), b["nodes"].size());
  for (std::size_t i = 0; i < longest; ++i) {
    // The bounds are tested first, so the comparison at the end only sees positions that both
    // lists have.
    if (i >= a["nodes"].size() || i >= b["nodes"].size() || a["nodes"][i] != b["nodes"][i]) {
      paths.push_back("nodes[" + std::to_string(i) + "]");
    }
  }
  return paths;
}

// Combines the current card with the model's candidate. With "all" the candidate is taken as it
// is; when the steps were added to, removed or reordered, the whole graph is taken; otherwise
// single parts are copied by apply_targets.
SkillCard merge_targets(const SkillCard& current, const SkillCard& candidate, const std::vector<std::string>& targets) {
  if (std::find(targets.begin(), targets.end(), "all") != targets.end()) return candidate;
  const Json current_json = skill_card_to_json(current);
  const Json candidate_json = skill_card_to_json(candidate);
  if (!structure_changed(current_json, candidate_json, targets)) return apply_targets(current, candidate, targets);
  Json result = current_json;
  // Steps and edges are taken together, since the old edges could name steps that the new list no
  // longer has.
  result["nodes"] = candidate_json["nodes"];
  result["edges"] = candidate_json["edges"];
  // A candidate that left out its start or its terminals keeps the current ones instead of
  // clearing them.
  if (!candidate.start_node_id.empty()) result["start_node_id"] = candidate.start_node_id;
  if (!candidate.terminal_node_ids.empty()) result["terminal_node_ids"] = candidate_json["terminal_node_ids"];
  // A change of structure does not open the basic fields: they follow only if they were targeted
  // themselves.
  if (std::find(targets.begin(), targets.end(), "basic") != targets.end()) {
    for (std::string_view field : kBasicFields) result[std::string(field)] = candidate_json[std::string(field)];
  }
  return parse_skill_card(result);
}

// The one way from a model answer to a response, used for the first answer, the repair and the
// review alike. Throws AnswerFormatError for anything but an object, and passes on the failure of
// a card that cannot be parsed. The order matters: merging comes before the tool check, so that
// the check covers the steps that will be returned.
SkillRewriteResponse normalize_response(const Json& answer, const SkillRewriteRequest& request) {
  if (!answer.is_object()) throw AnswerFormatError(std::string(kNotObject));
  const std::vector<std::string> targets = target_paths(request);
  const PatchResult patched = skill_from_patches(answer, request.current_skill, targets);
  std::vector<std::string> warnings = texts_of(json::member(answer, "warnings"));
  if (!patched.ignored_paths.empty()) {
    warnings.push_back("已忽略越界改写路径：" + text::join(patched.ignored_paths, ", "));
  }

  const Json& draft = json::member(answer, "draft_skill");
  // Patches that took effect come first, then a whole draft_skill; failing both, the answer itself
  // is read as a card.
  const SkillCard candidate = parse_skill_card(patched.card ? *patched.card : draft.is_object() ? draft : answer);
  SkillCard merged = merge_targets(request.current_skill, candidate, targets);

  const ToolContext tools = tool_context(request);
  // The full list serves three purposes: its names decide which unknown tool actions may stay, its
  // gaps become warnings, and only the retained part goes into the response.
  const std::vector<ToolSuggestion> suggestions = normalize_tool_suggestions(answer_mentions(answer), tools);
  const Json merged_json = skill_card_to_json(merged);
  CleanedSteps cleaned = remove_unknown_tool_actions(merged_json["nodes"], tools.available_tools,
                                                     tool_action_names_from_suggestions(suggestions));
  // A card without steps has no actions to clean and stays as merged.
  if (!merged.nodes.empty()) {
    Json with_actions = merged_json;
    with_actions["nodes"] = std::move(cleaned.steps);
    merged = parse_skill_card(with_actions);
  }
  // Done last on the card, after the cleaned steps have been parsed back, so the ids returned are
  // the ones checked for uniqueness.
  RepairedCard repaired = skill_card_with_unique_step_ids(merged);

  SkillRewriteResponse response;
  response.assistant_message = text::trim(json::value_text(json::member(answer, "assistant_message")));
  if (response.assistant_message.empty()) response.assistant_message = std::string(kDefaultMessage);
  append_missing(warnings, repaired.warnings);
  for (const std::string& name : cleaned.missing_names) {
    append_missing(
        warnings,
        {"改写结果引用了未配置工具 " + name +
         "，已移出 allowed_actions；如确需该工具，模型必须在 tool_mentions 中提供来自上下文的完整工具提及。"});
  }
  const std::vector<std::string> incomplete = tool_resolution_warnings(suggestions);
  warnings.insert(warnings.end(), incomplete.begin(), incomplete.end());
  response.warnings = compact_warnings(warnings);
  response.changed_paths = texts_of(json::member(answer, "changed_paths"));
  // The model's own list is preferred. The comparison runs only when that list is empty and the
  // card really differs, so an edit without effect reports no paths.
  if (response.changed_paths.empty() &&
      skill_card_to_json(repaired.card) != skill_card_to_json(request.current_skill)) {
    response.changed_paths = changed_paths(request.current_skill, repaired.card);
  }
  // The card is moved out only after the comparison above has read it.
  response.draft_skill = std::move(repaired.card);
  response.tool_suggestions = retained_suggestions(suggestions);
  return response;
}

SkillEditor::SkillEditor(const config::Settings& settings, const security::SecretContext& secrets,
                         std::filesystem::path resource_dir, std::chrono::milliseconds chunk_pause)
    : settings_(settings), secrets_(secrets), resource_dir_(std::move(resource_dir)), chunk_pause_(chunk_pause) {}

namespace {

ReviewInput edit_review_input(const Json& payload, const SkillRewriteResponse& answer) {
  return ReviewInput{"rewrite", payload, answer.draft_skill, answer.warnings, answer.tool_suggestions};
}

}  // namespace

// Has no repair step: a model failure, or a first answer that cannot be used, reaches the caller
// as an exception.
SkillRewriteResponse SkillEditor::rewrite(const SkillRewriteRequest& request, const db::ModelConfig& config) const {
  const std::string system_prompt = llm::read_prompt(kEditorPromptFile, resource_dir_);
  llm::LLMClient client(skill_model_config(config), settings_, secrets_);
  const Json payload = edit_payload(request);
  Json answer;
  {
    // Lives only for the edit call; the block ends it before the review makes calls of its own.
    const observability::LlmOperation operation{std::string(kSkillRewriteOperation)};
    answer = client.generate_json(system_prompt, payload);
  }
  const SkillRewriteResponse first = normalize_response(answer, request);
  // Merges against the card of the request, not against the first answer. A review that touches an
  // untargeted step is thus cut back in the same way as the edit itself.
  const std::function<SkillRewriteResponse(const Json&)> normalise = [&](const Json& reviewed) {
    return normalize_response(reviewed, request);
  };
  SkillRewriteResponse result =
      reflect_skill_response<SkillRewriteResponse>(client, resource_dir_, edit_review_input(payload, first), normalise);
  // The review's response gets its message from the review's own answer or from the default text.
  // The user should read the reply to the instruction, so the first one is put back.
  result.assistant_message = first.assistant_message;
  return result;
}

bool SkillEditor::stream_text(const SkillRewriteRequest& request, const db::ModelConfig& config,
                              const SkillEventSink& emit) const {
  // Prompt, client and payload are prepared before the first status, so a failure in them throws
  // without an event having been sent.
  const std::string system_prompt = llm::read_prompt(kEditorPromptFile, resource_dir_);
  llm::LLMClient client(skill_model_config(config), settings_, secrets_);
  const Json payload = edit_payload(request);

  if (!send_status(emit, "模型正在分析改写范围")) return false;
  // Keeps what arrived even if the stream breaks off; the repair request shows it to the model as
  // previous_output.
  std::string output;
  std::string error;
  std::optional<SkillRewriteResponse> answer;
  // Leaves either answer set or error filled. Only the two failures that a repair could cure are
  // caught; others pass through.
  auto read = [&]() {
    try {
      answer = normalize_response(read_answer_object(output, kNotObject), request);
    } catch (const AnswerFormatError& e) {
      error = e.what();
    } catch (const SkillCardError& e) {
      error = e.what();
    }
  };
  try {
    const observability::LlmOperation operation{std::string(kSkillRewriteOperation)};
    // The pieces are collected and not forwarded, since an unfinished patch is of no use to the
    // client. A sink that wants to stop is therefore noticed at the next status, not during the
    // stream.
    client.generate_text_stream(system_prompt, payload, [&](std::string_view piece) {
      output += piece;
      return true;
    });
    if (!send_status(emit, "正在校验局部改写结果")) return false;
    read();
  } catch (const llm::LLMError& e) {
    // Sent on this path too, so the client sees the same sequence whether the stream ended well or
    // broke off.
    if (!send_status(emit, "正在校验局部改写结果")) return false;
    error = e.what();
  }

  if (!answer) {
    if (!send_status(emit, "模型输出需要修复，正在重试一次")) return false;
    // A copy of the full payload, so the repair still has the card, the instruction and the
    // targets beside the failed output.
    Json repair = payload;
    repair["previous_output"] = output;
    repair["previous_error"] = error;
    repair["repair_instruction"] = kEditRepairInstruction;
    try {
      const observability::LlmOperation operation{std::string(kSkillRewriteOperation)};
      // The repair asks for a whole answer, and output changes only if the call succeeds. When it
      // fails, error takes the new reason, so the warning below names the latest failure.
      output = client.generate_text(system_prompt, repair);
      read();
    } catch (const llm::LLMError& e) {
      error = e.what();
    }
  }

  SkillRewriteResponse result;
  if (!answer) {
    // The kept card is what the user sees as "kept": no review may change it afterwards.
    if (!send_status(emit, "模型改写失败，正在保留原版本")) return false;
    result.draft_skill = request.current_skill;
    result.assistant_message = "改写失败，已保留当前技能内容。";
    result.warnings = {"模型未能完成局部改写：" + error};
  } else {
    if (!send_status(emit, "正在校验改写范围与工具接入")) return false;
    const std::function<SkillRewriteResponse(const Json&)> normalise = [&](const Json& reviewed) {
      return normalize_response(reviewed, request);
    };
    // An empty result means that the sink stopped during the review, so nothing more is sent.
    std::optional<SkillRewriteResponse> reviewed = reflect_skill_response_stream<SkillRewriteResponse>(
        client, resource_dir_, edit_review_input(payload, *answer), normalise, emit);
    if (!reviewed) return false;
    if (!send_status(emit, "正在整理校验后的改写结果")) return false;
    result = std::move(*reviewed);
    result.assistant_message = answer->assistant_message;
  }
  // The message goes out only now, after the review, so the client never receives text for an edit
  // that was still being checked.
  if (!send_chunks(emit, "message_chunk", result.assistant_message, kEditMessageChunkChars, chunk_pause_)) return false;
  // Returns the sink's own answer, so a stop at the last event is reported like an earlier one.
  return emit("complete", rec::to_json(result));
}

}  // namespace quorvia::skills
