// How a turn readies the router's decision before any stage runs: expected fields, slot hydration, deferral.
#include "app/core/turn_preparation.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "app/common/text.h"
#include "app/core/skill_graph_walk.h"
#include "app/memory/service.h"

namespace quorvia::core {

namespace {

constexpr std::size_t kProfileNameChars = 40;
constexpr std::array<std::string_view, 6> kNoStepDecisions = {kDecisionClarify,       kDecisionAnswerOnly,
                                                              kDecisionCompleteTask,  kDecisionHandoffHuman,
                                                              kDecisionCreatePending, kDecisionUpdatePending};

using json::text_or_null;

// Whether slot hydration and the awaiting-input trim take the slot as answered: present under the name as given
// and neither null, "" nor an empty list. Stricter than slot_filled (slot_value.h), the walk's rule, for which an
// empty list is an answer and a blank name asks for nothing.
bool slot_answered(const Json& slots, std::string_view field) {
  if (!slots.is_object()) return false;
  const auto it = slots.find(field);
  if (it == slots.end() || it->is_null()) return false;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return false;
  return !(it->is_array() && it->empty());
}

using json::overlay;

// Returns a pointer into `skills`, or null when the id is absent, empty or unknown; callers pass
// that null on without a check of their own.
const db::Skill* skill_by_id(const std::vector<db::Skill>& skills, const std::optional<std::string>& skill_id) {
  if (!skill_id || skill_id->empty()) return nullptr;
  const auto it =
      std::find_if(skills.begin(), skills.end(), [&](const db::Skill& skill) { return skill.skill_id == *skill_id; });
  return it == skills.end() ? nullptr : &*it;
}

}  // namespace

// True only for a clarify or answer-only decision that carries no task at all: a selected task or
// a single entry in any of the four lists makes it false.
bool scene_router_deferred_to_general(const RouterDecision& decision) {
  if (decision.selected_task_id && !decision.selected_task_id->empty()) return false;
  if (!decision.task_frames.empty() || !decision.pending_tasks.empty() || !decision.created_tasks.empty() ||
      !decision.task_updates.empty()) {
    return false;
  }
  return decision.decision == kDecisionClarify || decision.decision == kDecisionAnswerOnly;
}

// Takes required_info first, then the nodes in the order skill_nodes gives them, trimming each
// name and keeping its first occurrence. For example, required_info ["user_name", " phone "] and a
// node with ["phone", "city"] give user_name, phone, city.
std::vector<std::string> skill_expected_fields(const db::Skill& skill) {
  std::vector<std::string> fields;
  auto add = [&](const Json& list) {
    if (!list.is_array()) return;
    for (const Json& item : list) {
      std::string field = text::trim(json::value_text(item));
      if (!field.empty() && std::find(fields.begin(), fields.end(), field) == fields.end()) {
        fields.push_back(std::move(field));
      }
    }
  };
  if (skill.content_json.is_object()) add(skill.content_json.value("required_info", Json()));
  for (const Json& node : skill_nodes(skill)) add(node.value("expected_user_info", Json()));
  return fields;
}

// The first profile memory with the name key and a non-blank content wins, so the order of the
// context decides between several. A blank one is passed over, and an empty result means that no
// name is known.
std::string profile_name_from_memory(const Json& memory_context) {
  if (!memory_context.is_array()) return {};
  for (const Json& memory : memory_context) {
    if (!memory.is_object() || json::get_string(memory, "kind") != "profile") continue;
    const Json metadata = memory.value("metadata", Json::object());
    if (!metadata.is_object() || json::get_string(metadata, "key") != memory::kProfileNameKey) continue;
    const std::string name = text::trim(json::get_string(memory, "content"));
    if (!name.empty()) return text::head(name, kProfileNameChars);
  }
  return {};
}

// Only user_name is ever filled, and only when the skill asks for it, the slots do not answer it
// and the memory knows a name. In every other case the patch is an empty object, which the caller
// takes as nothing to do.
Json slot_hydration_patch(const db::Skill* skill, const Json& slots, const Json& memory_context) {
  if (skill == nullptr) return Json::object();
  const std::vector<std::string> fields = skill_expected_fields(*skill);
  if (std::find(fields.begin(), fields.end(), "user_name") == fields.end()) return Json::object();
  if (slot_answered(slots, "user_name")) return Json::object();
  const std::string name = profile_name_from_memory(memory_context);
  if (name.empty()) return Json::object();
  return Json{{"user_name", name}};
}

// Changes the decision in place and returns a report of what changed; a part without a change has
// no key in it.
Json hydrate_router_decision_from_context(RouterDecision& decision, const db::ChatSession& chat_session,
                                          const std::vector<db::Skill>& skills, const Json& memory_context) {
  Json report = Json::object();
  const db::Skill* target = skill_by_id(skills, decision.target_skill_id);
  // The session's active skill also steps in when the router names a skill that is not in the
  // list, not just when it names none.
  if (target == nullptr) target = skill_by_id(skills, chat_session.active_skill_id);
  // Whether a slot is answered is judged on the session's slots and the router's hints together,
  // but the patch is written to the hints alone.
  const Json base = overlay(chat_session.slots_json, decision.slot_hints);
  const Json patch = slot_hydration_patch(target, base, memory_context);
  if (!patch.empty()) {
    decision.slot_hints = overlay(decision.slot_hints, patch);
    report["primary"] = patch;
  }
  if (decision.awaiting_input) {
    // The patch is included, so a name filled in just above is no longer asked for: expected
    // ["user_name", "phone"] shrinks to ["phone"], and ["user_name"] alone drops the whole request
    // for input.
    const Json filled = overlay(base, patch);
    std::vector<std::string>& expected = decision.awaiting_input->expected_fields;
    std::vector<std::string> remaining;
    for (const std::string& field : expected) {
      if (!slot_answered(filled, field)) remaining.push_back(field);
    }
    // Equal sizes mean that nothing was answered. A list that was empty from the start therefore
    // leaves awaiting_input in place instead of resetting it.
    if (remaining.size() != expected.size()) {
      report["awaiting_input_expected_fields"] = remaining;
      if (remaining.empty()) {
        // `expected` refers into awaiting_input and dangles after this reset, so it must not be
        // used beyond this point.
        decision.awaiting_input.reset();
      } else {
        expected = std::move(remaining);
      }
    }
  }
  Json tasks = Json::array();
  // Pointers to the lists let the tasks be changed in place. Each task is judged on its own hints,
  // so a name already in the session's slots does not stop its hydration.
  for (std::vector<PendingTask>* list : {&decision.task_frames, &decision.pending_tasks, &decision.created_tasks}) {
    for (PendingTask& task : *list) {
      const Json task_patch =
          slot_hydration_patch(skill_by_id(skills, task.target_skill_id), task.slot_hints, memory_context);
      if (task_patch.empty()) continue;
      task.slot_hints = overlay(task.slot_hints, task_patch);
      tasks.push_back(Json{{"task_id", text_or_null(task.task_id)},
                           {"target_skill_id", text_or_null(task.target_skill_id)},
                           {"slots", task_patch}});
    }
  }
  if (!tasks.empty()) report["tasks"] = std::move(tasks);
  return report;
}

bool should_run_step_agent(const RouterDecision& decision, const db::Skill* active_skill) {
  if (active_skill == nullptr) return false;
  // The list names the exceptions, so a decision value that is not in it runs the step agent
  // whenever a skill is active.
  return std::find(kNoStepDecisions.begin(), kNoStepDecisions.end(), decision.decision) == kNoStepDecisions.end();
}

}  // namespace quorvia::core
