/*
 * Converts between C++ member types and the variant held in a database cell. The to_value
 * overloads write and the from_value overloads read, the latter mostly through as_text, as_int and
 * as_double, which return nullopt when a value has no such form. from_value then substitutes a
 * default, so NULL or unreadable data does not raise an error here.
 */
#include "app/db/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorvia::db {

namespace {

std::string format_double(double d) {
  Json j = d;
  return json::dump_compact(j);
}

std::optional<std::int64_t> parse_int(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll reports overflow through errno but never clears it, so an older error would reject a
  // good number. The end check refuses trailing text such as "12abc".
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Overflow is not refused: "1e999" yields infinity, which as_int later turns away.
std::optional<double> parse_double(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Needs static lifetime because get() hands out a reference to it for absent columns.
const Value kNull{};

}  // namespace

bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

std::optional<std::string> as_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return format_double(*d);
  return std::nullopt;
}

std::optional<std::int64_t> as_int(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // Casting a double outside the int64 range is undefined, so the bound sits just inside the
    // limit of about 9.22e18. The cast drops the fraction: 2.9 gives 2.
    if (!std::isfinite(*d) || *d >= 9.2e18 || *d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Trying integers first keeps large ones exact, as doubles lose digits above 2^53. "12.7"
    // fails here and becomes 12 through the double.
    if (auto i = parse_int(*s)) return i;
    if (auto d = parse_double(*s)) return as_int(Value(*d));
  }
  return std::nullopt;
}

std::optional<double> as_double(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return parse_double(*s);
  return std::nullopt;
}

const Value& get(const Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? kNull : it->second;
}

Value to_value(const std::string& v) { return v; }
Value to_value(std::int64_t v) { return v; }
Value to_value(double v) { return v; }
Value to_value(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
Value to_value(Timestamp v) { return timefmt::to_stored(v); }
Value to_value(const Json& v) {
  // JSON null is stored as SQL NULL, which from_value reads back as JSON null.
  if (v.is_null()) return Value{};
  return json::dump_compact(v);
}

void from_value(const Value& v, std::string& out) { out = as_text(v).value_or(""); }

void from_value(const Value& v, std::int64_t& out) { out = as_int(v).value_or(0); }

void from_value(const Value& v, double& out) { out = as_double(v).value_or(0.0); }

// Apart from three spellings of true, text must be numeric: "1" is true, while "yes" and "false"
// both give false. A fraction such as 0.5 truncates to 0 and is false.
void from_value(const Value& v, bool& out) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (*s == "true" || *s == "TRUE" || *s == "True") {
      out = true;
      return;
    }
  }
  out = as_int(v).value_or(0) != 0;
}

void from_value(const Value& v, Timestamp& out) {
  auto text = as_text(v);
  auto parsed = text ? timefmt::parse(*text) : std::nullopt;
  out = parsed.value_or(Timestamp{});
}

void from_value(const Value& v, Json& out) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out = json::try_parse(*s, json::kStoredMaxDepth).value_or(Json(nullptr));
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // JSON columns have numeric affinity, so a stored number comes back as one.
    out = *i;
  } else if (const auto* d = std::get_if<double>(&v)) {
    out = *d;
  } else {
    out = nullptr;
  }
}

}  // namespace quorvia::db
