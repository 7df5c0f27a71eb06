/*
 * Checks the catalogue from both sides: what is put into it for a source text, and how a model's
 * mentions and step actions are resolved against the tools. The plain tests call one function each
 * with small inputs chosen to sit just past a limit. The SkillToolMentions fixture supplies one
 * existing tool and a grounding text, so its tests can reach the three resolution statuses. The
 * last tests cover the cleaning of steps and the text gathered from a rewrite request.
 */
#include "app/skills/tool_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"

namespace quorvia::skills {
namespace {

// Fields not given in `extra` are absent from the object, not null or blank, so tool("t0") also
// exercises the handling of missing members.
Json tool(const std::string& name, Json extra = Json::object()) {
  Json t = {{"name", name}};
  for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
  return t;
}

// Relies on a text name in each entry, which holds because compact_available_tools skips tools
// with a blank name.
std::vector<std::string> names_of(const std::vector<Json>& catalogue) {
  std::vector<std::string> out;
  for (const Json& entry : catalogue) out.push_back(entry["name"].get<std::string>());
  return out;
}

TEST(SkillRelevanceTerms, AsciiWordsAndCjkPairsAndTriples) {
  // The underscore joins "order_query" into one term, and the full-width exclamation mark ends the
  // CJK run before "a1".
  const std::set<std::string> terms = relevance_terms("Order_Query x 查询订单！a1");
  EXPECT_TRUE(terms.count("order_query"));
  EXPECT_FALSE(terms.count("x"));  // a single character is no term
  EXPECT_TRUE(terms.count("a1"));
  for (const char* t : {"查询", "询订", "订单", "查询订", "询订单"}) EXPECT_TRUE(terms.count(t)) << t;
  EXPECT_FALSE(terms.count("查"));
  // Terms stop at three characters, so the whole run of four is not one.
  EXPECT_FALSE(terms.count("查询订单"));
  EXPECT_TRUE(relevance_terms("单").empty());
}

TEST(SkillLimitedText, CollapsesWhiteSpaceBeforeTheCut) {
  EXPECT_EQ(limited_text(Json("  a \n\t b  "), 10), "a b");
  // The two blanks become one before the cut, and the three characters kept are an ideograph, a
  // blank and an ideograph; counting bytes would not get that far.
  EXPECT_EQ(limited_text(Json("甲  乙丙丁"), 3), "甲 乙");
  EXPECT_EQ(limited_text(Json(), 5), "");
  EXPECT_EQ(limited_text(Json(12), 5), "12");
}

TEST(SkillCompactSchema, RequiredFirstTwelvePropertiesAndShortFields) {
  Json properties = Json::object();
  // Fifteen properties exceed the limit of twelve. The required list contributes three names, its
  // blank one being dropped, so nine of the remaining thirteen properties fit.
  for (int i = 0; i < 15; ++i) properties["p" + std::to_string(i)] = {{"type", "string"}};
  // Each field lies above its limit: 40 characters of type against 32, 150 of description against
  // 100, and 10 enum values against 8.
  properties["p3"] = {{"type", std::string(40, 't')},
                      {"description", std::string(150, 'd')},
                      {"enum", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
  const Json schema = {{"type", "object"}, {"properties", properties}, {"required", {"p9", "p3", "", "missing"}}};
  const Json compact = compact_tool_input_schema(schema);
  ASSERT_EQ(compact["properties"].size(), 12u);
  std::vector<std::string> order;
  for (auto it = compact["properties"].begin(); it != compact["properties"].end(); ++it) order.push_back(it.key());
  // The order of keys is part of the result: required names in the order of their list, then the
  // others in property order.
  EXPECT_EQ(order[0], "p9");
  EXPECT_EQ(order[1], "p3");
  EXPECT_EQ(order[2], "missing");
  EXPECT_EQ(order[3], "p0");
  EXPECT_EQ(compact["required"], Json({"p9", "p3", "missing"}));
  // Required but undefined, so it is kept with an empty property.
  EXPECT_EQ(compact["properties"]["missing"], Json::object());
  EXPECT_EQ(compact["properties"]["p3"]["type"].get<std::string>().size(), 32u);
  EXPECT_EQ(compact["properties"]["p3"]["description"].get<std::string>().size(), 100u);
  EXPECT_EQ(compact["properties"]["p3"]["enum"].size(), 8u);

  // A value that is no object gives {}, while an empty object still yields its type.
  EXPECT_EQ(compact_tool_input_schema(Json("x")), Json::object());
  EXPECT_EQ(compact_tool_input_schema(Json::object()), Json({{"type", "object"}}));
}

TEST(SkillToolCatalogue, FirstFortyEightOfEqualScoresInListOrder) {
  std::vector<Json> tools;
  for (int i = 0; i < 60; ++i) tools.push_back(tool("t" + std::to_string(i)));
  // The source shares no term with any tool, so all scores are 0 and the stable sort leaves the
  // list order. An entry such as {"name":"t0"} has 13 characters, so the count limit ends the walk
  // long before the character limit.
  const std::vector<Json> catalogue = compact_available_tools(tools, "无关文本");
  ASSERT_EQ(catalogue.size(), 48u);
  EXPECT_EQ(catalogue.front()["name"], "t0");
  EXPECT_EQ(catalogue.back()["name"], "t47");
}

TEST(SkillToolCatalogue, AnOversizedFirstEntryEntersAndEndsTheWalk) {
  const std::vector<Json> tools = {tool("huge", {{"description", "x"}, {"display_name", "order.query"}}),
                                   tool("small")};
  // The huge tool ranks first through its display name, and its entry alone is far beyond the limit.
  Json big = tools[0];
  // Enum values are limited in number but not in length, so 12 properties with 8 values of 2,000
  // characters give at least 192,000 characters, against a limit of 12,000.
  Json properties = Json::object();
  for (int i = 0; i < 12; ++i) {
    Json values = Json::array();
    for (int k = 0; k < 8; ++k) values.push_back(std::string(2000, 'v'));
    properties["p" + std::to_string(i)] = {{"enum", values}};
  }
  big["input_schema"] = {{"properties", properties}};
  const std::vector<Json> catalogue = compact_available_tools({big, tools[1]}, "请调用 order.query");
  // The second tool is tiny, yet the total is already over the limit when its turn comes.
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue[0]["name"], "huge");
  EXPECT_GT(text::length(json::dump_compact(catalogue[0])), kModelToolCatalogCharLimit);
}

TEST(SkillToolCatalogue, RankingDeduplicationAndEntryShape) {
  std::vector<Json> tools = {
      tool("weather", {{"description", "退款 订单 查询 申请 审核"}}),
      tool("refund.apply", {{"display_name", "  "}, {"requires_confirmation", true}, {"bucket", "售后"}}),
      tool("refund.apply", {{"description", "second of the name"}}),
      tool("  "),
      Json("not an object"),
      tool("order.query", {{"requires_confirmation", "yes"}, {"input_schema", "bad"}}),
  };
  const std::vector<Json> catalogue = compact_available_tools(tools, "用户申请退款：先用 refund.apply 提交");
  // The scores are 22, 2 and 0: "refund" and "apply" plus 20 for the full name, then two shared
  // word pairs for "weather", then nothing for "order.query". The repeated name, the blank name
  // and the non-object leave no entry.
  EXPECT_EQ(names_of(catalogue), (std::vector<std::string>{"refund.apply", "weather", "order.query"}));
  // The blank display name and the absent schema vanish, and the bucket is used for scoring
  // without being shown.
  EXPECT_EQ(catalogue[0], Json({{"name", "refund.apply"}, {"requires_confirmation", true}}));
  // A text "yes" does not count as true.
  EXPECT_FALSE(catalogue[2].contains("requires_confirmation"));
}

TEST(SkillUrlCandidates, FormsOfAUrlOrPath) {
  // The backtick before the full-width comma takes a second pass to strip. The path form loses
  // both the query and its trailing slash.
  EXPECT_EQ(url_candidates(" `https://shop.example/api/orders/query/?id=1`， "),
            (std::vector<std::string>{"https://shop.example/api/orders/query/?id=1", "/api/orders/query"}));
  EXPECT_EQ(url_candidates("api/orders"), (std::vector<std::string>{"/api/orders", "api/orders"}));
  // Only two characters remain besides the slashes, one short of the minimum.
  EXPECT_EQ(url_candidates("/ab/"), std::vector<std::string>{});
  EXPECT_EQ(url_candidates("''"), std::vector<std::string>{});
  EXPECT_EQ(tool_name_from_url("https://h.example/api/mock/orders/query"), "api.mock.orders.query");
  EXPECT_EQ(tool_name_from_url("/refund-apply/v1"), "refund_apply.v1");
  EXPECT_EQ(tool_name_from_url(""), "tool_candidate");
}

// Gives the mention tests one configured tool and a text that holds the paths of that tool and of
// one unknown tool. The tool's lower-case method lets a test see the normalisation.
class SkillToolMentions : public ::testing::Test {
 protected:
  ToolContext context{{Json({{"id", "t1"},
                             {"name", "order.query"},
                             {"display_name", "订单查询"},
                             {"url", "https://erp.example/api/orders/query"},
                             {"method", "get"},
                             {"input_schema", {{"type", "object"}, {"properties", {{"order_id", Json::object()}}}}}})},
                      "先调用 /api/refund/apply 提交退款，再查 /api/orders/query。"};
  // The least that counts as a present schema is a non-empty object; this one serves for input and
  // output alike.
  const Json schema = {{"type", "object"}, {"properties", {{"x", Json::object()}}}};
};

TEST_F(SkillToolMentions, ResolutionStatusesAndTheirFields) {
  // A null `missing` means that the suggestion must have no missing_reason at all, which differs
  // from an empty one.
  struct Case {
    const char* label;
    Json mention;
    const char* status;
    const char* name;
    const char* missing;
  };
  // The checks after the loop read cases[0] and cases[4] by position, so a new case belongs at the
  // end.
  const std::vector<Case> cases = {
      {"same name, own schemas ignored",
       {{"name", "order.query"}, {"input_schema", {{"a", 1}}}},
       "existing",
       "order.query",
       nullptr},
      {"url matches by its path",
       {{"inferred_name", "lookup"}, {"url", "/api/orders/query/"}},
       "existing",
       "order.query",
       nullptr},
      {"grounded by path only",
       {{"name", "refund.apply"},
        {"url", "https://other.host/api/refund/apply"},
        {"input_schema", schema},
        {"output_schema", schema}},
       "new_candidate",
       "refund.apply",
       nullptr},
      {"display name only",
       {{"label", "退款工具"}},
       "incomplete",
       "tool_candidate",
       "缺少可访问接口地址或路径；缺少输入参数结构；缺少返回结果结构"},
      {"url not grounded",
       {{"name", "x.y"}, {"url", "/api/elsewhere"}, {"input_schema", schema}, {"output_schema", schema}},
       "incomplete",
       "x.y",
       "接口地址未在技能原文或改写上下文中出现"},
      {"derived name",
       {{"url", "/api/refund/apply"}, {"input_schema", schema}},
       "incomplete",
       "api.refund.apply",
       "缺少返回结果结构"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<ToolSuggestion> s = tool_mention_to_resolution(c.mention, context);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->resolution_status, c.status);
    EXPECT_EQ(s->name, c.name);
    // Resolution does not set the bucket, so this checks the default that ToolSuggestion brings.
    EXPECT_EQ(s->bucket, "技能自发现工具");
    if (c.missing) {
      EXPECT_EQ(s->missing_reason, c.missing);
    } else {
      EXPECT_FALSE(s->missing_reason.has_value());
    }
  }
  const ToolSuggestion existing = *tool_mention_to_resolution(cases[0].mention, context);
  EXPECT_EQ(existing.method, "GET");
  EXPECT_EQ(existing.matched_tool_id, "t1");
  EXPECT_EQ(existing.matched_tool_display_name, "订单查询");
  // The mention carried its own input schema, and the tool's still wins.
  EXPECT_EQ(existing.input_schema, context.available_tools[0]["input_schema"]);
  EXPECT_EQ(existing.reason, "已匹配到现有工具配置。");
  const ToolSuggestion ungrounded = *tool_mention_to_resolution(cases[4].mention, context);
  // The URL the model gave does not occur in the grounding text, so it is not passed on.
  EXPECT_EQ(ungrounded.url, "");
  EXPECT_EQ(ungrounded.reason, "模型从技能文档中抽取到该工具提及。");
  // A description alone neither matches a tool nor names one, so there is no suggestion, not even
  // an incomplete one.
  EXPECT_FALSE(tool_mention_to_resolution(Json({{"description", "nothing to name it"}}), context).has_value());
  EXPECT_EQ(tool_mention_to_resolution(Json({{"name", "n"}, {"method", "patch"}}), context)->method, "PATCH");
  // An unknown verb falls back to POST.
  EXPECT_EQ(tool_mention_to_resolution(Json({{"name", "n"}, {"method", "FETCH"}}), context)->method, "POST");
}

TEST_F(SkillToolMentions, ListKeepsTheFirstOfANameAndWarnsForIncompleteOnes) {
  // The second item resolves by URL to the tool that the first one named and is dropped as a
  // repeat; the text item is skipped. That leaves one existing and one incomplete suggestion.
  const Json value = Json::array({Json({{"name", "order.query"}}), Json({{"url", "/api/orders/query"}}), Json("x"),
                                  Json({{"display_name", "退款工具"}})});
  const std::vector<ToolSuggestion> list = normalize_tool_suggestions(value, context);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(retained_suggestions(list).size(), 1u);
  // The incomplete suggestion's placeholder name is not offered to the steps.
  EXPECT_EQ(tool_action_names_from_suggestions(list), (std::set<std::string>{"order.query"}));
  EXPECT_EQ(
      tool_resolution_warnings(list),
      std::vector<std::string>{"模型提到了可能的工具「退款工具」，但当前不能新增：缺少可访问接口地址或路径；缺少输入"
                               "参数结构；缺少返回结果结构。"});
  // `tool_mentions` is present but not a list, so the other member is taken.
  EXPECT_EQ(answer_mentions(Json({{"tool_mentions", "x"}, {"tool_suggestions", {1}}})), Json({1}));
}

TEST(SkillUnknownToolActions, KeepsKnownAndBareActions) {
  // The actions cover an empty name, a known name after a blank, the bare word, an unknown name
  // given twice, an action of another kind, and a name known through the retained set alone.
  const Json steps = Json::array({Json({{"node_id", "a"},
                                        {"allowed_actions",
                                         {"call_tool:", "call_tool: order.query", "call_tool", "call_tool:ghost",
                                          "ask_user", "call_tool:ghost", "call_tool:new.tool"}}}),
                                  Json({{"node_id", "b"}})});
  const std::vector<Json> tools = {Json({{"name", " order.query "}}), Json({{"name", "order.query"}})};
  const CleanedSteps cleaned = remove_unknown_tool_actions(steps, tools, {"new.tool"});
  EXPECT_EQ(cleaned.steps[0]["allowed_actions"],
            Json({"call_tool: order.query", "call_tool", "ask_user", "call_tool:new.tool"}));
  EXPECT_EQ(cleaned.steps[1], steps[1]);
  // The unknown name is reported once despite two actions, and the empty one not at all.
  EXPECT_EQ(cleaned.missing_names, std::vector<std::string>{"ghost"});
}

TEST(SkillToolGrounding, RewriteUsesCardAndLastTwelveConversationItems) {
  SkillRewriteRequest request;
  request.instruction = "加上 /api/a/b";
  request.current_skill.skill_id = "s";
  request.current_skill.name = "n";
  request.current_skill.description = "见 https://x.example/api/card/path";
  // Thirteen items are one more than the window of twelve, so the item with index 0 falls out.
  for (int i = 0; i < 13; ++i)
    request.conversation.push_back(Json({{"role", "user"}, {"content", "/api/turn" + std::to_string(i)}}));
  const std::string text = grounding_text(request);
  EXPECT_TRUE(url_is_grounded("/api/a/b", text));
  // This URL stands in the card's description and nowhere else, so finding it shows that the card
  // is part of the text.
  EXPECT_TRUE(url_is_grounded("https://x.example/api/card/path", text));
  EXPECT_TRUE(url_is_grounded("/api/turn12", text));
  // Had the first item been included, a line break would follow it, because the items are joined
  // by line breaks and others come after it.
  EXPECT_FALSE(text.find("/api/turn0\n") != std::string::npos);
  EXPECT_FALSE(url_is_grounded("/api/a/b", ""));
}

}  // namespace
}  // namespace quorvia::skills
