// Records written straight to the compact JSON text that json::dump_compact(rec::to_json(record)) gives, without
// building the JSON value of the whole first: for the large stored texts of ingest (a document's section tree, one
// metadata text per evidence section), whose values would only be built to be written out once. Rows of many
// values go to the database as stored values, many rows to a statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/db/session.h"
#include "app/db/table.h"

namespace quorvia::knowledge {

template <class T>
void append_compact_value(std::string& out, const T& value);

namespace detail {

// The text as json::dump_compact writes a string. Most texts of a document are valid UTF-8 whose only characters
// to escape are line breaks; those are written here, anything else as dump_compact writes it.
void append_compact_string(std::string& out, std::string_view s);

struct CompactFieldWriter {
  std::string& out;
  bool first = true;
  template <class T, class... C>
  void operator()(std::string_view name, const T& member, const C&...) {
    out += first ? '{' : ',';
    first = false;
    append_compact_string(out, name);
    out += ':';
    append_compact_value(out, member);
  }
};

}  // namespace detail

// The member types of the knowledge records are written here; any other goes through its JSON value.
template <class T>
void append_compact_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    detail::append_compact_string(out, value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out += std::to_string(value);
  } else if constexpr (rec::detail::IsOptional<T>::value) {
    if (value) {
      append_compact_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (rec::detail::IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append_compact_value(out, item);
    }
    out += ']';
  } else if constexpr (rec::detail::RecordType<T> && !std::is_same_v<T, Json>) {
    detail::CompactFieldWriter writer{out};
    // fields() is declared non-const once for reading and writing; the writer only reads.
    const_cast<T&>(value).fields(writer);
    out += writer.first ? "{}" : "}";
  } else {
    out += json::dump_compact(rec::detail::value_to_json(value));
  }
}

// The stored value of every column of `row`, in the table's declaration order: what an insert of it writes.
template <class T>
std::vector<db::Value> stored_values(const T& row) {
  const db::TableMeta& table = db::table_meta<T>();
  std::vector<db::Value> out;
  out.reserve(table.columns.size());
  for (const db::ColumnMeta& column : table.columns) out.push_back(column.get(&row));
  return out;
}

// Where `column` lies in a row of stored values of T.
template <class T>
std::size_t stored_column(std::string_view column) {
  const db::TableMeta& table = db::table_meta<T>();
  return static_cast<std::size_t>(&table.require_column(column) - table.columns.data());
}

// Writes whole rows of stored values (stored_values, a column's text possibly set by the caller) inside the
// session's write transaction (opened here, after what the session had queued), in statements of 64, 32, ... 1
// rows, so a few statements, each prepared once per connection, write any number of rows. A failure leaves the
// transaction open for the caller to roll back. The values are moved out, not copied.
void insert_stored_rows(db::Session& session, const db::TableMeta& table, std::vector<db::Value> values);
// The same, leaving `values` empty with its room kept, for a caller that writes rows a batch at a time.
void insert_stored_rows_from(db::Session& session, const db::TableMeta& table, std::vector<db::Value>& values);

}  // namespace quorvia::knowledge
