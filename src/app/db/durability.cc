#include "app/db/durability.h"

#include <stdexcept>
#include <string>

namespace quorvia::db {

namespace {

// PRAGMA synchronous levels.
constexpr std::int64_t kNormalLevel = 1;
constexpr std::int64_t kFullLevel = 2;

std::int64_t sync_level(Session& session) {
  const std::vector<Row> rows = session.rows("PRAGMA synchronous");
  if (rows.empty() || rows.front().empty()) return kFullLevel;
  return as_int(rows.front().begin()->second).value_or(kFullLevel);
}

void set_sync_level(Session& session, std::int64_t level) {
  session.execute(level == kNormalLevel ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL");
}

}  // namespace

void set_durability(Session& session, Durability durability) {
  set_sync_level(session, durability == Durability::kNormal ? kNormalLevel : kFullLevel);
}

Durability durability(Session& session) {
  return sync_level(session) < kFullLevel ? Durability::kNormal : Durability::kFull;
}

void commit_synced(Session& session) {
  if (session.in_write_transaction()) {
#ifdef QUORVIA_TEST_BUILD
    if (sync_level(session) < kFullLevel) {
      throw std::logic_error("synced commit of a write transaction begun without a full sync");
    }
#endif
    session.commit();
    return;
  }
  const std::int64_t level = sync_level(session);
  if (level >= kFullLevel) {
    session.commit();
    return;
  }
  set_sync_level(session, kFullLevel);
  try {
    session.commit();
  } catch (...) {
    set_sync_level(session, level);
    throw;
  }
  set_sync_level(session, level);
}

RelaxedDurabilityScope::RelaxedDurabilityScope(Session& session) : session_(session) {
  if (session_.in_write_transaction() || durability(session_) == Durability::kNormal) return;
  set_durability(session_, Durability::kNormal);
  relaxed_ = true;
}

RelaxedDurabilityScope::~RelaxedDurabilityScope() {
  if (!relaxed_ || session_.in_write_transaction()) return;
  try {
    set_durability(session_, Durability::kFull);
  } catch (...) {
    // The pool puts the connection back to its own level.
  }
}

}  // namespace quorvia::db
