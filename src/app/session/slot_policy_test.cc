/*
 * Checks which slot names are dropped, that the others keep their order and values, and that input
 * other than an object gives {}.
 */
#include "app/session/slot_policy.h"

#include <gtest/gtest.h>

namespace quorvia::session {
namespace {

TEST(SlotPolicyTest, DropsRouterRewritesAndKeepsTheRestInOrder) {
  // Seven of the twelve keys must go: the six listed names, one of them with spaces around it, and
  // user_message again between a full-width blank and a tab, which the JSON parser decodes from
  // the escapes.
  const Json slots = Json::parse(R"({
    "city": "北京",
    " user_message ": "帮我查一下",
    "source_message": "x",
    "current_message": "x",
    "message_content": "x",
    "rewritten_message": "x",
    "normalized_message": "x",
    "\u3000user_message\t": "full-width blanks count as blanks",
    "User_Message": "names compare exactly",
    "user_message_note": "only whole names match",
    "_internal": {"kept": true},
    "count": 2
  })");
  const Json expected = Json::parse(R"({
    "city": "北京",
    "User_Message": "names compare exactly",
    "user_message_note": "only whole names match",
    "_internal": {"kept": true},
    "count": 2
  })");
  EXPECT_EQ(strip_router_generated_message_slots(slots).dump(), expected.dump());
}

TEST(SlotPolicyTest, AnythingButAnObjectGivesAnEmptyObject) {
  // The array holds a listed name to show that arrays are not filtered but replaced by {}.
  for (const Json& value : {Json::array({"user_message", 1}), Json(nullptr), Json("slots"), Json(3), Json::object()}) {
    const Json out = strip_router_generated_message_slots(value);
    EXPECT_TRUE(out.is_object()) << value.dump();
    EXPECT_TRUE(out.empty()) << value.dump();
  }
}

}  // namespace
}  // namespace quorvia::session
