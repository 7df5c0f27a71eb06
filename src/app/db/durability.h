// How a session's commits reach the disk. Every connection starts at full sync: a commit returns once it is on
// the disk, so a power loss keeps it. A session that writes many small rows whose loss at a power cut is harmless
// (the progress rows of a running turn) may relax to Durability::kNormal: a commit is written to the WAL but not
// synced, which costs a fraction of the sync. A process crash still loses nothing committed; a power loss may lose
// the last relaxed commits. commit_synced() is the full-sync commit of a relaxed session, for the row that must
// survive (a stored reply); its sync also makes every earlier commit in the WAL durable.
//
// In WAL mode a synced commit writes its frames under the write lock and is synced after the lock is free, before
// it returns (connection.h, WalSync): the next writer does not wait for the sync, and synced commits that end
// together share one sync. The level is decided outside a write transaction and holds for all of it. A connection
// goes back to the pool at the level it was opened with, so no later session inherits a relaxed one.
#pragma once

#include "app/db/session.h"

namespace quorvia::db {

enum class Durability { kFull, kNormal };

// For the session's next commits. Throws DatabaseError while the session holds a write transaction.
void set_durability(Session& session, Durability durability);
Durability durability(Session& session);

// commit() synced to the disk whatever the session's durability, which it keeps afterwards. A session that flushed
// earlier commits at the level it had when its write transaction began (test builds throw std::logic_error there).
void commit_synced(Session& session);

// Relaxed commits for the life of the scope when the session holds no write transaction at its start; the
// session's own level again at its end (left to the pool when the scope ends inside a write transaction).
class RelaxedDurabilityScope {
 public:
  explicit RelaxedDurabilityScope(Session& session);
  RelaxedDurabilityScope(const RelaxedDurabilityScope&) = delete;
  RelaxedDurabilityScope& operator=(const RelaxedDurabilityScope&) = delete;
  ~RelaxedDurabilityScope();

 private:
  Session& session_;
  bool relaxed_ = false;
};

}  // namespace quorvia::db
