// Values as SQLite holds them, the stored form of every column type, and generic result rows.
// Stored forms: booleans 0/1, date-times "YYYY-MM-DD HH:MM:SS.ffffff", JSON as compact JSON text (a JSON null is
// SQL NULL). Readers are lenient: a value of an unexpected SQL type converts where it can, and unreadable JSON
// reads as null.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/common/json.h"
#include "app/common/time.h"

namespace quorvia::db {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// One result row of a raw query: column name -> value.
using Row = std::map<std::string, Value, std::less<>>;

bool is_null(const Value& v);
// Text as it is, numbers written out; nullopt for null.
std::optional<std::string> as_text(const Value& v);
// Integers, reals cut to whole numbers, numeric text; nullopt otherwise.
std::optional<std::int64_t> as_int(const Value& v);
std::optional<double> as_double(const Value& v);
// The value of a column of a raw row; null when the row has no such column.
const Value& get(const Row& row, std::string_view column);

Value to_value(const std::string& v);
Value to_value(std::int64_t v);
Value to_value(double v);
Value to_value(bool v);
Value to_value(Timestamp v);
Value to_value(const Json& v);
template <class X>
Value to_value(const std::optional<X>& v) {
  return v ? to_value(*v) : Value{};
}

void from_value(const Value& v, std::string& out);
void from_value(const Value& v, std::int64_t& out);
void from_value(const Value& v, double& out);
void from_value(const Value& v, bool& out);
void from_value(const Value& v, Timestamp& out);  // unreadable text reads as the epoch
void from_value(const Value& v, Json& out);       // unreadable JSON text reads as null
template <class X>
void from_value(const Value& v, std::optional<X>& out) {
  if (is_null(v)) {
    out.reset();
    return;
  }
  if constexpr (std::is_same_v<X, Timestamp>) {
    auto text = as_text(v);
    auto parsed = text ? timefmt::parse(*text) : std::nullopt;
    if (parsed) {
      out = *parsed;
    } else {
      out.reset();
    }
  } else {
    X x{};
    from_value(v, x);
    out = std::move(x);
  }
}

// A value to bind, built from any column type (and literals) in its stored form.
class Param {
 public:
  Param() = default;
  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(const char* v) : value_(std::string(v)) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  template <class I>
  requires std::integral<I> Param(I v) : value_(static_cast<std::int64_t>(v)) {}
  Param(double v) : value_(v) {}
  Param(Timestamp v) : value_(to_value(v)) {}
  Param(const Json& v) : value_(to_value(v)) {}
  template <class X>
  Param(const std::optional<X>& v) : value_(v ? Param(*v).value() : Value{}) {}
  Param(Value v) : value_(std::move(v)) {}

  const Value& value() const { return value_; }
  bool is_null() const { return db::is_null(value_); }

 private:
  Value value_;
};

using Params = std::vector<Param>;

}  // namespace quorvia::db
