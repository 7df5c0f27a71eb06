/*
 * Turns a written process into a structured skill card by asking a model, and falls back to a card
 * built from the request when no answer can be used. One DistillRun holds the prompt and inputs of
 * a request; its stages hand on an Attempt, which carries either a response or the error that the
 * next stage quotes. The blocking and the streaming entry points run the same chain of first
 * generation, repair, staged generation and fallback, then a self-review. The streaming one also
 * pushes events and gives up once the sink returns false.
 */
#include "app/skills/skill_distiller.h"

#include <optional>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"
#include "app/skills/card_normaliser.h"
#include "app/skills/llm_limits.h"
#include "app/skills/skill_reflection.h"
#include "app/skills/tool_catalogue.h"

namespace quorvia::skills {

namespace {

constexpr std::string_view kDistilledNotObject = "模型输出不是 JSON object";

// Renders the properties of a schema as one line for the prompt. A required string `order_id`
// described as "订单号" becomes "order_id (string, 必填) - 订单号". A missing type reads "any", and
// without a `required` array every parameter counts as optional.
std::string parameter_text(const Json& schema) {
  const Json& properties = json::member(schema, "properties");
  if (!properties.is_object() || properties.empty()) return "";
  const Json& required = json::member(schema, "required");
  std::vector<std::string> parts;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    bool is_required = false;
    if (required.is_array()) {
      for (const Json& name : required) is_required = is_required || name == it.key();
    }
    const std::string type = json::get_string(it.value(), "type");
    std::string part =
        it.key() + " (" + (type.empty() ? std::string("any") : type) + ", " + (is_required ? "必填" : "可选") + ")";
    const std::string description = json::get_string(it.value(), "description");
    if (!description.empty()) part += " - " + description;
    parts.push_back(std::move(part));
  }
  return text::join(parts, "；");
}

// One model answer of the chain: the normalised response, or why it could not be used.
struct Attempt {
  std::optional<SkillDistillResponse> response;
  std::string error;
  // The raw answer text, kept even when it can't be used so that a repair round can quote it back
  // to the model.
  std::string output;
  // Tells a failed model call from an answer that arrived but could not be used; repair stops
  // early on the former and tries again on the latter.
  bool model_failed = false;
};

class DistillRun {
 public:
  DistillRun(llm::LLMClient& client, std::string system_prompt, const SkillDistillRequest& request, Json payload,
             std::string model_input)
      : client_(client),
        system_prompt_(std::move(system_prompt)),
        request_(request),
        payload_(std::move(payload)),
        model_input_(std::move(model_input)) {}

  const Json& payload() const { return payload_; }

  SkillDistillResponse normalise(const Json& answer) const { return normalize_response(answer, request_); }

  // Sends the readable text input, whereas repair and staged send the JSON payload with extra
  // fields. A model error is stored in the attempt instead of thrown, so the caller can go on to
  // the next stage.
  Attempt generate() {
    Attempt attempt;
    try {
      attempt.output = ask(model_input_);
    } catch (const llm::LLMError& error) {
      attempt.error = error.what();
      attempt.model_failed = true;
      return attempt;
    }
    return read(std::move(attempt));
  }

  // The first generation streamed: each piece goes to `emit` as it arrives. Nullopt when the sink stopped it.
  std::optional<Attempt> generate_streamed(const SkillEventSink& emit) {
    Attempt attempt;
    bool stopped = false;
    try {
      // A named local, so it lives until the request is over; an unnamed temporary would be
      // destroyed before the call starts.
      const observability::LlmOperation operation{std::string(kSkillDistillOperation)};
      client_.generate_text_stream(system_prompt_, llm::Payload(model_input_), [&](std::string_view piece) {
        attempt.output += piece;
        if (!emit("chunk", Json{{"content", piece}})) stopped = true;
        return !stopped;
      });
    } catch (const llm::LLMError& error) {
      // The flag is checked here and after a normal return, so a stop by the sink gives nullopt
      // however the client ends the call, and is not mistaken for a model failure that would start
      // a repair.
      if (stopped) return std::nullopt;
      attempt.error = error.what();
      attempt.model_failed = true;
      return attempt;
    }
    if (stopped) return std::nullopt;
    return read(std::move(attempt));
  }

  // Two repair rounds after `failed`; the attempt of the last round.
  Attempt repair(const Attempt& failed) {
    Attempt latest = failed;
    for (int round = 1; round <= kModelRepairAttempts; ++round) {
      // Each round starts from a fresh copy of the base payload, so it quotes just the latest
      // output and error: round 2 shows the model what round 1 answered, not the first generation.
      Json payload = payload_;
      payload["previous_output"] = latest.output;
      payload["previous_error"] = latest.error;
      payload["repair_attempt"] = round;
      payload["repair_instruction"] = kRepairInstruction;
      Attempt attempt = ask_payload(payload);
      // A failed call ends the rounds at once, as there is no new answer to repair; the caller
      // then moves on to staged generation.
      if (attempt.response || attempt.model_failed) return attempt;
      latest = std::move(attempt);
    }
    return latest;
  }

  // Builds the card in smaller requests: an outline, one expansion for each outline node, then a
  // final review of the assembled card. Without a usable outline there is nothing to expand, so
  // that attempt is returned as it is.
  Attempt staged(const std::string& previous_error) {
    Json outline_payload = payload_;
    outline_payload["generation_mode"] = "outline_only";
    outline_payload["previous_error"] = previous_error;
    outline_payload["generation_instruction"] = kOutlineInstruction;
    Attempt outline = ask_payload(outline_payload);
    if (!outline.response) return outline;

    const Json outline_card = skill_card_to_json(outline.response->draft_skill);
    // Starts as the outline's own nodes and is overwritten index by index, so a node whose
    // expansion can't be read keeps its outline form.
    Json steps = outline_card["nodes"];
    Json warnings = Json::array();
    for (const std::string& warning : outline.response->warnings) warnings.push_back(warning);
    Json mentions = Json::array();
    for (const ToolSuggestion& s : outline.response->tool_suggestions) mentions.push_back(rec::to_json(s));

    for (std::size_t i = 0; i < outline_card["nodes"].size(); ++i) {
      Json payload = payload_;
      payload["generation_mode"] = "expand_node";
      // Each expansion sees the unchanged outline, not the nodes expanded before it, so one result
      // does not influence the next request.
      payload["current_draft"] = outline_card;
      payload["target_node_index"] = i;
      payload["target_node"] = outline_card["nodes"][i];
      payload["generation_instruction"] = kExpansionInstruction;
      std::string output;
      try {
        output = ask(payload);
      } catch (const llm::LLMError& error) {
        // A failed call abandons the whole staged run, including nodes already expanded, unlike an
        // unreadable answer, which costs just its own node.
        Attempt failed;
        failed.error = error.what();
        failed.model_failed = true;
        return failed;
      }
      try {
        const Json answer = read_answer_object(output, kDistilledNotObject);
        const Json& node = json::member(answer, "node");
        SkillGraphNode step;
        std::vector<rec::ValidationIssue> issues;
        // Accepts the step either under "node" or as the answer object itself. Validation issues
        // are thrown so that they end in the same keep-the-outline handling as a malformed answer.
        if (!rec::from_json(node.is_object() ? node : answer, step, issues)) {
          throw SkillCardError(rec::issues_message(issues));
        }
        steps[i] = rec::to_json(step);
        const Json& more = json::member(answer, "warnings");
        if (more.is_array()) {
          for (const Json& item : more) {
            if (!text::is_blank(json::value_text(item))) warnings.push_back(json::value_text(item));
          }
        }
        const Json& found = json::member(answer, "tool_mentions");
        if (found.is_array()) {
          for (const Json& mention : found) {
            if (mention.is_object()) mentions.push_back(mention);
          }
        }
      } catch (const AnswerFormatError& error) {
        // The index is shown counting from 1, so a failure at i = 0 is reported as node 1.
        warnings.push_back("模型未能扩写节点 " + std::to_string(i + 1) + "，已保留大纲节点：" + error.what());
      } catch (const SkillCardError& error) {
        warnings.push_back("模型未能扩写节点 " + std::to_string(i + 1) + "，已保留大纲节点：" + error.what());
      }
    }

    Json expanded = outline_card;
    expanded["nodes"] = std::move(steps);
    Attempt reviewed;
    try {
      // The assembled card goes through the same normalisation as a direct model answer, together
      // with the warnings and tool mentions gathered from the outline and the expansions.
      reviewed.response =
          normalise(Json{{"draft_skill", expanded}, {"warnings", warnings}, {"tool_mentions", mentions}});
    } catch (const SkillCardError& error) {
      reviewed.error = error.what();
      return reviewed;
    }

    Json review_payload = payload_;
    review_payload["generation_mode"] = "final_review";
    review_payload["current_draft"] = skill_card_to_json(reviewed.response->draft_skill);
    review_payload["generation_instruction"] = kFinalReviewInstruction;
    Attempt final_review = ask_payload(review_payload);
    // An unreadable review answer leaves the assembled card as the result. A failed call is
    // returned without a response, which sends the caller to the fallback draft.
    if (final_review.model_failed || final_review.response) return final_review;
    return reviewed;
  }

  // Last link of the chain: it needs no model answer, so the callers have a card to review even
  // after every generation stage has failed. The last error is carried into the warning.
  SkillDistillResponse fallback(const std::string& error) const {
    SkillDistillResponse response;
    response.draft_skill = fallback_card(request_);
    response.warnings = compact_warnings({"模型多轮生成未能完成，已使用最低可运行草稿：" + error});
    return response;
  }

 private:
  std::string ask(const llm::Payload& payload) {
    const observability::LlmOperation operation{std::string(kSkillDistillOperation)};
    return client_.generate_text(system_prompt_, payload);
  }

  Attempt ask_payload(const Json& payload) {
    Attempt attempt;
    try {
      attempt.output = ask(payload);
    } catch (const llm::LLMError& error) {
      attempt.error = error.what();
      attempt.model_failed = true;
      return attempt;
    }
    return read(std::move(attempt));
  }

  // Fills in either the response or the error and leaves the raw output in place, so callers
  // branch on `response` and need not catch format or card errors themselves.
  Attempt read(Attempt attempt) const {
    try {
      attempt.response = normalise(read_answer_object(attempt.output, kDistilledNotObject));
    } catch (const AnswerFormatError& error) {
      attempt.error = error.what();
    } catch (const SkillCardError& error) {
      attempt.error = error.what();
    }
    return attempt;
  }

  // The client and the request are held by reference and must outlive the run; the prompt and both
  // inputs are owned.
  llm::LLMClient& client_;
  std::string system_prompt_;
  const SkillDistillRequest& request_;
  Json payload_;
  std::string model_input_;
};

std::string pretty(const SkillDistillResponse& response) { return json::dump_pretty(rec::to_json(response), 2); }

ReviewInput review_input(const DistillRun& run, const SkillDistillResponse& response) {
  return ReviewInput{"distill", run.payload(), response.draft_skill, response.warnings, response.tool_suggestions};
}

}  // namespace

std::vector<Json> distill_catalogue(const SkillDistillRequest& request) {
  const std::string title = text::is_blank(request.title) ? std::string("新技能") : request.title;
  return compact_available_tools(request.available_tools, title + "\n" + request.raw_content);
}

// Takes the same reduced catalogue as the text input, so repair and staged requests offer the
// model the same tools as the first one.
Json distill_payload(const SkillDistillRequest& request, const std::vector<Json>& catalogue) {
  Json tools = Json::array();
  for (const Json& entry : catalogue) tools.push_back(entry);
  return {{"title", request.title},
          {"business_domain", json::text_or_null(request.business_domain)},
          {"raw_content", request.raw_content},
          {"available_tools", std::move(tools)}};
}

std::string distill_model_input(const SkillDistillRequest& request, const std::vector<Json>& catalogue) {
  std::vector<std::string> lines;
  lines.push_back("技能标题：" + (text::is_blank(request.title) ? std::string("新SOP") : text::trim(request.title)));
  if (request.business_domain && !text::is_blank(*request.business_domain)) {
    lines.push_back("业务领域：" + text::trim(*request.business_domain));
  }
  lines.emplace_back("原始流程：");
  lines.push_back(text::trim(request.raw_content));
  lines.emplace_back("可用工具（只选择与原始流程语义匹配的工具）：");
  // With nothing to list, the text ends here, telling the model to name the missing interface
  // instead of inventing a tool.
  if (catalogue.empty()) {
    lines.emplace_back("无可用工具。流程需要外部接口时，请指出缺少的接口，不要臆造工具。");
    return text::join(lines, "\n");
  }
  for (const Json& entry : catalogue) {
    const std::string name = json::get_string(entry, "name");
    const std::string display = json::get_string(entry, "display_name");
    std::string line = "- " + name;
    // The display name is added only when it differs from the name, to avoid printing the same
    // word twice.
    if (!display.empty() && display != name) line += "（" + display + "）";
    const std::string description = json::get_string(entry, "description");
    if (!description.empty()) line += "：" + description;
    lines.push_back(std::move(line));
    const std::string parameters = parameter_text(json::member(entry, "input_schema"));
    if (!parameters.empty()) lines.push_back("  输入参数：" + parameters);
    if (json::is_true(entry, "requires_confirmation")) lines.emplace_back("  调用前需要用户确认。");
  }
  // Tells the model how many tools were left out: 30 available and 12 listed gives 18. The
  // comparison also keeps the unsigned subtraction from wrapping.
  if (request.available_tools.size() > catalogue.size()) {
    lines.push_back("另有 " + std::to_string(request.available_tools.size() - catalogue.size()) +
                    " 个与当前流程相关性较低的工具未展开；不得猜测或调用未列出的工具。");
  }
  return text::join(lines, "\n");
}

SkillDistiller::SkillDistiller(const config::Settings& settings, const security::SecretContext& secrets,
                               std::filesystem::path resource_dir, std::chrono::milliseconds chunk_pause)
    : settings_(settings), secrets_(secrets), resource_dir_(std::move(resource_dir)), chunk_pause_(chunk_pause) {}

SkillDistillResponse SkillDistiller::distill(const SkillDistillRequest& request, const db::ModelConfig& config) const {
  const std::string system_prompt = llm::read_prompt(kDistillerPromptFile, resource_dir_);
  const std::vector<Json> catalogue = distill_catalogue(request);
  llm::LLMClient client(skill_model_config(config), settings_, secrets_);
  DistillRun run(client, system_prompt, request, distill_payload(request, catalogue),
                 distill_model_input(request, catalogue));

  Attempt attempt = run.generate();
  // Each stage runs only while there is no response, and the error it receives is that of the
  // stage just before it.
  if (!attempt.response) attempt = run.repair(attempt);
  if (!attempt.response) attempt = run.staged(attempt.error);
  const SkillDistillResponse result = attempt.response ? std::move(*attempt.response) : run.fallback(attempt.error);

  // Lets the self-review pass its answers through this run's normalisation. It captures the run by
  // reference, so it must not be kept beyond this call.
  const std::function<SkillDistillResponse(const Json&)> normalise = [&](const Json& answer) {
    return run.normalise(answer);
  };
  return reflect_skill_response<SkillDistillResponse>(client, resource_dir_, review_input(run, result), normalise);
}

// True only when the sink has accepted the final `complete` event; a refused event on the way ends
// the work with false.
bool SkillDistiller::stream_text(const SkillDistillRequest& request, const db::ModelConfig& config,
                                 const SkillEventSink& emit) const {
  const std::string system_prompt = llm::read_prompt(kDistillerPromptFile, resource_dir_);
  const std::vector<Json> catalogue = distill_catalogue(request);
  llm::LLMClient client(skill_model_config(config), settings_, secrets_);
  DistillRun run(client, system_prompt, request, distill_payload(request, catalogue),
                 distill_model_input(request, catalogue));
  // The reset comes first so that the receiver can drop the pieces it has collected; otherwise the
  // new text would be appended to the old.
  auto resend = [&](const SkillDistillResponse& response) {
    return emit("chunk_reset", Json::object()) &&
           send_chunks(emit, "chunk", pretty(response), kDistillChunkChars, chunk_pause_);
  };

  if (!send_status(emit, "模型正在规划技能结构")) return false;
  std::optional<Attempt> first = run.generate_streamed(emit);
  if (!first) return false;
  if (!send_status(emit, "正在校验模型输出结构")) return false;

  SkillDistillResponse result;
  if (first->response) {
    // A usable first answer is not sent again, since its raw text has already reached the sink
    // piece by piece.
    result = std::move(*first->response);
  } else {
    if (!send_status(emit, "模型输出需要修复，正在重试")) return false;
    // Repair and staged generation emit nothing themselves, so a sink that wants to stop meanwhile
    // is heard at the next status.
    Attempt attempt = run.repair(*first);
    if (!attempt.response) {
      if (!send_status(emit, "模型修复失败，改用分段生成")) return false;
      attempt = run.staged(attempt.error);
    }
    if (!attempt.response) {
      if (!send_status(emit, "模型多轮生成失败，使用最低可运行草稿")) return false;
      attempt.response = run.fallback(attempt.error);
    }
    result = std::move(*attempt.response);
    // The sink still holds the text of the unusable first answer, so the replacement has to be
    // sent in full.
    if (!resend(result)) return false;
  }

  if (!send_status(emit, "正在校验步骤闭环与工具接入")) return false;
  const std::function<SkillDistillResponse(const Json&)> normalise = [&](const Json& answer) {
    return run.normalise(answer);
  };
  std::optional<SkillDistillResponse> reviewed = reflect_skill_response_stream<SkillDistillResponse>(
      client, resource_dir_, review_input(run, result), normalise, emit);
  // No reviewed response means the stream ends here, without a `complete` event.
  if (!reviewed) return false;
  if (!send_status(emit, "正在整理校验后的技能草稿")) return false;
  // Compared in JSON form, so a review that changed nothing causes no second sending of the same
  // draft.
  if (rec::to_json(*reviewed) != rec::to_json(result) && !resend(*reviewed)) return false;
  if (!send_status(emit, "校验完成，已完成 Skill Card 结构化")) return false;
  return emit("complete", rec::to_json(*reviewed));
}

}  // namespace quorvia::skills
