/*
 * Checks the JSON writers, the depth-limited parser and the tolerant reads against fixed texts and
 * against what nlohmann makes of the same input. The four style tests write one value from
 * sample(), so a difference between styles shows as a difference in the expected text. Parser
 * tests ask try_parse whether a text is refused, then parse for the offset and reason carried by
 * ParseError; nest() supplies deep input and depth_of() measures what was built. Long-string tests
 * compare a document with nlohmann's reading of it, or with the same text around a short string.
 * Each test builds its own values, so they can run in any order.
 */
#include "app/common/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/shapes.h"

namespace quorvia::json {
namespace {

// The value below and its expected forms were written by Python's json.dumps.
Json sample() {
  // Members are added out of alphabetical order, so a writer that sorted keys would fail the style
  // tests.
  Json v = Json::object();
  v["名字"] = "张三";
  // The doubled braces around "x" hold one key and value pair, which nlohmann reads as an object,
  // giving {"x":[]}.
  v["list"] = Json::array({1, 2.5, Json{{"x", Json::array()}}, Json::object()});
  v["e"] = Json::object();
  v["t"] = true;
  v["n"] = nullptr;
  v["emoji"] = "😀";
  // One text with each kind of special character: quote, backslash, newline, a control byte, DEL
  // and the line separator U+2028.
  v["ctl"] = "a\"b\\c\n\x01\x7f\u2028";
  return v;
}

TEST(CommonJson, DisplayStyle) {
  EXPECT_EQ(dump_display(sample()),
            "{\"名字\": \"张三\", \"list\": [1, 2.5, {\"x\": []}, {}], \"e\": {}, \"t\": true, \"n\": null, "
            "\"emoji\": \"😀\", \"ctl\": \"a\\\"b\\\\c\\n\\u0001\x7f\u2028\"}");
}

TEST(CommonJson, CompactStyle) {
  EXPECT_EQ(dump_compact(sample()),
            "{\"名字\":\"张三\",\"list\":[1,2.5,{\"x\":[]},{}],\"e\":{},\"t\":true,\"n\":null,"
            "\"emoji\":\"😀\",\"ctl\":\"a\\\"b\\\\c\\n\\u0001\x7f\u2028\"}");
}

TEST(CommonJson, AsciiStyles) {
  EXPECT_EQ(dump_display_ascii(sample()),
            "{\"\\u540d\\u5b57\": \"\\u5f20\\u4e09\", \"list\": [1, 2.5, {\"x\": []}, {}], \"e\": {}, \"t\": true, "
            "\"n\": null, \"emoji\": \"\\ud83d\\ude00\", \"ctl\": \"a\\\"b\\\\c\\n\\u0001\\u007f\\u2028\"}");
  EXPECT_EQ(dump_compact_ascii(Json{{"k", "中"}}), "{\"k\":\"\\u4e2d\"}");
}

TEST(CommonJson, PrettyStyle) {
  EXPECT_EQ(dump_pretty(sample()),
            "{\n"
            "  \"名字\": \"张三\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"x\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"t\": true,\n"
            "  \"n\": null,\n"
            "  \"emoji\": \"😀\",\n"
            "  \"ctl\": \"a\\\"b\\\\c\\n\\u0001\x7f\u2028\"\n"
            "}");
  // Indentation grows with the level: at 4 blanks each, the inner 2 stands 8 blanks in.
  EXPECT_EQ(dump_pretty(Json::array({1, Json::array({2})}), 4), "[\n    1,\n    [\n        2\n    ]\n]");
  // An empty container stays on one line at the top level, as it does inside sample().
  EXPECT_EQ(dump_pretty(Json::object()), "{}");
  EXPECT_EQ(dump_pretty(Json("x")), "\"x\"");
}

TEST(CommonJson, NumbersFollowShortestRoundTrip) {
  // Doubles keep a mark of their type (1.0, and the sign of -0.0), while the 18-digit integer must
  // be written from its integer form: above 2^53 a double could not hold each digit.
  EXPECT_EQ(dump_display(Json::array({1.0, 0.1, 1e20, 1e-5, -0.0, 123456789012345678LL, 1e16, 3.14159})),
            "[1.0, 0.1, 1e+20, 1e-05, -0.0, 123456789012345678, 1e+16, 3.14159]");
  // The largest unsigned 64-bit value: passing it through a signed integer would write -1.
  EXPECT_EQ(dump_compact(Json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(dump_compact(Json(-5)), "-5");
}

TEST(CommonJson, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // "b" is one. The text ends in two bytes of an unfinished three-byte character, and each of them
  // becomes its own U+FFFD.
  const Json v = {{"k\xff", std::string("a\xff"
                                        "b\xe4\xbd")}};
  EXPECT_EQ(dump_compact(v), "{\"k\uFFFD\":\"a\uFFFDb\uFFFD\uFFFD\"}");
  EXPECT_EQ(dump_display_ascii(v), "{\"k\\ufffd\": \"a\\ufffdb\\ufffd\\ufffd\"}");
  EXPECT_EQ(dump_pretty(v), "{\n  \"k\uFFFD\": \"a\uFFFDb\uFFFD\uFFFD\"\n}");
}

// Plain runs are looked through sixteen and eight bytes at a time: a byte that needs escaping, or a non-ASCII one,
// is found at every offset within a block, in short texts and long ones alike (nlohmann writes valid UTF-8 the same
// way).
TEST(CommonJson, EveryByteThatNeedsWritingIsFoundWhereverItStands) {
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "中", "😀"}) {
    for (const std::size_t length : {std::size_t{23}, std::size_t{70000}}) {
      // Offsets 0 to 33 cover two whole sixteen-byte blocks and the start of a third. The second
      // special character stands after the long run, so it also meets the blocks at shifting
      // positions.
      for (std::size_t at = 0; at < 34; ++at) {
        const std::string text =
            std::string(at, 'a') + special + std::string(length, 'a') + special + std::string(at, 'a');
        SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at));
        // nlohmann's own dump is the reference; it throws on invalid UTF-8 by default, so the
        // texts here must be valid.
        EXPECT_EQ(dump_compact(Json(text)), Json(text).dump());
        const std::string ascii = dump_compact_ascii(Json(text));
        // Where char is signed, a non-ASCII byte is negative and fails the lower bound; where it
        // is unsigned, it fails the upper one.
        EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
        EXPECT_EQ(parse(ascii), Json(text));
      }
    }
  }
}

TEST(CommonJson, KeyOrderIsKept) {
  // "z" before "a", and "y" before "b" one level down, would both swap in a map sorted by key.
  auto v = try_parse(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(CommonJson, DeepValuesAreWrittenWithoutExhaustingTheStack) {
  const std::size_t depth = 100000;
  // Built by hand because parse would refuse this depth. v is the first level and the loop adds
  // 99,999 more; inner stays valid because no array receives a second element that could move the
  // first.
  Json v = Json::array();
  Json* inner = &v;
  for (std::size_t i = 1; i < depth; ++i) inner = &inner->emplace_back(Json::array());
  std::string text(depth, '[');
  text.append(depth, ']');
  EXPECT_EQ(dump_compact(v), text);
  // With one element at most in each array there is no comma or colon to put a blank after, so
  // both styles have the same length.
  EXPECT_EQ(dump_display(v).size(), text.size());
}

using testing::kNestedArrays;
using testing::kNestedObjects;
using testing::nest;

// Follows the first element down and counts containers until it meets a scalar. Each container
// must hold something: on an empty one, begin() equals end() and must not be dereferenced.
std::size_t depth_of(const Json& v) {
  std::size_t depth = 0;
  for (const Json* at = &v; at->is_structured(); at = &*at->begin()) ++depth;
  return depth;
}

TEST(CommonJson, NestingBeyondTheLimitIsRefusedAtItsBracket) {
  for (const testing::NestShape& shape : {kNestedArrays, kNestedObjects}) {
    // 200 is the last depth accepted and 201 the first refused; the far deeper texts must fail at
    // that same bracket, however much follows it.
    for (std::size_t levels :
         {std::size_t{199}, std::size_t{200}, std::size_t{201}, std::size_t{5000}, std::size_t{1000000}}) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(levels));
      const std::string text = nest(shape, levels);
      if (levels <= kMaxDepth) {
        EXPECT_EQ(depth_of(parse(text)), levels);
        EXPECT_TRUE(try_parse(text));
        continue;
      }
      EXPECT_FALSE(try_parse(text));
      try {
        parse(text);
        // Without this line, a parse that returned normally would skip the handler and let the
        // test pass.
        ADD_FAILURE() << "parsed";
      } catch (const ParseError& e) {
        // 200 openings come before the bracket of level 201, so its offset is 200 times the length
        // of one opening.
        EXPECT_EQ(e.offset(), kMaxDepth * shape.open.size());
        EXPECT_STREQ(e.what(), "JSON nests deeper than 200 levels");
      }
    }
  }
  // Brackets inside strings are text, escaped quotes included; JSON columns allow their own wider bound.
  const std::string brackets = std::string(300, '[') + "\\\"" + std::string(300, '{');
  // If the escaped quote were taken for the end of the string, the 300 braces after it would count
  // as levels. It is decoded to a plain quote in the value.
  EXPECT_EQ(parse("[\"" + brackets + "\"]")[0], std::string(300, '[') + "\"" + std::string(300, '{'));
  const std::string after_text = "[\"" + brackets + "\",";
  try {
    parse(after_text + nest(kNestedArrays, 200) + "]");
    ADD_FAILURE() << "parsed";
  } catch (const ParseError& e) {
    // The outer array is level 1, so the 200th bracket of the nested part opens level 201, 199
    // bytes after that part begins.
    EXPECT_EQ(e.offset(), after_text.size() + 199);
  }
  // 300 levels lie between the default limit of 200 and the stored limit of 400, so the argument
  // alone decides the outcome.
  EXPECT_EQ(depth_of(*try_parse(nest(kNestedArrays, 300), kStoredMaxDepth)), 300u);
  EXPECT_FALSE(try_parse(nest(kNestedArrays, 300)));
  // The first fault from the left is the one reported.
  try {
    parse("[x" + nest(kNestedArrays, 300));
    ADD_FAILURE() << "parsed";
  } catch (const ParseError& e) {
    // The bracket beyond the limit stands at byte 201; the "x" at byte 1 comes first.
    EXPECT_EQ(e.offset(), 1u);
  }
}

TEST(CommonJson, NumbersBeyondTheDoubleRangeAreRefusedAtTheirFirstByte) {
  for (const char* text : {R"({"t": 1e999})", R"({"t": -1e999})", R"({"t": 1.5E+400})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(try_parse(text));
    try {
      parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      // In {"t": 1e999} the number starts at byte 6, after the blank; a minus sign counts as its
      // first byte.
      EXPECT_EQ(e.offset(), 6u);
      EXPECT_NE(std::string(e.what()).find("number overflow"), std::string::npos) << e.what();
    }
  }
  // The largest finite double still parses. Below, a number too small for a double becomes 0
  // instead of an error, and 2^64, one past the unsigned range, falls back to a double.
  EXPECT_EQ(parse("1.7976931348623157e308").get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(parse("1e-999").get<double>(), 0.0);
  EXPECT_TRUE(parse("18446744073709551616").is_number_float());
}

TEST(CommonJson, TryParseRejectsInvalidDocuments) {
  for (std::string bad :
       {"", "{", "{\"a\":1} x", "[1,]", "{'a':1}", "\"a\xff\"", "nul", "NaN", "[1] [2]", "{\"a\":1}}", "// c\n1"}) {
    EXPECT_FALSE(try_parse(bad).has_value()) << bad;
  }
  // ParseError derives from std::invalid_argument, so a handler for the standard type catches it
  // too.
  EXPECT_THROW(parse("{"), std::invalid_argument);
  // An empty text fails at 0, "[1,]" at the bracket where a value was due, and text after a
  // finished document at its first character that isn't blank: the "x" at byte 8.
  for (const auto& [bad, offset] :
       std::vector<std::pair<std::string, std::size_t>>{{"", 0}, {"{bad", 1}, {"[1,]", 3}, {"{\"a\":1} x", 8}}) {
    try {
      parse(bad);
      ADD_FAILURE() << bad;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.offset(), offset) << bad;
    }
  }
  EXPECT_EQ(parse(" [1, \"中\"] \n"), Json::array({1, "中"}));
  EXPECT_EQ(try_parse("\"\\ud83d\\ude00\"")->get<std::string>(), "😀");
}

// Strings of 64 KiB and more (a file as base64 text inside a body) are read by a pass of their own; the values
// must be the ones nlohmann's parser builds from the same text, wherever such a string stands.
TEST(CommonJson, LongStringsReadAsTheParserReadsThem) {
  const std::string b64 = [] {
    std::string s;
    while (s.size() < 200000) s += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo+/0123456789abcdefghijklmnopqrstuvwxyz";
    return s;
  }();
  // Characters of one, three and four bytes are mixed, so their boundaries fall at varying
  // positions in the long text.
  std::string chinese;
  while (chinese.size() < 70000) chinese += "入库任务已取消。Order 12 😀 ";
  const std::string q = "\"";
  // The last array's third string lacks the first one's leading character, so mixing up the two
  // would show.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"a body", R"({"tenant_id":"t","filename":"a.md","content_base64":")" + b64 + R"(","title":null})"},
      {"utf-8 and blanks", "{ \"a\" : [ 1 , \"" + chinese + "\" , {\"b\": \"" + b64 + "\"} ] }\n"},
      {"a long key", "{\"" + b64 + "\": 1, \"k\": \"" + chinese + "\"}"},
      {"the whole document", q + b64 + q},
      {"after escapes and brackets in strings", R"({"x":"a\"b\\[{","y":[")" + b64 + R"("],"z":"\u4e2d"})"},
      {"a repeated key, the later value long", R"({"a":"short","a":")" + b64 + R"(","b":1})"},
      {"a repeated key, the earlier value long", R"({"a":")" + b64 + R"(","a":"short","b":[")" + chinese + "\"]}"},
      {"two in one array", "[\"" + b64 + "\",\"" + chinese + "\",\"" + b64.substr(1) + "\"]"},
  };
  for (const auto& [name, text] : documents) {
    SCOPED_TRACE(name);
    const Json expected = Json::parse(text);
    const Json got = parse(text);
    EXPECT_EQ(got, expected);
    // Equality treats 1 and 1.0 as the same number; the written text tells them apart.
    EXPECT_EQ(dump_compact(got), dump_compact(expected));
  }
}

TEST(CommonJson, LongStringsKeepTheParsersErrorsAndLimits) {
  const std::string plain(100000, 'A');
  // Escapes, control characters and invalid UTF-8 in a long string: read (or refused) as the parser does.
  const std::string escaped = "[\"" + plain + "\\/\\n\\u4e2d" + plain + "\"]";
  EXPECT_EQ(parse(escaped), Json::parse(escaped));
  // In turn: a raw control byte, a byte that never occurs in UTF-8, a surrogate encoded as three
  // bytes, and an escape JSON doesn't have.
  for (const std::string& bad : {"[\"" + plain + "\x01\"]", "[\"" + plain + "\xff\"]",
                                 "[\"" + plain + "\xed\xa0\x80\"]", "[\"" + plain + "\\x\"]"}) {
    EXPECT_FALSE(try_parse(bad));
    EXPECT_FALSE(Json::accept(bad));
  }
  // Faults before, after or inside a long string are reported where they are in the text as sent: where the
  // same fault lies in the same text with a short string, moved by the difference in length when it comes after.
  const auto offset_of = [](const std::string& text) -> std::size_t {
    try {
      parse(text);
    } catch (const ParseError& e) {
      return e.offset();
    }
    ADD_FAILURE() << "parsed";
    return 0;
  };
  const std::string filler(10, 'A');
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"{\"a\":\"", "\",}"}, {"[\"", "\"x]"}, {"[\"", "\" \"b\"]"}, {"[\"", ""}, {"{\"", "\":\"b\"]"}};
  for (const auto& [before, after] : faults) {
    SCOPED_TRACE(before + "..." + after);
    // The shift is 100,000 - 10 = 99,990 bytes. With ["...x] the "x" stands at byte 13 after the
    // short string and at 100,003 after the long one.
    EXPECT_EQ(offset_of(before + plain + after), offset_of(before + filler + after) + plain.size() - filler.size());
  }
  EXPECT_EQ(offset_of("{x\"a\":\"" + plain + "\"}"), 1u);
  // The nesting limit counts the levels around a long string too.
  const std::string deep = nest(kNestedArrays, 200);
  const std::string inner = "\"" + plain + "\"";
  // Character 200 of deep is its innermost value, a single character; the long string takes its
  // place and the depth stays at 200.
  EXPECT_TRUE(try_parse(deep.substr(0, 200) + inner + deep.substr(201)));
  try {
    parse("[" + deep.substr(0, 200) + inner + deep.substr(201) + "]");
    ADD_FAILURE() << "parsed";
  } catch (const ParseError& e) {
    // The added bracket pushes the innermost one to level 201 at byte 200, just before the long
    // string.
    EXPECT_EQ(e.offset(), kMaxDepth);
    EXPECT_STREQ(e.what(), "JSON nests deeper than 200 levels");
  }
}

TEST(CommonJson, TypedReads) {
  const Json v = {{"s", "x"}, {"n", 1}, {"t", true}, {"one", 1}, {"ts", "true"}};
  EXPECT_EQ(get_string(v, "s"), "x");
  // A value of the wrong type gives the fallback and isn't converted: the number 1 does not become
  // "1".
  EXPECT_EQ(get_string(v, "n", "fb"), "fb");
  EXPECT_EQ(get_string(v, "missing", "fb"), "fb");
  EXPECT_EQ(get_string(Json::array({1}), "s", "fb"), "fb");
  EXPECT_TRUE(is_true(v, "t"));
  // Neither the number 1 nor the text "true" counts; only the boolean does.
  EXPECT_FALSE(is_true(v, "one"));
  EXPECT_FALSE(is_true(v, "ts"));
  EXPECT_FALSE(is_true(v, "missing"));
  EXPECT_FALSE(is_true(Json(true), "t"));
}

TEST(CommonJson, Truthiness) {
  // Containers are judged by size and not by content, so [0] and {"a":null} are true; a text of
  // one blank isn't empty either.
  for (const char* yes :
       {"true", "1", "-1", "0.5", "18446744073709551615", R"("x")", R"(" ")", "[0]", R"({"a":null})"}) {
    EXPECT_TRUE(truthy(parse(yes))) << yes;
    EXPECT_TRUE(is_truthy(Json{{"k", parse(yes)}}, "k")) << yes;
  }
  // -0.0 compares equal to zero, so its sign doesn't make it true.
  for (const char* no : {"null", "false", "0", "-0.0", "0.0", R"("")", "[]", "{}"}) {
    EXPECT_FALSE(truthy(parse(no))) << no;
    EXPECT_FALSE(is_truthy(Json{{"k", parse(no)}}, "k")) << no;
  }
  EXPECT_FALSE(is_truthy(Json::object(), "k"));
  EXPECT_FALSE(is_truthy(Json::array({1}), "k"));
}

TEST(CommonJson, SortedDumpOrdersKeysAtEveryLevelAndKeepsNonAscii) {
  // Expected text: keys in byte order at every level, no blanks after "," or ":", non-ASCII characters as they are.
  const Json v = parse(R"({"b":{"z":1,"a":[{"y":2,"x":1}]},"名":"值","a":null,"B":[],"é":{}})");
  // Byte order puts "B" (0x42) before "a" (0x61), and "é" (lead byte 0xC3) before "名" (0xE5).
  // Objects inside arrays are sorted too.
  EXPECT_EQ(dump_sorted(v), R"({"B":[],"a":null,"b":{"a":[{"x":1,"y":2}],"z":1},"é":{},"名":"值"})");
  // Two values built in different key orders give one text; the value itself keeps its order.
  EXPECT_EQ(dump_sorted(parse(R"({"y":{"q":1,"p":2},"x":0})")), dump_sorted(parse(R"({"x":0,"y":{"p":2,"q":1}})")));
  EXPECT_EQ(dump_compact(v).substr(0, 5), R"({"b":)");
  EXPECT_EQ(dump_sorted(Json::array({3, "s"})), R"([3,"s"])");
}

}  // namespace
}  // namespace quorvia::json
