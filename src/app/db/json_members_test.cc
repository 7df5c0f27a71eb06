#include "app/db/json_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/db/errors.h"
#include "app/db/search_index.h"
#include "app/testing/temp_database.h"

namespace quorvia::db {
namespace {

// What a top-level merge patch means, on parsed values: null removes, anything else replaces in place or appends.
Json reference_merge(Json target, const Json& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(key);
    } else {
      target[key] = value;
    }
  }
  return target;
}

// Targets whose values are hard to skip without parsing them: quotes and brackets inside strings, runs of
// backslashes before a quote, escaped keys, nesting, CJK text and spacing as other writers leave it.
const std::vector<std::string> kTargets = {
    R"({})",
    R"(  { }  )",
    R"({"a":1})",
    R"({"s":"he said \"}\" and [","n":null,"b":true,"f":-1.5e3})",
    R"({"bs":"ends in a backslash \\","q":"\\\"","after":"x"})",
    R"({"nested":{"a":[1,{"b":"]}"},[]],"c":{}},"list":[[],[[{}]]],"z":0})",
    R"({"a\"b":1,"\u6587":"档","中文":"退款申请需在三个工作日内完成审核"})",
    "{\n  \"stage_label\" : \"排队中\",\n\t\"content_base64\":\"SGVsbG8=\" ,\"title\":null\n}",
};

const std::vector<std::string> kPatches = {
    R"({})",
    R"({"a":2})",
    R"({"new":{"x":[1,2]},"n":"now text"})",
    R"({"s":null,"missing":null})",
    R"({"a\"b":"replaced by its decoded key","中文":null})",
    R"({"stage_label":"解析原始资料","content_base64":null,"ingest_steps":[{"key":"queued","status":"done"}]})",
};

// A patch the caller built is only scanned, not checked as JSON: it merges to the same text.
TEST(JsonMembersTest, MergeMatchesTheMeaningOfATopLevelMergePatch) {
  for (const PatchCheck check : {PatchCheck::kJson, PatchCheck::kBuilt}) {
    for (const std::string& target : kTargets) {
      for (const std::string& patch : kPatches) {
        const std::optional<std::string> merged = merge_top_members(target, patch, check);
        ASSERT_TRUE(merged) << target << " + " << patch;
        const std::optional<Json> parsed = json::try_parse(*merged);
        ASSERT_TRUE(parsed) << *merged;
        EXPECT_EQ(json::dump_compact(*parsed),
                  json::dump_compact(reference_merge(json::parse(target), json::parse(patch))))
            << target << " + " << patch;
      }
    }
  }
}

TEST(JsonMembersTest, MergeCopiesKeptMembersAsWrittenAndWritesCompactly) {
  struct Case {
    std::string target, patch, expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", R"({"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"b":2})", R"({"c":[1],"d":"x"})", R"({"a":1,"b":2,"c":[1],"d":"x"})"},
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
      {R"({"a":1})", R"({"a":null})", R"({})"},
      {R"({})", R"({"a":null})", R"({})"},
      // A kept value is copied as it stands, escapes and number spelling included.
      {R"({ "keep" : "\u0041\/\"" , "num": 1.50E+2 })", R"({"x":1})", R"({"keep":"\u0041\/\"","num":1.50E+2,"x":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_top_members(c.target, c.patch), c.expected) << c.target;
}

TEST(JsonMembersTest, MergeRefusesWhatIsNotAnObject) {
  for (const char* target : {"", "[]", "\"text\"", "1", "{", "{\"a\":1", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}",
                             "{\"a\":\"open}", "{} {}", "{\"a\":1} x", "{a:1}"}) {
    EXPECT_FALSE(merge_top_members(target, "{}")) << target;
  }
  for (const char* patch : {"", "[]", "null", "{\"a\":", "7", "{\"a\":tru}", "{\"a\":[1,}"}) {
    EXPECT_FALSE(merge_top_members("{}", patch)) << patch;
  }
  // A built patch is refused as a target is: what is not one object at its top level.
  for (const char* patch : {"", "[]", "null", "{\"a\":", "7", "{\"a\":[1}", "{\"a\":1} x"}) {
    EXPECT_FALSE(merge_top_members("{}", patch, PatchCheck::kBuilt)) << patch;
  }
}

TEST(JsonMembersTest, MemberStringReadsOneStringMember) {
  const std::string target = R"({"n":1,"s":"plain","e":"line\nquote\" 中","o":{"s":"inner"}})";
  EXPECT_EQ(top_member_string(target, "s"), "plain");
  EXPECT_EQ(top_member_string(target, "e"), "line\nquote\" 中");
  EXPECT_EQ(top_member_string(target, "n"), std::nullopt);        // not a string
  EXPECT_EQ(top_member_string(target, "o"), std::nullopt);        // not a string
  EXPECT_EQ(top_member_string(target, "missing"), std::nullopt);  // only top-level members count
  EXPECT_EQ(top_member_string("{}", "s"), std::nullopt);
  EXPECT_THROW(top_member_string("[\"s\"]", "s"), std::invalid_argument);
}

// Both functions on a real connection, with a value large enough to span many pages.
TEST(JsonMembersTest, TheSqlFunctionsEditAStoredRow) {
  testing::TempDatabase fx;
  Session s = fx.db.session();
  s.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, metadata_json TEXT)");
  const std::string big(3u << 20, 'Q');
  s.execute("INSERT INTO t VALUES (1, ?)", {json::dump_compact(Json{{"content_base64", big}, {"title", nullptr}})});
  s.execute("INSERT INTO t VALUES (2, NULL)");
  s.execute("UPDATE t SET metadata_json = json_merge_top(metadata_json, ?)",
            {R"({"stage_label":"规划 Wiki 页面","ingest_steps":[{"key":"parsing"}]})"});

  const auto text = [&](const std::string& sql) { return as_text(get(s.rows(sql).front(), "v")); };
  EXPECT_EQ(text("SELECT json_member_string(metadata_json, 'content_base64') AS v FROM t WHERE id = 1"), big);
  EXPECT_EQ(text("SELECT json_extract(metadata_json, '$.ingest_steps[0].key') AS v FROM t WHERE id = 1"), "parsing");
  EXPECT_EQ(text("SELECT metadata_json AS v FROM t WHERE id = 2"),
            R"({"stage_label":"规划 Wiki 页面","ingest_steps":[{"key":"parsing"}]})");  // NULL counts as {}
  s.execute("UPDATE t SET metadata_json = json_merge_top(metadata_json, '{\"content_base64\":null}')");
  EXPECT_EQ(text("SELECT json_member_string(metadata_json, 'content_base64') AS v FROM t WHERE id = 1"), std::nullopt);
  EXPECT_EQ(text("SELECT metadata_json AS v FROM t WHERE id = 1"),
            R"({"title":null,"stage_label":"规划 Wiki 页面","ingest_steps":[{"key":"parsing"}]})");
  EXPECT_EQ(text("SELECT json_merge_top('{\"a\":1}', NULL) AS v"), R"({"a":1})");
  s.execute("UPDATE t SET metadata_json = json_merge_top_built(metadata_json, ?) WHERE id = 1",
            {R"({"title":"标题","ingest_steps":null,"stats":{"n":1}})"});
  EXPECT_EQ(text("SELECT metadata_json AS v FROM t WHERE id = 1"),
            R"({"title":"标题","stage_label":"规划 Wiki 页面","stats":{"n":1}})");
  EXPECT_EQ(text("SELECT json_merge_top_built(NULL, '{\"a\":1}') AS v"), R"({"a":1})");
  EXPECT_THROW(s.rows("SELECT json_merge_top_built('{}', '[1]') AS v"), DatabaseError);
  EXPECT_EQ(text("SELECT json_member_string(NULL, 'a') AS v"), std::nullopt);
  EXPECT_THROW(s.rows("SELECT json_merge_top('[1]', '{}') AS v"), DatabaseError);
  EXPECT_THROW(s.rows("SELECT json_member_string('not json', 'a') AS v"), DatabaseError);
}

// The outline of a section tree is scanned out of the stored text, not parsed: it means what cutting the parsed
// nodes gives, whatever the spacing, escapes and member order of the stored text.
TEST(JsonMembersTest, SectionOutlineMeansTheCutNodes) {
  const std::vector<std::string> trees = {
      R"([])",
      R"([{"section_id":"sec_1","content":"正文 \"引号\" ]}","title":"A b","level":1,"source_span":{"start":0,"end":9}},)"
      R"({"path":"A / B","section_id":"sec_2","parent_id":"sec_1","summary":"x\\\"y","level":2,"anchor_entities":["甲"]}])",
      R"([ { "section_id" : "sec_1" , "title" : "spaced\ttab" , "level" : 1 , "source_span" : { "a" : [ 1 , 2 ] } } , 7 ])",
      R"([{"section_id":"first","section_id":"last","summary":null}])",
  };
  for (const std::string& tree : trees) {
    SCOPED_TRACE(tree);
    const std::string metadata = R"({"document_card":{"title":"t"},"section_tree":)" + tree + R"(,"char_count":3})";
    Json expected = Json::array();
    for (const Json& node : json::parse(tree)) {
      if (!node.is_object()) continue;
      Json kept = Json::object();
      for (const char* key : {"section_id", "parent_id", "title", "path", "summary", "level", "source_span"}) {
        if (node.contains(key)) kept[key] = node.at(key);
      }
      expected.push_back(kept);
    }
    const std::optional<std::string> outline = section_outline_text(metadata);
    ASSERT_TRUE(outline);
    EXPECT_EQ(json::parse(*outline), expected);
  }
  EXPECT_FALSE(section_outline_text(R"({"char_count":3})"));
  EXPECT_FALSE(section_outline_text(R"({"section_tree":[{"section_id":)"));
}

}  // namespace
}  // namespace quorvia::db
