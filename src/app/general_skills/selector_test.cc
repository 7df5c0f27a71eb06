/*
 * Runs GeneralSkillSelector against a fake model server and temporary prompt files. A test queues
 * the model's reply first, then calls decide, and looks at the returned selection, the error type
 * or the request the server recorded. The fixture owns the settings, secrets and skills that the
 * selectors refer to. Between them the tests pin down which parts of an answer survive, what is
 * sent, and which failures count as model failures.
 */
#include "app/general_skills/selector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/llm/errors.h"
#include "app/llm/projection.h"
#include "app/llm/stage_protocol.h"
#include "app/paths/paths.h"
#include "app/security/encryption.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::general_skills {
namespace {

using testing::FakeReply;

// Builds a row with the fields the offer reads, except homepage, which stays unset and so appears
// as null in the expected offer.
db::GeneralSkill skill(std::string slug, std::string status, std::optional<std::string> description = std::nullopt) {
  db::GeneralSkill row;
  row.tenant_id = "tenant_a";
  row.slug = slug;
  row.name = "技能 " + slug;
  row.description = std::move(description);
  row.skill_markdown = "# " + slug;
  row.status = std::move(status);
  return row;
}

class GeneralSkillSelectorTest : public ::testing::Test {
 protected:
  GeneralSkillSelectorTest() : secrets_("selector-test-secret", dir_.path()) {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    // The blank space around both prompt texts is deliberate: the request test expects them
    // trimmed, with the system message exactly equal to the inner text.
    resources_.write_file("app/llm/prompts/unified_agent_prompt.md", "\n统一协议\n");
    resources_.write_file("app/llm/prompts/general_skill_selector_prompt.md", "  选择通用技能的规则  \n");
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    // The key is encrypted with the same secrets_ that the selector receives.
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    // Unpublished skills sit between the two published ones, so a correct offer must both skip
    // them and keep the order weather, translate.
    skills_ = {skill("weather", "published", "查询天气预报"), skill("old_weather", "archived"),
               skill("new_weather", "draft"), skill("translate", "published", "翻译文本")};
  }

  // Each call makes a new selector; the settings and secrets it refers to are fixture members and
  // outlive it.
  GeneralSkillSelector selector() const { return GeneralSkillSelector(settings_, secrets_, resources_.path()); }

  GeneralSkillSelection decide_with_answer(const Json& answer) {
    // The reply must be queued before decide runs, since the call to the model happens inside it.
    model_.push(FakeReply::text(answer.dump()));
    return selector().decide("明天上海天气怎么样", skills_, config_);
  }

  // Members are built in declaration order, so dir_ has to stay above secrets_, whose constructor
  // uses its path.
  testing::TempDir dir_{"quorvia-selector"};
  testing::TempDir resources_{"quorvia-selector-resources"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
  std::vector<db::GeneralSkill> skills_;
};

TEST_F(GeneralSkillSelectorTest, OnlyAChosenOfferedSkillStandsAndTheRestOfTheAnswerIsKept) {
  struct Case {
    const char* name;
    Json answer;
    Json expected;
  };
  const Json knowledge_fields =
      Json::parse(R"({"use_knowledge": true, "knowledge_query": "上海 天气", "confidence": 0.7,
                                                "reason": "用户问天气"})");
  // Takes the skill fields by value and adds the shared knowledge fields, so each case differs
  // from the others just in what it says about the skill.
  auto answer_with = [&](Json head) {
    for (auto it = knowledge_fields.begin(); it != knowledge_fields.end(); ++it) head[it.key()] = it.value();
    return head;
  };
  // A refusal keeps the knowledge fields: a selector that reset the whole selection would return
  // use_knowledge false and fail the comparison.
  const Json refused = answer_with(Json{{"use_general_skill", false}, {"selected_slug", nullptr}});
  // The refusals cover both halves of the rule: "stocks" is chosen but not offered, and "weather"
  // is offered but not chosen. The last case shows that the record converts text scalars, "1" to
  // true and "0.8" to 0.8.
  const std::vector<Case> cases = {
      {"archived skill", answer_with(Json{{"use_general_skill", true}, {"selected_slug", "old_weather"}}), refused},
      {"draft skill", answer_with(Json{{"use_general_skill", true}, {"selected_slug", "new_weather"}}), refused},
      {"unknown skill", answer_with(Json{{"use_general_skill", true}, {"selected_slug", "stocks"}}), refused},
      {"chosen without a slug", answer_with(Json{{"use_general_skill", true}}), refused},
      {"slug without choosing", answer_with(Json{{"use_general_skill", false}, {"selected_slug", "weather"}}), refused},
      {"offered skill", answer_with(Json{{"use_general_skill", true}, {"selected_slug", "weather"}}),
       answer_with(Json{{"use_general_skill", true}, {"selected_slug", "weather"}})},
      {"empty answer", Json::object(),
       Json::parse(R"({"use_general_skill": false, "selected_slug": null, "use_knowledge": false,
                       "knowledge_query": null, "confidence": 0.0, "reason": null})")},
      {"lenient scalars", Json{{"use_general_skill", "1"}, {"selected_slug", "translate"}, {"confidence", "0.8"}},
       Json::parse(R"({"use_general_skill": true, "selected_slug": "translate", "use_knowledge": false,
                       "knowledge_query": null, "confidence": 0.8, "reason": null})")},
  };
  for (const Case& c : cases) {
    // Comparing the selection as JSON checks all its fields at once, including the ones an answer
    // left out.
    EXPECT_EQ(rec::to_json(decide_with_answer(c.answer)), c.expected) << c.name;
  }
  // One request per case: a refused choice is settled locally and does not make the selector ask
  // again.
  EXPECT_EQ(model_.request_count(), cases.size());
}

TEST_F(GeneralSkillSelectorTest, AnswersThatAreNoSelectionAreModelFailures) {
  // The skill choice is valid here, so the error can come just from the confidence, and the
  // message has to name that field.
  model_.push(FakeReply::text(R"({"use_general_skill": true, "selected_slug": "weather", "confidence": "high"})"));
  try {
    selector().decide("查天气", skills_, config_);
    FAIL() << "no error";
  } catch (const llm::LLMError& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("General skill selector returned invalid JSON schema: ")) << text;
    EXPECT_NE(text.find("confidence"), std::string::npos) << text;
  }

  // This is well-formed JSON but an array instead of an object, and it must surface as the same
  // error type.
  model_.push(FakeReply::text("[1, 2]"));
  EXPECT_THROW(selector().decide("查天气", skills_, config_), llm::LLMError);
}

TEST_F(GeneralSkillSelectorTest, RequestCarriesPhaseOfferContractAndTheOperationCap) {
  // Set above the limit expected below, so that 2048 in the request shows the configured 8192 was
  // lowered.
  config_.max_output_tokens = 8192;
  // Shared with the selector, so what the call writes into the context can be read back through
  // this pointer at the end.
  auto context =
      std::make_shared<Json>(Json::parse(R"({"messages": [], "metadata": {"current_turn_time": "2026-05-01 10:00"}})"));
  model_.push(FakeReply::text(R"({"use_general_skill": false, "use_knowledge": false, "confidence": 0.9})"));
  selector().decide("帮我翻译这句话", skills_, config_, context, Json::array({Json{{"content", "用户在上海"}}}));

  ASSERT_EQ(model_.request_count(), 1u);
  const testing::RecordedRequest request = model_.requests()[0];
  EXPECT_EQ(request.body["max_tokens"], 2048);
  const Json& messages = request.body["messages"];
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(llm::text_of_content(messages[0]["content"]), "统一协议");

  const std::string user = llm::text_of_content(messages.back()["content"]);
  EXPECT_NE(user.find("当前阶段：\nRouter / General Skill Selector"), std::string::npos) << user;
  EXPECT_NE(user.find("阶段规则：\n选择通用技能的规则"), std::string::npos) << user;
  EXPECT_NE(user.find("本轮时间：\n2026-05-01 10:00"), std::string::npos) << user;
  // Not a memory phase: the memories stay out of the selector's request.
  EXPECT_EQ(user.find("用户在上海"), std::string::npos) << user;
  // The contract must appear in the exact compact form, so a change to its dump or its place under
  // the heading fails here.
  EXPECT_NE(user.find("输出约束：\n" + json::dump_compact(kGeneralSkillSelectionOutput)), std::string::npos) << user;
  // Published skills only, in the given order, each with its five keys (empty ones are not sent).
  const Json offer = Json::parse(R"([
    {"slug": "weather", "name": "技能 weather", "description": "查询天气预报", "homepage": null, "status": "published"},
    {"slug": "translate", "name": "技能 translate", "description": "翻译文本", "homepage": null, "status": "published"}
  ])");
  EXPECT_EQ(selector_offer(skills_), offer);
  EXPECT_NE(user.find(json::dump_compact(llm::drop_empty_values(Json{{"general_skills", offer}}))), std::string::npos)
      << user;

  // The exchange is recorded into the turn's context for the later stages.
  EXPECT_EQ((*context)[std::string(llm::kTurnStageMessagesKey)].size(), 2u);
}

TEST_F(GeneralSkillSelectorTest, AnEmptyOfferStillAsksTheModelForTheKnowledgeFields) {
  // Neither status is "published", so the offer is empty, yet the reply below still picks
  // old_weather. The choice is dropped while the knowledge query survives.
  const std::vector<db::GeneralSkill> unpublished = {skill("old_weather", "archived"), skill("draft", "draft")};
  model_.push(FakeReply::text(
      R"({"use_general_skill": true, "selected_slug": "old_weather", "use_knowledge": true, "knowledge_query": "退货政策"})"));
  const GeneralSkillSelection selection = selector().decide("退货政策是什么", unpublished, config_);
  EXPECT_EQ(model_.request_count(), 1u);
  EXPECT_FALSE(selection.use_general_skill);
  EXPECT_EQ(selection.selected_slug, std::nullopt);
  EXPECT_TRUE(selection.use_knowledge);
  EXPECT_EQ(selection.knowledge_query, "退货政策");

  const llm::Payload payload =
      selector_payload("退货政策是什么", selector_offer(unpublished), nullptr, nullptr, "规则");
  // The payload itself still carries the empty list under its key, beside the stage data's phase
  // entry.
  EXPECT_EQ(payload.value["general_skills"], Json::array());
  EXPECT_EQ(payload.value["_agent_stage"]["phase"], "Router / General Skill Selector");
}

TEST_F(GeneralSkillSelectorTest, AMissingPromptFileIsAnOrdinaryErrorAndNoModelCall) {
  std::filesystem::remove(resources_ / "app/llm/prompts/general_skill_selector_prompt.md");
  try {
    selector().decide("查天气", skills_, config_);
    // This handler turns a wrapped file error into a test failure; the filesystem error below is
    // the expected way out.
    FAIL() << "no error";
  } catch (const llm::LLMError&) {
    FAIL() << "a missing prompt is no model failure";
  } catch (const std::filesystem::filesystem_error&) {
  }
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(GeneralSkillSelectorTest, TheShippedPromptsServeADecision) {
  model_.push(FakeReply::text(R"({"use_general_skill": true, "selected_slug": "weather", "confidence": 0.9})"));
  // Uses the real resource directory in place of the fixture's files, so the prompts that ship
  // with the application are the ones read.
  const GeneralSkillSelection selection =
      GeneralSkillSelector(settings_, secrets_, paths::resource_dir()).decide("明天天气如何", skills_, config_);
  EXPECT_EQ(selection.selected_slug, "weather");
  const std::string user = llm::text_of_content(model_.requests()[0].body["messages"].back()["content"]);
  // A blank line directly after the rules heading would mean that the prompt file gave no text.
  EXPECT_EQ(user.find("阶段规则：\n\n"), std::string::npos) << "the stage rules are empty";
}

TEST_F(GeneralSkillSelectorTest, ClientFailuresPassThroughAsLLMError) {
  config_.api_key_encrypted = security::encrypt_secret("", secrets_);
  EXPECT_THROW(selector().decide("查天气", skills_, config_), llm::LLMError);

  // A usable key is restored so that the second failure comes from the server's 401 reply.
  config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
  model_.push(FakeReply::error(401, Json::parse(R"({"error": {"message": "bad key"}})")));
  EXPECT_THROW(selector().decide("查天气", skills_, config_), llm::LLMError);
}

}  // namespace
}  // namespace quorvia::general_skills
