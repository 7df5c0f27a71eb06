/*
 * Asks the model where a user message belongs and turns its answer into a decision the turn can
 * carry out. Router::decide sends the session state and the offered skills, checks the JSON answer
 * against the record and passes it to normalize_router_decision. The normalisation is a chain of
 * small edits on one decision, and each step relies on what the earlier ones cleared or filled in.
 * Three of the steps may end the chain early with a question to the user. The helpers at the top
 * read skill cards and stored frames defensively, because both are free-form JSON.
 */
#include "app/core/router.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/session/context_projection.h"
#include "app/session/slot_policy.h"

namespace quorvia::core {

namespace {

// False and 0 are values and stay. Text counts as empty only at length zero, so blank text is
// kept.
bool is_empty_entry(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// Looks at the top level only: an object whose members are all null is itself not empty and is
// kept as it is.
Json without_empty_entries(const Json& object) {
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!is_empty_entry(it.value())) out[it.key()] = it.value();
  }
  return out;
}


// An id as the cards and stored frames hold it: a non-blank text, or a number written as text.
std::optional<std::string> id_text(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text::is_blank(text)) return std::nullopt;
    return text;
  }
  // Lets a stored task_id of 7 match a selected id of "7", since ids are compared as text.
  if (value.is_number()) return json::value_text(value);
  return std::nullopt;
}

// ---- the offered skills ----

const db::Skill* offered_skill(const std::vector<db::Skill>& skills, const std::optional<std::string>& skill_id) {
  if (!skill_id) return nullptr;
  // The result points into the vector, so it is valid only while the vector is unchanged. With
  // duplicate ids the first one wins.
  for (const db::Skill& skill : skills) {
    if (skill.skill_id == *skill_id) return &skill;
  }
  return nullptr;
}

bool is_offered(const std::vector<db::Skill>& skills, const std::optional<std::string>& skill_id) {
  return offered_skill(skills, skill_id) != nullptr;
}

// Returns a reference to avoid copying the card. The empty list is static so that the reference
// stays valid when the card has no usable nodes.
const Json& card_nodes(const db::Skill& skill) {
  static const Json kNoNodes = Json::array();
  const Json& card = skill.content_json;
  if (!card.is_object()) return kNoNodes;
  const auto it = card.find("nodes");
  return it != card.end() && it->is_array() ? *it : kNoNodes;
}

std::optional<std::string> node_id_of(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  const auto it = node.find("node_id");
  return it == node.end() ? std::nullopt : id_text(*it);
}

// The card's declared start wins, as long as it is non-blank text, and it is not looked up among
// the nodes. Otherwise the first node with a usable id is taken; a card with neither gives none.
std::optional<std::string> first_node_id(const db::Skill& skill) {
  const Json& card = skill.content_json;
  if (card.is_object()) {
    const auto start = card.find("start_node_id");
    if (start != card.end() && start->is_string() && !text::is_blank(start->get_ref<const std::string&>())) {
      return start->get<std::string>();
    }
  }
  for (const Json& node : card_nodes(skill)) {
    if (auto id = node_id_of(node)) return id;
  }
  return std::nullopt;
}

bool has_node(const db::Skill& skill, const std::string& step_id) {
  for (const Json& node : card_nodes(skill)) {
    // Compares an optional with a text, so a node without a usable id matches no step.
    if (node_id_of(node) == step_id) return true;
  }
  return false;
}

// ---- normalisation steps ----

void to_clarify(RouterDecision& decision, std::string_view question) {
  // Changes only these two fields. Targets and the selected task stay as they are, so a caller
  // that wants them gone must reset them itself.
  decision.decision = std::string(kDecisionClarify);
  decision.clarification_question = std::string(question);
}

// `over`'s values win over `base`'s.
Json overlaid(Json base, const Json& over) {
  // The merge is shallow, and a null in `over` replaces a value too. Something other than an
  // object counts as empty on either side, so the result is always an object.
  if (!base.is_object()) base = Json::object();
  if (over.is_object()) {
    for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
  }
  return base;
}

// Has to run before the hints of tasks and decision are merged in start_named_tasks and
// lead_with_running_task; otherwise a stripped slot could come back from the other side.
void strip_message_slots(RouterDecision& decision) {
  decision.slot_hints = session::strip_router_generated_message_slots(decision.slot_hints);
  for (auto* tasks : {&decision.task_frames, &decision.pending_tasks, &decision.created_tasks}) {
    for (PendingTask& task : *tasks) task.slot_hints = session::strip_router_generated_message_slots(task.slot_hints);
  }
  for (TaskUpdate& update : decision.task_updates) {
    update.slot_hints = session::strip_router_generated_message_slots(update.slot_hints);
  }
}

// A general intent of nothing but whitespace becomes none, so later code need not tell blank from
// absent.
void collapse_general_intent(RouterDecision& decision) {
  if (!decision.general_intent) return;
  std::string intent = text::collapse_whitespace(*decision.general_intent);
  if (intent.empty()) {
    decision.general_intent.reset();
  } else {
    decision.general_intent = std::move(intent);
  }
}

// The step goes together with its skill, because a step id has meaning only within that skill's
// card. Clearing the target here also lets the next steps treat an unoffered skill like a skill
// that was not named.
void clear_unoffered_target(RouterDecision& decision, const std::vector<db::Skill>& skills) {
  if (!decision.target_skill_id || is_offered(skills, decision.target_skill_id)) return;
  decision.target_skill_id.reset();
  decision.target_step_id.reset();
}

void drop_unoffered_awaiting_input(RouterDecision& decision, const std::vector<db::Skill>& skills) {
  if (!decision.awaiting_input) return;
  const std::optional<std::string>& skill_id = decision.awaiting_input->skill_id;
  // An awaited input that names no skill is kept. The reference points into the object being
  // reset, so it must not be read after this.
  if (text::is_present(skill_id) && !is_offered(skills, skill_id)) decision.awaiting_input.reset();
}

// Step 5: a new task needs a skill to start. True when the decision is final.
bool clarify_start_without_skill(RouterDecision& decision) {
  // Runs before default_to_active_skill. In the other order, a new task without a skill would
  // quietly take the active one and the user would not be asked.
  if (decision.decision != kDecisionStartNewTask || decision.target_skill_id) return false;
  to_clarify(decision, kRouterClarifySkillQuestion);
  // The answer may name a step without naming a skill, so the step is cleared here as well.
  decision.target_skill_id.reset();
  decision.target_step_id.reset();
  return true;
}

// Step 6: only a stored task can be resumed. True when the decision is final.
bool clarify_unknown_pending_task(RouterDecision& decision, const db::ChatSession& chat_session) {
  if (decision.decision != kDecisionSwitchToPending) return false;
  bool known = false;
  // Without a selected id, or without a stored list, nothing can match and the user is asked which
  // task is meant.
  if (decision.selected_task_id && chat_session.pending_tasks_json.is_array()) {
    for (const Json& frame : chat_session.pending_tasks_json) {
      if (!frame.is_object()) continue;
      const auto it = frame.find("task_id");
      if (it != frame.end() && id_text(*it) == decision.selected_task_id) {
        known = true;
        break;
      }
    }
  }
  if (known) return false;
  to_clarify(decision, kRouterClarifyPendingTaskQuestion);
  return true;
}

// Step 7: tasks named in a "create_pending" answer are started at once, the first one now. True when the decision
// is final.
bool start_named_tasks(RouterDecision& decision, const std::vector<db::Skill>& skills) {
  if (decision.decision != kDecisionCreatePending) return false;
  // The order decides which task runs now: frames first, then pending, then created tasks. These
  // are copies, so the decision's own lists can be replaced below.
  std::vector<PendingTask> named = decision.task_frames;
  named.insert(named.end(), decision.pending_tasks.begin(), decision.pending_tasks.end());
  named.insert(named.end(), decision.created_tasks.begin(), decision.created_tasks.end());
  // With no task named the decision stays "create_pending" and goes through the remaining steps.
  if (named.empty()) return false;

  const PendingTask& primary = named.front();
  decision.decision = std::string(kDecisionStartNewTask);
  decision.selected_task_id = primary.task_id;
  decision.target_skill_id = primary.target_skill_id;
  decision.target_step_id = primary.target_step_id;
  if (text::is_present(primary.user_intent)) decision.user_intent = primary.user_intent;
  // The decision's own hints win over the task's: a task with order_id "A1" and a decision with
  // order_id "A2" give "A2", while fields that only the task has are kept.
  decision.slot_hints = overlaid(primary.slot_hints, decision.slot_hints);
  decision.task_frames = std::move(named);
  // Their tasks are now in task_frames. Left here, the created ones would be appended to the
  // frames a second time by lead_with_running_task.
  decision.pending_tasks.clear();
  decision.created_tasks.clear();
  // The target was just replaced, after the earlier checks for an offered skill had run, so it
  // needs a check of its own. An unoffered first task leads to the question even if a later one is
  // offered.
  if (is_offered(skills, decision.target_skill_id)) return false;
  to_clarify(decision, kRouterClarifySkillQuestion);
  decision.selected_task_id.reset();
  decision.target_skill_id.reset();
  decision.target_step_id.reset();
  return true;
}

// Applies whatever the decision is. The skill comes from the session and is not compared with the
// offered ones here, so the steps after this one must cope with a target that has no card at hand.
void default_to_active_skill(RouterDecision& decision, const db::ChatSession& chat_session) {
  if (!decision.target_skill_id && text::is_present(chat_session.active_skill_id)) {
    decision.target_skill_id = chat_session.active_skill_id;
  }
}

void clear_unknown_step(RouterDecision& decision, const std::vector<db::Skill>& skills) {
  if (!decision.target_skill_id || !decision.target_step_id) return;
  const db::Skill* skill = offered_skill(skills, decision.target_skill_id);
  // Without an offered skill there is no card to check against, and the step is left alone.
  if (skill && !has_node(*skill, *decision.target_step_id)) decision.target_step_id.reset();
}

void fill_target_step(RouterDecision& decision, const db::ChatSession& chat_session,
                      const std::vector<db::Skill>& skills) {
  // Comes after clear_unknown_step, so an unknown step is replaced and not just removed. For a
  // card with "collect" and "done", a step "pay" is cleared there and then filled in here.
  if (!decision.target_skill_id || decision.target_step_id) return;
  // Continuing the active skill resumes at the step the session has reached. Starting at the first
  // node instead would take the user back to the beginning.
  if (decision.decision == kDecisionContinueActive && decision.target_skill_id == chat_session.active_skill_id &&
      text::is_present(chat_session.active_step_id)) {
    decision.target_step_id = chat_session.active_step_id;
  } else if (const db::Skill* skill = offered_skill(skills, decision.target_skill_id)) {
    decision.target_step_id = first_node_id(*skill);
  }
}

// Tasks of offered skills only, each with a step.
std::vector<PendingTask> runnable_tasks(std::vector<PendingTask> tasks, const std::vector<db::Skill>& skills) {
  std::vector<PendingTask> out;
  for (PendingTask& task : tasks) {
    const db::Skill* skill = offered_skill(skills, task.target_skill_id);
    if (!skill) continue;
    // Only an absent or blank step is filled in; a step the task names is kept without a look at
    // the card. It stays unset if the card has no usable node.
    if (!text::is_present(task.target_step_id)) task.target_step_id = first_node_id(*skill);
    out.push_back(std::move(task));
  }
  return out;
}

// The decisions that carry out work in this turn. For others, such as clarify,
// lead_with_running_task leaves no frames.
bool runs_tasks(const std::string& decision) {
  return decision == kDecisionStartNewTask || decision == kDecisionContinueActive ||
         decision == kDecisionSwitchToPending;
}

// Expresses the decision itself as a task, so that it can stand at the head of the frames. Fields
// not set here keep the record's defaults.
PendingTask primary_task(const RouterDecision& decision) {
  PendingTask task;
  task.task_id = decision.selected_task_id;
  task.decision = decision.decision;
  task.target_skill_id = decision.target_skill_id;
  task.target_step_id = decision.target_step_id;
  task.confidence = decision.confidence;
  task.user_intent = decision.user_intent;
  task.reason = decision.reason;
  task.slot_hints = decision.slot_hints;
  return task;
}

// Step 12: the first task frame is the task that runs now; the rest follow in the same turn.
void lead_with_running_task(RouterDecision& decision, std::vector<PendingTask> frames,
                            std::vector<PendingTask> created) {
  // The frames and created tasks passed in are dropped along with the old list, so a question to
  // the user does not start anything.
  if (!runs_tasks(decision.decision)) {
    decision.task_frames.clear();
    return;
  }
  const PendingTask primary = primary_task(decision);
  // Created tasks go behind the frames. This has to happen before the front is compared, so that a
  // created task can lead when there are no frames.
  frames.insert(frames.end(), std::make_move_iterator(created.begin()), std::make_move_iterator(created.end()));
  // Only the front frame is compared. With the target "refund", frames of [exchange] become
  // [refund, exchange], while [refund, exchange] keeps its length and its first frame is completed
  // from the decision.
  if (frames.empty() || frames.front().target_skill_id != primary.target_skill_id) {
    frames.insert(frames.begin(), primary);
  } else {
    PendingTask& first = frames.front();
    first.decision = decision.decision;
    if (!text::is_present(first.task_id)) first.task_id = decision.selected_task_id;
    if (!text::is_present(first.target_step_id)) first.target_step_id = decision.target_step_id;
    // Here the frame's own hints win, the reverse of start_named_tasks: a decision with order_id
    // "A1" and reason "late" and a frame with order_id "A2" give "A2" and "late".
    first.slot_hints = overlaid(decision.slot_hints, first.slot_hints);
  }
  decision.task_frames = std::move(frames);
}

// Does nothing for a value that is not an object, so callers can pass list entries of any kind.
// Absent keys are skipped.
void erase_null_members(Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return;
  for (std::string_view key : keys) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_null()) object.erase(it);
  }
}

// The output contract lets the model write null for any optional field, also for those the records give a
// default instead of none: such a null counts as the field left out.
Json nulls_as_defaults(Json answer) {
  // Only fields with a default are listed. A null in another field stays, and it is left to the
  // record reading to accept or report it.
  erase_null_members(answer,
                     {"confidence", "slot_hints", "task_frames", "pending_tasks", "task_updates", "created_tasks"});
  // An answer that is not an object is handed back unchanged, so that the record reading judges
  // it.
  if (!answer.is_object()) return answer;
  for (const char* list : {"task_frames", "pending_tasks", "created_tasks"}) {
    const auto tasks = answer.find(list);
    if (tasks == answer.end() || !tasks->is_array()) continue;
    for (Json& task : *tasks) erase_null_members(task, {"status", "decision", "confidence", "slot_hints"});
  }
  if (const auto updates = answer.find("task_updates"); updates != answer.end() && updates->is_array()) {
    for (Json& update : *updates) erase_null_members(update, {"slot_hints", "remove"});
  }
  // A null awaiting_input stays null, as the erasing skips anything that is not an object.
  if (const auto awaiting = answer.find("awaiting_input"); awaiting != answer.end()) {
    erase_null_members(*awaiting, {"expected_fields"});
  }
  return answer;
}

// Turns an answer that does not fit the record into an LLMError listing the issues. It checks only
// the shape; whether skills and tasks exist is left to the normalisation.
RouterDecision validated_decision(const Json& answer) {
  RouterDecision decision;
  std::vector<rec::ValidationIssue> issues;
  if (!rec::from_json(nulls_as_defaults(answer), decision, issues)) {
    throw llm::LLMError("Router returned invalid JSON schema: " + rec::issues_message(issues));
  }
  return decision;
}

}  // namespace

// Sends only what is set: a session without skill, slots, tasks or awaited input shrinks to its
// status, which keeps the prompt short.
Json router_current_session(const db::ChatSession& chat_session) {
  Json state = Json::object();
  state["active_skill_id"] = json::text_or_null(chat_session.active_skill_id);
  state["active_step_id"] = json::text_or_null(chat_session.active_step_id);
  state["slots"] = chat_session.slots_json.is_object() ? chat_session.slots_json : Json::object();
  state["pending_tasks"] = session::compact_pending_tasks(chat_session.pending_tasks_json);
  // None becomes null here, and the final filter then drops the key.
  state["awaiting_input"] = session::compact_awaiting_input(chat_session.awaiting_input_json).value_or(Json());
  state["status"] = chat_session.status;
  return without_empty_entries(state);
}

Json router_available_skills(const std::vector<db::Skill>& skills) {
  Json offer = Json::array();
  for (const db::Skill& skill : skills) {
    Json item = Json::object();
    item["skill_id"] = skill.skill_id;
    item["name"] = skill.name;
    item["description"] = json::text_or_null(skill.description);
    const Json& card = skill.content_json;
    const auto intents = card.is_object() ? card.find("trigger_intents") : card.end();
    item["trigger_intents"] =
        card.is_object() && intents != card.end() && intents->is_array() ? *intents : Json::array();
    // A skill without description and trigger intents is offered with its id and name only.
    offer.push_back(without_empty_entries(item));
  }
  return offer;
}

RouterDecision normalize_router_decision(RouterDecision decision, const db::ChatSession& chat_session,
                                         const std::vector<db::Skill>& skills) {
  // The order of these calls matters. Cleaning comes first, then the checks that may end in a
  // question, then the defaults, and last the task lists, which copy the finished target into the
  // leading frame.
  strip_message_slots(decision);
  collapse_general_intent(decision);
  clear_unoffered_target(decision, skills);
  drop_unoffered_awaiting_input(decision, skills);
  // A final decision returns at once, so the defaults below cannot attach the active skill or a
  // step to a question.
  if (clarify_start_without_skill(decision)) return decision;
  if (clarify_unknown_pending_task(decision, chat_session)) return decision;
  if (start_named_tasks(decision, skills)) return decision;
  default_to_active_skill(decision, chat_session);
  clear_unknown_step(decision, skills);
  fill_target_step(decision, chat_session, skills);
  // These are filtered but stay a list of their own; only the frames and created tasks are joined
  // for this turn.
  decision.pending_tasks = runnable_tasks(std::move(decision.pending_tasks), skills);
  std::vector<PendingTask> created = runnable_tasks(std::move(decision.created_tasks), skills);
  std::vector<PendingTask> frames = runnable_tasks(std::move(decision.task_frames), skills);
  lead_with_running_task(decision, std::move(frames), std::move(created));
  // The list was moved from above, and a moved-from vector has no guaranteed content, so it is
  // emptied explicitly.
  decision.created_tasks.clear();
  return decision;
}

Router::Router(const config::Settings& settings, const security::SecretContext& secrets,
               std::filesystem::path resource_dir)
    : settings_(settings), secrets_(secrets), resource_dir_(std::move(resource_dir)) {}

RouterDecision Router::decide(const std::string& message, const db::ChatSession& chat_session,
                              const std::vector<db::Skill>& skills, const db::ModelConfig& model_config,
                              std::shared_ptr<Json> conversation_context, Json memory_context) const {
  llm::StagePayloadArgs args;
  args.phase = std::string(kRouterPhase);
  args.user_message = message;
  session::set_stage_context(args, conversation_context);
  args.memory_context = std::move(memory_context);
  // Read on each call, so an edited prompt takes effect with the next message.
  args.instructions = llm::read_prompt(kRouterPromptFile, resource_dir_);
  args.stage_data = Json::object();
  args.stage_data["current_session"] = router_current_session(chat_session);
  args.stage_data["available_skills"] = router_available_skills(skills);
  args.output_contract = llm::kRouterOutputSchema;
  const llm::Payload payload = llm::stage_payload(args);
  const std::string system_prompt = llm::unified_system_prompt(resource_dir_);

  Json answer;
  {
    // The block limits the operation to the model call: it ends before the answer is checked, so
    // an invalid schema is raised outside of it.
    observability::LlmOperation operation{std::string(kRouterOperation)};
    llm::LLMClient client(model_config, settings_, secrets_);
    answer = client.generate_json(system_prompt, payload);
  }
  // The normalisation needs a typed decision, so an answer that fails the check raises here and no
  // partly filled decision is returned.
  return normalize_router_decision(validated_decision(answer), chat_session, skills);
}

}  // namespace quorvia::core
