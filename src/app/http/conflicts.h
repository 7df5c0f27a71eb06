// A unique clash with a concurrent request, answered as the route's own 409. A route that checks a unique key
// first and then writes can still lose to a request that stored the same key in between; the clash surfaces
// when the writes reach the database (at commit, or at a flush that wrote queued rows early) as a
// db::IntegrityError naming the declared constraint, and becomes the same 409 the check gives.
//
//   http::commit_or_conflict(s, {"uq_user_tenant_username", "Account already exists"});
//   http::with_conflicts({{"uq_tool_tenant_name", kToolNameTaken}}, [&] {
//     s.insert(tool);
//     agents::ensure_open_gallery_binding(s, ...);  // flushes
//     s.commit();
//   });
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "app/db/errors.h"
#include "app/db/session.h"

namespace quorvia::http {

struct UniqueConflict {
  std::string_view constraint;  // a declared unique constraint, or db::IntegrityError::kPrimaryKey
  std::string_view detail;      // the route's 409 text
};

// Throws HttpError(409, detail) when `error` is a unique clash on one of `conflicts`; returns otherwise.
void throw_if_conflict(const db::IntegrityError& error, std::initializer_list<UniqueConflict> conflicts);

// Runs `write`, the route's writes up to and including their commit, answering a listed clash with its 409.
// Any other failure passes unchanged.
template <class F>
decltype(auto) with_conflicts(std::initializer_list<UniqueConflict> conflicts, F&& write) {
  try {
    return std::forward<F>(write)();
  } catch (const db::IntegrityError& e) {
    throw_if_conflict(e, conflicts);
    throw;
  }
}

inline void commit_or_conflict(db::Session& session, UniqueConflict conflict) {
  with_conflicts({conflict}, [&] { session.commit(); });
}

// The unique clashes a write gives way to: those of one declared constraint, or of one table; any when both are
// empty.
struct UniqueClash {
  std::string_view constraint;
  std::string_view table;

  bool matches(const db::IntegrityError& error) const {
    return error.is_unique() && (constraint.empty() || error.constraint() == constraint) &&
           (table.empty() || error.table() == table);
  }
};

// Runs `round(attempt)` (attempts counted from 0): the route's look, its rows and their write up to the commit.
// When the write loses a clash that `clash` names to a concurrent request, the transaction is rolled back and
// the next round looks again (and takes the next free name, or finds the row the other request stored), at most
// `attempts` rounds in all. The last round's clash, and every other failure, passes unchanged.
template <class F>
decltype(auto) retry_unique_clash(db::Session& session, int attempts, UniqueClash clash, F&& round) {
  for (int attempt = 0;; ++attempt) {
    try {
      return round(attempt);
    } catch (const db::IntegrityError& e) {
      if (!clash.matches(e) || attempt + 1 >= attempts) throw;
      session.rollback();
    }
  }
}

}  // namespace quorvia::http
