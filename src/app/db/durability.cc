/*
 * Keeps a session's sync level as one flag on its own connection, which the setter, getter, synced
 * commit and scope all share.
 */
#include "app/db/durability.h"

#include <sqlite3.h>

#include <stdexcept>

#include "app/db/connection.h"

namespace quorvia::db {

namespace detail {

struct SessionConnection {
  static Connection& of(Session& session) { return session.own_connection(); }
};

}  // namespace detail

namespace {

bool& full_sync(Session& session) { return detail::SessionConnection::of(session).full_sync; }

}  // namespace

void set_durability(Session& session, Durability durability) {
  if (session.in_write_transaction()) {
    throw DatabaseError(SQLITE_ERROR, "the sync level of a session cannot change inside its write transaction");
  }
  full_sync(session) = durability == Durability::kFull;
}

Durability durability(Session& session) { return full_sync(session) ? Durability::kFull : Durability::kNormal; }

void commit_synced(Session& session) {
  bool& full = full_sync(session);
  // An open transaction keeps the level it began with, so raising the flag now would come too
  // late.
  if (session.in_write_transaction()) {
#ifdef QUORVIA_TEST_BUILD
    if (!full) throw std::logic_error("synced commit of a write transaction begun without a full sync");
#endif
    session.commit();
    return;
  }
  if (full) {
    session.commit();
    return;
  }
  // Raised before commit() so its transaction starts at full sync; both exits lower it, or later
  // relaxed commits would sync too.
  full = true;
  try {
    session.commit();
  } catch (...) {
    full = false;
    throw;
  }
  full = false;
}

RelaxedDurabilityScope::RelaxedDurabilityScope(Session& session) : session_(session) {
  // With relaxed_ left false, a nested scope leaves restoring to the outer one.
  if (session_.in_write_transaction() || durability(session_) == Durability::kNormal) return;
  set_durability(session_, Durability::kNormal);
  relaxed_ = true;
}

RelaxedDurabilityScope::~RelaxedDurabilityScope() {
  // set_durability() would throw here, and an exception leaving a destructor terminates the
  // process.
  if (!relaxed_ || session_.in_write_transaction()) return;
  set_durability(session_, Durability::kFull);
}

}  // namespace quorvia::db
