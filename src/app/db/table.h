// Table declarations: each row struct lists its columns once with a visitor, and table_meta<T>() turns that
// into the one runtime description (SQL types, keys, indexes, unique constraints, member accessors) that the
// generic create/insert/update/find/select code serves every table from.
//
//   struct User {
//     static constexpr std::string_view kTable = "users";
//     static constexpr std::string_view kIdPrefix = "user";
//     std::string id = new_id(kIdPrefix);
//     ...
//     template <class V> static void columns(V& v) {
//       v.column("id", &User::id, db::primary_key);
//       v.column("tenant_id", &User::tenant_id, db::indexed);
//       v.unique("uq_user_tenant_username", {"tenant_id", "username"});
//     }
//   };
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/time.h"
#include "app/db/value.h"

namespace quorvia::db {

struct ColumnFlags {
  unsigned bits = 0;
  constexpr bool has(ColumnFlags f) const { return (bits & f.bits) != 0; }
};
constexpr ColumnFlags operator|(ColumnFlags a, ColumnFlags b) { return {a.bits | b.bits}; }

inline constexpr ColumnFlags primary_key{1u};
inline constexpr ColumnFlags indexed{2u};   // a non-unique index ix_<table>_<column>
inline constexpr ColumnFlags not_null{4u};  // for JSON columns, which are nullable otherwise

enum class SqlType { kVarchar, kInteger, kFloat, kBoolean, kDateTime, kJson };
std::string_view sql_type_name(SqlType type);

// Column type of a member type; std::optional<X> is the nullable form of X, JSON columns are nullable unless
// declared not_null, everything else is NOT NULL.
template <class M>
struct ColumnType;
template <>
struct ColumnType<std::string> {
  static constexpr SqlType kType = SqlType::kVarchar;
  static constexpr bool kNullable = false;
};
template <>
struct ColumnType<std::int64_t> {
  static constexpr SqlType kType = SqlType::kInteger;
  static constexpr bool kNullable = false;
};
template <>
struct ColumnType<double> {
  static constexpr SqlType kType = SqlType::kFloat;
  static constexpr bool kNullable = false;
};
template <>
struct ColumnType<bool> {
  static constexpr SqlType kType = SqlType::kBoolean;
  static constexpr bool kNullable = false;
};
template <>
struct ColumnType<Timestamp> {
  static constexpr SqlType kType = SqlType::kDateTime;
  static constexpr bool kNullable = false;
};
template <>
struct ColumnType<Json> {
  static constexpr SqlType kType = SqlType::kJson;
  static constexpr bool kNullable = true;
};
template <class X>
struct ColumnType<std::optional<X>> {
  static constexpr SqlType kType = ColumnType<X>::kType;
  static constexpr bool kNullable = true;
};

struct ColumnMeta {
  std::string name;
  SqlType type = SqlType::kVarchar;
  bool nullable = false;
  bool primary_key = false;
  bool indexed = false;
  std::function<Value(const void* row)> get;
  std::function<void(void* row, const Value& value)> set;
};

struct UniqueMeta {
  std::string name;
  std::vector<std::string> columns;
};

// A non-unique index over several columns, for the look-ups that one column's index serves badly. A key in
// parentheses is an expression; a non-empty `where` makes the index partial (only rows meeting it are indexed).
struct IndexMeta {
  std::string name;
  std::vector<std::string> columns;
  std::string where;
};

struct TableMeta {
  std::string table;
  std::string id_prefix;
  std::vector<ColumnMeta> columns;
  std::vector<UniqueMeta> uniques;
  std::vector<IndexMeta> indexes;
  std::size_t key_index = 0;

  // Statements built once from the declaration.
  std::string column_list;  // "a, b, c" in declaration order
  std::string insert_sql;
  std::string update_sql;  // every column but the key, then the key
  std::string delete_sql;
  std::string select_by_key_sql;

  const ColumnMeta& key() const { return columns[key_index]; }
  // nullptr when the table declares no such column.
  const ColumnMeta* column(std::string_view name) const;
  // Throws std::invalid_argument naming the table when the column is not declared.
  const ColumnMeta& require_column(std::string_view name) const;
  std::string key_of(const void* row) const;
  // Whether an index of the table (the key's, a column's own, a declared index or unique constraint) begins with
  // this column, so that an equality on it can lead the look-up.
  bool leads_index(std::string_view column) const;

  // Checks the declaration and builds the statements; throws std::logic_error for a broken declaration.
  void finish();
};

// The visitor handed to T::columns().
template <class T>
class TableBuilder {
 public:
  explicit TableBuilder(TableMeta& meta) : meta_(meta) {}

  template <class M>
  void column(std::string_view name, M T::*member, ColumnFlags flags = {}) {
    ColumnMeta c;
    c.name = std::string(name);
    c.type = ColumnType<M>::kType;
    c.primary_key = flags.has(primary_key);
    c.indexed = flags.has(indexed);
    c.nullable = ColumnType<M>::kNullable && !c.primary_key && !flags.has(not_null);
    c.get = [member](const void* row) { return to_value(static_cast<const T*>(row)->*member); };
    c.set = [member](void* row, const Value& v) { from_value(v, static_cast<T*>(row)->*member); };
    meta_.columns.push_back(std::move(c));
  }

  void unique(std::string_view name, std::initializer_list<std::string_view> columns) {
    UniqueMeta u;
    u.name = std::string(name);
    for (auto c : columns) u.columns.emplace_back(c);
    meta_.uniques.push_back(std::move(u));
  }

  void index(std::string_view name, std::initializer_list<std::string_view> columns, std::string_view where = {}) {
    IndexMeta i;
    i.name = std::string(name);
    for (auto c : columns) i.columns.emplace_back(c);
    i.where = std::string(where);
    meta_.indexes.push_back(std::move(i));
  }

 private:
  TableMeta& meta_;
};

template <class T>
const TableMeta& table_meta() {
  static const TableMeta meta = [] {
    TableMeta m;
    m.table = std::string(T::kTable);
    m.id_prefix = std::string(T::kIdPrefix);
    TableBuilder<T> builder(m);
    T::columns(builder);
    m.finish();
    return m;
  }();
  return meta;
}

}  // namespace quorvia::db
