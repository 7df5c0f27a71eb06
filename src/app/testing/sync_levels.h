// The sync level (1 relaxed, 2 synced: db/durability.h) in force when each row of a table was written on one
// session's connection, which is the level its commit synced with (it holds for a whole write transaction). A
// TEMP trigger on that connection only: other sessions are not watched.
//
//   testing::SyncLevelProbe probe(session, "messages", "role");
//   ... the code under test commits through `session` ...
//   EXPECT_EQ(probe.levels(), (std::vector<std::pair<std::string, int>>{{"user", 1}, {"assistant", 2}}));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/db/session.h"

namespace quorvia::testing {

class SyncLevelProbe {
 public:
  // `label_column`: the column of the written row that names it in levels().
  SyncLevelProbe(db::Session& session, const std::string& table, const std::string& label_column);

  // (label, level) of every row written since the probe began, in order.
  std::vector<std::pair<std::string, int>> levels();

 private:
  db::Session& session_;
  std::string table_;
};

}  // namespace quorvia::testing
