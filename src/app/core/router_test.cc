/*
 * Drives Router::decide against a fake model server: a test queues the model's answer, calls
 * decide with a session and two fixed skills, and checks the repaired decision or the error
 * raised. The repair rules run through one table of answers and expected fields, while longer
 * tests cover hint merging, message slots, schema errors and the request text. Replies must be
 * queued before the call that consumes them. The fixture owns the settings and secrets that each
 * router refers to, so a router may not outlive its test.
 */
#include "app/core/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/config/settings.h"
#include "app/llm/errors.h"
#include "app/llm/projection.h"
#include "app/llm/stage_protocol.h"
#include "app/paths/paths.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::core {
namespace {

using testing::FakeReply;

// The id is copied into the row and again into the name, so expectations can spell out both. The
// card becomes content_json, where the start node, nodes and trigger intents are looked up.
db::Skill scene_skill(std::string skill_id, Json card) {
  db::Skill row;
  row.tenant_id = "tenant_a";
  row.skill_id = skill_id;
  row.name = "技能 " + skill_id;
  row.content_json = std::move(card);
  row.status = "published";
  return row;
}

// "task_id:skill@step" per task, so a table row shows a whole list at a glance.
Json task_list(const Json& tasks) {
  // A null field comes out as empty text, which keeps the separators in place: a task without an
  // id for skill A at s2 reads ":A@s2", and one without a step reads "ta:A@".
  Json out = Json::array();
  for (const Json& task : tasks) {
    out.push_back(json::value_text(task["task_id"]) + ":" + json::value_text(task["target_skill_id"]) + "@" +
                  json::value_text(task["target_step_id"]));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so a test may change config_, delete a prompt
// file or queue replies without touching its neighbours.
class SceneRouterTest : public ::testing::Test {
 protected:
  // secrets_ takes its directory from dir_, so dir_ has to be declared before it: members are
  // initialised in declaration order, whatever the initialiser list says.
  SceneRouterTest() : secrets_("router-test-secret", dir_.path()) {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    resources_.write_file("app/llm/prompts/unified_agent_prompt.md", "统一协议\n");
    // The blanks around the rule text are deliberate: the request test looks for the text directly
    // after its heading, which holds only if the file content is trimmed.
    resources_.write_file("app/llm/prompts/router_prompt.md", "  路由规则  \n");
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    // The key is encrypted with the same secret context that router() hands to the Router, so that
    // the stored value can be decrypted for the call.
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    // A starts at a1 by its start node; B has no start node and its first node carries no id.
    skills_ = {
        scene_skill("A", Json::parse(R"({"start_node_id": "a1", "trigger_intents": ["报销"],
                                         "nodes": [{"node_id": "a0"}, {"node_id": "a1"}, {"node_id": "s2"}]})")),
        scene_skill("B", Json::parse(R"({"start_node_id": "  ", "nodes": [{"title": "无编号"}, {"node_id": "b1"},
                                                                           {"node_id": "b2"}]})")),
    };
    // Only B has a description and only A has trigger intents, so the offered list shows for both
    // keys that an absent entry is left out.
    skills_[1].description = "请假办理";
  }

  // The returned Router keeps references to settings_ and secrets_, which is fine for a temporary
  // used inside a test body.
  Router router() const { return Router(settings_, secrets_, resources_.path()); }

  // Queues the answer first, because decide sends its request at once. The result goes back
  // through rec::to_json, so a cleared optional shows up as an explicit null that the table can
  // compare.
  Json decide_with_answer(const Json& answer, const db::ChatSession& chat_session) {
    model_.push(FakeReply::text(answer.dump()));
    return rec::to_json(router().decide("用户消息", chat_session, skills_, config_));
  }

  // Nullopt means no active skill or step. Slots, awaited input and status keep the row's
  // defaults, and a test that needs others sets them on the returned row.
  static db::ChatSession session_in(std::optional<std::string> skill, std::optional<std::string> step,
                                    Json pending = Json::array()) {
    db::ChatSession row;
    row.tenant_id = "tenant_a";
    row.active_skill_id = std::move(skill);
    row.active_step_id = std::move(step);
    row.pending_tasks_json = std::move(pending);
    return row;
  }

  // Both directories stand before the members that use them and are therefore destroyed after
  // them.
  testing::TempDir dir_{"quorvia-router"};
  testing::TempDir resources_{"quorvia-router-resources"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
  std::vector<db::Skill> skills_;
};

TEST_F(SceneRouterTest, DecisionsAreRepairedAgainstTheOfferedSkillsAndTheSession) {
  const db::ChatSession idle = session_in(std::nullopt, std::nullopt);
  const db::ChatSession in_a = session_in("A", "s2");
  // The three stored tasks differ in their id: a text, a number and none at all. The numeric 7
  // must be found by the selected id "7", while "t9" matches nothing and ends in a clarification.
  const db::ChatSession with_pending =
      session_in(std::nullopt, std::nullopt, Json::parse(R"([{"task_id": "t1"}, {"task_id": 7}, {"status": "x"}])"));
  // chat_session is a reference, so the sessions above have to live as long as the table does.
  struct Case {
    const char* name;
    const db::ChatSession& chat_session;
    Json answer;
    Json expected;  // fields of the result; "frames" and "pending" compare task_list() of the lists
  };
  // The step depends on the decision: with A active at s2, continue_active at the unknown step
  // "nope" falls back to s2, while start_new_task goes to the start node a1, even if the answer
  // names s2. B's blank start node and its first node without an id lead to b1. For
  // create_pending, the first task fills the decision but the decision's own hints win: {"n": 2}
  // over {"n": 1, "m": 1} gives {"n": 2, "m": 1}. When the first named task is of a skill not
  // offered, the decision becomes clarify and the frames keep their missing steps.
  const std::vector<Case> cases = {
      {"new task of a skill not offered", idle,
       Json::parse(R"({"decision": "start_new_task", "target_skill_id": "Z", "target_step_id": "z1"})"),
       Json::parse(R"({"decision": "clarify", "clarification_question": "请问您想办理哪类业务？",
                       "target_skill_id": null, "target_step_id": null})")},
      {"resume of a task no frame has", with_pending,
       Json::parse(R"({"decision": "switch_to_pending", "selected_task_id": "t9", "target_skill_id": "B"})"),
       Json::parse(R"({"decision": "clarify", "clarification_question": "请问您想继续哪一项待处理任务？",
                       "target_skill_id": "B", "target_step_id": null, "frames": []})")},
      {"resume without a task id", with_pending, Json::parse(R"({"decision": "switch_to_pending"})"),
       Json::parse(R"({"decision": "clarify", "clarification_question": "请问您想继续哪一项待处理任务？"})")},
      {"resume of a task stored with a numeric id", with_pending,
       Json::parse(R"({"decision": "switch_to_pending", "selected_task_id": "7", "target_skill_id": "B"})"),
       Json::parse(R"({"decision": "switch_to_pending", "target_step_id": "b1", "frames": ["7:B@b1"]})")},
      {"two pending tasks start the first", idle,
       Json::parse(R"({"decision": "create_pending", "user_intent": "先报销再请假", "slot_hints": {"n": 2},
                       "pending_tasks": [
                         {"task_id": "ta", "target_skill_id": "A", "user_intent": "报销", "slot_hints": {"n": 1, "m": 1}},
                         {"task_id": "tb", "target_skill_id": "B"}]})"),
       Json::parse(R"({"decision": "start_new_task", "selected_task_id": "ta", "target_skill_id": "A",
                       "target_step_id": "a1", "user_intent": "报销", "slot_hints": {"n": 2, "m": 1},
                       "frames": ["ta:A@a1", "tb:B@b1"], "pending": [], "created_tasks": []})")},
      {"named task of a skill not offered", idle,
       Json::parse(R"({"decision": "create_pending", "task_frames": [{"task_id": "tz", "target_skill_id": "Z"}],
                       "pending_tasks": [{"task_id": "ta", "target_skill_id": "A"}]})"),
       Json::parse(R"({"decision": "clarify", "clarification_question": "请问您想办理哪类业务？",
                       "selected_task_id": null, "target_skill_id": null, "frames": ["tz:Z@", "ta:A@"]})")},
      {"create pending without tasks", in_a, Json::parse(R"({"decision": "create_pending"})"),
       Json::parse(R"({"decision": "create_pending", "target_skill_id": "A", "target_step_id": "a1",
                       "frames": []})")},
      {"continue without targets", in_a, Json::parse(R"({"decision": "continue_active", "confidence": "0.8"})"),
       Json::parse(R"({"decision": "continue_active", "target_skill_id": "A", "target_step_id": "s2",
                       "confidence": 0.8, "frames": [":A@s2"]})")},
      {"continue at a step A does not have", in_a,
       Json::parse(R"({"decision": "continue_active", "target_skill_id": "A", "target_step_id": "nope"})"),
       Json::parse(R"({"target_skill_id": "A", "target_step_id": "s2"})")},
      {"new task at the start node", in_a, Json::parse(R"({"decision": "start_new_task", "target_skill_id": "A"})"),
       Json::parse(R"({"target_skill_id": "A", "target_step_id": "a1"})")},
      {"new task at the first node with an id", in_a,
       Json::parse(R"({"decision": "start_new_task", "target_skill_id": "B"})"),
       Json::parse(R"({"target_skill_id": "B", "target_step_id": "b1", "frames": [":B@b1"]})")},
      {"answer only in an active skill", in_a,
       Json::parse(R"({"decision": "answer_only", "task_frames": [{"target_skill_id": "B"}]})"),
       Json::parse(R"({"decision": "answer_only", "target_skill_id": "A", "target_step_id": "a1", "frames": []})")},
      {"pending tasks of offered skills only, each with a step", idle,
       Json::parse(R"({"decision": "answer_only", "pending_tasks": [{"task_id": "tz", "target_skill_id": "Z"},
                       {"task_id": "tb", "target_skill_id": "B"}, {"task_id": "ta", "target_skill_id": "A",
                       "target_step_id": "s2"}]})"),
       Json::parse(R"({"target_skill_id": null, "pending": ["tb:B@b1", "ta:A@s2"]})")},
      {"a first frame of another skill gets the running task in front", idle,
       Json::parse(R"({"decision": "start_new_task", "target_skill_id": "A", "selected_task_id": "x",
                       "task_frames": [{"task_id": "tb", "target_skill_id": "B"}]})"),
       Json::parse(R"({"frames": ["x:A@a1", "tb:B@b1"]})")},
      {"a first frame of the same skill is brought in line", idle,
       Json::parse(R"({"decision": "start_new_task", "target_skill_id": "A", "target_step_id": "s2",
                       "selected_task_id": "x", "slot_hints": {"n": 2, "m": 3},
                       "task_frames": [{"target_skill_id": "A", "decision": "continue_active",
                                        "slot_hints": {"n": 1}}]})"),
       Json::parse(R"({"frames": ["x:A@a1"]})")},
      {"older created tasks follow the frames and are emptied", in_a,
       Json::parse(R"({"decision": "continue_active", "created_tasks": [{"task_id": "tb", "target_skill_id": "B"},
                       {"task_id": "tz", "target_skill_id": "Z"}]})"),
       Json::parse(R"({"frames": [":A@s2", "tb:B@b1"], "created_tasks": []})")},
      {"complete task carries no frames", in_a,
       Json::parse(R"({"decision": "complete_task", "task_frames": [{"target_skill_id": "A"}]})"),
       Json::parse(R"({"decision": "complete_task", "frames": []})")},
      {"awaiting input of a skill not offered is dropped", idle,
       Json::parse(R"({"decision": "clarify", "awaiting_input": {"skill_id": "Z", "expected_fields": ["date"]}})"),
       Json::parse(R"({"awaiting_input": null})")},
      {"awaiting input without a skill is kept", idle,
       Json::parse(R"({"decision": "clarify", "awaiting_input": {"question_summary": "日期"}})"),
       Json::parse(R"({"awaiting_input": {"task_id": null, "skill_id": null, "step_id": null,
                       "expected_fields": [], "question_summary": "日期", "turn_id": null}})")},
      {"general intent of blanks only", idle, Json::parse(R"({"decision": "answer_only", "general_intent": " \n\t "})"),
       Json::parse(R"({"general_intent": null})")},
      {"nulls where the records have defaults", idle,
       Json::parse(R"({"decision": "start_new_task", "target_skill_id": "B", "confidence": null,
                       "slot_hints": null, "pending_tasks": null, "task_updates": [{"task_id": "t1", "remove": null}],
                       "task_frames": [{"target_skill_id": "B", "status": null, "decision": null}]})"),
       Json::parse(R"({"confidence": 0.0, "slot_hints": {}, "pending": [], "frames": [":B@b1"],
                       "task_updates": [{"task_id": "t1", "status": null, "target_skill_id": null,
                       "target_step_id": null, "user_intent": null, "reason": null, "source_message": null,
                       "slot_hints": {}, "remove": false}]})")},
      {"general intent with inner runs", idle,
       Json::parse(R"({"decision": "answer_only", "general_intent": "  查询\n\n明天   上海\t天气 "})"),
       Json::parse(R"({"general_intent": "查询 明天 上海 天气"})")},
  };
  for (const Case& c : cases) {
    const Json result = decide_with_answer(c.answer, c.chat_session);
    // Only the keys a case lists are compared, so a row states what it is about and leaves other
    // fields open.
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      // "frames" and "pending" are shorthand names of the table and no keys of the result, so they
      // must be mapped before the plain comparison below.
      if (it.key() == "frames") {
        EXPECT_EQ(task_list(result["task_frames"]), it.value()) << c.name;
      } else if (it.key() == "pending") {
        EXPECT_EQ(task_list(result["pending_tasks"]), it.value()) << c.name;
      } else {
        EXPECT_EQ(result[it.key()], it.value()) << c.name << ": " << it.key();
      }
    }
  }
  // One request per case proves that the repair works on the answer in hand: a decision turned
  // into clarify does not ask the model a second time.
  EXPECT_EQ(model_.request_count(), cases.size());
}

// Covers the merge in the running frame, where precedence is the reverse of the create_pending
// case in the table: the frame's {"n": 1} beats the decision's {"n": 2}, and "m": 3 is filled in
// from the decision.
TEST_F(SceneRouterTest, TheRunningFrameTakesTheDecisionAndItsOwnHintsWin) {
  const Json result =
      decide_with_answer(Json::parse(R"({"decision": "start_new_task", "target_skill_id": "A", "selected_task_id": "x",
                      "confidence": 0.9, "slot_hints": {"n": 2, "m": 3},
                      "task_frames": [{"task_id": "own", "target_skill_id": "A", "decision": "continue_active",
                                       "slot_hints": {"n": 1}}, {"target_skill_id": "B"}]})"),
                         session_in(std::nullopt, std::nullopt));
  // The frame for A already stands for the running task, so none is put in front and the count
  // stays at two. The assertion is fatal because the next line indexes the list.
  ASSERT_EQ(result["task_frames"].size(), 2u);
  const Json& first = result["task_frames"][0];
  // The frame said continue_active; it has to agree with the decision that is about to be carried
  // out.
  EXPECT_EQ(first["decision"], "start_new_task");
  // The selected id "x" only fills a gap. A frame with an id of its own keeps it, whereas the
  // table's frame without one becomes "x".
  EXPECT_EQ(first["task_id"], "own");
  EXPECT_EQ(first["target_step_id"], "a1");
  EXPECT_EQ(first["slot_hints"], Json::parse(R"({"n": 1, "m": 3})"));
  // A primary put in front is the decision itself as a task.
  const Json front = decide_with_answer(
      Json::parse(R"({"decision": "continue_active", "selected_task_id": "x", "confidence": 0.6, "reason": "继续",
                      "user_intent": "补充日期", "slot_hints": {"date": "明天"}})"),
      session_in("A", "s2"));
  // Comparing the whole record also pins the defaults: status is "pending", and source_message
  // stays null instead of being filled with the user's message.
  EXPECT_EQ(front["task_frames"], Json::parse(R"([{"task_id": "x", "status": "pending",
      "decision": "continue_active", "target_skill_id": "A", "target_step_id": "s2", "confidence": 0.6,
      "user_intent": "补充日期", "reason": "继续", "source_message": null, "slot_hints": {"date": "明天"}}])"));
}

// Slots that merely repeat the user's message are removed in four places: the decision, its
// frames, its pending tasks and its updates. Both the normal path and the early return to clarify
// are covered.
TEST_F(SceneRouterTest, MessageSlotsNeverSurviveInTheDecisionItsTasksOrUpdates) {
  // " source_message " carries blanks around the name, so the comparison has to ignore them.
  // "date" is an ordinary slot and must survive.
  const Json hints = Json::parse(R"({"user_message": "u", " source_message ": "s", "current_message": "c",
      "message_content": "m", "rewritten_message": "r", "normalized_message": "n", "date": "明天"})");
  const Json kept = Json{{"date", "明天"}};
  Json answer = Json{{"decision", "start_new_task"}, {"target_skill_id", "A"}, {"slot_hints", hints}};
  answer["task_frames"] = Json::array(
      {Json{{"target_skill_id", "A"}, {"slot_hints", hints}}, Json{{"target_skill_id", "B"}, {"slot_hints", hints}}});
  answer["pending_tasks"] = Json::array({Json{{"target_skill_id", "B"}, {"slot_hints", hints}}});
  // The older list is filled as well, because its tasks move into the frames and would otherwise
  // bring their message slots along.
  answer["created_tasks"] = Json::array({Json{{"target_skill_id", "B"}, {"slot_hints", hints}}});
  answer["task_updates"] = Json::array({Json{{"task_id", "t1"}, {"slot_hints", hints}}});

  const Json result = decide_with_answer(answer, session_in(std::nullopt, std::nullopt));
  EXPECT_EQ(result["slot_hints"], kept);
  // Two frames plus one created task make three. The first frame is for the target skill A, so no
  // further task is put in front, and the pending task stays in its own list.
  EXPECT_EQ(result["task_frames"].size(), 3u);
  // The decision's hints are merged into the running frame, so this loop would also notice message
  // slots that come back through the merge.
  for (const char* list : {"task_frames", "pending_tasks", "task_updates"}) {
    for (const Json& task : result[list]) EXPECT_EQ(task["slot_hints"], kept) << list;
  }
  // An early return keeps the lists as they were, with the message slots removed all the same.
  answer["decision"] = "create_pending";
  // Z is not offered, and as the first named task it decides the outcome, although the decision's
  // own target A and the tasks for B are valid.
  answer["task_frames"][0]["target_skill_id"] = "Z";
  const Json early = decide_with_answer(answer, session_in(std::nullopt, std::nullopt));
  EXPECT_EQ(early["decision"], "clarify");
  EXPECT_EQ(early["slot_hints"], kept);
  // With create_pending the pending task joins the frames too: two frames, one pending and one
  // created task make four, even though the decision ends as clarify.
  ASSERT_EQ(early["task_frames"].size(), 4u);
  for (const char* list : {"task_frames", "task_updates"}) {
    for (const Json& task : early[list]) EXPECT_EQ(task["slot_hints"], kept) << list;
  }
}

// Each answer here is valid JSON that breaks the record's rules. Reading is lenient with numeric
// texts, so "0.8" passes as a confidence in the table above, but "high" cannot become a number and
// is refused.
TEST_F(SceneRouterTest, AnswersThatAreNoDecisionRaiseTheSchemaError) {
  // `mentions` is a fragment the message must contain, so the test checks that the faulty field is
  // named without fixing the full wording.
  struct Case {
    const char* answer;
    const char* mentions;
  };
  // The faults lie at different depths: a missing or unknown decision, a wrong type in a top-level
  // field, a bad value inside a nested task, an update without its required task_id, and an answer
  // that is an array instead of an object.
  const std::vector<Case> cases = {
      {R"({"target_skill_id": "A", "confidence": 0.5})", "decision"},
      {R"({"decision": "maybe"})", "decision"},
      {R"({"decision": "answer_only", "confidence": "high"})", "confidence"},
      {R"({"decision": "answer_only", "task_frames": [{"decision": "later"}]})", "task_frames"},
      {R"({"decision": "answer_only", "slot_hints": ["date"]})", "slot_hints"},
      {R"({"decision": "answer_only", "task_updates": [{"status": "done"}]})", "task_id"},
      {R"([1, 2])", "dictionary"},
  };
  for (const Case& c : cases) {
    model_.push(FakeReply::text(c.answer));
    try {
      router().decide("你好", session_in(std::nullopt, std::nullopt), skills_, config_);
      // ADD_FAILURE records the failure and lets the loop go on; FAIL would return and leave the
      // remaining answers untried.
      ADD_FAILURE() << "no error for " << c.answer;
    } catch (const llm::LLMError& error) {
      const std::string text = error.what();
      // The prefix separates an unusable answer from a failed call, since both arrive as LLMError.
      EXPECT_TRUE(text.starts_with("Router returned invalid JSON schema: ")) << text;
      EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    }
  }
}

// Complements the schema test: an error status from the server also surfaces as LLMError, but
// without the Router's prefix, so the message of the client is not mistaken for a bad answer.
TEST_F(SceneRouterTest, ClientFailuresPassThroughUnchanged) {
  model_.push(FakeReply::error(401, Json::parse(R"({"error": {"message": "bad key"}})")));
  try {
    router().decide("你好", session_in(std::nullopt, std::nullopt), skills_, config_);
    FAIL() << "no error";
  } catch (const llm::LLMError& error) {
    // what() returns a C string, so it is wrapped in std::string to get starts_with.
    EXPECT_FALSE(std::string(error.what()).starts_with("Router returned")) << error.what();
  }
}

TEST_F(SceneRouterTest, AMissingPromptFileIsAnOrdinaryErrorAndNoRequestIsSent) {
  // The fixture has just written this file into its own temporary directory, so removing it
  // affects this test alone.
  std::filesystem::remove(resources_ / "app/llm/prompts/router_prompt.md");
  try {
    router().decide("你好", session_in(std::nullopt, std::nullopt), skills_, config_);
    // FAIL returns from the test body, so the request count below is reached only after the
    // filesystem error was caught.
    FAIL() << "no error";
  } catch (const llm::LLMError&) {
    FAIL() << "a missing prompt is no model failure";
  } catch (const std::filesystem::filesystem_error&) {
  }
  // Zero requests shows that the prompt is read before the model is contacted. No reply is queued
  // for the same reason.
  EXPECT_EQ(model_.request_count(), 0u);
}

// Checks the session and skill projections first, then reuses these values to find them word for
// word in the request.
TEST_F(SceneRouterTest, RequestCarriesSessionSkillsMemoryContractAndTheOperationCap) {
  // Set above the operation's cap on purpose: the request must carry 4096, which shows that the
  // configured 8192 does not override it.
  config_.max_output_tokens = 8192;
  // The active step is an empty text rather than null, and the state must leave it out all the
  // same. The stored task is compacted with renamed keys: target_skill_id becomes skill_id,
  // slot_hints becomes slots and user_intent becomes intent_summary.
  db::ChatSession chat_session = session_in("A", "", Json::parse(R"([{"task_id": "t1", "target_skill_id": "B",
      "user_intent": "请假", "slot_hints": {"days": 2}}])"));
  // The key with the leading underscore checks that slots are passed on as stored, without
  // filtering.
  chat_session.slots_json = Json::parse(R"({"_internal": 1, "amount": 30})");
  // Of these three entries only skill_id remains in the state: the task id is not shown to the
  // router, and the empty field list is dropped.
  chat_session.awaiting_input_json = Json::parse(R"({"task_id": "t0", "skill_id": "A", "expected_fields": []})");

  const Json state = router_current_session(chat_session);
  EXPECT_EQ(state, Json::parse(R"({"active_skill_id": "A", "slots": {"_internal": 1, "amount": 30},
      "pending_tasks": [{"task_id": "t1", "skill_id": "B", "slots": {"days": 2}, "intent_summary": "请假"}],
      "awaiting_input": {"skill_id": "A"}, "status": "active"})"));
  // A session without skill, slots or tasks shrinks to its status alone.
  EXPECT_EQ(router_current_session(session_in(std::nullopt, std::nullopt)), (Json{{"status", "active"}}));
  const Json offer = router_available_skills(skills_);
  EXPECT_EQ(offer, Json::parse(R"([{"skill_id": "A", "name": "技能 A", "trigger_intents": ["报销"]},
      {"skill_id": "B", "name": "技能 B", "description": "请假办理"}])"));

  auto context =
      std::make_shared<Json>(Json::parse(R"({"messages": [], "metadata": {"current_turn_time": "2026-05-01 10:00"}})"));
  model_.push(FakeReply::text(R"({"decision": "answer_only"})"));
  router().decide("报销进度如何", chat_session, skills_, config_, context,
                  Json::array({Json{{"content", "用户在上海"}}}));

  // Fatal, because the recorded request is taken by index right after it.
  ASSERT_EQ(model_.request_count(), 1u);
  const testing::RecordedRequest request = model_.requests()[0];
  EXPECT_EQ(request.body["max_tokens"], 4096);
  EXPECT_EQ(llm::text_of_content(request.body["messages"][0]["content"]), "统一协议");
  // The stage's input is in the last message. Memory, stage name, rules, data and output contract
  // are all looked up in this one text.
  const std::string user = llm::text_of_content(request.body["messages"].back()["content"]);
  EXPECT_NE(user.find("用户记忆：\n- 用户在上海"), std::string::npos) << user;
  EXPECT_NE(user.find("当前阶段：\nRouter"), std::string::npos) << user;
  EXPECT_NE(user.find("阶段规则：\n路由规则"), std::string::npos) << user;
  // The expected text is dumped from the values the two helpers returned, so spacing and key order
  // need not be written by hand.
  EXPECT_NE(user.find(json::dump_compact(Json{{"current_session", state}, {"available_skills", offer}})),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("输出约束：\n" + json::dump_compact(llm::kRouterOutputSchema)), std::string::npos) << user;
  // decide writes into the caller's context through the shared pointer: one call leaves two
  // entries under the stage messages key, which was absent before.
  EXPECT_EQ((*context)[std::string(llm::kTurnStageMessagesKey)].size(), 2u);
}

// Builds the Router on the real resource directory instead of using router(), so a shipped prompt
// that is missing or empty fails here.
TEST_F(SceneRouterTest, TheShippedPromptsServeADecision) {
  model_.push(FakeReply::text(R"({"decision": "start_new_task", "target_skill_id": "B", "confidence": 0.9})"));
  const RouterDecision decision = Router(settings_, secrets_, paths::resource_dir())
                                      .decide("我想请假", session_in(std::nullopt, std::nullopt), skills_, config_);
  // The answer named no step, so b1 comes from the repair. Comparing the optional directly also
  // fails cleanly when it is empty.
  EXPECT_EQ(decision.target_step_id, "b1");
  const std::string user = llm::text_of_content(model_.requests()[0].body["messages"].back()["content"]);
  // Empty rules would put a blank line straight after the heading, so finding that sequence means
  // the prompt file had no content.
  EXPECT_EQ(user.find("阶段规则：\n\n"), std::string::npos) << "the stage rules are empty";
}

}  // namespace
}  // namespace quorvia::core
