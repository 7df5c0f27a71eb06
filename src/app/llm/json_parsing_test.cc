/*
 * Pins which answers loads_llm_json() reads, what it refuses and how deep it goes. The first two
 * tests run tables of answers through the whole chain, the third builds nested input around
 * json::kMaxDepth, and the last calls two of the helpers directly.
 */
#include "app/llm/json_parsing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::llm {
namespace {

// `name` only labels a failure. The value is compared as text, so `expected` must match the
// compact output character for character.
struct ParseCase {
  const char* name;
  std::string answer;
  std::string expected;  // compact JSON of the value
};

TEST(JsonParsingTest, ReadsTheVariantsModelsWrite) {
  const ParseCase cases[] = {
      {"plain object", R"({"a": 1})", R"({"a":1})"},
      {"fence marked json", "```json\n{\"a\": 1, \"b\": \"中\"}\n```", R"({"a":1,"b":"中"})"},
      {"bare fence", "```\n{\"a\": true}\n```", R"({"a":true})"},
      {"free text around the object", "好的，结果如下：\n{\"decision\": \"answer_only\"}\n希望有帮助。",
       R"({"decision":"answer_only"})"},
      {"trailing commas", "{\"a\": [1, 2,\n], \"b\": {\"c\": 3 ,},\n}", R"({"a":[1,2],"b":{"c":3}})"},
      {"inner quotes and raw line feeds", "{\"reply\": \"他说\"你好\"\n然后\t走了\", \"ok\": 1}",
       R"({"reply":"他说\"你好\"\n然后\t走了","ok":1})"},
      {"repaired strings with a trailing comma", "{\"reply\": \"第一行\n第二行\",}", R"({"reply":"第一行\n第二行"})"},
      {"escaped quotes stay escaped", R"({"q": "a \"b\" c"})", R"({"q":"a \"b\" c"})"},
      {"array without objects", "[1, \"x\", null]", R"([1,"x",null])"},
      {"bare number", "  42 ", "42"},
      {"quoted text", "\"hello\"", R"("hello")"},
      {"single quotes and Python constants", "{'ok': True, 'n': None, 'no': False, 'items': ['a', 2.5, -3, (1, 2)]}",
       R"({"ok":true,"n":null,"no":false,"items":["a",2.5,-3,[1,2]]})"},
      {"relaxed escapes and nesting", R"(说明：{'k': 'it\'s', "d": {'x': [1, 2,]},})",
       R"({"k":"it's","d":{"x":[1,2]}})"},
  };
  for (const ParseCase& c : cases) {
    // Caught per row, so one refused answer is reported by name and the remaining rows still run.
    try {
      EXPECT_EQ(json::dump_compact(loads_llm_json(c.answer)), c.expected) << c.name;
    } catch (const LlmJsonParseError& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

TEST(JsonParsingTest, RefusesWhatNoVariantReads) {
  const std::pair<const char*, std::string> cases[] = {
      // The cut keeps only the span from the first object to the last, which is no single value.
      {"array of objects", R"([{"a": 1}, {"b": 2}])"},
      {"quote before a comma ends the string early", "{\"reply\": \"他说\"好\", 然后\"}"},
      {"relaxed text that is not an object or list", "'just text'"},
      {"relaxed tuple at the top", "(1, 2)"},
      {"prose", "I cannot answer that."},
      {"empty", ""},
  };
  for (const auto& [name, answer] : cases) {
    try {
      const Json value = loads_llm_json(answer);
      // Getting any value back is the failure here; the printed JSON shows which reading was too
      // lenient.
      ADD_FAILURE() << name << " parsed as " << json::dump_compact(value);
    } catch (const LlmJsonParseError& error) {
      // The complaint is the JSON reader's own.
      EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos) << name << ": " << error.what();
    }
  }
}

TEST(JsonParsingTest, EveryReadingStopsAtTheNestingLimit) {
  // Wraps the number 1 in `levels` pairs: two levels of "[" and "]" give [[1]].
  auto nest = [](std::string_view open, std::string_view close, std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += open;
    out += '1';
    for (std::size_t i = 0; i < levels; ++i) out += close;
    return out;
  };
  for (const auto& [open, close] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"{\"a\": ", "}"}, {"{'a': ", "}"}, {"{\"a\": [", "]}"}}) {
    // Each closing character stands for one bracket, so "]}" counts two nesting levels per
    // repetition and the limit is reached after half as many. One repetition more must be refused;
    // the 5000 case checks that far deeper input ends in the same exception and not in a stack
    // overflow.
    const std::size_t per_level = close.size();
    EXPECT_NO_THROW(loads_llm_json(nest(open, close, json::kMaxDepth / per_level))) << open;
    for (std::size_t levels : {json::kMaxDepth / per_level + 1, std::size_t{5000}}) {
      SCOPED_TRACE(std::string(open) + " " + std::to_string(levels));
      EXPECT_THROW(loads_llm_json(nest(open, close, levels)), LlmJsonParseError);
    }
  }
  // Beyond the double range the strict reading refuses and the relaxed one reads infinity, as the notation does.
  EXPECT_TRUE(std::isinf(loads_llm_json(R"({"a": 1e999})")["a"].get<double>()));
}

TEST(JsonParsingTest, TrailingCommaRemovalReachesInsideStrings) {
  // The comma inside the string goes too, and U+3000 counts as blank yet stays in the output.
  EXPECT_EQ(json_parsing::remove_trailing_commas("{\"a\": \"x, ]\", \"b\": [1,\u3000]}"),
            "{\"a\": \"x ]\", \"b\": [1\u3000]}");
  // The blank between the fence and "json" is trimmed before the tag is looked for.
  EXPECT_EQ(json_parsing::cut_candidate("``` json {\"a\":1} ```"), "{\"a\":1}");
}

}  // namespace
}  // namespace quorvia::llm
