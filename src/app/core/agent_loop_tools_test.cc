// The tool cycle against a loopback HTTP stub and the scripted model: continuation runs, duplicate calls, the
// staff check, the loop limit, the tools a step is offered, replay of earlier successful writes, and general
// skills called as tools through a scripted runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/tool_idempotency.h"
#include "app/db/models/accounts.h"
#include "app/db/query.h"
#include "app/testing/http_stub.h"
#include "app/testing/scripted_general_skill_runner.h"
#include "app/testing/turn_fixture.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// Builds the tool_call object that a scripted model reply carries. Arguments default to an empty
// object and not to null, so a call without arguments still has the shape of one with them.
Json call_json(const std::string& name, Json arguments = Json::object()) {
  return Json{{"name", name}, {"arguments", std::move(arguments)}};
}

// Puts a chat on step A of a two-step skill and lets tests enter the loop at two depths. cycle()
// runs the whole tool cycle, including the model's continuations, while call() executes one tool
// call and stops. Both work on the same chat_ and session_, so step moves, slots and events from
// one call are still there for the next one in the same test. Outcomes are read from the returned
// result, the recorded events, the stream items and the stub's hit counts.
class ToolCycleTest : public ::testing::Test {
 protected:
  ToolCycleTest() : session_(fx_.scope.session()), loop_(session_, fx_.context()) {
    stub_.on("GET", "/lookup", [this](const http::Request&) {
      ++hits_["/lookup"];
      return http::Response::json(Json{{"status", "shipped"}});
    });
    stub_.on("POST", "/order", [this](const http::Request&) {
      ++hits_["/order"];
      return http::Response::json(Json{{"order_id", "o-1"}});
    });
    // Answers with a bare JSON string, which the replay test needs as an example of tool data that
    // is not an object.
    stub_.on("POST", "/text", [this](const http::Request&) {
      ++hits_["/text"];
      return http::Response::json(Json("done"));
    });
    // Registered for both methods because failure is tested on a GET, which ends the cycle, and on
    // a POST, which must not be replayed.
    for (const char* method : {"GET", "POST"}) {
      stub_.on(method, "/fail", [this](const http::Request&) {
        ++hits_["/fail"];
        return http::Response::text("down", 500);
      });
    }
    // Step A may only call tools and step B may only answer, with a single edge between them. That
    // leaves one possible move, so a test can tell from active_step_id alone whether the loop
    // advanced.
    skill_ = fx_.add_scene_skill(
        "flow",
        Json{{"skill_id", "flow"},
             {"name", "流程"},
             {"start_node_id", "A"},
             {"nodes", Json::array({Json{{"node_id", "A"}, {"name", "查询"}, {"allowed_actions", {"call_tool"}}},
                                    Json{{"node_id", "B"}, {"name", "答复"}, {"allowed_actions", {"answer_user"}}}})},
             {"edges", Json::array({Json{{"source_node_id", "A"}, {"next_node_id", "B"}}})},
             {"terminal_node_ids", {"B"}}});
    // The chat belongs to the overall agent, the same one turn_tools() lists for. The staff check
    // is tested by changing only this chat's agent_id.
    chat_.tenant_id = fx_.scope.tenant_id;
    chat_.user_id = fx_.scope.member.id;
    chat_.agent_id = fx_.scope.overall.id;
    chat_.active_skill_id = "flow";
    chat_.active_step_id = "A";
    session_.insert(chat_);
    session_.commit();
    // Events recorded from here on belong to this turn. The replay test binds a second loop to
    // another id to act as a later turn of the same chat.
    loop_.events().bind_turn("msg_turn1");
  }

  // Adds a tool and points it at a stub path. The row is created with its name first and the
  // remaining columns are written by the update, so a column set on row but missing from the
  // update's list would not be named for saving. The row is returned for tests that change it
  // further, as the MCP test does with tool_type.
  db::Tool tool(const std::string& name, const std::string& method, const std::string& path,
                Json config = Json::object(), Json input_schema = Json::object()) {
    db::Tool row = fx_.scope.add_tool(name);
    row.method = method;
    row.url = stub_.url(path);
    row.config_json = std::move(config);
    row.input_schema = std::move(input_schema);
    db::Session s = fx_.scope.session();
    s.update(row, {"method", "url", "config_json", "input_schema"});
    s.commit();
    return row;
  }

  // Read afresh for each cycle, so tools added just before the call are in the list. It asks for
  // the overall agent's tools even when chat_ has been given to a staff member.
  std::vector<db::Tool> turn_tools() { return loop_._list_enabled_tools(fx_.scope.tenant_id, fx_.scope.overall.id); }

  // Enters the cycle as if the step agent had already chosen this call. No model request is spent
  // on that choice, so the first reply pushed to the scripted model answers the first
  // continuation.
  AgentLoop::ToolCycleResult cycle(const tools::ToolCall& call, StreamItems* stream = nullptr) {
    StepAgentResult start;
    start.action = "call_tool";
    start.tool_call = call;
    return loop_._execute_tool_action_cycle(fx_.request("查订单"), chat_, &skill_, turn_tools(), fx_.model_config,
                                            start, stream, nullptr, nullptr, Json::array());
  }

  // Executes one call without the cycle, so no continuation follows. The loop is a parameter so
  // that a test can replay from a second loop over the same chat.
  tools::ToolResult call(AgentLoop& loop, const std::string& name, Json arguments = Json::object()) {
    tools::ToolResult result = loop._execute_tool_call(fx_.request("下单"), chat_, tools::ToolCall{name, arguments},
                                                       "toolcall_x", nullptr, nullptr, Json::array());
    // Committed after each call so that its finish event is in place before the next call looks
    // for an earlier success.
    session_.commit();
    return result;
  }

  // Collects the payloads of one event type in the order the fixture lists them. Tests take back()
  // as the latest, so that order matters. The commit first closes the loop's pending writes on
  // session_.
  std::vector<Json> payloads(const std::string& type) {
    session_.commit();
    std::vector<Json> out;
    for (const db::AgentEvent& e : fx_.events(chat_.id)) {
      if (e.event_type == type) out.push_back(e.payload_json);
    }
    return out;
  }

  std::vector<std::string> types() {
    session_.commit();
    return fx_.event_types(chat_.id);
  }

  // Stores the tenant's action limit. It has to be called before the cycle whose limit it is meant
  // to set.
  void set_limit(int limit) {
    db::Session s = fx_.scope.session();
    db::UIConfig config;
    config.tenant_id = fx_.scope.tenant_id;
    config.agent_loop_max_actions = limit;
    s.insert(config);
    s.commit();
  }

  // Declaration order is initialization order: session_ is made from fx_, and loop_ from both, so
  // fx_ must stay first and loop_ after session_. hits_ creates a zero entry on first access,
  // which is why a path that was not called can be compared with 0.
  testing::TurnFixture fx_;
  testing::HttpStub stub_;
  std::map<std::string, std::atomic<int>> hits_;
  db::Session session_;
  AgentLoop loop_;
  db::ChatSession chat_;
  db::Skill skill_;
};

TEST_F(ToolCycleTest, ASuccessfulCallIsFollowedByAContinuationAndTheStepAdvances) {
  tool("lookup", "GET", "/lookup");
  fx_.model.push(FakeReply::text(Json({{"action", "reply"}, {"reply", "已发货"}}).dump()));
  StreamItems stream;
  const AgentLoop::ToolCycleResult out = cycle(tools::ToolCall{"lookup", Json{{"order_id", "1"}}}, &stream);

  EXPECT_EQ(hits_["/lookup"], 1);
  ASSERT_TRUE(out.tool_result.has_value());
  EXPECT_TRUE(out.tool_result->success);
  EXPECT_FALSE(out.step_result.tool_call.has_value());
  EXPECT_EQ(out.step_result.reply, "已发货");
  // The automatic advance moves on to the step that may answer.
  EXPECT_EQ(chat_.active_step_id, "B");
  // The reason tells this move, made because a tool succeeded, from a step change with another
  // cause.
  EXPECT_EQ(payloads("skill_step_changed").back()["reason"], "tool_completed");

  const std::vector<std::string> seen = types();
  const std::vector<std::string> expected = {"tool_call_started", "tool_call_finished", "step_agent_result_created",
                                             "agent_loop_completed", "skill_step_changed"};
  // Only the listed types are kept, so other events may appear between them without failing the
  // test. The order of the five is still compared exactly, and the step change must come after the
  // loop has completed.
  std::vector<std::string> relevant;
  for (const std::string& type : seen) {
    if (std::find(expected.begin(), expected.end(), type) != expected.end()) relevant.push_back(type);
  }
  EXPECT_EQ(relevant, expected);
  EXPECT_EQ(payloads("step_agent_result_created").back()["repair_reason"], "tool_continuation");
  const Json completed = payloads("agent_loop_completed").back();
  EXPECT_EQ(completed["mode"], "respond");
  // Iterations count continuations: the starting call is not one, and the first model reply after
  // it is iteration 1.
  EXPECT_EQ(completed["iteration"], 1);
  const Json started = payloads("tool_call_started").back();
  EXPECT_TRUE(started["tool_call_id"].get<std::string>().starts_with("toolcall_"));
  EXPECT_EQ(payloads("tool_call_finished").back()["tool_call_id"], started["tool_call_id"]);

  // Stream items: tool status, the result, the thinking status, the loop decision.
  ASSERT_EQ(stream.size(), 4u);
  EXPECT_EQ(stream[0].first, "status");
  EXPECT_EQ(stream[0].second["text"], "正在调用工具 lookup");
  EXPECT_EQ(stream[0].second["tool_call_id"], started["tool_call_id"]);
  EXPECT_EQ(stream[1].first, "tool_result");
  EXPECT_EQ(stream[1].second["toolCallId"], started["tool_call_id"]);
  // The status still names step A although the chat ends on B, because it is sent before the
  // continuation is decided and the step advances only afterwards.
  EXPECT_EQ(stream[2].second, (Json{{"phase", "stepping"},
                                    {"text", "正在思考"},
                                    {"active_skill_id", "flow"},
                                    {"active_step_id", "A"},
                                    {"repair_reason", "tool_continuation"},
                                    {"iteration", 1}}));
  EXPECT_EQ(stream[3].first, "agent_loop_completed");

  // The continuation was told what happened.
  const Json request = fx_.model.requests().back().body;
  const std::string sent = request.dump();
  EXPECT_NE(sent.find("不要重复调用 tool_call_history 中相同 name + arguments 的工具。"), std::string::npos);
  EXPECT_NE(sent.find("completed_tool_actions_this_turn"), std::string::npos);

  // Slots: one history entry, one result.
  session_.commit();
  // Read back through a new session, so the check covers what was stored and not just the loop's
  // in-memory chat.
  const Json slots = fx_.scope.session().find<db::ChatSession>(chat_.id)->slots_json;
  // The history keeps the name and arguments only, the pair that decides whether a later call is a
  // duplicate. The outcome goes into the results slot.
  EXPECT_EQ(slots[kToolCallHistorySlot],
            Json::array({Json{{"tool_name", "lookup"}, {"arguments", {{"order_id", "1"}}}}}));
  ASSERT_EQ(slots[kToolResultsSlot].size(), 1u);
  EXPECT_EQ(slots[kToolResultsSlot][0]["data"], (Json{{"status", "shipped"}}));
  EXPECT_TRUE(slots[kToolResultsSlot][0]["error"].is_null());
}

TEST_F(ToolCycleTest, ALongResultIsStoredRelayedAndPromptedCutWithItsFullSize) {
  // About three times the 65536 limit and pure ASCII, so characters and bytes count the same and
  // the cut cannot fall inside a character.
  const std::string huge(200000, 'h');
  stub_.on("GET", "/huge", [huge](const http::Request&) { return http::Response::json(Json{{"rows", huge}}); });
  tool("huge", "GET", "/huge");
  fx_.model.push(FakeReply::text(Json({{"action", "reply"}, {"reply", "太长了"}}).dump()));
  StreamItems stream;
  const AgentLoop::ToolCycleResult out = cycle(tools::ToolCall{"huge", Json::object()}, &stream);

  // The size is that of the whole serialized object, so it is a little over 200000: the braces and
  // the "rows" key count as well.
  const std::size_t full_bytes = json::dump_display(Json{{"rows", huge}}).size();
  const std::string cut = text::head(json::dump_display(Json{{"rows", huge}}), 65536) + "…（结果过长，已截断）";
  ASSERT_TRUE(out.tool_result.has_value());
  // Once cut, the data is a string holding the start of the serialized JSON plus the notice. It is
  // no longer an object, so its fields cannot be read.
  EXPECT_EQ(out.tool_result->data, cut);
  const Json finished = payloads("tool_call_finished").back();
  EXPECT_EQ(finished["data"], cut);
  EXPECT_EQ(finished["result_bytes"], full_bytes);
  // Looked up by type, since only the item's content matters here and not its place in the stream.
  const auto item = std::find_if(stream.begin(), stream.end(), [](const auto& i) { return i.first == "tool_result"; });
  ASSERT_NE(item, stream.end());
  EXPECT_EQ(item->second["content"]["result_bytes"], full_bytes);
  // The continuation's prompt holds the cut text, not the whole answer.
  const std::string sent = fx_.model.requests().back().body.dump();
  EXPECT_NE(sent.find("（结果过长，已截断）"), std::string::npos);
  // A run of 70000 is just longer than the 65536 kept, so it can be found only if the uncut result
  // reached the prompt.
  EXPECT_EQ(sent.find(std::string(70000, 'h')), std::string::npos);
}

// A duplicate is a call with the same name and arguments as one already made in the cycle. It is
// never executed again; whether the model also gave a reply decides how the cycle ends.
TEST_F(ToolCycleTest, ARepeatedCallEndsTheCycleInEitherDuplicateMode) {
  tool("lookup", "GET", "/lookup");
  const tools::ToolCall lookup{"lookup", Json{{"order_id", "1"}}};
  // With a reply: the cycle answers.
  fx_.model.push(FakeReply::text(
      Json({{"action", "call_tool"}, {"reply", "已查到"}, {"tool_call", call_json("lookup", {{"order_id", "1"}})}})
          .dump()));
  StreamItems stream;
  AgentLoop::ToolCycleResult answered = cycle(lookup, &stream);
  EXPECT_EQ(hits_["/lookup"], 1);
  EXPECT_FALSE(answered.step_result.tool_call.has_value());
  EXPECT_TRUE(answered.step_result.is_step_completed);
  const Json completed = payloads("agent_loop_completed").back();
  EXPECT_EQ(completed["mode"], "respond_after_duplicate");
  // The model's repeat is accepted as a continuation in iteration 1, which records the one
  // agent_loop_continued event. It is recognized as a duplicate in iteration 2, before a second
  // request reaches the stub.
  EXPECT_EQ(completed["iteration"], 2);
  EXPECT_EQ(stream.back().first, "agent_loop_completed");
  EXPECT_EQ(payloads("agent_loop_continued").size(), 1u);

  // Without a reply: the cycle stops and the call stays.
  fx_.model.push(
      FakeReply::text(Json({{"action", "call_tool"}, {"tool_call", call_json("lookup", {{"order_id", "1"}})}}).dump()));
  AgentLoop::ToolCycleResult stopped = cycle(lookup);
  // The count rises from 1 to 2 because the new cycle runs its starting call. Duplicates are
  // judged within one cycle, and a plain GET is not replayed from an earlier one.
  EXPECT_EQ(hits_["/lookup"], 2);
  ASSERT_TRUE(stopped.step_result.tool_call.has_value());
  EXPECT_EQ(stopped.step_result.tool_call->name, "lookup");
  const std::vector<Json> stops = payloads("agent_loop_stopped");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["reason"], "duplicate_tool_call");
  EXPECT_EQ(stops[0]["tool_call"]["name"], "lookup");
}

// Neither case pushes a model reply, and the request count stays 0 throughout: an ordinary tool
// that fails or is refused ends the cycle without asking the model.
TEST_F(ToolCycleTest, FailuresEndTheCycleWithoutAContinuation) {
  tool("broken", "GET", "/fail");
  tool("lookup", "GET", "/lookup");
  // A failed HTTP call keeps its call.
  AgentLoop::ToolCycleResult failed = cycle(tools::ToolCall{"broken", Json::object()});
  EXPECT_EQ(hits_["/fail"], 1);
  EXPECT_FALSE(failed.tool_result->success);
  EXPECT_TRUE(failed.step_result.tool_call.has_value());
  EXPECT_EQ(fx_.model.request_count(), 0u);

  // A staff member that has not enabled the tool: refused, with both events and no continuation.
  chat_.agent_id = fx_.scope.staff_a.id;
  // Saved as well as changed in memory, so the stored chat and chat_ name the same agent when the
  // call is checked.
  session_.update(chat_, {"agent_id"});
  session_.commit();
  // The tool list passed in is still the overall agent's and contains lookup. The refusal
  // therefore comes from the check at execution, not from the tool being absent from the list.
  AgentLoop::ToolCycleResult refused = cycle(tools::ToolCall{"lookup", Json::object()});
  EXPECT_EQ(hits_["/lookup"], 0);
  ASSERT_TRUE(refused.tool_result->error.has_value());
  EXPECT_EQ(refused.tool_result->error->code, "NOT_ALLOWED");
  EXPECT_EQ(refused.tool_result->error->message, "当前员工未启用该工具。");
  EXPECT_EQ(payloads("tool_call_started").back()["name"], "lookup");
  EXPECT_EQ(payloads("tool_call_finished").back()["error"]["code"], "NOT_ALLOWED");
  EXPECT_EQ(fx_.model.request_count(), 0u);
}

// With a limit of 1, lookup uses up the only action. The model is still asked once, and the order
// call it returns is handed back in step_result without being run.
TEST_F(ToolCycleTest, TheLoopLimitLeavesTheNextCallUnexecuted) {
  set_limit(1);
  tool("lookup", "GET", "/lookup");
  tool("order", "POST", "/order");
  fx_.model.push(FakeReply::text(Json({{"action", "call_tool"}, {"tool_call", call_json("order")}}).dump()));
  AgentLoop::ToolCycleResult out = cycle(tools::ToolCall{"lookup", Json::object()});
  EXPECT_EQ(hits_["/lookup"], 1);
  EXPECT_EQ(hits_["/order"], 0);
  EXPECT_EQ(fx_.model.request_count(), 1u);
  ASSERT_TRUE(out.step_result.tool_call.has_value());
  EXPECT_EQ(out.step_result.tool_call->name, "order");
  // The continuation is recorded when the model asks for the next call, before the limit stops it.
  // This event therefore does not prove that its target tool ran.
  const std::vector<Json> continued = payloads("agent_loop_continued");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(continued[0]["mode"], "model_tool_call");
  EXPECT_EQ(continued[0]["target_tool_name"], "order");
  EXPECT_TRUE(payloads("agent_loop_completed").empty());
}

// Needs no fixture: the filter is a static function over tool rows and a skill, with no session or
// model involved.
TEST(StepAgentToolsTest, TheStepsActionsDecideWhichToolsAreOffered) {
  auto make_tool = [](const std::string& name, Json allowed = Json::array(), bool enabled = true) {
    db::Tool t;
    t.name = name;
    t.allowed_skills_json = std::move(allowed);
    t.enabled = enabled;
    return t;
  };
  // Each row stands for one rule: two unrestricted tools, one limited to skill s1, one disabled,
  // one with the general skill prefix, and one whose list of allowed skills holds only blanks. The
  // last counts as unrestricted, since blank entries are ignored.
  const std::vector<db::Tool> tools = {make_tool("T"),
                                       make_tool("U"),
                                       make_tool("kept", Json::array({"s1"})),
                                       make_tool("off", Json::array(), false),
                                       make_tool("general_skill.report"),
                                       make_tool("blank_list", Json::array({" ", ""}))};
  // Builds a skill with the single node A, so the result depends only on that node's actions and
  // on the skill id that tools may be limited to.
  auto offered = [&](Json actions, const std::string& skill_id) {
    db::Skill skill;
    skill.skill_id = skill_id;
    skill.content_json =
        Json{{"nodes", Json::array({Json{{"node_id", "A"}, {"allowed_actions", std::move(actions)}}})}};
    std::vector<std::string> names;
    for (const db::Tool& t : AgentLoop::_step_agent_tools(tools, &skill, "A")) names.push_back(t.name);
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(offered({"call_tool:T"}, "s1"), Names{"T"});
  EXPECT_EQ(offered({"call_tool: T"}, "s1"), Names{"T"});
  // Naming a tool in the action does not lift its own restriction: kept allows s1 only, so s2 gets
  // nothing.
  EXPECT_EQ(offered({"call_tool:kept"}, "s2"), Names{});
  EXPECT_EQ(offered({"call_tool:kept"}, "s1"), Names{"kept"});
  // A bare call_tool offers every tool that passes the filters. For s2 that drops kept, off and
  // the general skill, and the rest stay in their input order.
  EXPECT_EQ(offered({"call_tool"}, "s2"), (Names{"T", "U", "blank_list"}));
  EXPECT_EQ(offered({"call_tool", "ask_user"}, "s1"), (Names{"T", "U", "kept", "blank_list"}));
  EXPECT_EQ(offered({"ask_user", "answer_user"}, "s1"), Names{});
  EXPECT_EQ(offered({"call_tool:general_skill.report"}, "s1"), Names{});
  // No skill or no current step: nothing.
  EXPECT_TRUE(AgentLoop::_step_agent_tools(tools, nullptr, "A").empty());
  // Reaches the two remaining empty cases: Z matches no node, and nullopt means the chat has no
  // current step, even though node A would allow calls.
  db::Skill skill;
  skill.content_json = Json{{"nodes", Json::array({Json{{"node_id", "A"}, {"allowed_actions", {"call_tool"}}}})}};
  EXPECT_TRUE(AgentLoop::_step_agent_tools(tools, &skill, "Z").empty());
  EXPECT_TRUE(AgentLoop::_step_agent_tools(tools, &skill, std::nullopt).empty());
}

// Readings have three values because undetermined is not the same as off: it leaves room for the
// next source, such as the schema or the confirmation flag, while off is final.
TEST(IdempotencyTest, SwitchWordsAndSettingsAreRead) {
  using S = IdempotencySwitch;
  // Covers each JSON kind a setting may have. Numbers count only as whole 1 or 0, so 1.5 is
  // undetermined, and " Replay " shows that words are trimmed and compared without regard to case.
  const std::vector<std::pair<Json, S>> words = {
      {nullptr, S::undetermined}, {true, S::on},        {false, S::off},           {1, S::on},
      {1.5, S::undetermined},     {0, S::off},          {" Replay ", S::on},       {"session_arguments", S::on},
      {"READ_ONLY", S::off},      {"disabled", S::off}, {"maybe", S::undetermined}};
  for (const auto& [value, expected] : words) {
    EXPECT_EQ(idempotency_enabled_value(value), expected) << value.dump();
  }
  // Sets only the two JSON columns, so the readings below come from settings alone. With nothing
  // to read the result is undetermined, not a default taken from the tool's method.
  auto config = [](Json config_json, Json schema = Json::object()) {
    db::Tool t;
    t.config_json = std::move(config_json);
    t.input_schema = std::move(schema);
    return tool_idempotency_config(t);
  };
  EXPECT_EQ(config({{"idempotency", "on"}}).reading, S::on);
  EXPECT_EQ(config({{"idempotency_policy", "off"}}).reading, S::off);
  // The config value comes before the schema's; a null config value lets the schema speak.
  EXPECT_EQ(config({{"idempotency", "off"}}, {{"x-idempotency", "on"}}).reading, S::off);
  EXPECT_EQ(config({{"idempotency", nullptr}}, {{"x_idempotency", "on"}}).reading, S::on);
  // An empty key_fields list does not win over fields. The names in fields are then trimmed and
  // blanks dropped, so " order_id " and "" leave just order_id.
  const IdempotencyConfig object =
      config({{"idempotency", {{"mode", "replay"}, {"key_fields", Json::array()}, {"fields", {" order_id ", ""}}}}});
  EXPECT_EQ(object.reading, S::on);
  EXPECT_EQ(object.key_fields, (std::vector<std::string>{"order_id"}));
  // Inside an object enabled is read before mode, so false wins over "on".
  EXPECT_EQ(config({{"idempotency", {{"enabled", false}, {"mode", "on"}}}}).reading, S::off);
  // An object that sets neither enabled nor mode, only a scope, still reads as on.
  EXPECT_EQ(config({{"idempotency", {{"scope", "session"}}}}).reading, S::on);
  // Confirmation turns an undetermined reading on, and only that.
  EXPECT_EQ(config({{"requires_confirmation", "yes"}}).reading, S::on);
  EXPECT_EQ(config(Json::object(), {{"requires_confirmation", true}}).reading, S::on);
  EXPECT_EQ(config({{"idempotency", "off"}, {"requires_confirmation", true}}).reading, S::off);
  // A false in the config hides the schema's true, so the flag is not set and the reading stays
  // undetermined.
  EXPECT_EQ(config({{"requires_confirmation", false}}, {{"requires_confirmation", true}}).reading, S::undetermined);
}

// The stub's hit counts tell a replay from a real call: a replayed call returns success but leaves
// its path's count unchanged. Counts run on through the test, so the order of the calls matters to
// the numbers.
TEST_F(ToolCycleTest, SuccessfulWritesAreReplayedByTheirKeyArguments) {
  tool("order", "POST", "/order");
  tool("lookup", "GET", "/lookup");
  tool("lookup_on", "GET", "/lookup", Json{{"idempotency", "on"}});
  tool("order_always", "POST", "/order", Json{{"idempotency", {{"enabled", false}}}});
  tool("order_keyed", "POST", "/order", Json{{"idempotency", {{"key_fields", {"order_id"}}}}});
  tool("order_text", "POST", "/text");
  tool("broken_post", "POST", "/fail");

  const tools::ToolResult first = call(loop_, "order", Json{{"sku", "A"}});
  ASSERT_TRUE(first.success);

  // A later turn of the session, with the same arguments: replayed, not called.
  AgentLoop later(session_, fx_.context());
  later.events().bind_turn("msg_turn2");
  // A different loop object and turn get the earlier result, so replay rests on the chat's stored
  // events and not on memory held by a loop.
  const tools::ToolResult replayed = call(later, "order", Json{{"sku", "A"}});
  EXPECT_EQ(hits_["/order"], 1);
  ASSERT_TRUE(replayed.success);
  EXPECT_EQ(replayed.data["order_id"], "o-1");
  EXPECT_EQ(replayed.data["idempotent_replay"], true);
  // The replay writes a finish event of its own, so there are now two. The source must be the
  // first of them, the one from the real call.
  const std::vector<db::AgentEvent> events = fx_.events(chat_.id);
  std::string first_event_id;
  for (const db::AgentEvent& e : events) {
    if (e.event_type == "tool_call_finished" && first_event_id.empty()) first_event_id = e.id;
  }
  EXPECT_EQ(replayed.data["replayed_from_event_id"], first_event_id);
  const Json reused = payloads("tool_call_reused").back();
  EXPECT_EQ(reused["replayed_from_event_id"], first_event_id);
  const Json finished = payloads("tool_call_finished").back();
  EXPECT_EQ(finished["idempotent_replay"], true);
  // The replay's finish event belongs to the turn that asked again, not to the turn whose result
  // it reuses.
  EXPECT_EQ(finished["turn_id"], "msg_turn2");
  // A replay records no start.
  EXPECT_EQ(payloads("tool_call_started").size(), 1u);
  // Other arguments are another call.
  call(loop_, "order", Json{{"sku", "B"}});
  EXPECT_EQ(hits_["/order"], 2);

  // A failed earlier call is run again.
  call(loop_, "broken_post");
  call(loop_, "broken_post");
  EXPECT_EQ(hits_["/fail"], 2);

  // GET runs every time unless switched on; a POST switched off runs every time.
  call(loop_, "lookup");
  call(loop_, "lookup");
  EXPECT_EQ(hits_["/lookup"], 2);
  call(loop_, "lookup_on");
  call(loop_, "lookup_on");
  // Two calls add one hit, from 2 to 3. The first one runs although lookup already succeeded with
  // the same arguments at the same address, because replay matches on the tool's name.
  EXPECT_EQ(hits_["/lookup"], 3);
  // Kept as a baseline because order has already hit this path for A and B. From 2, order_always
  // brings it to 4 and the first order_keyed call to 5.
  const int orders = hits_["/order"];
  call(loop_, "order_always");
  call(loop_, "order_always");
  EXPECT_EQ(hits_["/order"], orders + 2);

  // Key fields: another note on the same order is the same call.
  call(loop_, "order_keyed", Json{{"order_id", 1}, {"note", "a"}});
  // Only order_id is compared, so changing the note from "a" to "b" still matches and the first
  // result comes back.
  const tools::ToolResult keyed = call(loop_, "order_keyed", Json{{"order_id", 1}, {"note", "b"}});
  EXPECT_EQ(hits_["/order"], orders + 3);
  EXPECT_EQ(keyed.data["idempotent_replay"], true);

  // Data that is no object is wrapped.
  call(loop_, "order_text");
  const tools::ToolResult wrapped = call(loop_, "order_text");
  // The first call returned the bare string "done". The replay mark needs an object to sit in, so
  // the string is moved under "result" and callers of a replay must expect that changed shape.
  EXPECT_EQ(hits_["/text"], 1);
  EXPECT_EQ(wrapped.data["result"], "done");
  EXPECT_EQ(wrapped.data["idempotent_replay"], true);
}

// Finish events are written by hand here, so their age and number can be controlled without making
// hundreds of calls.
TEST_F(ToolCycleTest, ReplayLooksAtTheNewest200FinishEventsAndCoversMcpWrites) {
  // An MCP tool stored by the sync (method POST): its earlier success is replayed, so no server is needed.
  db::Tool mcp = tool("mcp_write", "POST", "/never");
  // The helper does not set the type, so it is changed on the returned row and then saved in a
  // session of its own.
  mcp.tool_type = "mcp";
  {
    db::Session s = fx_.scope.session();
    s.update(mcp, {"tool_type"});
    s.commit();
  }
  // Inserts a successful finish event with a chosen time. It does not commit, so callers add as
  // many rows as they need and commit once before the next call.
  auto finished_row = [&](const std::string& name, Json arguments, Timestamp at) {
    db::AgentEvent e;
    e.tenant_id = fx_.scope.tenant_id;
    e.session_id = chat_.id;
    e.event_type = "tool_call_finished";
    e.created_at = at;
    e.payload_json = Json{{"tool_name", name},
                          {"success", true},
                          {"data", {{"n", 1}}},
                          {"tool_call", {{"name", name}, {"arguments", std::move(arguments)}}}};
    session_.insert(e);
    return e;
  };
  // An hour back leaves room for the 200 later rows, which end at base plus 200 seconds. They all
  // count as newer than the order row yet still lie in the past.
  const Timestamp base = utc_now() - std::chrono::hours(1);
  finished_row("mcp_write", Json{{"x", 1}}, base);
  session_.commit();
  const tools::ToolResult replayed = call(loop_, "mcp_write", Json{{"x", 1}});
  EXPECT_TRUE(replayed.success);
  EXPECT_EQ(replayed.data["idempotent_replay"], true);

  // The same success pushed back to the 201st newest finish event is not found: the call runs.
  tool("order", "POST", "/order");
  finished_row("order", Json{{"sku", "Z"}}, base);
  // Each row is one second newer than the one before and the first is already newer than the order
  // row, so no tie in time can bring the order back among the newest 200.
  for (int i = 0; i < 200; ++i) finished_row("other", Json{{"i", i}}, base + std::chrono::seconds(i + 1));
  session_.commit();
  call(loop_, "order", Json{{"sku", "Z"}});
  EXPECT_EQ(hits_["/order"], 1);
}

// ---- general skills as tools ----

class GeneralSkillCallTest : public ToolCycleTest {
 protected:
  // The base fixture is complete before this body runs, and runner_ has its initializer applied by
  // then, so the loop receives a usable runner.
  GeneralSkillCallTest() {
    fx_.scope.add_general_skill("report");
    fx_.scope.add_general_skill("chart");
    loop_.set_general_skill_runner(runner_);
  }

  // The request's message differs from the default query on purpose, so a test can see which of
  // the two reached the runner. Pass an empty object as arguments to leave the query out.
  tools::ToolResult run(const std::string& name, Json arguments = Json{{"query", "做一份周报"}},
                        StreamItems* stream = nullptr, std::optional<std::string> model_config_id = std::nullopt) {
    session::ChatTurnRequest request = fx_.request("帮我总结本周销售");
    request.model_config_id = std::move(model_config_id);
    tools::ToolResult result = loop_._execute_tool_call(request, chat_, tools::ToolCall{name, std::move(arguments)},
                                                        "toolcall_g", stream, nullptr, Json::array());
    session_.commit();
    return result;
  }

  // The reply the scripted model gives when it plays the selector that checks whether a requested
  // general skill fits the query.
  static Json selection(const std::string& slug) {
    return Json{{"use_general_skill", true}, {"selected_slug", slug}, {"confidence", 0.9}, {"reason", "匹配"}};
  }

  // Shared with the loop, so a test can queue outcomes before a call and inspect the recorded runs
  // afterwards.
  std::shared_ptr<testing::ScriptedGeneralSkillRunner> runner_ =
      std::make_shared<testing::ScriptedGeneralSkillRunner>();
};

// These calls fail before anything runs: both the runner's list of runs and the model's request
// count stay empty, so not even the selector is asked.
TEST_F(GeneralSkillCallTest, CallsThatCannotRunFailWithTheirCodes) {
  struct Case {
    std::string name;
    std::string code;
  };
  // The slug is what follows the prefix. Missing or blank makes the name invalid, while a proper
  // slug with no matching skill is reported as not found.
  for (const Case& c : std::vector<Case>{{"general_skill.", "INVALID_GENERAL_SKILL"},
                                         {"general_skill.  ", "INVALID_GENERAL_SKILL"},
                                         {"general_skill.missing", "GENERAL_SKILL_NOT_FOUND"}}) {
    const tools::ToolResult result = run(c.name);
    ASSERT_TRUE(result.error.has_value()) << c.name;
    EXPECT_EQ(result.error->code, c.code) << c.name;
  }
  // A chosen model configuration that does not exist: the precondition's code, upper-cased.
  const tools::ToolResult missing_model = run("general_skill.report", Json{{"query", "周报"}}, nullptr, "model_nope");
  EXPECT_EQ(missing_model.error->code, "INVALID_MODEL_CONFIG");
  EXPECT_EQ(missing_model.error->message, "选中的模型配置不存在。");
  EXPECT_TRUE(runner_->runs().empty());

  // Without an active skill a general skill is refused after its start was recorded.
  chat_.active_skill_id.reset();
  const tools::ToolResult no_scene = run("general_skill.report");
  EXPECT_EQ(no_scene.error->code, "GENERAL_SKILL_REQUIRES_SCENE_SKILL");
  EXPECT_EQ(no_scene.error->message, "通用技能只能作为当前场景技能的辅助工具调用。");
  // Only the last two events are compared, because the earlier cases in this test have left events
  // of their own in the same chat.
  const std::vector<std::string> seen = types();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "tool_call_started");
  EXPECT_EQ(seen.back(), "tool_call_finished");
  EXPECT_EQ(fx_.model.request_count(), 0u);
}

// A call chosen in advance carries a key that lets it pass without asking the selector. The
// request count shows when the selector was consulted and the runner's list shows which calls went
// through.
TEST_F(GeneralSkillCallTest, TheGuardSkipsThePreselectedCallOnceAndRejectsAMismatch) {
  loop_.validated_general_skill_calls().insert(
      AgentLoop::_general_skill_call_key(chat_.id, " general_skill.report ", "做一份   周报"));
  // The key was made with a padded name and three spaces in the query, the call with neither. They
  // match because both forms are normalized, and the match uses the key up.
  EXPECT_TRUE(run("general_skill.report", Json{{"query", "做一份 周报"}}).success);
  EXPECT_EQ(fx_.model.request_count(), 0u);
  EXPECT_TRUE(loop_.validated_general_skill_calls().empty());

  // The same key again is checked: the selector prefers another skill.
  fx_.model.push(FakeReply::text(selection("chart").dump()));
  const tools::ToolResult rejected = run("general_skill.report", Json{{"query", "做一份 周报"}});
  EXPECT_EQ(fx_.model.request_count(), 1u);
  ASSERT_TRUE(rejected.error.has_value());
  EXPECT_EQ(rejected.error->code, "GENERAL_SKILL_MISMATCH");
  EXPECT_EQ(rejected.error->message, "通用技能与当前子任务不匹配，已取消调用。");
  EXPECT_EQ(rejected.data["requested_slug"], "report");
  EXPECT_EQ(rejected.data["selected_slug"], "chart");
  const Json guard = payloads("general_skill_guard_rejected").back();
  EXPECT_EQ(guard["query"], "做一份 周报");
  EXPECT_EQ(guard["tool_call"]["name"], "general_skill.report");
  // Still 1, from the preselected call: the rejected one did not reach the runner.
  EXPECT_EQ(runner_->runs().size(), 1u);

  // The selector agrees, or fails: the call goes ahead. Without a query the user's message is the query.
  fx_.model.push(FakeReply::text(selection("report").dump()));
  EXPECT_TRUE(run("general_skill.report").success);
  // The fallback answers once the pushed replies are used up, so the selector's request now fails.
  // A selector that cannot be reached does not block the call; only a different choice does.
  fx_.model.set_fallback(FakeReply::error(401, Json{{"error", {{"message", "bad key"}}}}));
  EXPECT_TRUE(run("general_skill.report", Json::object()).success);
  // The three are the preselected call, the one the selector agreed to, and the one where it
  // failed.
  ASSERT_EQ(runner_->runs().size(), 3u);
  EXPECT_EQ(runner_->runs().back().query, "帮我总结本周销售");
  EXPECT_EQ(runner_->runs().back().user_id, fx_.scope.member.id);
}

TEST_F(GeneralSkillCallTest, TraceItemsAreRecordedOnceAndOutcomesBecomeResults) {
  loop_.validated_general_skill_calls().clear();
  // Inserts the key that lets one call skip the selector. Each run uses its key up, so this must
  // be called again before every run; otherwise the guard would send a model request that no reply
  // was scripted for.
  auto allow = [&](const std::string& query = "做一份周报") {
    loop_.validated_general_skill_calls().insert(
        AgentLoop::_general_skill_call_key(chat_.id, "general_skill.report", query));
  };
  general_skills::GeneralSkillRunResponse response;
  response.reply = "周报已生成";
  response.stdout_text = std::string(700, 'o');
  response.structured_result = Json{{"rows", 3}};
  // One item brings its own skill_name and the other has none, which shows that the loop fills in
  // the name only where it is missing.
  const Json plan{{"phase", "plan"}, {"message", "规划"}, {"skill_name", "item wins"}};
  const Json run_item{{"phase", "run"}, {"message", "执行"}};
  response.execution_trace = {plan, run_item};
  // The plan item arrives twice, once while the run is in progress and once in the response's
  // trace. The run item is only in the response.
  runner_->push(testing::ScriptedGeneralSkillRun::answer(response, {plan}));
  allow();
  StreamItems stream;
  const tools::ToolResult ok = run("general_skill.report", Json{{"query", "做一份周报"}}, &stream);
  ASSERT_TRUE(ok.success);
  EXPECT_EQ(ok.data["reply"], "周报已生成");
  EXPECT_EQ(ok.data["skill_slug"], "report");
  EXPECT_EQ(ok.data["execution_trace"].size(), 2u);
  // Three deliveries give two events: the plan already recorded during the run is not recorded
  // again from the response.
  const std::vector<Json> traces = payloads("general_skill_trace");
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0]["skill_slug"], "report");
  EXPECT_EQ(traces[0]["skill_name"], "item wins");
  EXPECT_EQ(traces[0]["phase"], "plan");
  EXPECT_EQ(traces[1]["phase"], "run");
  EXPECT_EQ(traces[1]["skill_name"], "report");
  const Json finished = payloads("general_skill_run_finished").back();
  EXPECT_EQ(finished["success"], true);
  // The output was 700 characters long, and the event keeps only the first 600 as a preview.
  EXPECT_EQ(finished["stdout_preview"].get<std::string>().size(), 600u);
  EXPECT_EQ(finished["tool_call"]["name"], "general_skill.report");
  // No tool status or tool_result item is expected: the cycle adds those around an execution, and
  // this call goes straight to the execution.
  std::vector<std::string> kinds;
  for (const auto& item : stream) kinds.push_back(item.first);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"general_skill_trace", "general_skill_trace", "general_skill_run_finished"}));

  // success null still succeeds here; explicit failures carry their code, else GENERAL_SKILL_FAILED with the reply.
  struct Case {
    Json structured;
    bool success;
    std::string code;
    std::string message;
  };
  // The reply is the same in each case, so the second one shows it standing in for a missing
  // message and the third shows a given message taking precedence. The reply stays in the data on
  // failure too.
  for (const Case& c : std::vector<Case>{
           {Json{{"success", nullptr}}, true, "", ""},
           {Json{{"success", false}}, false, "GENERAL_SKILL_FAILED", "周报已生成"},
           {Json{{"success", false}, {"error", "QUOTA"}, {"message", "额度不足"}}, false, "QUOTA", "额度不足"}}) {
    general_skills::GeneralSkillRunResponse r;
    r.reply = "周报已生成";
    r.structured_result = c.structured;
    runner_->push(testing::ScriptedGeneralSkillRun::answer(r));
    allow();
    const tools::ToolResult result = run("general_skill.report");
    EXPECT_EQ(result.success, c.success) << c.structured.dump();
    if (!c.success) {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_EQ(result.error->code, c.code);
      EXPECT_EQ(result.error->message, c.message);
      EXPECT_EQ(result.data["reply"], "周报已生成");
    }
  }

  // A run that raises, and the stand-in runner that refuses every run.
  runner_->push(testing::ScriptedGeneralSkillRun::failing("脚本崩溃"));
  allow();
  const tools::ToolResult raised = run("general_skill.report");
  EXPECT_EQ(raised.error->code, "GENERAL_SKILL_EXECUTION_ERROR");
  EXPECT_EQ(raised.error->message, "脚本崩溃");
  // Replaces the scripted runner for the rest of the test, so nothing after this point can use
  // runner_.
  loop_.set_general_skill_runner(std::make_shared<general_skills::UnavailableRunner>());
  allow();
  EXPECT_EQ(run("general_skill.report").error->code, "GENERAL_SKILL_EXECUTION_ERROR");
}

// General skills differ from ordinary tools here: after a failure the model is asked once more, so
// it can offer the user something else.
TEST_F(GeneralSkillCallTest, AFailedGeneralSkillGetsOneContinuationInTheCycle) {
  runner_->push(testing::ScriptedGeneralSkillRun::failing("脚本崩溃"));
  // With the key in place the selector is skipped, so the single model request counted below must
  // be the continuation.
  loop_.validated_general_skill_calls().insert(
      AgentLoop::_general_skill_call_key(chat_.id, "general_skill.report", "周报"));
  fx_.model.push(FakeReply::text(Json({{"action", "ask_user"}, {"reply", "换个方式？"}}).dump()));
  // Starts from an empty list of ordinary tools, so the general skills are the only tools the
  // cycle can use. The turn_tools() helper is not used, hence the direct call to the cycle.
  std::vector<db::Tool> tools = loop_._tools_with_general_skills(fx_.scope.tenant_id, {}, fx_.scope.overall.id);
  StepAgentResult start;
  start.tool_call = tools::ToolCall{"general_skill.report", Json{{"query", "周报"}}};
  const AgentLoop::ToolCycleResult out = loop_._execute_tool_action_cycle(
      fx_.request("周报"), chat_, &skill_, tools, fx_.model_config, start, nullptr, nullptr, nullptr, Json::array());
  EXPECT_FALSE(out.tool_result->success);
  EXPECT_EQ(out.step_result.reply, "换个方式？");
  EXPECT_EQ(fx_.model.request_count(), 1u);
  EXPECT_EQ(payloads("step_agent_result_created").back()["repair_reason"], "tool_continuation");
  // The cycle ends with the model's reply but without the completion event that follows a
  // successful tool, so that event cannot be taken as the mark of every finished cycle.
  EXPECT_TRUE(payloads("agent_loop_completed").empty());
  // A general skill never moves the step.
  EXPECT_EQ(chat_.active_step_id, "A");
}

}  // namespace
}  // namespace quorvia::core
