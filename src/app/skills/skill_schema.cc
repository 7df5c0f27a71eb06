/*
 * Turns JSON into a skill card and decides whether the card's graph holds together, reporting a
 * failure as message text. validate_skill_card reads the fields and, once they are accepted, hands
 * the card to validate_graph; parse_skill_card takes the same path but throws the message. The
 * tool-name scan stands apart: it walks raw JSON, so it also works on content that would not pass
 * as a card.
 */
#include "app/skills/skill_schema.h"

#include <set>
#include <unordered_set>

#include "app/common/text.h"

namespace quorvia::skills {

namespace {

std::set<std::string> duplicated_ids(const std::vector<SkillGraphNode>& nodes) {
  std::unordered_set<std::string> seen;
  std::set<std::string> duplicated;  // sorted and distinct, as the message lists them
  for (const SkillGraphNode& node : nodes) {
    // insert gives false in second when the id was already there, so ids b, a, b, a, b end as {a,
    // b}.
    if (!seen.insert(node.node_id).second) duplicated.insert(node.node_id);
  }
  return duplicated;
}

}  // namespace

std::optional<std::string> validate_graph(const SkillCard& card) {
  if (card.nodes.empty()) return "Skill graph requires at least one node.";

  // Runs before the id set below is built, since that set would fold duplicates together and hide
  // them.
  const std::set<std::string> duplicated = duplicated_ids(card.nodes);
  if (!duplicated.empty()) {
    return "Skill graph node_id must be unique: " +
           text::join(std::vector<std::string>(duplicated.begin(), duplicated.end()), ", ");
  }

  std::unordered_set<std::string> ids;
  for (const SkillGraphNode& node : card.nodes) ids.insert(node.node_id);
  const auto known = [&ids](const std::string& id) { return ids.contains(id); };

  if (!known(card.start_node_id)) return "start_node_id must reference an existing node.";

  if (card.terminal_node_ids.empty()) return "terminal_node_ids must contain at least one node id.";
  // The missing ids are all gathered before failing, repeats included, whereas the edge loop below
  // stops at the first bad reference.
  std::vector<std::string> missing_terminals;
  for (const std::string& id : card.terminal_node_ids) {
    if (!known(id)) missing_terminals.push_back(id);
  }
  if (!missing_terminals.empty())
    return "terminal_node_ids reference missing nodes: " + text::join(missing_terminals, ", ");

  for (const SkillGraphEdge& edge : card.edges) {
    if (!known(edge.source_node_id)) return "edge source_node_id references missing node: " + edge.source_node_id;
    if (!known(edge.next_node_id)) return "edge next_node_id references missing node: " + edge.next_node_id;
  }
  return std::nullopt;
}

std::optional<std::string> validate_skill_card(const Json& input, SkillCard& out) {
  std::vector<rec::ValidationIssue> issues;
  // Drops whatever the caller's object held, so reading starts from the declared defaults.
  out = SkillCard{};
  if (!rec::from_json(input, out, issues)) return rec::issues_message(issues);
  return validate_graph(out);
}

SkillCard parse_skill_card(const Json& input) {
  SkillCard card;
  if (std::optional<std::string> message = validate_skill_card(input, card)) throw SkillCardError(*message);
  return card;
}

Json skill_card_to_json(const SkillCard& card) { return rec::to_json(card); }

std::vector<std::string> explicit_tool_names(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_object()) return out;
  for (const char* list_key : {"nodes", "steps"}) {
    auto list = content.find(list_key);
    if (list == content.end() || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (!item.is_object()) continue;
      auto actions = item.find("allowed_actions");
      if (actions == item.end() || !actions->is_array()) continue;
      for (const Json& action : *actions) {
        if (!action.is_string()) continue;
        const std::string trimmed = text::trim(action.get_ref<const std::string&>());
        // The prefix includes the colon, so a bare "call_tool" is passed over, while " call_tool:
        // order.query " yields "order.query" after the two trims.
        if (!trimmed.starts_with(kActionCallToolPrefix)) continue;
        std::string name = text::trim(std::string_view(trimmed).substr(kActionCallToolPrefix.size()));
        if (!name.empty()) out.push_back(std::move(name));
      }
    }
  }
  return out;
}

}  // namespace quorvia::skills
