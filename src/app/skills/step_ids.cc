/*
 * Gives steps unique ids in one pass from front to back, then points a card's references at the
 * new ids. The raw pass works on JSON alone. The card version writes the card to JSON, runs that
 * pass over its nodes, maps old ids to new ones, rewrites start, terminals and edges, and parses
 * the result back into a card.
 */
#include "app/skills/step_ids.h"

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/common/text.h"

namespace quorvia::skills {

namespace {

// A missing key gives the same empty text as a blank id, so both are filled in later.
std::string trimmed_id(const Json& node) {
  auto it = node.find("node_id");
  if (it == node.end()) return "";
  return text::trim(json::value_text(*it));
}

std::string base_id(const std::string& trimmed, std::size_t position) {
  if (trimmed.empty()) return "node_" + std::to_string(position);
  return trimmed;
}

std::string first_free(const std::string& base, const std::unordered_set<std::string>& given) {
  // The base itself is tried first, then _2 onwards: with "a" and "a_2" given, "a" becomes "a_3".
  std::string candidate = base;
  for (std::size_t suffix = 2; given.contains(candidate); ++suffix) candidate = base + "_" + std::to_string(suffix);
  return candidate;
}

std::string warning(std::size_t position, bool had_id, const std::string& id) {
  const std::string_view verb = had_id ? "已修正为" : "已补全为";
  return "节点 " + std::to_string(position) + " 的 node_id " + std::string(verb) + " `" + id + "`。";
}

// Looks up once and never chains: with " a" to "a" and "a" to "a_2" in the map, " a" must end as
// "a".
std::string follow(const std::unordered_map<std::string, std::string>& renamed, const std::string& id) {
  auto it = renamed.find(id);
  return it == renamed.end() ? id : it->second;
}

}  // namespace

RepairedNodes ensure_unique_node_ids(const Json& nodes) {
  RepairedNodes out;
  if (!nodes.is_array()) return out;
  std::unordered_set<std::string> given;
  std::size_t position = 0;
  for (const Json& item : nodes) {
    ++position;
    if (!item.is_object()) continue;
    const std::string trimmed = trimmed_id(item);
    const std::string candidate = first_free(base_id(trimmed, position), given);
    // Comparing with the trimmed id, not the stored one, is what keeps pure trimming free of
    // warnings.
    if (candidate != trimmed) out.warnings.push_back(warning(position, !trimmed.empty(), candidate));
    Json node = item;
    node["node_id"] = candidate;
    out.nodes.push_back(std::move(node));
    // Only ids already handed out count as taken, so a later step can lose its own id: "a", "a",
    // "a_2" become "a", "a_2", "a_2_2".
    given.insert(candidate);
  }
  return out;
}

RepairedCard skill_card_with_unique_step_ids(const SkillCard& card) {
  Json written = skill_card_to_json(card);
  RepairedNodes repaired = ensure_unique_node_ids(written["nodes"]);

  // A valid card has unique stored ids, so the pairing is one to one; should it not be, the first step keeps the
  // references.
  std::unordered_map<std::string, std::string> renamed;
  for (std::size_t i = 0; i < card.nodes.size() && i < repaired.nodes.size(); ++i) {
    // The key is the stored, untrimmed id, because the card's references hold that same text.
    renamed.emplace(card.nodes[i].node_id, repaired.nodes[i]["node_id"].get<std::string>());
  }

  // Moved only now, since the loop above still reads the repaired nodes.
  written["nodes"] = std::move(repaired.nodes);
  written["start_node_id"] = follow(renamed, card.start_node_id);
  Json terminals = Json::array();
  for (const std::string& id : card.terminal_node_ids) terminals.push_back(follow(renamed, id));
  written["terminal_node_ids"] = std::move(terminals);
  for (Json& edge : written["edges"]) {
    edge["source_node_id"] = follow(renamed, edge["source_node_id"].get<std::string>());
    edge["next_node_id"] = follow(renamed, edge["next_node_id"].get<std::string>());
  }
  return RepairedCard{parse_skill_card(written), std::move(repaired.warnings)};
}

}  // namespace quorvia::skills
