// Reading rows as the caller's session sees them now. Queries read committed (and flushed) rows; the session may
// hold queued updates or removals of them, so every row read by a query is replaced by its queued state, and
// removed rows are dropped. Rows the scope layer inserts itself are flushed, so its later queries find them.
#pragma once

#include <optional>
#include <vector>

#include "app/db/query.h"
#include "app/db/session.h"

namespace quorvia::agents::detail {

template <class T>
std::vector<T> current_rows(db::Session& session, const db::Query<T>& query) {
  std::vector<T> out;
  for (T& row : query.all()) {
    if (std::optional<T> now = session.find<T>(row.id)) out.push_back(std::move(*now));
  }
  return out;
}

template <class T>
std::optional<T> current_first(db::Session& session, const db::Query<T>& query) {
  for (T& row : query.all()) {
    if (std::optional<T> now = session.find<T>(row.id)) return now;
  }
  return std::nullopt;
}

}  // namespace quorvia::agents::detail
