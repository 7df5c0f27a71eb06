/*
 * Tests for turning structs into JSON and back. Each sample struct names its keys, members and
 * checks once, in a fields template, and both to_json and from_json work from that list. Reading
 * fills the struct, returns whether the input was accepted, and adds one issue per problem with a
 * path, a message and a type. The tests pin the exact message texts and type names, the order of
 * keys and issues, integer limits, strict and lenient reading, and the moving of very deep values
 * without a copy.
 */
#include "app/common/record.h"

#include <gtest/gtest.h>

namespace quorvia::rec {
namespace {

struct Step {
  std::string id;
  std::vector<std::string> next;
  // The visitor is a template parameter, so one list serves reading and writing. The order of the
  // calls decides the order of keys in the output and of issues in a failed read.
  template <class V>
  void fields(V& v) {
    // An absent id is reported as "missing", while an id that is present but empty breaks
    // min_length and gives "string_too_short".
    v("id", id, required, min_length(1));
    // On a list, max_length counts items. The key is not required, so a step without it keeps an
    // empty list and raises no issue.
    v("next", next, max_length(2));
  }
};

struct Card {
  std::string name = "untitled";
  // A default-constructed Json is null, so the initializer makes a card whose input lacks the key
  // hold {} instead.
  Json meta = Json::object();
  std::vector<Step> steps;
  // std::map sorts its keys, so weights are written alphabetically, unlike meta, which keeps the
  // order of insertion.
  std::map<std::string, int> weights;
  Timestamp created_at{};
  std::optional<Timestamp> done_at;
  // An unset optional is written as null, which keeps "no picks" apart from an empty list.
  std::optional<std::vector<int>> picks;
  std::int64_t big = 0;
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("meta", meta);
    v("steps", steps);
    v("weights", weights);
    v("created_at", created_at);
    v("done_at", done_at);
    v("picks", picks);
    v("big", big);
  }
};

// The member z comes before a in meta on purpose: output that sorted its keys would fail here. The
// timestamp must also come back with all six fraction digits.
TEST(Record, WritesKeysInDeclarationOrder) {
  Card c;
  c.steps = {Step{"a", {"b"}}};
  c.weights = {{"x", 2}};
  c.created_at = *timefmt::parse("2026-12-15T06:43:09.123456");
  c.meta = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(json::dump_compact(to_json(c)),
            R"({"name":"untitled","meta":{"z":1,"a":2},"steps":[{"id":"a","next":["b"]}],"weights":{"x":2},)"
            R"("created_at":"2026-12-15T06:43:09.123456","done_at":null,"picks":null,"big":0})");
}

// The first half reads a valid input in which name is absent and so keeps its initializer. The
// second half collects several problems from one call, which shows that reading goes on after the
// first failure.
TEST(Record, ReadsNestedValuesAndReportsTheirPaths) {
  Card c;
  std::vector<ValidationIssue> issues;
  EXPECT_TRUE(from_json(Json::parse(R"({"steps":[{"id":"s1","next":[]}],"weights":{"a":1},"picks":[1,2],)"
                                    R"("meta":[1],"big":9007199254740993})"),
                        c, issues));
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(c.name, "untitled");
  EXPECT_EQ(c.steps.at(0).id, "s1");
  EXPECT_EQ(c.weights.at("a"), 1);
  EXPECT_EQ(c.picks, (std::vector<int>{1, 2}));
  EXPECT_EQ(c.meta, Json::array({1}));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Reading it through floating point
  // would give a neighbouring value.
  EXPECT_EQ(c.big, 9007199254740993);

  Card bad;
  // The first step has an empty id. The second lacks its id and has three entries in next, where
  // two are allowed. With the text given as a weight, that makes four issues.
  EXPECT_FALSE(from_json(Json::parse(R"({"name":"kept?","steps":[{"id":""},{"next":["a","b","c"]}],)"
                                     R"("weights":{"w":"x"}})"),
                         bad, issues, Json::array({"body"})));
  // ASSERT stops the test here on a wrong count, because the lines below index the vector without
  // a check. The vector was still empty after the first read, so the four issues all come from the
  // second.
  ASSERT_EQ(issues.size(), 4u);
  // The path starts with the prefix passed to from_json, here "body". List positions are numbers
  // in it and keys are strings.
  EXPECT_EQ(issues[0], (ValidationIssue{Json::array({"body", "steps", 0, "id"}),
                                        "String should have at least 1 character", "string_too_short"}));
  EXPECT_EQ(issues[1].loc, Json::array({"body", "steps", 1, "id"}));
  EXPECT_EQ(issues[1].type, "missing");
  EXPECT_EQ(issues[2], (ValidationIssue{Json::array({"body", "steps", 1, "next"}),
                                        "List should have at most 2 items after validation, not 3", "too_long"}));
  EXPECT_EQ(issues[3].loc, Json::array({"body", "weights", "w"}));
  EXPECT_EQ(issues[3].type, "int_type");
  EXPECT_TRUE(bad.steps.empty());  // a field that failed keeps its initial value
}

struct Numbers {
  double ratio = 0;
  std::int8_t small = 0;
  int count = 0;
  template <class V>
  void fields(V& v) {
    // Both bounds are exclusive, so 0.5 and 2 themselves are refused.
    v("ratio", ratio, gt(0.5), lt(2));
    v("small", small);
    v("count", count);
  }
};

TEST(Record, RangeMessagesAndOverflow) {
  using R = Numbers;
  std::vector<ValidationIssue> issues;
  R r;
  // Each value fails for its own reason: 0.5 equals the exclusive lower bound, 300 is above the
  // int8_t maximum of 127, and 1e30 is a whole number far beyond int.
  from_json(Json{{"ratio", 0.5}, {"small", 300}, {"count", 1e30}}, r, issues);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].msg, "Input should be greater than 0.5");
  EXPECT_EQ(issues[1].type, "int_parsing_size");
  EXPECT_EQ(issues[2].type, "int_parsing_size");
  issues.clear();
  // Only ratio is present, and the absent members raise nothing, so its issue is the first. The
  // bound must be printed as "2", not "2.0".
  from_json(Json{{"ratio", 2}}, r, issues);
  EXPECT_EQ(issues.at(0).msg, "Input should be less than 2");
}

struct Whole {
  std::int64_t big = 0;
  int count = 0;
  template <class V>
  void fields(V& v) {
    v("big", big);
    v("count", count);
  }
};

// Each number is whole but outside int64_t, and so outside int too. 9223372036854775808 is one
// above the int64_t maximum, -9223372036854775809 is one below the minimum, and
// 18446744073709551616 is 2^64, too large even for an unsigned 64-bit integer.
TEST(Record, WholeNumbersOutsideTheMemberRangeAreSizeIssues) {
  for (const char* number :
       {"1e300", "-1e300", "18446744073709551616", "9223372036854775808", "-9223372036854775809", "1e19"}) {
    SCOPED_TRACE(number);
    Whole w;
    std::vector<ValidationIssue> issues;
    EXPECT_FALSE(from_json(json::parse(std::string(R"({"big":)") + number + R"(,"count":)" + number + "}"), w, issues));
    ASSERT_EQ(issues.size(), 2u);
    for (const ValidationIssue& issue : issues) {
      EXPECT_EQ(issue.type, "int_parsing_size");
      EXPECT_EQ(issue.msg, "Unable to parse input string as an integer, exceeded maximum size");
    }
  }
  Whole w;
  std::vector<ValidationIssue> issues;
  // The limits themselves must be accepted: the lowest int64_t and the highest int.
  EXPECT_TRUE(from_json(json::parse(R"({"big":-9223372036854775808,"count":2147483647})"), w, issues));
  EXPECT_EQ(w.big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(issues.size(), 0u);
  // 3e9 would fit int64_t but is above 2147483647, so the check has to use the range of the
  // member's own type.
  EXPECT_FALSE(from_json(json::parse(R"({"count":3e9})"), w, issues));
}

// Deep enough that copying it would recurse past the stack.
Json deep_value() {
  // Builds [{"a":[{"a":[...]}]}] from the outside in, with inner pointing at the innermost array.
  // Each of the 19999 rounds adds an object and an array, so with the outer array there are 39999
  // levels.
  Json v = Json::array();
  Json* inner = &v;
  for (int i = 1; i < 20000; ++i) {
    inner = &inner->emplace_back(Json::object()).emplace("a", Json::array()).first.value();
  }
  return v;
}

// Follows the first child in a loop, since recursion would hit the same stack limit as a copy. The
// loop counts the containers that have content and the final + 1 stands for the empty one at the
// bottom: 39998 + 1 = 39999 for deep_value.
std::size_t depth_of(const Json& v) {
  std::size_t depth = 0;
  for (const Json* at = &v; at->is_structured() && !at->empty(); at = &*at->begin()) ++depth;
  return depth + 1;
}

// Holds Json directly, in an optional, in a vector and in a map, so that each of these ways of
// storing a value is shown to move it.
struct Holder {
  std::string name;
  Json meta;
  std::optional<Json> extra;
  std::vector<Json> items;
  std::map<std::string, Json> named;
  template <class V>
  void fields(V& v) {
    v("name", name, max_length(3));
    v("meta", meta);
    v("extra", extra);
    v("items", items);
    v("named", named);
  }
};

TEST(Record, AnInputGivenToKeepIsMovedIntoTheRecord) {
  // Five keys are added below, matching the reserved room, so the outer object never grows while
  // it holds a deep value. The deep values are temporaries and move in.
  Json input = Json::object();
  // An ordered object copies its members when it grows.
  input.get_ref<Json::object_t&>().reserve(5);
  input["name"] = "abc";
  input["meta"] = deep_value();
  input["extra"] = deep_value();
  input["items"] = Json::array();
  input["items"].push_back(deep_value());
  input["named"] = Json::object();
  input["named"]["k"] = deep_value();
  Holder h;
  std::vector<ValidationIssue> issues;
  // std::move is what permits from_json to take the values out of input. A copy at any of the four
  // places would recurse through 39999 levels.
  ASSERT_TRUE(from_json(std::move(input), h, issues));
  EXPECT_EQ(h.name, "abc");
  EXPECT_EQ(depth_of(h.meta), 39999u);
  ASSERT_TRUE(h.extra);
  EXPECT_EQ(depth_of(*h.extra), 39999u);
  EXPECT_EQ(depth_of(h.items.at(0)), 39999u);
  EXPECT_EQ(depth_of(h.named.at("k")), 39999u);

  // A value the caller keeps is copied, and left as it was.
  const Json kept = {{"name", "xyz"}, {"meta", {{"a", 1}}}, {"items", Json::array({1})}};
  Holder copy;
  ASSERT_TRUE(from_json(kept, copy, issues));
  EXPECT_EQ(kept["name"], "xyz");
  EXPECT_EQ(kept["meta"], copy.meta);
  EXPECT_EQ(from_json_or_throw<Holder>(Json{{"meta", Json::array({1})}}).meta, Json::array({1}));
}

TEST(Record, OrThrowCarriesTheIssues) {
  try {
    from_json_or_throw<Step>(Json::object());
    // Reached only if nothing was thrown, so that a silent success fails the test.
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(issues_to_json(e.issues()).dump(), R"([{"loc":["id"],"msg":"Field required","type":"missing"}])");
  }
  EXPECT_EQ(from_json_or_throw<Step>(Json{{"id", "x"}}).id, "x");
}

// Choices are separated by commas, with "or" before the last one, and a single choice stands
// alone.
TEST(Record, LiteralChoicesListEveryValue) {
  EXPECT_EQ(detail::literal_expected({"a"}), "'a'");
  EXPECT_EQ(detail::literal_expected({"up", "down"}), "'up' or 'down'");
  EXPECT_EQ(detail::literal_expected({"a", "b", "c"}), "'a', 'b' or 'c'");
}

// Reads like a model answer: scalars leniently, its own keys only; the nested step keeps its parent's leniency but
// ignores keys it does not know, the strict inner record is strict.
struct LooseStep {
  std::string id;
  int priority = 0;
  bool optional = false;
  template <class V>
  void fields(V& v) {
    v("id", id, required);
    v("priority", priority);
    v("optional", optional);
  }
};

struct StrictInner {
  // Declaring its own default rules is what stops the parent's leniency here. LooseStep declares
  // none and so inherits it.
  static constexpr ReadRules kReadRules{};
  int count = 0;
  template <class V>
  void fields(V& v) {
    v("count", count);
  }
};

struct LooseCard {
  static constexpr ReadRules kReadRules{.lenient_scalars = true, .forbid_unknown_keys = true};
  std::string name;
  int rounds = 0;
  double confidence = 0.0;
  bool enabled = false;
  std::optional<bool> maybe;
  std::vector<LooseStep> steps;
  std::optional<StrictInner> inner;
  template <class V>
  void fields(V& v) {
    v("name", name);
    // Both ends are allowed. The bound applies to the converted number, so the text "11" is first
    // read as 11 and then refused as above 10.
    v("rounds", rounds, range(0, 10));
    v("confidence", confidence);
    v("enabled", enabled);
    v("maybe", maybe);
    v("steps", steps);
    v("inner", inner);
  }
};

TEST(Record, LenientScalarsTakeTheFormsModelAnswersUse) {
  struct Case {
    const char* input;
    const char* expected;  // the record written back, or the issues
  };
  // Accepted inputs expect the whole record written back, with absent members at their initial
  // values, so confidence appears as 0.0 and maybe as null. Refused inputs expect the issue list.
  const Case cases[] = {
      {R"({"rounds":"3","confidence":"0.75","enabled":1,"maybe":"No"})",
       R"({"name":"","rounds":3,"confidence":0.75,"enabled":true,"maybe":false,"steps":[],"inner":null})"},
      {R"({"rounds":4.0,"enabled":"TRUE","maybe":0})",
       R"({"name":"","rounds":4,"confidence":0.0,"enabled":true,"maybe":false,"steps":[],"inner":null})"},
      {R"({"enabled":" yes ","maybe":"off","confidence":2})",
       R"({"name":"","rounds":0,"confidence":2.0,"enabled":true,"maybe":false,"steps":[],"inner":null})"},
      {R"({"steps":[{"id":"a","priority":"2","optional":"1","extra":true}]})",
       R"({"name":"","rounds":0,"confidence":0.0,"enabled":false,"maybe":null,)"
       R"("steps":[{"id":"a","priority":2,"optional":true}],"inner":null})"},
      // Still refused: fractions for whole numbers, words for numbers, other numbers for booleans, numbers for
      // texts, bounds, and the strict inner record's text.
      {R"({"rounds":"2.5"})",
       R"([{"loc":["rounds"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}])"},
      {R"({"confidence":"high"})",
       R"([{"loc":["confidence"],"msg":"Input should be a valid number, unable to parse string as a number","type":"float_parsing"}])"},
      {R"({"enabled":2})",
       R"([{"loc":["enabled"],"msg":"Input should be a valid boolean, unable to interpret input","type":"bool_parsing"}])"},
      {R"({"name":5})", R"([{"loc":["name"],"msg":"Input should be a valid string","type":"string_type"}])"},
      {R"({"rounds":"11"})",
       R"([{"loc":["rounds"],"msg":"Input should be less than or equal to 10","type":"less_than_equal"}])"},
      {R"({"inner":{"count":"3"}})",
       R"([{"loc":["inner","count"],"msg":"Input should be a valid integer","type":"int_type"}])"},
      {R"({"name":"x","colour":"red","size":1})",
       R"([{"loc":["colour"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"},)"
       R"({"loc":["size"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    LooseCard card;
    std::vector<ValidationIssue> issues;
    // The outcome picks which text is compared. The two forms differ, an object against a list, so
    // an input wrongly accepted or wrongly refused still fails.
    if (from_json(json::parse(c.input), card, issues)) {
      EXPECT_EQ(to_json(card).dump(), c.expected);
    } else {
      EXPECT_EQ(issues_to_json(issues).dump(), c.expected);
    }
  }
}

// Card declares no read rules, so text is not parsed as a number at all: the type is "int_type",
// not the "int_parsing" of a lenient read.
TEST(Record, StrictRecordsKeepRefusingTextScalars) {
  Card card;
  std::vector<ValidationIssue> issues;
  EXPECT_FALSE(from_json(Json{{"big", "3"}}, card, issues));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].type, "int_type");
}

// Path parts are joined with dots, list positions included, and issues with "; ". An issue with an
// empty path is written without the leading "path: ".
TEST(Record, IssuesMessageIsOneLine) {
  EXPECT_EQ(issues_message({}), "");
  const std::vector<ValidationIssue> issues = {
      {Json::array({"decision"}), "Field required", "missing"},
      {Json::array({"steps", 2, "id"}), "Input should be a valid string", "string_type"},
      {Json::array(), "Input should be a valid dictionary or object to extract fields from", "model_attributes_type"},
  };
  EXPECT_EQ(issues_message(issues),
            "decision: Field required; steps.2.id: Input should be a valid string; Input should be a valid "
            "dictionary or object to extract fields from");
}

}  // namespace
}  // namespace quorvia::rec
