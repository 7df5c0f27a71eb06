/*
 * Turns a table's declared columns, constraints and indexes into checked metadata and ready SQL
 * text. finish() has to run after the declaration is complete: it settles key_index, which key()
 * and so key_of() depend on, and then builds the statements. Look-ups by name are linear scans
 * over the declared columns.
 */
#include "app/db/table.h"

namespace quorvia::db {

std::string_view sql_type_name(SqlType type) {
  switch (type) {
    case SqlType::kVarchar:
      return "VARCHAR";
    case SqlType::kInteger:
      return "INTEGER";
    case SqlType::kFloat:
      return "FLOAT";
    case SqlType::kBoolean:
      return "BOOLEAN";
    case SqlType::kDateTime:
      return "DATETIME";
    case SqlType::kJson:
      return "JSON";
  }
  return "VARCHAR";
}

// The result points into the columns vector, so adding columns afterwards can leave it dangling.
const ColumnMeta* TableMeta::column(std::string_view name) const {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const ColumnMeta& TableMeta::require_column(std::string_view name) const {
  const ColumnMeta* c = column(name);
  if (c == nullptr) {
    throw std::invalid_argument("table " + table + " has no column " + std::string(name));
  }
  return *c;
}

// A NULL key comes back as "", the same as an empty text key; an integer key 7 gives "7".
std::string TableMeta::key_of(const void* row) const { return as_text(key().get(row)).value_or(""); }

// Only the first column counts: an index on (tenant_id, username) makes this true for tenant_id
// but does nothing for username.
bool TableMeta::leads_index(std::string_view name) const {
  const ColumnMeta* c = column(name);
  if (c != nullptr && (c->primary_key || c->indexed)) return true;
  for (const IndexMeta& index : indexes) {
    if (!index.columns.empty() && index.columns.front() == name) return true;
  }
  for (const UniqueMeta& unique : uniques) {
    if (!unique.columns.empty() && unique.columns.front() == name) return true;
  }
  return false;
}

void TableMeta::finish() {
  if (columns.empty()) throw std::logic_error("table " + table + " declares no columns");
  int keys = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].primary_key) {
      key_index = i;
      ++keys;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (columns[j].name == columns[i].name) {
        throw std::logic_error("table " + table + " declares column " + columns[i].name + " twice");
      }
    }
  }
  if (keys != 1) throw std::logic_error("table " + table + " must declare exactly one primary key column");
  for (const auto& u : uniques) {
    for (const auto& c : u.columns) {
      if (column(c) == nullptr) throw std::logic_error("unique constraint " + u.name + " names unknown column " + c);
    }
  }
  for (const auto& i : indexes) {
    for (const auto& c : i.columns) {
      // An entry opening with a parenthesis is an expression, so it cannot be matched against
      // column names and is passed over.
      if (!c.starts_with("(") && column(c) == nullptr)
        throw std::logic_error("index " + i.name + " names unknown column " + c);
    }
  }

  const std::string& key_name = key().name;
  std::string placeholders;
  std::string assignments;
  // The comma test below relies on this string starting empty.
  column_list.clear();
  for (const auto& c : columns) {
    if (!column_list.empty()) {
      column_list += ", ";
      placeholders += ", ";
    }
    column_list += c.name;
    placeholders += "?";
    // The key stays out of SET, so assignments need their own comma test. Columns id, name, age
    // give "?, ?, ?" but "name = ?, age = ?".
    if (c.primary_key) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += c.name + " = ?";
  }
  insert_sql = "INSERT INTO " + table + " (" + column_list + ") VALUES (" + placeholders + ")";
  // A table of nothing but its key has nothing to update; rewriting the key keeps the statement valid.
  if (assignments.empty()) assignments = key_name + " = " + key_name;
  // The key is bound last; a key-only table takes just that one parameter.
  update_sql = "UPDATE " + table + " SET " + assignments + " WHERE " + key_name + " = ?";
  delete_sql = "DELETE FROM " + table + " WHERE " + key_name + " = ?";
  select_by_key_sql = "SELECT " + column_list + " FROM " + table + " WHERE " + key_name + " = ?";
}

}  // namespace quorvia::db
