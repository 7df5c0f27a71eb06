/*
 * Replays scripted outcomes of skill runs and lets a test stop a run halfway. A run records its
 * call and takes the next script under mutex_, then goes on unlocked: trace items, gate, and last
 * the error or response. The flags of a RunGate only ever turn true, so a late waiter still sees
 * what has happened, and a gate serves for one stop.
 */
#include "app/testing/scripted_general_skill_runner.h"

#include <stdexcept>
#include <utility>

#include "app/llm/errors.h"

namespace quorvia::testing {

void RunGate::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  // Wakes all waiters, since hold, wait_held and wait_done share one condition variable. A release
  // before the run arrives lets it pass without stopping.
  changed_.notify_all();
}

bool RunGate::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_; });
}

bool RunGate::wait_done(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done_; });
}

void RunGate::hold() {
  std::unique_lock lock(mutex_);
  held_ = true;
  changed_.notify_all();
  // Waiting frees the mutex, so release can get in. There is no timeout: a test that never
  // releases the gate blocks the run.
  changed_.wait(lock, [&] { return released_; });
}

void RunGate::done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

ScriptedGeneralSkillRunner& ScriptedGeneralSkillRunner::push(ScriptedGeneralSkillRun run) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(run));
  return *this;
}

general_skills::GeneralSkillRunResponse ScriptedGeneralSkillRunner::run(
    const db::GeneralSkill& general_skill, const std::string& query, const db::ModelConfig& model_config,
    const std::optional<std::string>& user_id, const general_skills::TraceSink& trace_sink,
    std::shared_ptr<Json> conversation_context, const Json& /*memory_context*/) {
  ScriptedGeneralSkillRun next;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is known, so failing runs are listed too.
    runs_.push_back(RecordedGeneralSkillRun{.skill_slug = general_skill.slug,
                                            .query = query,
                                            .user_id = user_id,
                                            .model_config_id = model_config.id,
                                            .had_trace_sink = static_cast<bool>(trace_sink),
                                            .had_conversation_context = conversation_context != nullptr});
    if (queue_.empty()) {
      next.response.skill_slug = general_skill.slug;
      next.response.reply = "完成";
    } else {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (trace_sink) {
    for (const Json& item : next.sink_trace) trace_sink(item);
  }
  if (next.gate) next.gate->hold();
  // The destructor reports the end on a return and on a throw alike, so wait_done works for both.
  // It is declared after next, whose gate therefore still exists when it runs.
  struct Done {
    RunGate* gate;
    ~Done() {
      if (gate != nullptr) gate->done();
    }
  } done{next.gate.get()};
  if (next.error && next.error_is_model_failure) throw llm::LLMError(*next.error);
  if (next.error) throw std::runtime_error(*next.error);
  // A scripted response without a slug gets that of the skill asked for.
  if (next.response.skill_slug.empty()) next.response.skill_slug = general_skill.slug;
  return next.response;
}

std::vector<RecordedGeneralSkillRun> ScriptedGeneralSkillRunner::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace quorvia::testing
