// What a turn may use: model, persona, limits, skills, general skills, tools, knowledge scope, and the pruning of
// skill state that no longer has a skill behind it.
//
// The scope functions of app/agents treat any live (not archived) agent as a staff member. A turn is stricter: an
// agent whose profile is not "active" speaks for the open gallery. Every member resolves the staff member once
// (staff_scope_id) and hands the scope functions either its id or no id at all.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/agents/session_rows.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/db/models/accounts.h"
#include "app/general_skills/selector.h"
#include "app/llm/errors.h"

namespace quorvia::core {

namespace {

// Gathers what one turn of an agent may draw on, and clears session state that points at skills no
// longer offered. The lookups that depend on an agent go through _get_agent_profile, whose empty
// result stands for a turn without a staff member. General skills are the exception to the shared
// scope functions: they are listed here, from the gallery or from the agent's bindings, and then
// feed both the selector and the tool list. Pruning edits the caller's ChatSession in place, notes
// which column groups changed, and writes those columns from the edited object, so the edits must
// come before the writes.
constexpr std::string_view kActiveStatus = "active";
constexpr std::string_view kPublishedStatus = "published";

constexpr std::string_view kIdentityOpening =
    "你正在扮演一个企业数字员工。请始终以该员工的身份、岗位和职责口径回复用户，不要自称其他员工。";
// The prefix and suffix close directly around the description. The suffix starts with its own full
// stop, so nothing has to be added between them.
constexpr std::string_view kPseudoToolDescriptionPrefix = "通用技能：";
constexpr std::string_view kPseudoToolDescriptionSuffix =
    "。仅当当前子任务与该名称、描述和能力边界直接匹配时才能调用；不得把它作为场景工具、已有工具结果、知识查询或追问用户"
    "的"
    "兜底替代。";
constexpr std::string_view kCapabilityFailurePrefix = "Capability selection failed: ";

// Makes an absent id and an empty id the same thing, so one empty() test covers both.
std::string_view or_empty(std::optional<std::string_view> value) { return value.value_or(std::string_view()); }

// One line of a profile value: a list joins its filled items with "、"; blanks collapse. An object (or null) gives
// nothing: a profile line never shows JSON.
std::string one_line(const Json& value) {
  if (value.is_object() || value.is_null()) return {};
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const Json& item : value) {
      // Items are reduced one by one and blank ones dropped before joining, so ["x", " ", "y"]
      // gives "x、y" with no doubled separator.
      std::string line = text::collapse_whitespace(json::value_text(item));
      if (!line.empty()) items.push_back(std::move(line));
    }
    return text::join(items, "、");
  }
  return text::collapse_whitespace(json::value_text(value));
}

struct ProfileField {
  std::vector<std::string_view> keys;  // the first filled key gives the value
  std::string_view label;
};

// Built on the first call and shared afterwards. The views point at string literals, which live as
// long as the program. The order here is the order of the lines in the identity prompt, and keys
// within one entry are alternatives: a profile with both role_name and position gets a single 岗位
// line, taken from role_name.
const std::vector<ProfileField>& profile_fields() {
  static const std::vector<ProfileField> fields = {
      {{"role_name", "position", "job_title"}, "岗位"},
      {{"role"}, "角色"},
      {{"title"}, "职务"},
      {{"department"}, "部门"},
      {{"team"}, "团队"},
      {{"work_styles"}, "工作风格"},
      {{"expertise_tags"}, "擅长领域"},
      {{"work_modes"}, "工作方式"},
  };
  return fields;
}

// A key that is present but blank does not end the search: {"role_name": "", "position": "会计"}
// gives 会计. An empty result tells _agent_identity_prompt to leave the line out.
std::string profile_value(const Json& metadata, const ProfileField& field) {
  if (!metadata.is_object()) return {};
  for (std::string_view key : field.keys) {
    auto it = metadata.find(key);
    if (it == metadata.end()) continue;
    std::string value = one_line(*it);
    if (!value.empty()) return value;
  }
  return {};
}

// A general skill is handed its job as free text, so the schema has one property, query, and
// requires it.
Json pseudo_tool_input_schema() {
  return Json{{"type", "object"},
              {"properties", {{"query", {{"type", "string"}, {"description", "传给通用技能的自然语言任务或问题。"}}}}},
              {"required", Json::array({"query"})}};
}

// Presents a general skill in the shape of a tool so that _tools_with_general_skills can put both
// in one list. The slug follows kGeneralSkillToolPrefix in the name, which keeps the skill
// recoverable from the tool name.
db::Tool general_skill_pseudo_tool(const db::GeneralSkill& general_skill) {
  db::Tool tool;
  tool.name = std::string(kGeneralSkillToolPrefix) + general_skill.slug;
  // Never stored: the name doubles as the id, so nothing mistakes it for a tool row.
  tool.id = tool.name;
  tool.tenant_id = general_skill.tenant_id;
  tool.tool_type = "general_skill";
  tool.display_name = general_skill.name;
  // An empty description would leave the prefix running straight into the suffix, with nothing for
  // the model to match the subtask against, so the skill's name takes its place.
  const std::string description = general_skill.description && !general_skill.description->empty()
                                      ? *general_skill.description
                                      : general_skill.name;
  tool.description =
      std::string(kPseudoToolDescriptionPrefix) + description + std::string(kPseudoToolDescriptionSuffix);
  tool.input_schema = pseudo_tool_input_schema();
  tool.allowed_skills_json = Json::array();
  tool.enabled = true;
  return tool;
}

// Oldest first, with the id deciding between equal times, so the order does not depend on how the
// query or the bindings delivered the rows.
void sort_by_creation(std::vector<db::GeneralSkill>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const db::GeneralSkill& a, const db::GeneralSkill& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
}

// The ids that pruning and the event check compare against. An empty skill list gives an empty
// set, and then every stored skill id counts as unavailable.
std::set<std::string, std::less<>> offered_skill_ids(const std::vector<db::Skill>& skills) {
  std::set<std::string, std::less<>> ids;
  for (const db::Skill& skill : skills) ids.insert(skill.skill_id);
  return ids;
}

std::string trimmed_value(const Json& value) { return text::trim(json::value_text(value)); }

// The skill a stored task frame belongs to: target_skill_id, else skill_id.
std::string task_skill_id(const Json& task) {
  if (!task.is_object()) return {};
  const Json target = task.value("target_skill_id", Json());
  // A target_skill_id that is not truthy, such as a missing one read as null, hands over to
  // skill_id. With neither present the result is empty, which the pruning step reads as a task
  // tied to no skill.
  return trimmed_value(json::truthy(target) ? target : task.value("skill_id", Json()));
}

// The columns each pruning step rewrites; only the groups that changed are written, so a concurrent writer's
// change of another column survives the turn's older copy of the row.
struct PruneResult {
  bool legacy = false;
  bool active = false;
  bool pending = false;
  bool awaiting = false;
  // A set, so a skill that was active and also had a pending task is reported once.
  std::set<std::string> removed_skill_ids;

  // The removed ids play no part here: clearing the legacy fields alone is a change, and its event
  // then carries an empty list.
  bool changed() const { return legacy || active || pending || awaiting; }
};

// Does not look at the offered skills. If either column holds something, both are reset together;
// if neither does, the flag stays false and this step causes no write.
void clear_legacy_fields(db::ChatSession& chat_session, PruneResult& result) {
  if (!json::truthy(chat_session.skill_stack_json) && !json::truthy(chat_session.resume_after_answer_json)) return;
  chat_session.skill_stack_json = Json::array();
  chat_session.resume_after_answer_json = nullptr;
  result.legacy = true;
}

// The step, the slots and the awaited input have no owner once the active skill is gone, so they
// are cleared with it. The awaited input goes whichever skill it names. A session without an
// active skill is left as it is.
void clear_unavailable_active_skill(db::ChatSession& chat_session, const std::set<std::string, std::less<>>& offered,
                                    PruneResult& result) {
  const std::string active = text::trim(chat_session.active_skill_id.value_or(""));
  if (active.empty() || offered.contains(active)) return;
  result.removed_skill_ids.insert(active);
  chat_session.active_skill_id.reset();
  chat_session.active_step_id.reset();
  chat_session.slots_json = Json::object();
  chat_session.awaiting_input_json = nullptr;
  chat_session.resume_after_answer_json = nullptr;
  result.active = true;
}

// Keeps the surviving tasks in their order. A task without a skill id stays, since there is
// nothing to judge it by. With a offered and tasks for a, for b and for no skill, the first and
// third remain and b is noted as removed.
void drop_unavailable_pending_tasks(db::ChatSession& chat_session, const std::set<std::string, std::less<>>& offered,
                                    PruneResult& result) {
  if (!chat_session.pending_tasks_json.is_array()) return;
  Json kept = Json::array();
  bool dropped = false;
  for (Json& task : chat_session.pending_tasks_json) {
    std::string skill_id = task_skill_id(task);
    if (skill_id.empty() || offered.contains(skill_id)) {
      kept.push_back(std::move(task));
    } else {
      result.removed_skill_ids.insert(std::move(skill_id));
      dropped = true;
    }
  }
  // The loop has moved the kept tasks out of the old array, so the new one must replace it even
  // when nothing was dropped. The flag is set only for a real drop, which spares the column a
  // write.
  chat_session.pending_tasks_json = std::move(kept);
  if (dropped) result.pending = true;
}

// Runs after the active skill has been checked. If that step already set the column to null, the
// object test ends this one, and the awaiting flag stays false because the active group covers the
// column.
void clear_unavailable_awaiting_input(db::ChatSession& chat_session, const std::set<std::string, std::less<>>& offered,
                                      PruneResult& result) {
  const Json& awaiting = chat_session.awaiting_input_json;
  if (!awaiting.is_object()) return;
  // Copied out before the column is cleared: awaiting is a reference to that same column and reads
  // null afterwards.
  std::string skill_id = trimmed_value(awaiting.value("skill_id", Json()));
  if (skill_id.empty() || offered.contains(skill_id)) return;
  result.removed_skill_ids.insert(std::move(skill_id));
  chat_session.awaiting_input_json = nullptr;
  result.awaiting = true;
}

// Expects at least one flag to be set, which is why updated_at is written without a test. The
// legacy and active groups share resume_after_answer_json; both steps set it to null, so writing
// it twice gives the same value.
void queue_pruned_columns(AgentLoop& loop, const db::ChatSession& chat_session, const PruneResult& result) {
  if (result.legacy) loop._write_session_columns(chat_session, {"skill_stack_json", "resume_after_answer_json"});
  if (result.active) {
    loop._write_session_columns(chat_session, {"active_skill_id", "active_step_id", "slots_json", "awaiting_input_json",
                                               "resume_after_answer_json"});
  }
  if (result.pending) loop._write_session_columns(chat_session, {"pending_tasks_json"});
  if (result.awaiting) loop._write_session_columns(chat_session, {"awaiting_input_json"});
  loop._write_session_columns(chat_session, {"updated_at"});
}

// The id handed to the scope functions: the agent's id when it is an active profile of the tenant, else empty
// (the open gallery).
std::string staff_scope_id(AgentLoop& loop, std::string_view tenant_id, std::optional<std::string_view> agent_id) {
  // An overall profile yields its id like any other active one; is_overall is not looked at here.
  std::optional<db::AgentProfile> profile = loop._get_agent_profile(tenant_id, agent_id);
  return profile ? profile->id : std::string();
}

}  // namespace

// An explicit choice is strict: it either yields that model or throws, and does not fall back to
// the default. The agent and the role matter only when the request names no model.
std::optional<db::ModelConfig> AgentLoop::_get_request_model(const session::ChatTurnRequest& request,
                                                             std::optional<std::string_view> agent_id,
                                                             std::string_view role) {
  // An empty id counts as no choice, the same as an absent one.
  if (!request.model_config_id || request.model_config_id->empty()) {
    return _get_default_model(request.tenant_id, agent_id, role);
  }
  std::optional<db::ModelConfig> chosen = db().find<db::ModelConfig>(*request.model_config_id);
  // A missing row and another tenant's row give the same error, so the caller cannot tell them
  // apart. This test also has to come before chosen is read further.
  if (!chosen || chosen->tenant_id != request.tenant_id) {
    throw AgentLoopPreconditionError("invalid_model_config", "选中的模型配置不存在。");
  }
  if (!chosen->enabled) throw AgentLoopPreconditionError("disabled_model_config", "选中的模型配置已停用。");
  return chosen;
}

std::optional<db::ModelConfig> AgentLoop::_get_default_model(std::string_view tenant_id,
                                                             std::optional<std::string_view> agent_id,
                                                             std::string_view role) {
  return agents::model_for_agent(db(), tenant_id, staff_scope_id(*this, tenant_id, agent_id), role);
}

// An active agent that is not overall gets its identity prompt and never reaches the tenant's
// persona. An overall agent uses its own persona text when that is not blank, and otherwise shares
// the tenant's, as does a turn with no active profile. No row, or an empty prompt in it, gives
// nullopt.
std::optional<std::string> AgentLoop::_get_persona_prompt(std::string_view tenant_id,
                                                          std::optional<std::string_view> agent_id) {
  if (std::optional<db::AgentProfile> profile = _get_agent_profile(tenant_id, agent_id)) {
    if (!profile->is_overall) return _agent_identity_prompt(*profile);
    if (profile->persona_prompt && !text::is_blank(*profile->persona_prompt)) return profile->persona_prompt;
  }
  // Read the row itself: the persona route's reader creates a missing row with the default prompt, which would
  // give a tenant without a persona one.
  std::optional<db::PersonaConfig> persona = db().find<db::PersonaConfig>(tenant_id);
  if (!persona || persona->system_prompt.empty()) return std::nullopt;
  return persona->system_prompt;
}

// The default for a tenant without a row passes through the same bounds as a stored value. A
// stored 0 becomes 1 and 50 becomes 20, so a turn has room for at least one action.
int AgentLoop::_get_agent_loop_max_actions(std::string_view tenant_id) {
  std::optional<db::UIConfig> row = db().find<db::UIConfig>(tenant_id);
  const std::int64_t value = row ? row->agent_loop_max_actions : kMaxToolActionsPerTurn;
  // The clamp works on 64 bits before the cast, so a very large stored number becomes 20 instead
  // of wrapping in the narrower int.
  return static_cast<int>(std::clamp<std::int64_t>(value, 1, 20));
}

// Zero is a valid result here, unlike the action limit, so a tenant can have no reflection rounds
// at all. A stored -3 also becomes 0.
int AgentLoop::_get_reflection_max_rounds(std::string_view tenant_id) {
  std::optional<db::UIConfig> row = db().find<db::UIConfig>(tenant_id);
  const std::int64_t value = row ? row->reflection_max_rounds : kDefaultReflectionMaxRounds;
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, kReflectionMaxRoundsLimit));
}

// Strips the scope wrapper and hands on the bare skill rows in the order received. The temporary
// vector lives until the loop ends, so its rows can be moved from.
std::vector<db::Skill> AgentLoop::_list_published_skills(std::string_view tenant_id,
                                                         std::optional<std::string_view> agent_id) {
  std::vector<db::Skill> out;
  for (agents::ScopedSkill& row :
       agents::visible_published_skills(db(), tenant_id, staff_scope_id(*this, tenant_id, agent_id))) {
    out.push_back(std::move(row.skill));
  }
  return out;
}

// Without an active profile, or with an overall one, the rows come from the tenant's open gallery.
// For other agents they come from that agent's active bindings, so a published skill with no
// binding is not listed.
std::vector<db::GeneralSkill> AgentLoop::_list_published_general_skills(std::string_view tenant_id,
                                                                        std::optional<std::string_view> agent_id) {
  using agents::detail::current_rows;
  std::optional<db::AgentProfile> staff = _get_agent_profile(tenant_id, agent_id);
  std::vector<db::GeneralSkill> out;
  if (!staff || staff->is_overall) {
    for (db::GeneralSkill& row : current_rows(
             db(), db().query<db::GeneralSkill>().where("tenant_id", tenant_id).where("status", kPublishedStatus))) {
      // Tested again on the row in hand, so one that comes back from current_rows with another
      // status is not offered. The binding loop below does the same with its own status.
      if (row.status != kPublishedStatus) continue;
      if (agents::is_open_gallery_resource(db(), tenant_id, agents::kResourceGeneralSkill, row)) {
        out.push_back(std::move(row));
      }
    }
  } else {
    for (const db::AgentResourceBinding& binding :
         current_rows(db(), db().query<db::AgentResourceBinding>()
                                .where("tenant_id", tenant_id)
                                .where("agent_id", staff->id)
                                .where("resource_type", agents::kResourceGeneralSkill)
                                .where("status", agents::kBindingActive))) {
      if (binding.status != agents::kBindingActive) continue;
      std::optional<db::GeneralSkill> row = db().find<db::GeneralSkill>(binding.resource_id);
      // A binding may point at a row that is gone, belongs to another tenant or is no longer
      // published. Such a binding is skipped, and the rest of the listing goes on.
      if (!row || row->tenant_id != tenant_id || row->status != kPublishedStatus) continue;
      if (agents::is_bound_resource_visible_for_agent(db(), tenant_id, agents::kResourceGeneralSkill, *row, binding)) {
        out.push_back(std::move(*row));
      }
    }
  }
  // Gives both branches the same order, although one follows skill rows and the other follows
  // bindings.
  sort_by_creation(out);
  return out;
}

// Lets the selector choose among the general skills listed for this agent, then checks its answer
// against that same list. An LLMError does not end the turn: the result has no skill, and its
// reason carries the error text. Other exceptions pass to the caller.
AgentLoop::GeneralCapability AgentLoop::_select_general_capability(const std::string& message,
                                                                   const db::ModelConfig& model_config,
                                                                   std::optional<std::string_view> agent_id,
                                                                   std::shared_ptr<Json> conversation_context,
                                                                   Json memory_context) {
  std::vector<db::GeneralSkill> candidates = _list_published_general_skills(model_config.tenant_id, agent_id);
  const general_skills::GeneralSkillSelector selector(settings(), secrets(), resource_dir());
  GeneralCapability out;
  try {
    out.selection =
        selector.decide(message, candidates, model_config, std::move(conversation_context), std::move(memory_context));
  } catch (const llm::LLMError& error) {
    out.selection = general_skills::GeneralSkillSelection{};
    out.selection.reason = std::string(kCapabilityFailurePrefix) + error.what();
    return out;
  }
  if (!out.selection.use_general_skill || !out.selection.selected_slug || out.selection.selected_slug->empty()) {
    return out;
  }
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [&](const db::GeneralSkill& candidate) {
    return candidate.slug == *out.selection.selected_slug;
  });
  // The selector can name a slug that is not among the candidates. The selection is then taken
  // back, so the caller does not see a named skill with no row behind it; the selector's reason is
  // kept.
  if (chosen == candidates.end()) {
    out.selection.use_general_skill = false;
    out.selection.selected_slug.reset();
    return out;
  }
  out.general_skill = std::move(*chosen);
  return out;
}

std::vector<db::Tool> AgentLoop::_list_enabled_tools(std::string_view tenant_id,
                                                     std::optional<std::string_view> agent_id) {
  return agents::visible_tool_rows(db(), tenant_id, staff_scope_id(*this, tenant_id, agent_id),
                                   /*include_inactive=*/false);
}

// The caller's tools keep their places at the front, and one pseudo tool per listed general skill
// follows, oldest skill first. Taking the vector by value lets the caller move its list in.
std::vector<db::Tool> AgentLoop::_tools_with_general_skills(std::string_view tenant_id, std::vector<db::Tool> tools,
                                                            std::optional<std::string_view> agent_id) {
  for (const db::GeneralSkill& general_skill : _list_published_general_skills(tenant_id, agent_id)) {
    tools.push_back(general_skill_pseudo_tool(general_skill));
  }
  return tools;
}

// The gate the other members rely on to recognise an agent. A missing id, an unknown row, another
// tenant's agent and an inactive one all give the same nullopt, so callers handle them alike and
// raise no error.
std::optional<db::AgentProfile> AgentLoop::_get_agent_profile(std::string_view tenant_id,
                                                              std::optional<std::string_view> agent_id) {
  const std::string_view id = or_empty(agent_id);
  if (id.empty()) return std::nullopt;
  std::optional<db::AgentProfile> profile = db().find<db::AgentProfile>(id);
  if (!profile || profile->tenant_id != tenant_id || profile->status != kActiveStatus) return std::nullopt;
  return profile;
}

// Draws the same line as _list_published_general_skills: false both for an overall agent and for
// no active profile, which are the cases that read the gallery.
bool AgentLoop::_agent_requires_resource_filter(std::string_view tenant_id, std::optional<std::string_view> agent_id) {
  std::optional<db::AgentProfile> profile = _get_agent_profile(tenant_id, agent_id);
  return profile && !profile->is_overall;
}

std::vector<std::string> AgentLoop::_agent_visible_knowledge_base_ids(std::string_view tenant_id,
                                                                      std::optional<std::string_view> agent_id) {
  return agents::visible_knowledge_base_ids(db(), tenant_id, staff_scope_id(*this, tenant_id, agent_id));
}

std::vector<std::string> AgentLoop::_agent_visible_knowledge_base_version_ids(
    std::string_view tenant_id, std::optional<std::string_view> agent_id) {
  return agents::visible_knowledge_base_version_ids(db(), tenant_id, staff_scope_id(*this, tenant_id, agent_id));
}

// The lookup goes through the agent's scope, not straight to the table, so an id remembered by a
// session gives nullopt once the scope no longer yields it. A blank id ends before any database
// access.
std::optional<db::Skill> AgentLoop::_get_active_skill(std::string_view tenant_id, std::string_view skill_id,
                                                      std::optional<std::string_view> agent_id) {
  const std::string id = text::trim(skill_id);
  if (id.empty()) return std::nullopt;
  std::optional<agents::ScopedSkill> skill =
      agents::visible_skill(db(), tenant_id, id, staff_scope_id(*this, tenant_id, agent_id));
  if (!skill) return std::nullopt;
  // The explicit move is needed because the returned object is a member of a local, which C++
  // would otherwise copy.
  return std::move(skill->skill);
}

// Edits the session in place and returns true if anything changed. The active skill must be
// handled before the awaited input, since it clears that too. With only a offered, active skill c
// and pending tasks for a and b, the active state is cleared, the task for a stays, and the event
// lists b and c.
bool AgentLoop::_drop_unavailable_skill_state(std::string_view tenant_id, db::ChatSession& chat_session,
                                              const std::vector<db::Skill>& skills) {
  const std::set<std::string, std::less<>> offered = offered_skill_ids(skills);
  PruneResult result;
  clear_legacy_fields(chat_session, result);
  clear_unavailable_active_skill(chat_session, offered, result);
  drop_unavailable_pending_tasks(chat_session, offered, result);
  clear_unavailable_awaiting_input(chat_session, offered, result);
  // An unchanged session gets no new timestamp, no write and no event.
  if (!result.changed()) return false;

  // Set before the writes, because updated_at is among the columns taken from this object.
  chat_session.updated_at = utc_now();
  queue_pruned_columns(*this, chat_session, result);
  Json removed = Json::array();
  for (const std::string& id : result.removed_skill_ids) removed.push_back(id);  // std::set keeps them sorted
  events().record(std::string(tenant_id), chat_session.id, "skill_state_pruned",
                  Json{{"removed_skill_ids", std::move(removed)}});
  return true;
}

// Holds an event back only when pruning took place, no skill is active and the router's target is
// not offered. For example, after b was pruned, a decision that still targets b is not recorded,
// while one that targets an offered a is.
bool AgentLoop::_should_record_runtime_event_after_prune(const Json& router_decision,
                                                         const db::ChatSession& chat_session,
                                                         const std::vector<db::Skill>& skills, bool state_pruned) {
  if (!state_pruned) return true;
  if (!text::trim(chat_session.active_skill_id.value_or("")).empty()) return true;
  // A decision that is not an object counts as one without a target, and so its event is recorded.
  const std::string target =
      router_decision.is_object() ? trimmed_value(router_decision.value("target_skill_id", Json())) : std::string();
  if (target.empty()) return true;
  return offered_skill_ids(skills).contains(target);
}

// Builds the prompt line by line and skips what is blank: an agent with just a name and a position
// gets the opening, the name line and the 岗位 line. The name and description are collapsed so that
// a line break inside them cannot split their line. The persona text is only trimmed at its ends,
// so its own layout survives.
std::string AgentLoop::_agent_identity_prompt(const db::AgentProfile& agent) {
  std::vector<std::string> lines = {std::string(kIdentityOpening),
                                    "员工名称：" + text::collapse_whitespace(agent.name)};
  const std::string description = text::collapse_whitespace(agent.description.value_or(""));
  if (!description.empty()) lines.push_back("员工描述：" + description);
  for (const ProfileField& field : profile_fields()) {
    std::string value = profile_value(agent.metadata_json, field);
    if (!value.empty()) lines.push_back(std::string(field.label) + "：" + value);
  }
  const std::string persona = text::trim(agent.persona_prompt.value_or(""));
  if (!persona.empty()) {
    // The empty entry becomes a blank line in the join, which sets the persona block apart from
    // the profile lines.
    lines.emplace_back();
    lines.emplace_back("员工角色补充要求：");
    lines.push_back(persona);
  }
  return text::join(lines, "\n");
}

}  // namespace quorvia::core
