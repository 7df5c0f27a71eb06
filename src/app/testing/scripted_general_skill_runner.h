// A general-skill runner for turn tests: each run takes the next scripted outcome (trace items reported through the
// sink while running, then a response or a thrown error) and records what it was asked.
//
//   auto runner = std::make_shared<testing::ScriptedGeneralSkillRunner>();
//   runner->push(testing::ScriptedGeneralSkillRun::answer(response, {Json{{"phase", "plan"}}}));
//   loop.set_general_skill_runner(runner);
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/general_skills/general_skill_runner.h"

namespace quorvia::testing {

// Holds a scripted run after its sink items until the test releases it; the test can wait until a run is held.
class RunGate {
 public:
  void release();
  // True once a run is waiting at the gate (or has passed it), within the timeout.
  bool wait_held(std::chrono::milliseconds timeout);
  // True once the held run has answered (or raised), within the timeout.
  bool wait_done(std::chrono::milliseconds timeout);
  // Called by the runner.
  void hold();
  void done();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool done_ = false;
};

struct ScriptedGeneralSkillRun {
  std::vector<Json> sink_trace;                      // handed to the trace sink, in order, before answering
  general_skills::GeneralSkillRunResponse response;  // answered unless `error` is set
  std::optional<std::string> error;                  // set: thrown as std::runtime_error after the sink items
  bool error_is_model_failure = false;               // throw llm::LLMError instead
  std::shared_ptr<RunGate> gate;                     // set: the run waits here after the sink items

  static ScriptedGeneralSkillRun answer(general_skills::GeneralSkillRunResponse response,
                                        std::vector<Json> sink_trace = {}) {
    ScriptedGeneralSkillRun run;
    run.sink_trace = std::move(sink_trace);
    run.response = std::move(response);
    return run;
  }
  static ScriptedGeneralSkillRun failing(std::string message, bool model_failure = false) {
    ScriptedGeneralSkillRun run;
    run.error = std::move(message);
    run.error_is_model_failure = model_failure;
    return run;
  }
  ScriptedGeneralSkillRun& held_by(std::shared_ptr<RunGate> run_gate) {
    gate = std::move(run_gate);
    return *this;
  }
};

struct RecordedGeneralSkillRun {
  std::string skill_slug;
  std::string query;
  std::optional<std::string> user_id;
  std::string model_config_id;
  bool had_trace_sink = false;
  bool had_conversation_context = false;
};

class ScriptedGeneralSkillRunner final : public general_skills::Runner {
 public:
  ScriptedGeneralSkillRunner& push(ScriptedGeneralSkillRun run);

  // With nothing scripted a run answers success with the reply "完成" and the skill's slug.
  general_skills::GeneralSkillRunResponse run(const db::GeneralSkill& general_skill, const std::string& query,
                                              const db::ModelConfig& model_config,
                                              const std::optional<std::string>& user_id,
                                              const general_skills::TraceSink& trace_sink,
                                              std::shared_ptr<Json> conversation_context,
                                              const Json& memory_context) override;

  std::vector<RecordedGeneralSkillRun> runs() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ScriptedGeneralSkillRun> queue_;
  std::vector<RecordedGeneralSkillRun> runs_;
};

}  // namespace quorvia::testing
