#include "app/db/schema.h"

#include <algorithm>
#include <set>

#include "app/common/text.h"

namespace quorvia::db {

std::string create_table_sql(const TableMeta& table) {
  std::string sql = "CREATE TABLE " + table.table + " (\n";
  for (const auto& c : table.columns) {
    sql += "\t" + c.name + " " + std::string(sql_type_name(c.type)) + (c.nullable ? "" : " NOT NULL") + ",\n";
  }
  sql += "\tPRIMARY KEY (" + table.key().name + ")";
  for (const auto& u : table.uniques) {
    sql += ",\n\tCONSTRAINT " + u.name + " UNIQUE (" + text::join(u.columns, ", ") + ")";
  }
  sql += "\n)";
  return sql;
}

std::vector<std::string> create_index_sql(const TableMeta& table) {
  std::vector<std::string> out;
  for (const auto& c : table.columns) {
    if (!c.indexed) continue;
    out.push_back("CREATE INDEX ix_" + table.table + "_" + c.name + " ON " + table.table + " (" + c.name + ")");
  }
  for (const auto& sql : create_multi_column_index_sql(table)) out.push_back(sql);
  return out;
}

namespace {

std::string multi_column_index_sql(const TableMeta& table, const IndexMeta& i) {
  return "CREATE INDEX IF NOT EXISTS " + i.name + " ON " + table.table + " (" + text::join(i.columns, ", ") + ")" +
         (i.where.empty() ? "" : " WHERE " + i.where);
}

}  // namespace

std::vector<std::string> create_multi_column_index_sql(const TableMeta& table) {
  std::vector<std::string> out;
  for (const auto& i : table.indexes) out.push_back(multi_column_index_sql(table, i));
  return out;
}

void create_declared_indexes(Session& session, const TableMeta& table) {
  std::set<std::string, std::less<>> columns;
  for (const Row& row : session.rows("SELECT name FROM pragma_table_info(?)", {table.table})) {
    columns.insert(as_text(get(row, "name")).value_or(""));
  }
  for (const auto& i : table.indexes) {
    const bool ready = std::all_of(i.columns.begin(), i.columns.end(), [&](const std::string& key) {
      return key.starts_with("(") || columns.count(key) != 0;  // an expression is the declaring code's affair
    });
    if (ready) session.execute(multi_column_index_sql(table, i));
  }
}

std::vector<std::string> create_missing_tables(Session& session, const std::vector<const TableMeta*>& tables) {
  std::vector<std::string> created;
  // Inside the write transaction, so two processes starting at once cannot both create a table.
  session.flush();
  try {
    std::set<std::string, std::less<>> existing;
    for (const Row& row : session.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      existing.insert(as_text(get(row, "name")).value_or(""));
    }
    for (const TableMeta* table : tables) {
      if (existing.count(table->table) != 0) {
        // A file made before an index was declared gets it now (built once, on the first start that lacks it);
        // one over a column that the start-up migration has still to add waits for it.
        create_declared_indexes(session, *table);
        continue;
      }
      session.execute(create_table_sql(*table));
      for (const auto& sql : create_index_sql(*table)) session.execute(sql);
      created.push_back(table->table);
    }
    session.commit();
  } catch (...) {
    session.rollback();
    throw;
  }
  return created;
}

}  // namespace quorvia::db
