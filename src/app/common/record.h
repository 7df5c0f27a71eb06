// Records: plain structs that declare their fields once. One generic implementation turns the declaration into
// JSON output (keys in declaration order), JSON input with validation (each issue a type code and an English
// message, e.g. "missing" / "Field required", "string_type" / "Input should be a valid string") and defaults (the member initialisers of fields absent from the input).
//
//   struct UserCreateRequest {
//     std::string tenant_id;
//     std::string username;
//     std::optional<std::string> display_name;           // JSON null accepted, written as null when empty
//     std::string role = "member";                       // default when absent
//     int max_rounds = 1;
//     std::vector<std::string> tags;
//     template <class V>
//     void fields(V& v) {
//       v("tenant_id", tenant_id, rec::required);
//       v("username", username, rec::required, rec::max_length(80));
//       v("display_name", display_name);
//       v("role", role, rec::one_of({"admin", "member"}));
//       v("max_rounds", max_rounds, rec::range(0, 5));
//       v("tags", tags, rec::check([](const std::vector<std::string>& t) -> std::optional<std::string> {
//         if (t.size() > 3) return "at most three tags";  // becomes msg, type "value_error"
//         return std::nullopt;
//       }));
//     }
//   };
//
//   Json out = rec::to_json(request);
//   std::vector<rec::ValidationIssue> issues;
//   UserCreateRequest in;
//   if (!rec::from_json(body, in, issues, Json::array({"body"}))) { /* 422 with rec::issues_to_json(issues) */ }
//
// Member types: std::string, json::BulkText (a large text that a route reads where the body was received; one
// member of a request record at most), bool, int / int64_t (any integral type), double, Json (any value), Timestamp
// (ISO text), std::vector<T>, std::map<std::string, T>, nested records, and std::optional of any of these. Unknown
// input keys are ignored. A constraint on an optional member applies to its value when there is one.
//
// A record may declare how it reads JSON, for itself and the records it holds that declare nothing of their own:
//
//   struct SkillCard {
//     static constexpr rec::ReadRules kReadRules{.lenient_scalars = true, .forbid_unknown_keys = true};
//     ...
//   };
//
// lenient_scalars: a whole-number member also takes a digit text and a number without fraction, a number member a
// numeric text, a boolean member 0 and 1 and the words true/false, yes/no, on/off, t/f, y/n (any case) — the
// forms model answers and older stored rows use. forbid_unknown_keys: a key the record does not declare is an issue.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/common/bulk_text.h"
#include "app/common/json.h"
#include "app/common/time.h"

namespace quorvia::rec {

// One validation problem: loc is a JSON array of keys and list indexes, e.g. ["body", "items", 0, "name"].
struct ValidationIssue {
  Json loc = Json::array();
  std::string msg;
  std::string type;

  Json to_json() const;  // {"loc": [...], "msg": "...", "type": "..."}
  bool operator==(const ValidationIssue&) const = default;
};

Json issues_to_json(const std::vector<ValidationIssue>& issues);

// The issues as one line for a failure text ("…returned invalid JSON schema: <this>"): each issue as its location
// (keys and indexes joined by ".") and message, "; " between issues.
std::string issues_message(const std::vector<ValidationIssue>& issues);

struct ReadRules {
  bool lenient_scalars = false;
  bool forbid_unknown_keys = false;
};

// Thrown by from_json_or_throw (and by handlers that validate late); the router answers it with 422.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues);
  const std::vector<ValidationIssue>& issues() const { return issues_; }

 private:
  std::vector<ValidationIssue> issues_;
};

// ---- constraints -------------------------------------------------------------------------------------------

struct Required {};
inline constexpr Required required{};

// An optional field left out of the output while it holds nothing (instead of written as null).
struct OmitWhenEmpty {};
inline constexpr OmitWhenEmpty omit_when_empty{};

struct Bounds {
  std::optional<double> ge, le, gt, lt;
};
inline Bounds range(double min, double max) { return Bounds{min, max, std::nullopt, std::nullopt}; }
inline Bounds ge(double v) { return Bounds{v, std::nullopt, std::nullopt, std::nullopt}; }
inline Bounds le(double v) { return Bounds{std::nullopt, v, std::nullopt, std::nullopt}; }
inline Bounds gt(double v) { return Bounds{std::nullopt, std::nullopt, v, std::nullopt}; }
inline Bounds lt(double v) { return Bounds{std::nullopt, std::nullopt, std::nullopt, v}; }

// The text must be one of these (a literal choice).
struct OneOf {
  std::vector<std::string> values;
};
inline OneOf one_of(std::initializer_list<std::string_view> values) {
  OneOf o;
  for (std::string_view v : values) o.values.emplace_back(v);
  return o;
}
inline OneOf one_of(std::vector<std::string> values) { return OneOf{std::move(values)}; }

// Length of a text in code points, or of a list in items.
struct MaxLength {
  std::size_t n;
};
struct MinLength {
  std::size_t n;
};
inline MaxLength max_length(std::size_t n) { return MaxLength{n}; }
inline MinLength min_length(std::size_t n) { return MinLength{n}; }

// A rule of the record's own: fn(const Member&) returns std::nullopt to accept, or the message of the issue
// (used as it is, type "value_error"). It runs after the type and the other constraints passed.
template <class F>
struct Check {
  F fn;
};
template <class F>
Check<F> check(F fn) {
  return Check<F>{std::move(fn)};
}

// Ready-made rules for members of type Json (for check()): an object; an object or null; a list of objects; an
// object whose values are all texts (key order kept, unlike std::map); a list of such objects. The messages are those
// of the usual validation.
std::optional<std::string> json_object(const Json& value);
std::optional<std::string> json_object_or_null(const std::optional<Json>& value);
std::optional<std::string> json_objects(const std::vector<Json>& values);
std::optional<std::string> json_text_object(const Json& value);
std::optional<std::string> json_text_objects(const std::vector<Json>& values);

// ---- implementation ----------------------------------------------------------------------------------------

namespace detail {

struct ProbeVisitor {
  template <class T, class... C>
  void operator()(std::string_view, T&, const C&...) {}
};

template <class T>
concept RecordType = std::is_class_v<T> && requires(T& t, ProbeVisitor& v) {
  t.fields(v);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Where JSON input comes from: a JSON document (strict types, or lenient scalars as a record's rules ask) or query
// strings (texts converted per type).
enum class Mode { kJson, kLenientJson, kQuery };

template <class T>
concept DeclaresReadRules = requires {
  { T::kReadRules } -> std::convertible_to<ReadRules>;
};

// The rules of record R read in `mode`: its own when it declares them, else those it was reached with.
template <class R>
constexpr Mode record_mode(Mode mode) {
  if constexpr (DeclaresReadRules<R>) {
    if (mode == Mode::kQuery) return mode;
    return R::kReadRules.lenient_scalars ? Mode::kLenientJson : Mode::kJson;
  } else {
    return mode;
  }
}

// Texts take the conversions of query strings in these modes.
constexpr bool converts_text(Mode mode) { return mode != Mode::kJson; }

struct NameCollector {
  std::vector<std::string_view>* names;
  template <class T, class... C>
  void operator()(std::string_view name, T&, const C&...) {
    names->push_back(name);
  }
};
void report_unknown_keys(const Json& in, const std::vector<std::string_view>& known, const Json& loc,
                         std::vector<ValidationIssue>& issues);

Json child_loc(const Json& loc, std::string_view key);
Json child_loc(const Json& loc, std::size_t index);
void add_issue(std::vector<ValidationIssue>& issues, const Json& loc, std::string type, std::string msg);
std::string format_bound(double v);
std::string literal_expected(const std::vector<std::string>& values);
std::size_t code_points(std::string_view s);
std::optional<std::int64_t> parse_query_int(std::string_view s);
std::optional<double> parse_query_double(std::string_view s);
std::optional<bool> parse_query_bool(std::string_view s);

// ---- output ----

template <class T>
Json value_to_json(const T& value);

struct JsonWriter {
  Json* out;
  template <class T, class... C>
  void operator()(std::string_view name, const T& member, const C&...) {
    if constexpr ((std::is_same_v<C, OmitWhenEmpty> || ...)) {
      if (!member) return;
    }
    (*out)[std::string(name)] = value_to_json(member);
  }
};

template <class T>
Json value_to_json(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (kIsInteger<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return timefmt::to_iso(value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return nullptr;
    return value_to_json(*value);
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& item : value) arr.push_back(value_to_json(item));
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, v] : value) obj[k] = value_to_json(v);
    return obj;
  } else if constexpr (RecordType<T>) {
    Json obj = Json::object();
    JsonWriter w{&obj};
    // fields() is declared non-const once for reading and writing; the writer only reads.
    const_cast<T&>(value).fields(w);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "unsupported record member type");
  }
}

// ---- input ----
// J is const Json to copy from the input, or Json to move its values and texts out (a parsed body is handed on
// once: a deep copy costs a recursion per level).

template <class T, class J>
bool read_value(J& source, T& out, const Json& loc, std::vector<ValidationIssue>& issues, Mode mode);

template <class R, class J>
bool read_record(J& in, R& out, const Json& loc, std::vector<ValidationIssue>& issues, Mode mode);

// Constraint checks on a member whose type already validated.
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

template <class T>
void apply_constraint(const T&, const Required&, const Json&, std::vector<ValidationIssue>&) {}
template <class T>
void apply_constraint(const T&, const OmitWhenEmpty&, const Json&, std::vector<ValidationIssue>&) {}

template <class T>
void apply_constraint(const T& value, const Bounds& b, const Json& loc, std::vector<ValidationIssue>& issues) {
  if constexpr (IsOptional<T>::value) {
    if (value) apply_constraint(*value, b, loc, issues);
  } else {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "range() needs a number member");
    const double v = static_cast<double>(value);
    if (b.gt && !(v > *b.gt)) {
      add_issue(issues, loc, "greater_than", "Input should be greater than " + format_bound(*b.gt));
    } else if (b.ge && !(v >= *b.ge)) {
      add_issue(issues, loc, "greater_than_equal", "Input should be greater than or equal to " + format_bound(*b.ge));
    } else if (b.lt && !(v < *b.lt)) {
      add_issue(issues, loc, "less_than", "Input should be less than " + format_bound(*b.lt));
    } else if (b.le && !(v <= *b.le)) {
      add_issue(issues, loc, "less_than_equal", "Input should be less than or equal to " + format_bound(*b.le));
    }
  }
}

template <class T>
void apply_constraint(const T& value, const OneOf& o, const Json& loc, std::vector<ValidationIssue>& issues) {
  if constexpr (IsOptional<T>::value) {
    if (value) apply_constraint(*value, o, loc, issues);
  } else {
    static_assert(std::is_same_v<T, std::string>, "one_of() needs a text member");
    for (const std::string& v : o.values) {
      if (v == value) return;
    }
    add_issue(issues, loc, "literal_error", "Input should be " + literal_expected(o.values));
  }
}

inline std::string plural(std::size_t n, const char* word) { return std::string(word) + (n == 1 ? "" : "s"); }

template <class T>
void apply_constraint(const T& value, const MaxLength& m, const Json& loc, std::vector<ValidationIssue>& issues) {
  if constexpr (IsOptional<T>::value) {
    if (value) apply_constraint(*value, m, loc, issues);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (code_points(value) > m.n) {
      add_issue(issues, loc, "string_too_long",
                "String should have at most " + std::to_string(m.n) + " " + plural(m.n, "character"));
    }
  } else {
    static_assert(IsVector<T>::value, "max_length() needs a text or list member");
    if (value.size() > m.n) {
      add_issue(issues, loc, "too_long",
                "List should have at most " + std::to_string(m.n) + " " + plural(m.n, "item") +
                    " after validation, not " + std::to_string(value.size()));
    }
  }
}

template <class T>
void apply_constraint(const T& value, const MinLength& m, const Json& loc, std::vector<ValidationIssue>& issues) {
  if constexpr (IsOptional<T>::value) {
    if (value) apply_constraint(*value, m, loc, issues);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (code_points(value) < m.n) {
      add_issue(issues, loc, "string_too_short",
                "String should have at least " + std::to_string(m.n) + " " + plural(m.n, "character"));
    }
  } else {
    static_assert(IsVector<T>::value, "min_length() needs a text or list member");
    if (value.size() < m.n) {
      add_issue(issues, loc, "too_short",
                "List should have at least " + std::to_string(m.n) + " " + plural(m.n, "item") +
                    " after validation, not " + std::to_string(value.size()));
    }
  }
}

template <class T, class F>
void apply_constraint(const T& value, const Check<F>& c, const Json& loc, std::vector<ValidationIssue>& issues) {
  std::optional<std::string> message = c.fn(value);
  if (message) add_issue(issues, loc, "value_error", *message);
}

template <class C>
inline constexpr bool kIsOneOf = std::is_same_v<C, OneOf>;

template <class J>
struct BasicJsonReader {
  J* obj;
  const Json* loc;
  std::vector<ValidationIssue>* issues;
  Mode mode;

  template <class T, class... C>
  void operator()(std::string_view name, T& member, const C&... constraints) {
    const Json field_loc = child_loc(*loc, name);
    auto it = obj->find(name);
    if (it == obj->end()) {
      if ((std::is_same_v<C, Required> || ...)) add_issue(*issues, field_loc, "missing", "Field required");
      return;
    }
    J* input = &*it;
    // Query strings: a list member takes every value of its name, any other member the last one.
    if (mode == Mode::kQuery && input->is_array() && !input->empty()) {
      using Inner = typename Unwrapped<T>::type;
      if constexpr (!IsVector<Inner>::value) input = &input->back();
    }
    const std::size_t before = issues->size();
    T value{};
    bool ok;
    if constexpr ((kIsOneOf<C> || ...)) {
      // A literal choice reports any wrong input, of whatever type, as the choice it expects.
      std::vector<ValidationIssue> type_issues;
      ok = read_value(*input, value, field_loc, type_issues, mode);
      if (!ok) {
        (report_literal(constraints, field_loc), ...);
        return;
      }
    } else {
      ok = read_value(*input, value, field_loc, *issues, mode);
    }
    if (!ok || issues->size() != before) return;
    (apply_constraint(value, constraints, field_loc, *issues), ...);
    if (issues->size() != before) return;
    member = std::move(value);
  }

  template <class C>
  void report_literal(const C& c, const Json& field_loc) {
    if constexpr (kIsOneOf<C>)
      add_issue(*issues, field_loc, "literal_error", "Input should be " + literal_expected(c.values));
  }
};
using JsonReader = BasicJsonReader<const Json>;

template <class R, class J>
bool read_record(J& in, R& out, const Json& loc, std::vector<ValidationIssue>& issues, Mode mode) {
  if (!in.is_object()) {
    add_issue(issues, loc, "model_attributes_type",
              "Input should be a valid dictionary or object to extract fields from");
    return false;
  }
  const std::size_t before = issues.size();
  const Mode own_mode = record_mode<R>(mode);
  BasicJsonReader<J> reader{&in, &loc, &issues, own_mode};
  out.fields(reader);
  if constexpr (DeclaresReadRules<R>) {
    if (R::kReadRules.forbid_unknown_keys && own_mode != Mode::kQuery) {
      std::vector<std::string_view> known;
      NameCollector collector{&known};
      out.fields(collector);
      report_unknown_keys(in, known, loc, issues);
    }
  }
  return issues.size() == before;
}

template <class T, class J>
bool read_value(J& source, T& out, const Json& loc, std::vector<ValidationIssue>& issues, Mode mode) {
  constexpr bool kMoves = !std::is_const_v<J>;
  const Json& in = source;
  if constexpr (std::is_same_v<T, Json>) {
    if constexpr (kMoves) {
      out = std::move(source);
    } else {
      out = in;
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) {
      add_issue(issues, loc, "string_type", "Input should be a valid string");
      return false;
    }
    if constexpr (kMoves) {
      out = std::move(source.template get_ref<std::string&>());
    } else {
      out = in.get<std::string>();
    }
    return true;
  } else if constexpr (std::is_same_v<T, json::BulkText>) {
    if (!in.is_string()) {
      add_issue(issues, loc, "string_type", "Input should be a valid string");
      return false;
    }
    if constexpr (kMoves) {
      out = json::BulkText(std::move(source.template get_ref<std::string&>()));
    } else {
      out = json::BulkText(in.get<std::string>());
    }
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (in.is_boolean()) {
      out = in.get<bool>();
      return true;
    }
    if (converts_text(mode) && in.is_string()) {
      if (auto b = parse_query_bool(in.get<std::string>())) {
        out = *b;
        return true;
      }
      add_issue(issues, loc, "bool_parsing", "Input should be a valid boolean, unable to interpret input");
      return false;
    }
    if (mode == Mode::kLenientJson && in.is_number()) {
      const double d = in.get<double>();
      if (d == 0.0 || d == 1.0) {
        out = d == 1.0;
        return true;
      }
      add_issue(issues, loc, "bool_parsing", "Input should be a valid boolean, unable to interpret input");
      return false;
    }
    add_issue(issues, loc, "bool_type", "Input should be a valid boolean");
    return false;
  } else if constexpr (kIsInteger<T>) {
    std::optional<std::int64_t> v;
    if (in.is_number_unsigned()) {
      if (in.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v = static_cast<std::int64_t>(in.get<std::uint64_t>());
      }
    } else if (in.is_number_integer()) {
      v = in.get<std::int64_t>();
    } else if (in.is_number_float()) {
      const double d = in.get<double>();
      if (std::isfinite(d) && d != std::trunc(d)) {
        add_issue(issues, loc, "int_from_float",
                  "Input should be a valid integer, got a number with a fractional part");
        return false;
      }
      if (std::isfinite(d) && std::fabs(d) < 9.2e18) v = static_cast<std::int64_t>(d);
    } else if (converts_text(mode) && in.is_string()) {
      v = parse_query_int(in.get<std::string>());
      if (!v) {
        add_issue(issues, loc, "int_parsing", "Input should be a valid integer, unable to parse string as an integer");
        return false;
      }
    } else {
      add_issue(issues, loc, "int_type", "Input should be a valid integer");
      return false;
    }
    if (!v || *v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (std::is_signed_v<T> ? *v > static_cast<std::int64_t>(std::numeric_limits<T>::max())
                             : static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max())) {
      add_issue(issues, loc, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
      return false;
    }
    out = static_cast<T>(*v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (in.is_number()) {
      out = static_cast<T>(in.get<double>());
      return true;
    }
    if (converts_text(mode) && in.is_string()) {
      if (auto d = parse_query_double(in.get<std::string>())) {
        out = static_cast<T>(*d);
        return true;
      }
      add_issue(issues, loc, "float_parsing", "Input should be a valid number, unable to parse string as a number");
      return false;
    }
    add_issue(issues, loc, "float_type", "Input should be a valid number");
    return false;
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    if (!in.is_string()) {
      add_issue(issues, loc, "datetime_type", "Input should be a valid datetime");
      return false;
    }
    auto t = timefmt::parse(in.get<std::string>());
    if (!t) {
      add_issue(issues, loc, "datetime_parsing", "Input should be a valid datetime");
      return false;
    }
    out = *t;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read_value(source, inner, loc, issues, mode)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) {
      add_issue(issues, loc, "list_type", "Input should be a valid list");
      return false;
    }
    T result;
    bool ok = true;
    std::size_t i = 0;
    for (auto& element : source) {
      typename T::value_type item{};
      if (read_value(element, item, child_loc(loc, i++), issues, mode)) {
        result.push_back(std::move(item));
      } else {
        ok = false;
      }
    }
    if (ok) out = std::move(result);
    return ok;
  } else if constexpr (IsStringMap<T>::value) {
    if (!in.is_object()) {
      add_issue(issues, loc, "dict_type", "Input should be a valid dictionary");
      return false;
    }
    T result;
    bool ok = true;
    for (auto it = source.begin(); it != source.end(); ++it) {
      typename T::mapped_type item{};
      if (read_value(*it, item, child_loc(loc, it.key()), issues, mode)) {
        result[it.key()] = std::move(item);
      } else {
        ok = false;
      }
    }
    if (ok) out = std::move(result);
    return ok;
  } else if constexpr (RecordType<T>) {
    T result{};
    if (!read_record(source, result, loc, issues, mode)) return false;
    out = std::move(result);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "unsupported record member type");
  }
}

// The name of a record's json::BulkText member, and the hand-over of that member's text once read elsewhere.
struct BulkMemberName {
  std::optional<std::string> name;
  template <class T, class... C>
  void operator()(std::string_view member_name, T&, const C&...) {
    if constexpr (std::is_same_v<T, json::BulkText>) {
      if (!name) name = std::string(member_name);
    }
  }
};
struct BulkMemberSetter {
  json::BulkText* text;
  template <class T, class... C>
  void operator()(std::string_view, T& member, const C&...) {
    if constexpr (std::is_same_v<T, json::BulkText>) {
      if (text != nullptr) member = std::move(*std::exchange(text, nullptr));
    }
  }
};

// The query pairs as the reader wants them: {name: [value, ...]} in order of first appearance.
Json query_object(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace detail

// The record as a JSON object, keys in declaration order; an empty optional is null.
template <class R>
Json to_json(const R& record) {
  static_assert(detail::RecordType<R>, "to_json needs a record with fields()");
  return detail::value_to_json(record);
}

// Reads `input` into `record`: absent fields keep the record's initial values (its defaults), present ones are
// checked against their type and constraints. Issues are appended with loc = loc_prefix + the field path.
// Returns true when this call added no issue. Fields that failed keep their initial values.
template <class R>
bool from_json(const Json& input, R& record, std::vector<ValidationIssue>& issues,
               const Json& loc_prefix = Json::array()) {
  static_assert(detail::RecordType<R>, "from_json needs a record with fields()");
  return detail::read_record(input, record, loc_prefix, issues, detail::Mode::kJson);
}

// As above, moving Json and text members out of the input instead of copying them; what is left of the input is
// unspecified.
template <class R>
bool from_json(Json&& input, R& record, std::vector<ValidationIssue>& issues, const Json& loc_prefix = Json::array()) {
  static_assert(detail::RecordType<R>, "from_json needs a record with fields()");
  return detail::read_record(input, record, loc_prefix, issues, detail::Mode::kJson);
}

// As from_json, throwing ValidationError with the issues; an input given as an rvalue is moved from.
template <class R, class J>
requires std::is_same_v<std::remove_cvref_t<J>, Json> R from_json_or_throw(J&& input,
                                                                           const Json& loc_prefix = Json::array()) {
  R record{};
  std::vector<ValidationIssue> issues;
  if (!from_json(std::forward<J>(input), record, issues, loc_prefix)) throw ValidationError(std::move(issues));
  return record;
}

// The name of the record's json::BulkText member; nullopt when it declares none.
template <class R>
std::optional<std::string> bulk_member_name() {
  static_assert(detail::RecordType<R>, "bulk_member_name needs a record with fields()");
  R probe{};
  detail::BulkMemberName finder;
  probe.fields(finder);
  return finder.name;
}

// Puts `text` into the record's json::BulkText member (the one bulk_member_name names).
template <class R>
void set_bulk_member(R& record, json::BulkText text) {
  detail::BulkMemberSetter setter{&text};
  record.fields(setter);
}

// Query parameters (decoded name/value pairs in order): texts are converted to each member's type (whole numbers,
// numbers, booleans "true"/"false"/"1"/"0"/"yes"/"no"/"on"/"off"); a list member takes every value of its name.
template <class R>
bool from_query(const std::vector<std::pair<std::string, std::string>>& params, R& record,
                std::vector<ValidationIssue>& issues, const Json& loc_prefix = Json::array({"query"})) {
  static_assert(detail::RecordType<R>, "from_query needs a record with fields()");
  const Json obj = detail::query_object(params);
  return detail::read_record(obj, record, loc_prefix, issues, detail::Mode::kQuery);
}

}  // namespace quorvia::rec
