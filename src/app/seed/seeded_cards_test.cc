// Every skill card the program seeds — the demo seed's five and every card of the admin-gallery fixture (gallery
// skills, their versions and the staff branches) — is a valid card as the program stores it, whose graph holds and
// whose step ids need no repair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/seed/seed.h"
#include "app/seed/seed_content.h"
#include "app/skills/skill_schema.h"
#include "app/skills/step_ids.h"

namespace quorvia::seed {
namespace {

struct SeededCard {
  std::string where;
  Json content;
};

std::vector<SeededCard> seeded_cards() {
  std::vector<SeededCard> cards;
  for (const Json& card : demo_seed_content().at("skills")) {
    cards.push_back({"demo seed " + card.value("skill_id", std::string("?")), skill_content_graph(card)});
  }
  const std::optional<std::string> text = fs::read_file(gallery_seed_fixture_path());
  EXPECT_TRUE(text.has_value()) << "the gallery fixture is readable";
  if (!text) return cards;
  const Json fixture = json::parse(*text);
  for (const char* table : {"skills", "skill_versions", "agent_skill_branches"}) {
    for (const Json& row : fixture.at(table)) {
      const Json& stored = row.at("content_json");
      cards.push_back({std::string(table) + " " + row.value("id", std::string("?")),
                       stored.is_string() ? json::parse(stored.get<std::string>()) : stored});
    }
  }
  return cards;
}

TEST(SeededCards, EveryCardIsValidItsGraphHoldsAndItsStepIdsNeedNoRepair) {
  const std::vector<SeededCard> cards = seeded_cards();
  EXPECT_EQ(cards.size(), 5u + 7u + 7u + 7u);
  for (const SeededCard& seeded : cards) {
    SCOPED_TRACE(seeded.where);
    skills::SkillCard card;
    const std::optional<std::string> invalid = skills::validate_skill_card(seeded.content, card);
    ASSERT_FALSE(invalid.has_value()) << *invalid;
    EXPECT_EQ(skills::validate_graph(card), std::nullopt);
    EXPECT_TRUE(skills::skill_card_with_unique_step_ids(card).warnings.empty());
  }
}

}  // namespace
}  // namespace quorvia::seed
