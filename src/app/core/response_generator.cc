/*
 * Produces the reply the user reads: the step's own text, a failure text, or a model answer based
 * on a compact view of the turn. generate() and generate_stream() both try direct_step_reply()
 * first, then build the payload, then handle a failed tool, and then ask the model. The stage data
 * has two shapes, one listing task results and one describing the active skill. Prompts are read
 * before the try block, so errors there reach the caller, while standard exceptions from within it
 * become a failure reply.
 */
#include "app/core/response_generator.h"

#include <exception>
#include <string>
#include <utility>

#include "app/common/text.h"
#include "app/core/failure_reply.h"
#include "app/core/slot_value.h"
#include "app/knowledge/citations.h"
#include "app/llm/client.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/session/context_projection.h"

namespace quorvia::core {

namespace {

using json::member;

std::string trimmed_text(const Json& value) { return text::trim(json::value_text(value)); }

// A value that says something: not null, "", [] or {}.
bool present(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // Numbers and booleans count whatever their value, so 0 and false are present.
  return true;
}

bool has_task_results(const ResponseInput& input) {
  return input.task_results.is_array() && !input.task_results.empty();
}

std::string step_reply(const ResponseInput& input) { return trimmed_text(member(input.step_result, "reply")); }

bool is_clarify(const ResponseInput& input) {
  return json::value_text(member(input.router_decision, "decision")) == "clarify";
}

// No tool result at all is not a failure.
bool tool_failed(const ResponseInput& input) { return input.tool_result.has_value() && !input.tool_result->success; }

// Returns a reference into the skill, or to a static null without one, so callers can look up
// members either way; it must not be kept longer than the skill.
const Json& skill_content(const ResponseInput& input) {
  static const Json kNone;
  return input.active_skill != nullptr ? input.active_skill->content_json : kNone;
}

// Keeps the card's order: ["order_id", "phone"] with a filled order_id gives ["phone"]. Fields
// that are no array count as nothing missing.
Json missing_fields(const Json& fields, const Json& slots) {
  Json missing = Json::array();
  if (!fields.is_array()) return missing;
  for (const Json& field : fields) {
    const std::string name = json::value_text(field);
    if (!slot_filled(slots, name)) missing.push_back(name);
  }
  return missing;
}

// The first node with the id wins. Without a match the result is a static null, from which
// response_progress() gets no expected fields and so no missing ones.
const Json& active_node(const Json& content, const std::optional<std::string>& step_id) {
  static const Json kNone;
  const Json& nodes = member(content, "nodes");
  if (!step_id || step_id->empty() || !nodes.is_array()) return kNone;
  for (const Json& node : nodes) {
    if (json::value_text(member(node, "node_id")) == *step_id) return node;
  }
  return kNone;
}

Json response_rules(const Json& content) {
  const Json& rules = member(content, "response_rules");
  return rules.is_array() ? rules : Json::array();
}

// An absent view becomes JSON null, so its key stays in the stage data.
Json optional_json(std::optional<Json> value) { return value ? std::move(*value) : Json(nullptr); }

Json citation_hints(const Json& step_result) {
  return session::compact_citation_hints(
      knowledge::knowledge_citations_from_results(member(step_result, "knowledge_results")));
}

// Builds for one task what response_stage_data() builds for the active skill, but reads it all
// from the item itself, including the skill content, and has no progress part.
Json task_result_view(const Json& item) {
  const Json& content = member(item, "skill_content");
  const Json& step_result = member(item, "step_result");
  std::string task = trimmed_text(member(item, "task"));
  if (task.empty()) task = std::string(kDefaultTaskName);

  Json view = Json::object();
  view["task"] = task;
  view["current_step"] =
      optional_json(session::compact_current_step(content, json::value_text(member(item, "current_step_id"))));
  view["slots"] = member(item, "slots");
  view["step_summary"] = optional_json(session::compact_response_step_result(step_result));
  view["tool_result"] = member(item, "tool_result");
  view["retrieved_knowledge"] = session::compact_knowledge_context(member(step_result, "knowledge_results"));
  view["knowledge_citation_hints"] = citation_hints(step_result);
  view["response_rules"] = response_rules(content);
  return view;
}

}  // namespace

// Cuts by code points, so a multi-byte character is not split: "退款成功" with size 3 gives "退款成" and
// "功". Blank text gives no pieces.
std::vector<std::string> chunk_text(std::string_view text, std::size_t size) {
  // With a step of 0 the loop below would not advance.
  if (size == 0) size = 1;
  const std::u32string points = text::to_u32(text::trim(text));
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start < points.size(); start += size) {
    pieces.push_back(text::from_u32(std::u32string_view(points).substr(start, size)));
  }
  return pieces;
}

// Lets a plain question go out without a model call. {"action": "ask_user", "reply": " 请问订单号？ "}
// returns the trimmed question; add a knowledge_query and the result is nullopt, because then
// there is more to report than the step's text.
std::optional<std::string> direct_step_reply(const ResponseInput& input) {
  if (has_task_results(input)) return std::nullopt;
  const std::string reply = step_reply(input);
  if (reply.empty()) return std::nullopt;
  const std::string action = json::value_text(member(input.step_result, "action"));
  if (action != "clarify" && action != "ask_user") return std::nullopt;
  if (input.tool_result.has_value() || present(member(input.step_result, "tool_call")) ||
      present(member(input.step_result, "knowledge_query")) ||
      present(member(input.step_result, "knowledge_results"))) {
    return std::nullopt;
  }
  return reply;
}

// Compares the card's expected fields with the session's slots. The skill is ready when the step
// is completed, the tool did not fail and neither list has a gap; a completed step with an empty
// required slot is still not ready.
Json response_progress(const ResponseInput& input) {
  Json progress = Json::object();
  // skill_completion_ready has to be set here too, since choose_visible_reply() reads it as a
  // boolean without checking.
  if (input.active_skill == nullptr) {
    progress["missing_current_step_info"] = Json::array();
    progress["missing_required_info"] = Json::array();
    progress["skill_completion_ready"] = false;
    return progress;
  }
  const Json& content = skill_content(input);
  const Json& slots = input.session.slots_json;
  Json missing_step =
      missing_fields(member(active_node(content, input.session.active_step_id), "expected_user_info"), slots);
  Json missing_required = missing_fields(member(content, "required_info"), slots);
  const Json& completed_flag = member(input.step_result, "is_step_completed");
  // Must be a real boolean: the string "true" does not complete a step.
  const bool step_completed = completed_flag.is_boolean() && completed_flag.get<bool>();
  const bool ready = step_completed && !tool_failed(input) && missing_step.empty() && missing_required.empty();
  progress["missing_current_step_info"] = std::move(missing_step);
  progress["missing_required_info"] = std::move(missing_required);
  progress["skill_completion_ready"] = ready;
  progress["step_completed"] = step_completed;
  return progress;
}

Json response_stage_data(const ResponseInput& input) {
  Json data = Json::object();
  if (input.persona_prompt) {
    std::string identity = text::trim(*input.persona_prompt);
    if (!identity.empty()) data["employee_identity"] = std::move(identity);
  }
  // Task results replace the single-skill view: the session's step, slots and progress are left
  // out.
  if (has_task_results(input)) {
    Json tasks = Json::array();
    for (const Json& item : input.task_results) {
      // Items that are no objects are skipped, so the list may end up empty.
      if (item.is_object()) tasks.push_back(task_result_view(item));
    }
    data["task_results"] = std::move(tasks);
    return data;
  }
  const Json& content = skill_content(input);
  data["current_step"] =
      input.active_skill != nullptr
          ? optional_json(session::compact_current_step(content, input.session.active_step_id.value_or(std::string())))
          : Json(nullptr);
  data["progress"] = response_progress(input);
  data["slots"] = input.session.slots_json;
  data["step_summary"] = optional_json(session::compact_response_step_result(input.step_result));
  data["tool_result"] = input.tool_result ? input.tool_result->to_json() : Json(nullptr);
  data["retrieved_knowledge"] = session::compact_knowledge_context(member(input.step_result, "knowledge_results"));
  data["knowledge_citation_hints"] = citation_hints(input.step_result);
  data["response_rules"] = response_rules(content);
  return data;
}

llm::Payload response_payload(const ResponseInput& input, std::string instructions) {
  llm::StagePayloadArgs args;
  args.phase = std::string(kResponsePhase);
  args.user_message = input.user_message;
  args.conversation_context = input.conversation_context;
  // Memory is cut both in the number of items and in the length of each, to bound the prompt.
  args.memory_context =
      session::compact_memory_context(input.memory_context, kResponseMemoryItemLimit, kResponseMemoryItemCharLimit);
  args.instructions = std::move(instructions);
  args.stage_data = response_stage_data(input);
  args.output_contract = std::string(kResponseOutputContract);
  return llm::stage_payload(args);
}

// Picks the text in two stages: first a candidate from the model text, the step reply, the
// router's question or the fallback, then the first non-blank entry of an ordered list. In a
// clarify turn with the step reply "请问订单号？" and the model text "好的", the step reply wins.
std::string choose_visible_reply(const ResponseInput& input, std::string_view model_text) {
  const std::string step = step_reply(input);
  std::string candidate = text::trim(model_text);
  if (candidate.empty()) candidate = step;
  if (candidate.empty() && is_clarify(input))
    candidate = trimmed_text(member(input.router_decision, "clarification_question"));
  if (candidate.empty()) candidate = std::string(kFallbackReply);

  const bool ready = response_progress(input)["skill_completion_ready"].get<bool>();
  const std::string completion = ready ? std::string(kCompletionFallbackReply) : std::string();
  const std::string session_fallback(kSessionFallbackReply);
  const std::string last(kFallbackReply);

  // Holds pointers to the strings above, which must outlive the loop.
  std::vector<const std::string*> order;
  if (is_clarify(input) && !step.empty()) {
    order = {&step, &candidate, &completion, &session_fallback, &last};
  } else if (ready) {
    order = {&candidate, &completion, &step, &session_fallback, &last};
  } else {
    order = {&candidate, &step, &completion, &session_fallback, &last};
  }
  for (const std::string* option : order) {
    std::string reply = text::trim(*option);
    if (!reply.empty()) return reply;
  }
  return last;
}

ResponseGenerator::ResponseGenerator(const config::Settings& settings, const security::SecretContext& secrets,
                                     std::filesystem::path resource_dir)
    : settings_(settings), secrets_(secrets), resource_dir_(std::move(resource_dir)) {}

// Returns the whole reply at once; the model is asked after the direct reply and the tool failure
// have been ruled out.
std::string ResponseGenerator::generate(const ResponseInput& input) const {
  if (std::optional<std::string> direct = direct_step_reply(input)) return *direct;
  const llm::Payload payload = response_payload(input, llm::read_prompt(kResponsePromptFile, resource_dir_));
  const std::string system_prompt = llm::unified_system_prompt(resource_dir_);
  try {
    // With task results a failed tool does not end the turn here, since the model has the other
    // tasks to report on as well.
    if (tool_failed(input) && !has_task_results(input)) return tool_failure_reply(*input.tool_result);
    std::string answer;
    {
      // The inner block ends the operation right after the client call, before the visible reply
      // is chosen.
      observability::LlmOperation operation{std::string(kResponseOperation)};
      llm::LLMClient client(input.model_config, settings_, secrets_);
      answer = client.generate_text(system_prompt, payload);
    }
    return choose_visible_reply(input, answer);
  } catch (const std::exception& error) {
    return model_failure_reply(error.what());
  }
}

// Hands the reply to on_piece bit by bit. A sink that returns false ends the stream quietly; one
// that throws ends it and gets its exception back at the end.
void ResponseGenerator::generate_stream(const ResponseInput& input, const ReplySink& on_piece) const {
  // The consumer's own failure is not a model failure: it stops the stream and is raised as it was.
  bool stopped = false;
  std::exception_ptr consumer_error;
  // The sink's exception is stored, not let through: inside the try block it would be caught and
  // answered with a model failure reply. Once stopped, later pieces are dropped.
  auto pass = [&](std::string_view piece) {
    if (stopped) return false;
    try {
      if (!on_piece(piece)) stopped = true;
    } catch (...) {
      consumer_error = std::current_exception();
      stopped = true;
    }
    return !stopped;
  };
  auto pass_chunks = [&](std::string_view reply) {
    for (const std::string& piece : chunk_text(reply)) {
      if (!pass(piece)) return;
    }
  };
  auto finish = [&] {
    if (consumer_error) std::rethrow_exception(consumer_error);
  };

  if (std::optional<std::string> direct = direct_step_reply(input)) {
    pass_chunks(*direct);
    // finish() is needed on this early path too, or an exception from the sink would be lost.
    return finish();
  }
  const llm::Payload payload = response_payload(input, llm::read_prompt(kResponsePromptFile, resource_dir_));
  const std::string system_prompt = llm::unified_system_prompt(resource_dir_);
  try {
    if (tool_failed(input) && !has_task_results(input)) {
      pass_chunks(tool_failure_reply(*input.tool_result));
    } else if (is_clarify(input) && !step_reply(input).empty()) {
      // The same text choose_visible_reply() would prefer in a clarify turn, so it is sent without
      // asking the model.
      pass_chunks(step_reply(input));
    } else {
      std::string received;
      bool started = false;
      {
        observability::LlmOperation operation{std::string(kResponseStreamOperation)};
        llm::LLMClient client(input.model_config, settings_, secrets_);
        // Blank pieces are held back until text arrives, later ones pass unchanged: " ", "\n你",
        // "好" reach the sink as "你" and "好". Returning true for a held piece keeps the stream
        // going.
        client.generate_text_stream(system_prompt, payload, [&](std::string_view piece) {
          if (piece.empty()) return true;
          if (started) return pass(piece);
          received += piece;
          if (text::is_blank(received)) return true;
          // The reply never opens with blanks: what came before the first text is dropped.
          started = true;
          return pass(text::ltrim(received));
        });
      }
      // Nothing visible arrived, so the step reply or a fallback is sent instead.
      if (!started) pass_chunks(choose_visible_reply(input, received));
    }
  } catch (const std::exception& error) {
    // If pieces went out before the failure, this text follows them; after a stop by the sink,
    // pass() drops it.
    pass_chunks(model_failure_reply(error.what()));
  }
  // Placed outside the try block so that the sink's exception reaches the caller.
  finish();
}

}  // namespace quorvia::core
