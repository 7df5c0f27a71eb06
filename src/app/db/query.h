// A typed query over one table. Column names are checked against the table's declaration when the clause is
// added (std::invalid_argument for an unknown one), so identifiers only ever come from declarations; every
// value is bound. Queries run on the session's connection: against committed data, plus the session's own
// flushed rows while its write transaction is open; queued (unflushed) changes are not seen.
//
//   s.query<AgentEvent>().where("tenant_id", t).where("session_id", sid).where_op("created_at", ">=", ts)
//       .order_by("created_at").order_by("id").limit(200).all();
//
// A query on a tenant and on a narrower key (a column that leads an index of its own: a session, a document)
// is read through the narrower key's index. The tenant condition is written `+tenant_id = ?`, which no index
// serves: without it SQLite, which has no statistics on a fresh database, takes the tenant's index as readily as
// the session's, and in a local installation of one tenant that index holds every row the table ever stored.
//
// Rowid paging, for readers that follow a growing table (rowids grow in commit order; never VACUUM):
//   auto start = s.query<AgentEvent>().where("session_id", sid).last_rowid();
//   auto page = s.query<AgentEvent>().where("session_id", sid).after_rowid(start).order_by_rowid().all_with_rowid();
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/table.h"
#include "app/db/value.h"

namespace quorvia::db {

class Session;

namespace detail {

// Fills a row struct from the current result row.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual void fill(void* row) const = 0;
};

// The table-independent half of Query<T>.
class QueryCore {
 public:
  QueryCore(Session& session, const TableMeta& meta) : session_(&session), meta_(&meta) {}

  void where(std::string_view column, Param value);
  void where_op(std::string_view column, std::string_view op, Param value);
  void where_in(std::string_view column, std::vector<Param> values, bool negate);
  void where_null(std::string_view column, bool negate);
  void order_by(std::string_view column, bool descending);
  void order_by_rowid(bool descending);
  void after_rowid(std::int64_t rowid);
  void limit(std::int64_t n) { limit_ = n; }
  void offset(std::int64_t n) { offset_ = n; }

  void each(bool with_rowid, const std::function<void(std::int64_t rowid, const RowSource& row)>& on_row) const;
  std::int64_t count() const;
  std::int64_t last_rowid() const;
  // SQLite's plan for each() (EXPLAIN QUERY PLAN), one line a step: which index leads the look-up.
  std::vector<std::string> plan() const;

 private:
  std::string where_sql() const;
  std::string select_sql(bool with_rowid, Params* params) const;
  // Notes an equality on `column` (a tenant condition, or one on a key that leads an index).
  void note_equality(const std::string& column, std::size_t condition);

  Session* session_;
  const TableMeta* meta_;
  std::vector<std::string> conditions_;
  std::optional<std::size_t> tenant_condition_;  // the index in conditions_ of tenant_id = ?
  bool narrower_key_ = false;                    // an equality on a column that leads an index
  Params params_;
  std::vector<std::string> order_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
};

}  // namespace detail

template <class T>
class Query {
 public:
  explicit Query(Session& session) : core_(session, table_meta<T>()) {}

  // column = value; a null value means IS NULL.
  Query& where(std::string_view column, Param value) {
    core_.where(column, std::move(value));
    return *this;
  }
  // column <op> value with op one of = != <> < <= > >= LIKE.
  Query& where_op(std::string_view column, std::string_view op, Param value) {
    core_.where_op(column, op, std::move(value));
    return *this;
  }
  // An empty list matches no row (where_not_in: every row).
  Query& where_in(std::string_view column, std::vector<Param> values) {
    core_.where_in(column, std::move(values), false);
    return *this;
  }
  Query& where_not_in(std::string_view column, std::vector<Param> values) {
    core_.where_in(column, std::move(values), true);
    return *this;
  }
  Query& where_null(std::string_view column) {
    core_.where_null(column, false);
    return *this;
  }
  Query& where_not_null(std::string_view column) {
    core_.where_null(column, true);
    return *this;
  }
  Query& order_by(std::string_view column) {
    core_.order_by(column, false);
    return *this;
  }
  Query& order_by_desc(std::string_view column) {
    core_.order_by(column, true);
    return *this;
  }
  Query& order_by_rowid(bool descending = false) {
    core_.order_by_rowid(descending);
    return *this;
  }
  Query& after_rowid(std::int64_t rowid) {
    core_.after_rowid(rowid);
    return *this;
  }
  Query& limit(std::int64_t n) {
    core_.limit(n);
    return *this;
  }
  Query& offset(std::int64_t n) {
    core_.offset(n);
    return *this;
  }

  std::vector<T> all() const {
    std::vector<T> out;
    core_.each(false, [&](std::int64_t, const detail::RowSource& src) {
      T row;
      src.fill(&row);
      out.push_back(std::move(row));
    });
    return out;
  }
  std::vector<std::pair<std::int64_t, T>> all_with_rowid() const {
    std::vector<std::pair<std::int64_t, T>> out;
    core_.each(true, [&](std::int64_t rowid, const detail::RowSource& src) {
      T row;
      src.fill(&row);
      out.emplace_back(rowid, std::move(row));
    });
    return out;
  }
  // The first row in the query's order (LIMIT 1).
  std::optional<T> first() const {
    detail::QueryCore one = core_;
    one.limit(1);
    std::optional<T> out;
    one.each(false, [&](std::int64_t, const detail::RowSource& src) {
      T row;
      src.fill(&row);
      out = std::move(row);
    });
    return out;
  }
  // Ordering, limit and offset are ignored.
  std::int64_t count() const { return core_.count(); }
  bool exists() const { return first().has_value(); }
  // The largest rowid among the matching rows, 0 when none: the start of a rowid cursor.
  std::int64_t last_rowid() const { return core_.last_rowid(); }
  // SQLite's plan for all(), one line a step (EXPLAIN QUERY PLAN).
  std::vector<std::string> plan() const { return core_.plan(); }

 private:
  detail::QueryCore core_;
};

}  // namespace quorvia::db
