// The worker and queue of a streamed general-skill run: relay order, errors raised again with their own type, a run
// without a result, a stop that leaves the worker running on its own, the tracking hooks and the hand-back of the
// worker's stage exchanges.
#include "app/core/general_skill_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/testing/scripted_general_skill_runner.h"

namespace quorvia::core {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedGeneralSkillRun;
using testing::ScriptedGeneralSkillRunner;

// Sets only the slug and the query; the conversation context stays null and the rest keeps its
// defaults.
std::shared_ptr<GeneralSkillRunInputs> inputs_for(std::string slug) {
  auto inputs = std::make_shared<GeneralSkillRunInputs>();
  inputs->general_skill.slug = std::move(slug);
  inputs->query = "查天气";
  return inputs;
}

TEST(GeneralSkillStream, RelaysTraceItemsInOrderThenTheResultAndTracksTheWorker) {
  auto runner = std::make_shared<ScriptedGeneralSkillRunner>();
  general_skills::GeneralSkillRunResponse response;
  response.reply = "晴";
  // Two trace items come before the result, which gives the count and the order checked below.
  runner->push(ScriptedGeneralSkillRun::answer(response, {Json{{"phase", "planning"}}, Json{{"phase", "running"}}}));
  runtime_logging::BackgroundWork work;
  auto queue = start_general_skill_worker(runner, inputs_for("weather"), &work);
  EXPECT_EQ(work.running_identities(), std::vector<std::string>{"general skill weather"});
  std::vector<std::string> phases;
  // The callback runs on this thread, inside the relay call, so phases needs no lock.
  const GeneralSkillRelayOutcome out = relay_general_skill_stream(
      *queue, {20ms, [] { return false; }, [&](const Json& item) { phases.push_back(item["phase"]); }});
  EXPECT_FALSE(out.stopped);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->reply, "晴");
  EXPECT_EQ(out.result->skill_slug, "weather");
  EXPECT_EQ(out.relayed_trace_items, 2u);
  EXPECT_EQ(phases, (std::vector<std::string>{"planning", "running"}));
  // The relay returns on reading the end marker, when the worker may still be letting go of its
  // runner and inputs; the end of the work is therefore waited for separately.
  EXPECT_TRUE(work.wait_ended(5s));
}

TEST(GeneralSkillStream, ErrorsComeBackWithTheirOwnTypeAndARunWithoutResultIsAModelFailure) {
  auto runner = std::make_shared<ScriptedGeneralSkillRunner>();
  runner->push(ScriptedGeneralSkillRun::failing("模型不可用", /*model_failure=*/true));
  runner->push(ScriptedGeneralSkillRun::failing("磁盘已满"));
  // One runner serves both workers. The first relay has ended with its error before the second
  // worker starts, so the scripts are taken in the order they were pushed.
  auto model_failure = start_general_skill_worker(runner, inputs_for("a"));
  // Null callbacks are allowed: the relay tests both before calling them.
  EXPECT_THROW(relay_general_skill_stream(*model_failure, {20ms, nullptr, nullptr}), llm::LLMError);
  auto other = start_general_skill_worker(runner, inputs_for("b"));
  try {
    relay_general_skill_stream(*other, {20ms, nullptr, nullptr});
    ADD_FAILURE() << "no error";
  } catch (const llm::LLMError&) {
    ADD_FAILURE() << "an ordinary error became a model failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "磁盘已满");
  }

  // Filled by hand, without a worker: a default entry is the end marker, so the relay meets the
  // end with no result before it.
  GeneralSkillStreamQueue ended;
  ended.put(GeneralSkillStreamEntry{});
  try {
    relay_general_skill_stream(ended, {20ms, nullptr, nullptr});
    ADD_FAILURE() << "no error";
  } catch (const llm::LLMError& error) {
    EXPECT_EQ(std::string(error.what()), kGeneralSkillStreamNoResult);
  }
}

TEST(GeneralSkillStream, AStopEndsTheRelayWhileTheWorkerFinishesOnItsOwn) {
  auto runner = std::make_shared<ScriptedGeneralSkillRunner>();
  auto gate = std::make_shared<testing::RunGate>();
  runner->push(ScriptedGeneralSkillRun::answer({}, {Json{{"phase", "planning"}}}).held_by(gate));
  runtime_logging::BackgroundWork work;
  std::shared_ptr<GeneralSkillStreamQueue> queue;
  {
    queue = start_general_skill_worker(runner, inputs_for("slow"), &work);
    // Makes sure the run is held before the relay starts, so no result can reach the queue until
    // the gate is released.
    ASSERT_TRUE(gate->wait_held(5s));
    std::atomic<bool> stop = false;
    const auto began = std::chrono::steady_clock::now();
    // The stop is raised by the first trace item itself. That item still counts as relayed; the
    // test at the top of the loop then ends the relay before another wait.
    const GeneralSkillRelayOutcome out =
        relay_general_skill_stream(*queue, {20ms, [&] { return stop.load(); }, [&](const Json&) { stop = true; }});
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.result.has_value());
    // The worker is still held at this point, so returning in time shows that the relay does not
    // wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
  gate->release();
  ASSERT_TRUE(gate->wait_done(5s));
  // Waiting for the end of the work before reading the size matters: the end marker is put after
  // the result, and an earlier look could find one entry.
  EXPECT_TRUE(work.wait_ended(5s));
  EXPECT_EQ(queue->size(), 2u) << "the result and the end marker wait unread";
}

TEST(GeneralSkillStream, DetachedCopiesAndTheWorkersExchangesHandedBack) {
  // permissions_json is not touched here, yet the copy must hold an object for it as well.
  db::GeneralSkill row;
  row.slug = "s";
  row.skill_files_json = nullptr;
  row.metadata_json = nullptr;
  const db::GeneralSkill copy = detached_general_skill(row);
  EXPECT_EQ(copy.skill_files_json, Json::array());
  EXPECT_EQ(copy.metadata_json, Json::object());
  EXPECT_EQ(copy.permissions_json, Json::object());

  const std::string key(llm::kTurnStageMessagesKey);
  auto turn = std::make_shared<Json>(Json{{"messages", Json::array()}, {key, Json::array({"u1", "a1"})}});
  // Counted before either list grows, which gives 2 and makes index 2 the worker's first addition.
  const std::size_t at_copy = turn_exchange_count(*turn);
  std::shared_ptr<Json> worker = copy_conversation_context(turn);
  (*worker)[key].push_back("u2");
  (*worker)[key].push_back("a2");
  (*turn)[key].push_back("knowledge");  // the turn went on meanwhile
  // The turn has its two first entries and "knowledge"; a shared object would show five.
  EXPECT_EQ((*turn)[key].size(), 3u) << "the copy is not shared";
  // The worker's list has 4 entries, so indexes 2 and 3, "u2" and "a2", go behind "knowledge".
  // Passing the turn's present length of 3 instead would lose "u2".
  merge_worker_exchanges(*turn, *worker, at_copy);
  EXPECT_EQ((*turn)[key], Json::array({"u1", "a1", "knowledge", "u2", "a2"}));
  EXPECT_EQ(copy_conversation_context(nullptr), nullptr);
}

}  // namespace
}  // namespace quorvia::core
