/*
 * Supplies the parts of record reading that need no template: building issues and their locations,
 * wording messages, and turning query texts into values. The readers in record.h pass a location
 * down through nested records and lists, extend it with child_loc, and append problems to one
 * shared issue vector. The parse functions report failure as nullopt and leave the choice of issue
 * to the reader.
 */
#include "app/common/record.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app/common/text.h"

namespace quorvia::rec {

Json ValidationIssue::to_json() const {
  Json out = Json::object();
  out["loc"] = loc;
  out["msg"] = msg;
  out["type"] = type;
  return out;
}

Json issues_to_json(const std::vector<ValidationIssue>& issues) {
  Json arr = Json::array();
  for (const ValidationIssue& issue : issues) arr.push_back(issue.to_json());
  return arr;
}

// A loc of ["body", "items", 0, "name"] with "Field required" gives "body.items.0.name: Field
// required"; an empty loc gives the message alone.
std::string issues_message(const std::vector<ValidationIssue>& issues) {
  std::string out;
  for (const ValidationIssue& issue : issues) {
    if (!out.empty()) out += "; ";
    std::string where;
    if (issue.loc.is_array()) {
      for (const Json& part : issue.loc) {
        if (!where.empty()) where += '.';
        where += part.is_string() ? part.get<std::string>() : part.dump();
      }
    }
    if (!where.empty()) out += where + ": ";
    out += issue.msg;
  }
  return out;
}

namespace {
constexpr const char* kNotObject = "Input should be a valid dictionary";
constexpr const char* kNotText = "Input should be a valid string";
}  // namespace

std::optional<std::string> json_object(const Json& value) {
  if (value.is_object()) return std::nullopt;
  return kNotObject;
}

std::optional<std::string> json_object_or_null(const std::optional<Json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  return json_object(*value);
}

std::optional<std::string> json_objects(const std::vector<Json>& values) {
  for (const Json& value : values) {
    if (!value.is_object()) return kNotObject;
  }
  return std::nullopt;
}

std::optional<std::string> json_text_object(const Json& value) {
  if (!value.is_object()) return kNotObject;
  // Iterating a JSON object this way visits its values, so the keys are not checked.
  for (const Json& item : value) {
    if (!item.is_string()) return kNotText;
  }
  return std::nullopt;
}

std::optional<std::string> json_text_objects(const std::vector<Json>& values) {
  for (const Json& value : values) {
    if (auto message = json_text_object(value)) return message;
  }
  return std::nullopt;
}

ValidationError::ValidationError(std::vector<ValidationIssue> issues)
    : std::runtime_error("request validation failed"), issues_(std::move(issues)) {}

namespace detail {

// The input must be an object, because it.key() throws for other JSON types; read_record checks
// that first. Only this level's keys are compared, and issues follow the input's key order.
void report_unknown_keys(const Json& in, const std::vector<std::string_view>& known, const Json& loc,
                         std::vector<ValidationIssue>& issues) {
  for (auto it = in.begin(); it != in.end(); ++it) {
    bool declared = false;
    for (std::string_view name : known) {
      if (name == it.key()) {
        declared = true;
        break;
      }
    }
    if (!declared) add_issue(issues, child_loc(loc, it.key()), "extra_forbidden", "Extra inputs are not permitted");
  }
}

// Works on a copy, so sibling fields can extend the same parent location. A loc that is not an
// array is replaced by a new one.
Json child_loc(const Json& loc, std::string_view key) {
  Json out = loc.is_array() ? loc : Json::array();
  out.push_back(std::string(key));
  return out;
}

Json child_loc(const Json& loc, std::size_t index) {
  Json out = loc.is_array() ? loc : Json::array();
  out.push_back(index);
  return out;
}

// The parameters run type, msg, but the struct declares msg before type, hence the swapped order
// in the initialiser.
void add_issue(std::vector<ValidationIssue>& issues, const Json& loc, std::string type, std::string msg) {
  issues.push_back(ValidationIssue{loc, std::move(msg), std::move(type)});
}

// Whole bounds as whole numbers (0, 5), others in their shortest form (0.5).
std::string format_bound(double v) {
  // Below 1e15 a whole double converts to long long exactly; infinities and NaN must not reach the
  // cast.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  char buf[64];
  // Takes the fewest digits that read back as the same double: 0.25 prints as "0.2" with one
  // digit, which differs, then as "0.25" with two. 17 digits are enough for any finite double.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// 'a', 'b' or 'c'
std::string literal_expected(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += (i + 1 == values.size()) ? " or " : ", ";
    out += "'" + values[i] + "'";
  }
  return out;
}

std::size_t code_points(std::string_view s) { return text::length(s); }

std::optional<std::int64_t> parse_query_int(std::string_view s) {
  std::string t = text::trim(s);
  std::string_view v = t;
  // from_chars accepts a minus sign but no plus, so "+12" needs its sign removed first.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The pointer check rejects leftovers such as "12abc"; a value beyond int64 sets ec.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<double> parse_query_double(std::string_view s) {
  std::string t = text::trim(s);
  // Needed before strtod: with empty text, end would equal the start and the end of the text, and
  // the check below would accept it as 0.
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_query_bool(std::string_view s) {
  const std::string v = text::ascii_lower(text::trim(s));
  for (const char* yes : {"1", "true", "t", "yes", "y", "on"}) {
    if (v == yes) return true;
  }
  for (const char* no : {"0", "false", "f", "no", "n", "off"}) {
    if (v == no) return false;
  }
  return std::nullopt;
}

Json query_object(const std::vector<std::pair<std::string, std::string>>& params) {
  Json obj = Json::object();
  for (const auto& [name, value] : params) {
    Json& slot = obj[name];
    // A name seen for the first time yields null and becomes a list. The pairs a=1, b=2, a=3 give
    // {"a": ["1", "3"], "b": ["2"]}; the reader then takes "3" for a single-valued member a.
    if (slot.is_null()) slot = Json::array();
    slot.push_back(value);
  }
  return obj;
}

}  // namespace detail
}  // namespace quorvia::rec
