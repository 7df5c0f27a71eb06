// The skill graph as the turn engine reads it: walk order, the current step and the state tests.
#include "app/core/skill_graph_walk.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <utility>

#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/next_step.h"
#include "app/core/slot_value.h"
#include "app/core/step_agent.h"

namespace quorvia::core {

namespace {

// Compared with starts_with, colon included: "call_tool:lookup" counts as a tool action, a bare
// "call_tool" does not. Both step_calls_tool and the terminal test rely on it.
constexpr std::string_view kCallToolPrefix = "call_tool:";
// Besides tool calls, these are the only actions a terminal position tolerates; one action outside
// the list makes is_terminal_skill_position false.
constexpr std::array<std::string_view, 5> kTerminalActions = {"ask_user", "answer_user", "continue_flow",
                                                              "handoff_human", "ask_clarification"};

using json::member;

std::string node_id(const Json& node) { return json::value_text(member(node, "node_id")); }

// Only a JSON number counts. A priority stored as the text "2" reads as 0.0 and therefore sorts
// ahead of a numeric 1; a negative number sorts ahead of a missing one.
double edge_priority(const Json& edge) {
  const Json& priority = member(edge, "priority");
  return priority.is_number() ? priority.get<double>() : 0.0;
}

// Anything but an array reads as an empty list. Items are neither trimmed nor deduplicated, so
// later comparisons see them as the card has them.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) out.push_back(json::value_text(item));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An empty field list is satisfied, so a step that expects nothing from the user never holds the
// flow back here.
bool fields_satisfied(const Json& slots, const std::vector<std::string>& fields) {
  return std::all_of(fields.begin(), fields.end(),
                     [&](const std::string& field) { return skill_slot_satisfied(slots, field); });
}

// The skill-level required_info names, as written (blank ones are satisfied anyway).
std::vector<std::string> required_info(const db::Skill& skill) {
  return text_list(member(skill.content_json, "required_info"));
}

std::vector<std::string> terminal_node_ids(const db::Skill& skill) {
  return text_list(member(skill.content_json, "terminal_node_ids"));
}

// A session without an active step passes "" on, which current_skill_step answers with none; the
// state tests below then return false.
std::optional<Json> current_step(const db::Skill& skill, const db::ChatSession& chat_session) {
  return current_skill_step(skill, chat_session.active_step_id.value_or(""));
}

bool step_calls_tool(const std::vector<std::string>& actions) {
  return std::any_of(actions.begin(), actions.end(),
                     [](const std::string& action) { return action.starts_with(kCallToolPrefix); });
}

}  // namespace

std::vector<Json> skill_nodes(const db::Skill& skill) {
  std::vector<Json> nodes;
  const Json& entries = member(skill.content_json, "nodes");
  if (!entries.is_array()) return nodes;
  for (const Json& node : entries) {
    if (node.is_object()) nodes.push_back(node);
  }
  return nodes;
}

// The transparent comparator std::less<> lets callers look up a group by string_view without
// building a string first.
std::map<std::string, std::vector<Json>, std::less<>> graph_outgoing_edges(const db::Skill& skill) {
  std::map<std::string, std::vector<Json>, std::less<>> groups;
  const Json& entries = member(skill.content_json, "edges");
  if (!entries.is_array()) return groups;
  for (const Json& edge : entries) {
    if (!edge.is_object()) continue;
    const std::string source = json::value_text(member(edge, "source_node_id"));
    const std::string target = json::value_text(member(edge, "next_node_id"));
    // Only blank ends are dropped here. Whether the target is a real node is left to the callers
    // that need the node itself.
    if (source.empty() || target.empty()) continue;
    groups[source].push_back(edge);
  }
  for (auto& [source, edges] : groups) {
    // The sort has to be stable, because stored order breaks ties: priorities 2, missing, 0, 1
    // come out as missing, 0, 1, 2.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Json& a, const Json& b) { return edge_priority(a) < edge_priority(b); });
  }
  return groups;
}

// The walk works on positions in the node list, not on ids, so nodes with a blank or repeated id
// still appear: the last loop adds them, and the result is as long as skill_nodes.
std::vector<Json> ordered_skill_nodes(const db::Skill& skill) {
  const std::vector<Json> nodes = skill_nodes(skill);
  std::vector<Json> ordered;
  if (nodes.empty()) return ordered;

  // The first node of each id answers for that id.
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string id = node_id(nodes[i]);
    if (!id.empty()) index_of.emplace(id, i);
  }
  const auto edges = graph_outgoing_edges(skill);

  std::string start = text::trim(json::value_text(member(skill.content_json, "start_node_id")));
  // A missing or unknown start id falls back to the first stored node, so the walk does not depend
  // on the card naming a valid start.
  if (!index_of.contains(start)) start = node_id(nodes.front());

  // Depth first with an explicit stack: a node is listed when popped for the first time and its targets are
  // pushed in reverse priority, which lists the nodes exactly as the recursive walk would.
  std::vector<bool> visited(nodes.size(), false);
  std::vector<std::size_t> stack;
  // If that fallback node has a blank id, nothing is found in the index and the stack stays empty;
  // the nodes are then listed in stored order by the final loop.
  if (const auto it = index_of.find(start); it != index_of.end()) stack.push_back(it->second);
  while (!stack.empty()) {
    const std::size_t index = stack.back();
    stack.pop_back();
    // A node can sit on the stack twice, since the push below only looks at visited. With edges A
    // to B, A to C and B to C, C is pushed by both A and B; the second pop is skipped here and the
    // order is A, B, C. The same check ends the walk on a cycle.
    if (visited[index]) continue;
    visited[index] = true;
    ordered.push_back(nodes[index]);
    const auto group = edges.find(node_id(nodes[index]));
    if (group == edges.end()) continue;
    // The stack returns the last push first. For targets B (priority 1) and C (priority 2), C is
    // pushed before B, so B and all it leads to are listed before C.
    for (auto edge = group->second.rbegin(); edge != group->second.rend(); ++edge) {
      const auto target = index_of.find(json::value_text(member(*edge, "next_node_id")));
      if (target != index_of.end() && !visited[target->second]) stack.push_back(target->second);
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!visited[i]) ordered.push_back(nodes[i]);
  }
  return ordered;
}

// Absent and null values take the default, while a value of an unexpected type is passed through
// unchanged. Both ids come from node_id alone: a node that carries just "step_id" or "id" yields a
// step whose ids are null.
Json node_as_step(const Json& node) {
  auto value_or = [&](std::string_view key, Json fallback) {
    const Json& value = member(node, key);
    return value.is_null() ? fallback : value;
  };
  const Json id = value_or("node_id", nullptr);
  return Json{{"step_id", id},
              {"node_id", id},
              {"type", value_or("type", nullptr)},
              {"name", value_or("name", nullptr)},
              {"instruction", value_or("instruction", nullptr)},
              {"optional", value_or("optional", false)},
              {"condition", value_or("condition", nullptr)},
              {"expected_user_info", value_or("expected_user_info", Json::array())},
              {"allowed_actions", value_or("allowed_actions", Json::array())},
              {"knowledge_scope", value_or("knowledge_scope", Json::object())},
              {"retry_policy", value_or("retry_policy", Json::object())},
              {"metadata", value_or("metadata", Json::object())}};
}

// Looks at node_id only, unlike current_skill_step, which also accepts "step_id" and "id". The
// blank id is refused first so that it cannot match a node whose own id reads as blank.
bool skill_has_step(const db::Skill& skill, std::string_view step_id) {
  if (step_id.empty()) return false;
  const std::vector<Json> nodes = skill_nodes(skill);
  return std::any_of(nodes.begin(), nodes.end(), [&](const Json& node) { return node_id(node) == step_id; });
}

// The card's start id is used only when a node has it; otherwise the head of the walk order
// decides. If that node's id is blank the result is none, and later nodes are not tried.
std::optional<std::string> first_step_id(const db::Skill& skill) {
  const std::string start = text::trim(json::value_text(member(skill.content_json, "start_node_id")));
  if (skill_has_step(skill, start)) return start;
  const std::vector<Json> ordered = ordered_skill_nodes(skill);
  if (ordered.empty()) return std::nullopt;
  std::string first = node_id(ordered.front());
  if (first.empty()) return std::nullopt;
  return first;
}

// Keeps the priority order of the edges. An edge to an unknown node is skipped, and two edges to
// the same target give that step twice.
std::vector<Json> next_steps_from_graph(const db::Skill& skill, std::string_view active_step_id) {
  std::vector<Json> steps;
  if (active_step_id.empty()) return steps;
  const auto edges = graph_outgoing_edges(skill);
  const auto group = edges.find(active_step_id);
  if (group == edges.end()) return steps;
  const std::vector<Json> nodes = skill_nodes(skill);
  for (const Json& edge : group->second) {
    const std::string target = json::value_text(member(edge, "next_node_id"));
    const auto node =
        std::find_if(nodes.begin(), nodes.end(), [&](const Json& candidate) { return node_id(candidate) == target; });
    if (node != nodes.end()) steps.push_back(node_as_step(*node));
  }
  return steps;
}

// Searches in walk order, and each node is tried under all three keys before the next one. If
// several nodes match, the one the walk reaches first wins, even when it matches by "id" and a
// later one by node_id.
std::optional<Json> current_skill_step(const db::Skill& skill, std::string_view active_step_id) {
  if (active_step_id.empty()) return std::nullopt;
  for (const Json& node : ordered_skill_nodes(skill)) {
    if (node_id(node) == active_step_id || json::value_text(member(node, "step_id")) == active_step_id ||
        json::value_text(member(node, "id")) == active_step_id) {
      return node_as_step(node);
    }
  }
  return std::nullopt;
}

// For example, a queue of " b ", "a", "b" and "" gives "b", "a".
std::vector<std::string> graph_pending_steps(const db::ChatSession& chat_session) {
  std::vector<std::string> steps;
  const Json& queued = member(chat_session.slots_json, kGraphPendingStepsSlot);
  if (!queued.is_array()) return steps;
  for (const Json& entry : queued) {
    std::string id = text::trim(json::value_text(entry));
    if (!id.empty() && !contains(steps, id)) steps.push_back(std::move(id));
  }
  return steps;
}

std::vector<Json> tool_call_history(const Json& slots) {
  std::vector<Json> history;
  const Json& entries = member(slots, kToolCallHistorySlot);
  if (!entries.is_array()) return history;
  for (const Json& entry : entries) {
    if (entry.is_object()) history.push_back(entry);
  }
  return history;
}

// Key order in the arguments does not matter: {"b":1,"a":2} and {"a":2,"b":1} give the same text.
// Null arguments and an empty object do differ.
std::string tool_signature(std::string_view tool_name, const Json& arguments) {
  return json::dump_sorted(Json{{"tool_name", tool_name}, {"arguments", arguments}});
}

// Must build the same two-key shape as tool_signature, or a stored call would never compare equal
// to a new one.
std::string tool_history_signature(const Json& item) {
  return json::dump_sorted(Json{{"tool_name", member(item, "tool_name")}, {"arguments", member(item, "arguments")}});
}

bool skill_slot_satisfied(const Json& slots, std::string_view field) { return slot_filled(slots, field); }

bool actions_allow_final_reply(const std::vector<std::string>& actions) { return contains(actions, "answer_user"); }

bool current_step_expected_info_satisfied(const db::Skill& skill, const db::ChatSession& chat_session) {
  const std::optional<Json> step = current_step(skill, chat_session);
  return step && fields_satisfied(chat_session.slots_json, step_expected_fields(*step));
}

// Looser than is_answer_ready_skill_state: it asks neither for a terminal node nor for the skill's
// required_info.
bool current_step_can_finish_after_tool(const db::Skill& skill, const db::ChatSession& chat_session) {
  const std::optional<Json> step = current_step(skill, chat_session);
  return step && actions_allow_final_reply(step_actions(*step)) &&
         fields_satisfied(chat_session.slots_json, step_expected_fields(*step));
}

// Either sign is enough, the node's type or one of its actions. The type is trimmed and lowercased
// first, so " Tool_Call " counts too.
bool current_step_requires_tool_execution(const db::Skill& skill, const db::ChatSession& chat_session) {
  const std::optional<Json> step = current_step(skill, chat_session);
  if (!step) return false;
  return text::to_lower(text::trim(json::value_text(member(*step, "type")))) == "tool_call" ||
         step_calls_tool(step_actions(*step));
}

// Four conditions must hold: the id is listed as terminal, a node matches it, the step's fields
// and the skill's required_info are filled, and no action falls outside the permitted ones.
bool is_terminal_skill_position(const db::Skill& skill, std::string_view step_id, const Json& slots) {
  if (step_id.empty() || !contains(terminal_node_ids(skill), step_id)) return false;
  const std::optional<Json> step = current_skill_step(skill, step_id);
  if (!step) return false;
  if (!fields_satisfied(slots, step_expected_fields(*step)) || !fields_satisfied(slots, required_info(skill))) {
    return false;
  }
  const std::vector<std::string> actions = step_actions(*step);
  // An empty action list passes, because all_of holds for nothing.
  return std::all_of(actions.begin(), actions.end(), [](const std::string& action) {
    return action.starts_with(kCallToolPrefix) ||
           std::find(kTerminalActions.begin(), kTerminalActions.end(), action) != kTerminalActions.end();
  });
}

bool is_terminal_skill_state(const db::Skill& skill, const db::ChatSession& chat_session) {
  return is_terminal_skill_position(skill, chat_session.active_step_id.value_or(""), chat_session.slots_json);
}

// Needs "answer_user" among the actions but accepts others beside it, whereas the terminal test
// accepts no foreign action. A terminal step with only "ask_user" can be terminal yet not answer
// ready; one with "answer_user" and an unlisted action is the reverse.
bool is_answer_ready_skill_state(const db::Skill& skill, const db::ChatSession& chat_session) {
  const std::optional<Json> step = current_step(skill, chat_session);
  if (!step) return false;
  return actions_allow_final_reply(step_actions(*step)) &&
         fields_satisfied(chat_session.slots_json, step_expected_fields(*step)) &&
         contains(terminal_node_ids(skill), chat_session.active_step_id.value_or("")) &&
         fields_satisfied(chat_session.slots_json, required_info(skill));
}

bool graph_flow_has_unfinished_work(const db::Skill* skill, const db::ChatSession& chat_session,
                                    const StepAgentResult* step_result) {
  // Only the skill the session is running can have unfinished work; for another skill the queue
  // and step below would belong to someone else.
  if (skill == nullptr || chat_session.active_skill_id.value_or("") != skill->skill_id) return false;
  if (!graph_pending_steps(chat_session).empty()) return true;
  const std::string active_step = chat_session.active_step_id.value_or("");
  // A result that names the active step again means the flow stays on it, which counts as work
  // even if the step has no outgoing edge.
  if (step_result != nullptr && named_next_step(*step_result) == active_step) return true;
  if (active_step.empty()) return false;
  const auto edges = graph_outgoing_edges(*skill);
  const auto group = edges.find(active_step);
  return group != edges.end() && !group->second.empty();
}

// Looks one edge ahead only. If the edges lead to A, which has its fields filled and just
// "continue_flow", and then to B with "call_tool:x", A is passed over and B is returned; A's own
// targets are not explored.
std::optional<std::string> next_step_after_successful_tool(const db::Skill& skill, std::string_view active_step_id,
                                                           const Json& slots) {
  if (active_step_id.empty()) return std::nullopt;
  for (const Json& step : next_steps_from_graph(skill, active_step_id)) {
    const std::string id = json::value_text(member(step, "step_id"));
    if (id.empty()) continue;
    const std::vector<std::string> actions = step_actions(step);
    if (!fields_satisfied(slots, step_expected_fields(step)) || actions_allow_final_reply(actions) ||
        step_calls_tool(actions)) {
      return id;
    }
  }
  return std::nullopt;
}

// The order of the tests decides: a failed tool rules completion out, a successful one can finish
// the skill at once, and only then do queued steps, the graph position and the model's action
// count.
bool should_complete_skill(const db::Skill* skill, const db::ChatSession& chat_session,
                           const StepAgentResult* step_result, const std::optional<tools::ToolResult>& tool_result) {
  if (skill == nullptr || step_result == nullptr || !step_result->is_step_completed) return false;
  if (tool_result && !tool_result->success) return false;
  // Comes before the queue check, so a successful tool on a step that may answer completes the
  // skill even while other steps are pending.
  if (tool_result && current_step_can_finish_after_tool(*skill, chat_session)) return true;
  if (!graph_pending_steps(chat_session).empty()) return false;
  if (is_answer_ready_skill_state(*skill, chat_session)) return true;
  if (is_terminal_skill_state(*skill, chat_session)) return true;
  // Last resort for steps that are not marked terminal: with no next step and no tool call, the
  // skill ends unless the reply asks the user something or the step's tool has produced no result
  // this turn.
  if (!named_next_step(*step_result) && !step_result->tool_call) {
    const std::string action = step_result->action.value_or("");
    if (action == "clarify" || action == "ask_user") return false;
    if (!tool_result && current_step_requires_tool_execution(*skill, chat_session)) return false;
    return true;
  }
  return false;
}

}  // namespace quorvia::core
