// The knowledge cycle and the automatic knowledge step against a recording search (the request sent, the events
// and stream items, the continuation run), and general-skill preselection against the scripted model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/core/agent_loop.h"
#include "app/testing/knowledge_fixtures.h"
#include "app/testing/recording_knowledge_search.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// Only the id and the content vary; the remaining ids are fixed, as the tests look at nothing else
// in a chunk.
knowledge::KnowledgeChunkRead chunk(const std::string& id, const std::string& content) {
  knowledge::KnowledgeChunkRead c;
  c.id = id;
  c.tenant_id = "t1";
  c.knowledge_base_id = "kb";
  c.document_id = "doc";
  c.bucket_id = "bucket";
  c.content = content;
  return c;
}

// Sets up a staff member who sees one knowledge base, inside a scene skill with the single node
// "A". Searches are recorded rather than run, so the scripted model only has to answer the step
// agent or the selector.
class KnowledgeCycleTest : public ::testing::Test {
 protected:
  KnowledgeCycleTest() : session_(fx_.scope.session()), loop_(session_, fx_.context()) {
    kb_ = fx_.scope.add_knowledge_base("售后政策");
    skill_ = fx_.add_scene_skill(
        "flow",
        Json{{"skill_id", "flow"},
             {"name", "售后"},
             {"start_node_id", "A"},
             {"nodes", Json::array({Json{{"node_id", "A"}, {"name", "答疑"}, {"allowed_actions", {"answer_user"}}}})},
             {"terminal_node_ids", {"A"}}});
    chat_.tenant_id = fx_.scope.tenant_id;
    chat_.user_id = fx_.scope.member.id;
    chat_.agent_id = fx_.scope.overall.id;
    chat_.active_skill_id = "flow";
    chat_.active_step_id = "A";
    session_.insert(chat_);
    session_.commit();
    // Makes search_knowledge take its injected branch, so no KnowledgeService is built and no
    // model reply is used up by a search.
    loop_.set_knowledge_search(search_.as_search());
  }

  // Queues the one reply the continuation needs, then runs the cycle on a step result holding the
  // query. A query that is blank would leave that reply unused in the queue.
  StepAgentResult run_cycle(KnowledgeQuery query, const std::string& message, StreamItems* stream = nullptr) {
    fx_.model.push(FakeReply::text(Json{{"action", "reply"}, {"reply", "七天内可退"}}.dump()));
    StepAgentResult asked;
    // Set for realism only: the cycle decides by knowledge_query and does not read the action.
    asked.action = "query_knowledge";
    asked.knowledge_query = std::move(query);
    StepAgentResult out = loop_._execute_knowledge_query_cycle(
        fx_.request(message), chat_, &skill_, {}, fx_.model_config, asked, Json::array(), nullptr, stream, nullptr);
    session_.commit();
    return out;
  }

  // Commits first, so events recorded since the last commit are in the database before they are
  // read back. Payloads come in the order fx_.events returns them.
  std::vector<Json> payloads(const std::string& type) {
    session_.commit();
    std::vector<Json> out;
    for (const db::AgentEvent& e : fx_.events(chat_.id)) {
      if (e.event_type == type) out.push_back(e.payload_json);
    }
    return out;
  }

  // Declaration order matters: session_ is opened from fx_, and loop_ is built on session_.
  // Destruction runs in reverse, so the loop goes before the session, the recorder and the fixture
  // it uses.
  testing::TurnFixture fx_;
  testing::RecordingKnowledgeSearch search_;
  db::Session session_;
  AgentLoop loop_;
  db::ChatSession chat_;
  db::Skill skill_;
  db::KnowledgeBase kb_;
};

// Each row lists what the step agent asked for and what must be sent. The agent, the base and the
// version ids are the same for all rows.
TEST_F(KnowledgeCycleTest, TheSearchRequestIsClampedAndCarriesTheMessageAndTheVisibleVersions) {
  struct Case {
    int max_chunks;
    int max_depth;
    std::string query;
    std::string message;
    int sent_chunks;
    int sent_depth;
    std::string sent_query;
  };
  // Row one exceeds both limits, 20 to 12 and 9 to 4, and joins the two trimmed texts. Row two
  // raises zeros to 1 and does not repeat a message the query contains. Row three has a blank
  // message, which adds no second line.
  const std::vector<Case> cases = {
      {20, 9, " 退货政策 ", " 怎么退货 ", 12, 4, "退货政策\n怎么退货"},
      {0, 0, "怎么退货的期限", "怎么退货", 1, 1, "怎么退货的期限"},
      {1, 1, "退货政策", "  ", 1, 1, "退货政策"},
  };
  for (const Case& c : cases) {
    KnowledgeQuery query;
    query.query = c.query;
    query.max_chunks = c.max_chunks;
    query.max_depth = c.max_depth;
    run_cycle(query, c.message);
    // Guards the back() call below, which is undefined on an empty vector.
    ASSERT_FALSE(search_.requests.empty());
    const knowledge::KnowledgeSearchRequest& sent = search_.requests.back();
    EXPECT_EQ(sent.query, c.sent_query) << c.query;
    EXPECT_EQ(sent.max_chunks, c.sent_chunks) << c.query;
    EXPECT_EQ(sent.max_depth, c.sent_depth) << c.query;
    EXPECT_EQ(sent.max_buckets, 4);
    EXPECT_EQ(sent.mode, "chat");
    EXPECT_TRUE(sent.need_evidence_pack);
    EXPECT_EQ(sent.agent_id, fx_.scope.overall.id);
    EXPECT_EQ(sent.knowledge_base_ids, (std::vector<std::string>{kb_.id}));
    EXPECT_FALSE(sent.knowledge_base_version_ids.empty());
    // Compares with what the loop itself resolves for this agent, since the version ids are not
    // known in advance.
    EXPECT_EQ(sent.knowledge_base_version_ids,
              loop_._agent_visible_knowledge_base_version_ids(fx_.scope.tenant_id, fx_.scope.overall.id));
  }
  // One search per row: the continuation's plain reply starts no second one.
  EXPECT_EQ(search_.requests.size(), cases.size());
}

TEST_F(KnowledgeCycleTest, TheResultIsRecordedStreamedAndHandedToTheContinuation) {
  search_.response.chunks = {chunk("c1", "签收后七天内可无理由退货。")};
  // Both traces are filled on purpose. They differ in length and content, so the checks below can
  // tell which one ended up in the result.
  search_.response.trace = {Json{{"step", "plain"}}};
  // One entry brings its own phase and one has none, covering both outcomes of the overlay in
  // stream_knowledge_result.
  search_.response.route_trace = {Json{{"phase", "route"}, {"message", "文档路由"}}, Json{{"message", "分桶"}}};
  KnowledgeQuery query;
  query.query = "退货期限";
  StreamItems stream;
  const StepAgentResult out = run_cycle(query, "能退吗", &stream);

  const std::vector<Json> started = payloads("knowledge_query_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["text"], "正在检索知识");
  EXPECT_EQ(started[0]["phase"], "knowledge");
  EXPECT_EQ(started[0]["active_skill_id"], "flow");
  EXPECT_EQ(started[0]["query"]["query"], "退货期限");
  const Json finished = payloads("knowledge_query_finished").at(0);
  EXPECT_EQ(finished["source_message"], "能退吗");
  EXPECT_EQ(finished["chunks"][0]["id"], "c1");
  // Two entries mean the route trace was taken; the plain trace has one.
  EXPECT_EQ(finished["trace"].size(), 2u);
  // The flag belongs to the automatic step alone, so its absence tells the two paths apart in the
  // event log.
  EXPECT_FALSE(finished.contains("auto"));

  // The start status, two trace entries and the result, in that order.
  ASSERT_EQ(stream.size(), 4u);
  EXPECT_EQ(stream[0].first, "status");
  EXPECT_EQ(stream[0].second["text"], "正在检索知识");
  EXPECT_EQ(stream[1].second, (Json{{"phase", "route"}, {"message", "文档路由"}}));
  EXPECT_EQ(stream[2].second, (Json{{"phase", "knowledge"}, {"message", "分桶"}}));
  EXPECT_EQ(stream[3].first, "knowledge_result");

  // The continuation ran with the result and keeps it.
  EXPECT_EQ(out.reply, "七天内可退");
  ASSERT_EQ(out.knowledge_results.size(), 1u);
  EXPECT_EQ(out.knowledge_results[0]["chunks"][0]["content"], "签收后七天内可无理由退货。");
  // The last such event is the continuation's, and its repair reason is the constant passed to
  // _run_step_agent_once.
  EXPECT_EQ(payloads("step_agent_result_created").back()["repair_reason"], "knowledge_continuation");
  // Looks into the raw request to show that the chunk's text was really put before the model, not
  // merely attached to the returned result.
  EXPECT_NE(fx_.model.requests().back().raw_body.find("签收后七天内可无理由退货"), std::string::npos);

  // Without a route trace the plain trace is streamed.
  search_.response.route_trace.clear();
  StreamItems plain;
  run_cycle(query, "能退吗", &plain);
  // Now three items: the start status, the single plain trace entry, which gets the default phase,
  // and the result.
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1].second, (Json{{"phase", "knowledge"}, {"step", "plain"}}));
}

// Switching to staff_a leaves no visible bases while a filter is required, which is the one case
// where the cycle skips its search.
TEST_F(KnowledgeCycleTest, AStaffMemberWithoutKnowledgeIsNotSearchedButTheCycleGoesOn) {
  chat_.agent_id = fx_.scope.staff_a.id;
  KnowledgeQuery query;
  query.query = "退货期限";
  const StepAgentResult out = run_cycle(query, "能退吗");
  EXPECT_TRUE(search_.requests.empty());
  EXPECT_EQ(payloads("knowledge_query_started").size(), 1u);
  const Json finished = payloads("knowledge_query_finished").at(0);
  // Even a default response must yield each of these keys as an empty array, so readers of the
  // event need not handle missing lists.
  for (const char* key : {"selected_buckets", "chunks", "trace", "selected_documents", "selected_concepts",
                          "expanded_sections", "okf_citations", "evidence_pack"}) {
    EXPECT_EQ(finished[key], Json::array()) << key;
  }
  // The single request is the continuation, which runs although nothing was searched.
  EXPECT_EQ(fx_.model.request_count(), 1u);
  // The empty result is still attached, unlike in the automatic step, which attaches nothing when
  // it finds nothing.
  EXPECT_EQ(out.knowledge_results.size(), 1u);

  // A blank query is no cycle at all.
  StepAgentResult blank;
  // The optional is set but its text is blank, so this exercises the trim check and not the
  // missing-query check.
  blank.knowledge_query = KnowledgeQuery{};
  blank.knowledge_query->query = "  ";
  loop_._execute_knowledge_query_cycle(fx_.request("能退吗"), chat_, &skill_, {}, fx_.model_config, blank,
                                       Json::array(), nullptr, nullptr, nullptr);
  // Still the one event from the run above; the blank query recorded nothing.
  EXPECT_EQ(payloads("knowledge_query_started").size(), 1u);
}

// Goes through the selection's three states in turn: not asking, asking with nothing found, and
// asking with a find.
TEST_F(KnowledgeCycleTest, TheAutomaticStepSearchesOnlyWhenTheSelectionAsks) {
  // The message has spaces around it on purpose: the query must be trimmed while the recorded
  // source message keeps them.
  auto run = [&](const general_skills::GeneralSkillSelection* selection, StreamItems* stream = nullptr) {
    StepAgentResult out = loop_._auto_knowledge_step_result(fx_.request(" 保修多久？ "), chat_, fx_.model_config,
                                                            RouterDecision{}, selection, stream, nullptr);
    session_.commit();
    return out;
  };
  general_skills::GeneralSkillSelection no_knowledge;
  EXPECT_FALSE(run(nullptr).knowledge_query.has_value());
  EXPECT_FALSE(run(&no_knowledge).knowledge_query.has_value());
  EXPECT_TRUE(payloads("knowledge_query_started").empty());
  EXPECT_TRUE(search_.requests.empty());

  // Nothing found (buckets alone do not count): both events, the query kept, no result.
  general_skills::GeneralSkillSelection asks;
  asks.use_knowledge = true;
  // Documents are not among the lists that count as a find, so this response must be treated as
  // empty although it is not blank.
  search_.response.selected_documents = {Json{{"id", "doc"}}};
  const StepAgentResult empty = run(&asks);
  ASSERT_EQ(search_.requests.size(), 1u);
  EXPECT_EQ(search_.requests[0].query, "保修多久？");
  EXPECT_EQ(search_.requests[0].max_chunks, 8);
  EXPECT_EQ(search_.requests[0].max_depth, 3);
  EXPECT_EQ(search_.requests[0].max_buckets, 4);
  EXPECT_EQ(search_.requests[0].knowledge_base_ids, (std::vector<std::string>{kb_.id}));
  EXPECT_FALSE(search_.requests[0].knowledge_base_version_ids.empty());
  ASSERT_TRUE(empty.knowledge_query.has_value());
  // The selection named no query, so the trimmed message takes its place, and the default reason
  // fills in for the missing one.
  EXPECT_EQ(empty.knowledge_query->query, "保修多久？");
  EXPECT_EQ(empty.knowledge_query->reason, "第二轮能力选择判断需要企业知识");
  EXPECT_TRUE(empty.knowledge_results.empty());
  // The automatic step supplies knowledge only; without an action the step result decides nothing
  // about the flow.
  EXPECT_FALSE(empty.action.has_value());
  const Json started = payloads("knowledge_query_started").at(0);
  EXPECT_EQ(started["text"], "正在检索业务资料");
  EXPECT_EQ(started["auto"], true);
  const Json finished = payloads("knowledge_query_finished").at(0);
  EXPECT_EQ(finished["auto"], true);
  // The document set above is gone, because the recorded object is built from an empty response
  // once the find is rejected.
  EXPECT_EQ(finished["selected_documents"], Json::array());

  // Found: the selection's own query and reason, the result kept, the stream item without the flag.
  asks.knowledge_query = "保修政策";
  asks.reason = "需要政策";
  // The selected document is still in the response; adding a single citation is what turns the
  // same search into a find.
  search_.response.okf_citations = {Json{{"concept_id", "warranty"}}};
  StreamItems stream;
  const StepAgentResult found = run(&asks, &stream);
  EXPECT_EQ(search_.requests.back().query, "保修政策");
  EXPECT_EQ(found.knowledge_query->reason, "需要政策");
  ASSERT_EQ(found.knowledge_results.size(), 1u);
  EXPECT_EQ(found.knowledge_results[0]["okf_citations"][0]["concept_id"], "warranty");
  EXPECT_EQ(found.knowledge_results[0]["source_message"], " 保修多久？ ");
  // The response has no trace, so only the start status and the result are streamed.
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream.back().first, "knowledge_result");
  EXPECT_FALSE(stream.back().second.contains("auto"));
}

// Builds on the knowledge fixture for its session, chat and scene skill. The base constructor has
// run by the time the general skill is added, so the scope already exists.
class PreselectionTest : public KnowledgeCycleTest {
 protected:
  PreselectionTest() { fx_.scope.add_general_skill("report"); }

  // A decision that stays in the active scene and carries a general intent beside it, the
  // combination preselection is meant for.
  RouterDecision decision(std::optional<std::string> intent) {
    RouterDecision d;
    d.decision = "continue_active";
    d.target_skill_id = "flow";
    d.general_intent = std::move(intent);
    return d;
  }
  // Adds the general skills to an empty tool list, giving the offered set that the selector's
  // choice is checked against.
  std::vector<db::Tool> tools_with_skills() {
    return loop_._tools_with_general_skills(fx_.scope.tenant_id, {}, fx_.scope.overall.id);
  }
  static std::string selection(const std::string& slug) {
    return Json{{"use_general_skill", true}, {"selected_slug", slug}, {"confidence", 0.8}, {"reason", "适合"}}.dump();
  }
};

// Enters through _run_step_agent_with_context_repair, so it also covers the handover: a
// preselected call must be returned without asking the step agent.
TEST_F(PreselectionTest, AChosenGeneralSkillBecomesTheStepsCall) {
  // Exactly one reply is queued, for the selector.
  fx_.model.push(FakeReply::text(selection("report")));
  StreamItems stream;
  const StepAgentResult out = loop_._run_step_agent_with_context_repair(
      fx_.request("先查数据"), chat_, &skill_, tools_with_skills(), fx_.model_config, decision("  生成 周报  "),
      Json::array(), nullptr, &stream);
  session_.commit();
  EXPECT_EQ(fx_.model.request_count(), 1u);  // the selector only: the step agent did not run
  EXPECT_EQ(out.action, "call_tool");
  ASSERT_TRUE(out.tool_call.has_value());
  EXPECT_EQ(out.tool_call->name, "general_skill.report");
  // Only the outer spaces of the intent are trimmed; the one inside "生成 周报" stays, and the
  // validated key below must use this same text.
  EXPECT_EQ(out.tool_call->arguments, (Json{{"query", "生成 周报"}}));
  EXPECT_EQ(loop_.validated_general_skill_calls().count(
                AgentLoop::_general_skill_call_key(chat_.id, "general_skill.report", "生成 周报")),
            1u);
  const Json checked = payloads("general_skill_intent_checked").at(0);
  // Both events are recorded from one object, so any difference here would mean that they had been
  // split.
  EXPECT_EQ(checked, payloads("general_skill_selected").at(0));
  EXPECT_EQ(checked["skill_slug"], "report");
  EXPECT_EQ(checked["execution_mode"], "scene_and_general");
  // The router's decision is logged as it came, with its spaces, even though the call uses the
  // trimmed intent.
  EXPECT_EQ(checked["scene_router_decision"]["general_intent"], "  生成 周报  ");
  const Json created = payloads("step_agent_result_created").at(0);
  EXPECT_EQ(created["execution_source"], "general_skill_preselection");
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0].first, "general_skill_intent_checked");
  EXPECT_EQ(stream[1].first, "general_skill_selected");
}

TEST_F(PreselectionTest, NoPreselectionLeavesTheStepAgentToDecide) {
  // No intent, or no active skill: no selector call, no event.
  EXPECT_FALSE(loop_._preselect_general_skill_for_scene(fx_.request("x"), chat_, &skill_, tools_with_skills(),
                                                        fx_.model_config, decision("  "), Json::array(), nullptr,
                                                        nullptr));
  EXPECT_FALSE(loop_._preselect_general_skill_for_scene(fx_.request("x"), chat_, nullptr, tools_with_skills(),
                                                        fx_.model_config, decision("周报"), Json::array(), nullptr,
                                                        nullptr));
  EXPECT_EQ(fx_.model.request_count(), 0u);

  // The chosen skill is not among the turn's enabled tools: the step agent runs.
  fx_.model.push(FakeReply::text(selection("report")));
  fx_.model.push(FakeReply::text(Json{{"action", "reply"}, {"reply", "好的"}}.dump()));
  // The empty tool list is what rejects the choice: the selector names "report", but no tool
  // "general_skill.report" is offered.
  const StepAgentResult out = loop_._run_step_agent_with_context_repair(
      fx_.request("先查数据"), chat_, &skill_, {}, fx_.model_config, decision("周报"), Json::array(), nullptr, nullptr);
  EXPECT_EQ(fx_.model.request_count(), 2u);
  EXPECT_EQ(out.reply, "好的");
  EXPECT_TRUE(payloads("general_skill_selected").empty());
  // The key is inserted only after the tool check, so a dropped choice must not leave a call
  // marked as validated.
  EXPECT_TRUE(loop_.validated_general_skill_calls().empty());
}

// Runs a whole turn with no injected search, so search_knowledge builds the real KnowledgeService,
// and follows a stored document through to the citations saved with the reply.
TEST(KnowledgeTurnTest, AHitOfTheRealSearchReachesTheRepliesCitations) {
  testing::TurnFixture fx;
  // The real search needs its prompt files in the resource directory. Their text hardly matters,
  // as the model's replies are scripted.
  for (const char* name : {"knowledge_document_route_prompt.md", "knowledge_search_prompt.md"}) {
    fx.resources.write_file(std::string("app/llm/prompts/") + name, "规则\n");
  }
  const db::KnowledgeBase kb = fx.scope.add_knowledge_base("售后政策");
  db::Session s = fx.scope.session();
  AgentLoop loop(s, fx.context());
  // The base's version has to be resolved before the document can be stored under it; the commit
  // that follows closes this step before the fixture writes.
  const std::vector<std::string> versions =
      loop._agent_visible_knowledge_base_version_ids(fx.scope.tenant_id, fx.scope.overall.id);
  ASSERT_EQ(versions.size(), 1u);
  s.commit();
  const testing::KnowledgeFixture doc = testing::add_knowledge_document(
      s, fx.scope.tenant_id, kb.id, versions[0], "refund.md", "# 退款\n\n退款需要提供购买发票，七天内办理。\n");
  // Stops here if the document produced no buckets, since buckets[0] is read below to script the
  // model's choice.
  ASSERT_FALSE(doc.buckets.empty());

  // The queue follows the order of the turn's model calls: capability selection asking for
  // knowledge, document choice, bucket choice, then the final reply. Changing the order of those
  // calls in the loop or the search breaks this test.
  fx.model.push(FakeReply::text(
      Json{{"use_general_skill", false}, {"use_knowledge", true}, {"knowledge_query", "退款 发票"}}.dump()));
  fx.model.push(FakeReply::text(Json{{"selected_document_ids", {doc.document.id}}}.dump()));
  fx.model.push(FakeReply::text(Json{{"selected_bucket_ids", {doc.buckets[0].id}}}.dump()));
  fx.model.push(FakeReply::text("退款需要提供购买发票[1]。"));
  // Covers requests beyond the four scripted ones, so the test does not depend on how many more
  // the turn makes.
  fx.model.set_fallback(FakeReply::text("{}"));
  const session::ChatTurnResponse response = loop.handle_turn(fx.request("退款要什么材料？"));
  EXPECT_EQ(response.reply, "退款需要提供购买发票[1]。");
  std::optional<db::Message> reply;
  for (const db::Message& m : fx.messages(response.session_id)) {
    // Each match overwrites the previous one, leaving the last assistant message, copied because
    // the list is a temporary.
    if (m.role == "assistant") reply = m;
  }
  ASSERT_TRUE(reply.has_value());
  const Json& citations = reply->metadata_json["knowledge_citations"];
  ASSERT_TRUE(citations.is_array());
  ASSERT_FALSE(citations.empty());
  // The phrase comes from the stored document, so finding it in the citations shows that they hold
  // retrieved content and not just the marker [1] in the reply.
  EXPECT_NE(citations.dump().find("购买发票"), std::string::npos);
  const std::vector<std::string> types = fx.event_types(response.session_id);
  EXPECT_NE(std::find(types.begin(), types.end(), "knowledge_query_finished"), types.end());
}

}  // namespace
}  // namespace quorvia::core
