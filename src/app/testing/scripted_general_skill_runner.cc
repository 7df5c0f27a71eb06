#include "app/testing/scripted_general_skill_runner.h"

#include <stdexcept>
#include <utility>

namespace quorvia::testing {

ScriptedGeneralSkillRunner& ScriptedGeneralSkillRunner::push(ScriptedGeneralSkillRun run) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(run));
  return *this;
}

general_skills::GeneralSkillRunResponse ScriptedGeneralSkillRunner::run(
    const db::GeneralSkill& general_skill, const std::string& query, const db::ModelConfig& model_config,
    const std::optional<std::string>& user_id, const core::GeneralSkillTraceSink& trace_sink,
    std::shared_ptr<Json> /*conversation_context*/, const Json& /*memory_context*/) {
  ScriptedGeneralSkillRun next;
  {
    std::lock_guard lock(mutex_);
    runs_.push_back(RecordedGeneralSkillRun{general_skill.slug, query, user_id, model_config.id});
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
  if (next.error) throw std::runtime_error(*next.error);
  if (next.response.skill_slug.empty()) next.response.skill_slug = general_skill.slug;
  return next.response;
}

std::vector<RecordedGeneralSkillRun> ScriptedGeneralSkillRunner::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace quorvia::testing
