/*
 * Turns the clauses of a query on one table into SQL text with bound values, and runs it on the
 * session's connection. Each clause method appends to conditions_ and, where it writes a
 * placeholder, to params_. Placeholders are bound by position, so the two lists must grow in the
 * same order. The reading methods assemble the text afresh on each call and leave the collected
 * clauses unchanged, so one query can be counted, explained and read in turn.
 */
#include "app/db/query.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "app/common/text.h"
#include "app/db/connection.h"
#include "app/db/session.h"

namespace quorvia::db::detail {

namespace {

// The operator is pasted into the SQL text, since it cannot be bound as a value; this list limits
// what may get there. The match is exact, so "like" in lower case is refused.
constexpr std::array<std::string_view, 8> kOperators = {"=", "!=", "<>", "<", "<=", ">", ">=", "LIKE"};

// A view of the statement's current row that holds only references, so it must not outlive the
// statement. Columns are matched by position: column_list has to name them in the order of
// meta_.columns. first_ is 1 when a rowid precedes them, otherwise 0.
class StatementRow : public RowSource {
 public:
  StatementRow(const TableMeta& meta, const Statement& stmt, int first) : meta_(meta), stmt_(stmt), first_(first) {}
  void fill(void* row) const override {
    for (std::size_t i = 0; i < meta_.columns.size(); ++i) {
      meta_.columns[i].set(row, stmt_.column(first_ + static_cast<int>(i)));
    }
  }

 private:
  const TableMeta& meta_;
  const Statement& stmt_;
  int first_;
};

}  // namespace

constexpr std::string_view kTenantColumn = "tenant_id";

// Callers pass conditions_.size() before they append, which is the index the new condition will
// get. Only the first tenant equality is remembered.
void QueryCore::note_equality(const std::string& column, std::size_t condition) {
  if (column == kTenantColumn) {
    if (!tenant_condition_) tenant_condition_ = condition;
  } else if (meta_->leads_index(column)) {
    narrower_key_ = true;
  }
}

void QueryCore::where(std::string_view column, Param value) {
  const ColumnMeta& c = meta_->require_column(column);
  // In SQL, "= NULL" matches no row, hence IS NULL. It has no placeholder, so nothing may be added
  // to params_.
  if (value.is_null()) {
    conditions_.push_back(c.name + " IS NULL");
    return;
  }
  note_equality(c.name, conditions_.size());
  conditions_.push_back(c.name + " = ?");
  params_.push_back(std::move(value));
}

void QueryCore::where_op(std::string_view column, std::string_view op, Param value) {
  const ColumnMeta& c = meta_->require_column(column);
  if (std::find(kOperators.begin(), kOperators.end(), op) == kOperators.end())
    throw std::invalid_argument("unsupported comparison " + std::string(op));
  if (op == "=") note_equality(c.name, conditions_.size());
  conditions_.push_back(c.name + " " + std::string(op) + " ?");
  params_.push_back(std::move(value));
}

void QueryCore::where_in(std::string_view column, std::vector<Param> values, bool negate) {
  const ColumnMeta& c = meta_->require_column(column);
  if (values.empty()) {
    // A constant stands in for the empty list: 0 makes the whole AND chain false, 1 leaves it
    // unchanged.
    conditions_.push_back(negate ? "1" : "0");
    return;
  }
  // A list on an index-leading column narrows the search as an equality does; NOT IN does not.
  if (!negate && c.name != kTenantColumn && meta_->leads_index(c.name)) narrower_key_ = true;
  std::string sql = c.name + (negate ? " NOT IN (" : " IN (");
  for (std::size_t i = 0; i < values.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params_.push_back(std::move(values[i]));
  }
  conditions_.push_back(sql + ")");
}

void QueryCore::where_null(std::string_view column, bool negate) {
  const ColumnMeta& c = meta_->require_column(column);
  conditions_.push_back(c.name + (negate ? " IS NOT NULL" : " IS NULL"));
}

void QueryCore::order_by(std::string_view column, bool descending) {
  const ColumnMeta& c = meta_->require_column(column);
  order_.push_back(c.name + (descending ? " DESC" : ""));
}

void QueryCore::order_by_rowid(bool descending) { order_.push_back(descending ? "rowid DESC" : "rowid"); }

void QueryCore::after_rowid(std::int64_t rowid) {
  conditions_.push_back("rowid > ?");
  params_.emplace_back(rowid);
}

std::string QueryCore::where_sql() const {
  if (conditions_.empty()) return std::string();
  // Both a tenant equality and a narrower key are needed for the rewrite. With the tenant alone,
  // the plus sign would cost the query its index.
  if (!tenant_condition_ || !narrower_key_) return " WHERE " + text::join(conditions_, " AND ");
  // The sign goes on a copy, because a second call would otherwise add another. Tenant and session
  // give " WHERE +tenant_id = ? AND session_id = ?".
  std::vector<std::string> conditions = conditions_;
  conditions[*tenant_condition_] = "+" + conditions[*tenant_condition_];
  return " WHERE " + text::join(conditions, " AND ");
}

std::string QueryCore::select_sql(bool with_rowid, Params* params) const {
  std::string sql = "SELECT ";
  if (with_rowid) sql += "rowid, ";
  sql += meta_->column_list + " FROM " + meta_->table + where_sql();
  if (!order_.empty()) sql += " ORDER BY " + text::join(order_, ", ");
  *params = params_;
  if (limit_ || offset_) {
    sql += " LIMIT ?";
    // SQLite has no OFFSET without LIMIT, and a negative limit means none: an offset of 20 alone
    // binds -1 and 20.
    params->emplace_back(limit_.value_or(-1));
    if (offset_) {
      sql += " OFFSET ?";
      params->emplace_back(*offset_);
    }
  }
  return sql;
}

std::vector<std::string> QueryCore::plan() const {
  Params params;
  const std::string sql = select_sql(false, &params);
  std::vector<std::string> out;
  auto stmt = session_->connection().prepare("EXPLAIN QUERY PLAN " + sql);
  stmt.bind_all(params);
  while (stmt.step()) out.push_back(as_text(stmt.column(3)).value_or(""));
  return out;
}

void QueryCore::each(bool with_rowid,
                     const std::function<void(std::int64_t rowid, const RowSource& row)>& on_row) const {
  Params params;
  const std::string sql = select_sql(with_rowid, &params);
  auto stmt = session_->connection().prepare(sql);
  stmt.bind_all(params);
  // One row object serves all steps and shows whichever row the statement is on, so on_row must
  // copy what it needs before it returns.
  StatementRow row(*meta_, stmt, with_rowid ? 1 : 0);
  while (stmt.step()) {
    std::int64_t rowid = with_rowid ? as_int(stmt.column(0)).value_or(0) : 0;
    on_row(rowid, row);
  }
}

std::int64_t QueryCore::count() const {
  auto stmt = session_->connection().prepare("SELECT COUNT(*) FROM " + meta_->table + where_sql());
  // The text has no LIMIT or OFFSET, so params_ alone matches its placeholders.
  stmt.bind_all(params_);
  return stmt.step() ? as_int(stmt.column(0)).value_or(0) : 0;
}

std::int64_t QueryCore::last_rowid() const {
  // MAX over no rows still yields one row, holding NULL, which the last line turns into 0.
  auto stmt = session_->connection().prepare("SELECT MAX(rowid) FROM " + meta_->table + where_sql());
  stmt.bind_all(params_);
  return stmt.step() ? as_int(stmt.column(0)).value_or(0) : 0;
}

}  // namespace quorvia::db::detail
