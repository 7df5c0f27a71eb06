// Step-id repair: makes the ids of a card's steps unique and non-empty, earlier steps keeping theirs, and moves every
// reference of the card along with its step. Every reader and writer of cards applies it; the warnings (Chinese,
// one per changed step) are for the people who draft a card.
#pragma once

#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/skills/skill_schema.h"

namespace quorvia::skills {

struct RepairedNodes {
  Json nodes = Json::array();
  std::vector<std::string> warnings;
};

// Repair of a raw list of node objects, before any card exists. Items that are not objects are dropped but still
// count for the 1-based positions of the warnings; each kept item is a copy whose node_id is its new id (a text).
// A surrounding white space is trimmed silently; an empty id becomes node_<position>; a clash takes the first free
// suffix _2, _3, ... Anything but a list gives an empty list.
RepairedNodes ensure_unique_node_ids(const Json& nodes);

struct RepairedCard {
  SkillCard card;
  std::vector<std::string> warnings;
};

// The repair of a valid card: its nodes through ensure_unique_node_ids, then start_node_id, terminal_node_ids and
// both ends of every edge through the map from each step's stored id to its new one (a reference to no step stays
// as it is). The result is validated as a card again; on a valid card that never fails, on an invalid one it may
// throw SkillCardError. The warnings are empty when nothing changed.
RepairedCard skill_card_with_unique_step_ids(const SkillCard& card);

}  // namespace quorvia::skills
