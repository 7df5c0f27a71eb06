#include "app/common/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvia {
namespace {

bool is_lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

TEST(CommonIds, NewIdShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id("agent");
    ASSERT_EQ(id.size(), 6u + 16u) << id;
    EXPECT_EQ(id.substr(0, 6), "agent_");
    EXPECT_TRUE(is_lower_hex(id.substr(6))) << id;
    EXPECT_EQ(id[6 + 12], '4') << id;  // the UUID version digit
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CommonIds, Uuid4HexVersionAndVariant) {
  const std::string u = uuid4_hex();
  ASSERT_EQ(u.size(), 32u);
  EXPECT_TRUE(is_lower_hex(u));
  EXPECT_EQ(u[12], '4');
  EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos) << u;
}

TEST(CommonIds, RandomBytesLength) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace quorvia
