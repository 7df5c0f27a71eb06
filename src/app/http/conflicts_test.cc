/*
 * Runs retry_unique_clash against a temporary database that already holds a committed tenant, so
 * inserting that id again is a real unique clash. One session carries through the cases: a loss
 * followed by a win, a clash in every round, a clash the filter does not name, and one matched by
 * table. The round counters show how often the loop ran.
 */
#include "app/http/conflicts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/db/models/all.h"
#include "app/testing/temp_database.h"

namespace quorvia::http {
namespace {

db::Tenant tenant(const std::string& id) { return db::Tenant{.id = id, .name = id}; }

// A round that loses a clash to a row stored meanwhile is rolled back and looks again; clashes it does not name,
// and the clash of its last round, pass unchanged.
TEST(RetryUniqueClash, ARoundThatLosesAClashLooksAgainUntilItsLastAttempt) {
  testing::TempDatabase t{testing::DbSchema::kInitialized};
  db::Session s = t.db.session();
  s.insert(tenant("taken"));
  s.commit();

  std::vector<int> rounds;
  const std::string stored = retry_unique_clash(s, 3, {}, [&](int attempt) {
    rounds.push_back(attempt);
    // Round 0 picks the stored id and clashes, round 1 a free one, so `rounds` ends as {0, 1}.
    const std::string id = attempt == 0 ? "taken" : "free";
    // Queued before the clashing row in the same transaction; its absence afterwards shows the
    // whole round was undone.
    s.insert(tenant(attempt == 0 ? "queued-then-dropped" : "kept"));
    s.insert(tenant(id));
    s.commit();
    return id;
  });
  EXPECT_EQ(stored, "free");
  EXPECT_EQ(rounds, (std::vector<int>{0, 1}));
  EXPECT_FALSE(s.find<db::Tenant>("queued-then-dropped").has_value()) << "the lost round was rolled back";
  EXPECT_TRUE(s.find<db::Tenant>("kept").has_value());

  int tries = 0;
  // An empty UniqueClash matches any unique clash, so rounds 0, 1 and 2 run and the third
  // rethrows.
  EXPECT_THROW(retry_unique_clash(s, 3, {},
                                  [&](int) {
                                    ++tries;
                                    s.insert(tenant("taken"));
                                    s.commit();
                                  }),
               db::IntegrityError);
  EXPECT_EQ(tries, 3);

  tries = 0;
  EXPECT_THROW(retry_unique_clash(s, 3, {.constraint = "uq_some_other_key"},
                                  [&](int) {
                                    ++tries;
                                    s.insert(tenant("taken"));
                                    s.commit();
                                  }),
               db::IntegrityError);
  EXPECT_EQ(tries, 1) << "a clash it does not name is not retried";
  tries = 0;
  EXPECT_THROW(retry_unique_clash(s, 3, {.table = db::Tenant::kTable},
                                  [&](int) {
                                    ++tries;
                                    s.insert(tenant("taken"));
                                    s.commit();
                                  }),
               db::IntegrityError);
  EXPECT_EQ(tries, 3) << "a clash on the named table is";
}

}  // namespace
}  // namespace quorvia::http
