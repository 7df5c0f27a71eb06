/*
 * Asks the model which of the published skills, if any, answers a message, and turns its JSON
 * reply into a GeneralSkillSelection. decide builds the offer once and uses the same value twice,
 * in the payload the model reads and in the check of its choice. The reply passes two steps in a
 * fixed order: parsing into the record, which throws on a mismatch, then confinement to the offer,
 * which clears the skill fields and does not throw.
 */
#include "app/general_skills/selector.h"

#include <utility>

#include "app/common/record.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"

namespace quorvia::general_skills {

namespace {

// An empty object passes and yields the record's defaults, while a confidence of "high" throws
// with the issue text in the message.
GeneralSkillSelection validated_selection(const Json& answer) {
  GeneralSkillSelection selection;
  std::vector<rec::ValidationIssue> issues;
  if (!rec::from_json(answer, selection, issues)) {
    throw llm::LLMError("General skill selector returned invalid JSON schema: " + rec::issues_message(issues));
  }
  return selection;
}

bool offered(const Json& offer, const std::string& slug) {
  for (const Json& skill : offer) {
    if (skill["slug"] == slug) return true;
  }
  return false;
}

// Only a choice of an offered skill stands; the rest of the answer is kept as given.
GeneralSkillSelection confined_to_offer(GeneralSkillSelection selection, const Json& offer) {
  // The slug is tested for presence before it is dereferenced, so a choice without a slug falls
  // through to the refusal.
  if (selection.use_general_skill && selection.selected_slug && offered(offer, *selection.selected_slug)) {
    return selection;
  }
  // Both fields are cleared together, so callers do not see a slug beside a false flag.
  selection.use_general_skill = false;
  selection.selected_slug.reset();
  return selection;
}

}  // namespace

Json selector_offer(const std::vector<db::GeneralSkill>& general_skills) {
  Json offer = Json::array();
  for (const db::GeneralSkill& skill : general_skills) {
    if (skill.status != "published") continue;
    Json item = Json::object();
    item["slug"] = skill.slug;
    item["name"] = skill.name;
    item["description"] = json::text_or_null(skill.description);
    item["homepage"] = json::text_or_null(skill.homepage);
    item["status"] = skill.status;
    offer.push_back(std::move(item));
  }
  return offer;
}

llm::Payload selector_payload(const std::string& query, const Json& offer, std::shared_ptr<Json> conversation_context,
                              Json memory_context, std::string instructions) {
  llm::StagePayloadArgs args;
  args.phase = std::string(kSelectorPhase);
  args.user_message = query;
  args.conversation_context = std::move(conversation_context);
  args.memory_context = std::move(memory_context);
  args.instructions = std::move(instructions);
  args.stage_data = Json::object();
  // The offer is copied here because decide still needs its own to check the answer.
  args.stage_data["general_skills"] = offer;
  args.output_contract = kGeneralSkillSelectionOutput;
  return llm::stage_payload(args);
}

GeneralSkillSelector::GeneralSkillSelector(const config::Settings& settings, const security::SecretContext& secrets,
                                           std::filesystem::path resource_dir)
    : settings_(settings), secrets_(secrets), resource_dir_(std::move(resource_dir)) {}

GeneralSkillSelection GeneralSkillSelector::decide(const std::string& query,
                                                   const std::vector<db::GeneralSkill>& general_skills,
                                                   const db::ModelConfig& model_config,
                                                   std::shared_ptr<Json> conversation_context,
                                                   Json memory_context) const {
  const Json offer = selector_offer(general_skills);
  // The prompt is read before the client exists, so a missing file ends the decision without a
  // model call.
  const llm::Payload payload =
      selector_payload(query, offer, std::move(conversation_context), std::move(memory_context),
                       llm::read_prompt(kSelectorPromptFile, resource_dir_));
  const std::string system_prompt = llm::unified_system_prompt(resource_dir_);

  Json answer;
  {
    // Declared before the client, the operation outlives it; both end with this block, so checking
    // the answer falls outside the operation.
    observability::LlmOperation operation{std::string(kSelectorOperation)};
    llm::LLMClient client(model_config, settings_, secrets_);
    answer = client.generate_json(system_prompt, payload);
  }
  return confined_to_offer(validated_selection(answer), offer);
}

}  // namespace quorvia::general_skills
