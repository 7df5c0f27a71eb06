// Shared by the drafting tests: a resource folder with the three prompt files, a model configuration pointing at
// a scripted fake model server, and a recorder of pushed events.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/security/encryption.h"
#include "app/security/install_secret.h"
#include "app/skills/drafting.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::skills::testing_support {

struct Event {
  std::string name;
  Json data;
};

class DraftingTest : public ::testing::Test {
 protected:
  DraftingTest() : secrets_("skills-test-secret", dir_.path()) {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    for (const char* name : {"skill_distiller_prompt.md", "skill_reflection_prompt.md", "skill_editor_prompt.md"}) {
      resources_.write_file(std::filesystem::path("app/llm/prompts") / name, std::string("prompt ") + name);
    }
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    config_.max_output_tokens = 1024;  // the skill calls ask for 8192 whatever the row says
    model_.set_fallback(testing::FakeReply::error(400, Json{{"error", {{"message", "no more answers"}}}}));
  }

  void remove_prompt(const char* name) { std::filesystem::remove(resources_ / "app/llm/prompts" / name); }

  void answer(const Json& value) { model_.push(testing::FakeReply::text(value.dump())); }
  void answer_text(std::string text) { model_.push(testing::FakeReply::text(std::move(text))); }

  // The user message of the i-th request: the payload object, or the text as a JSON string.
  Json user_payload(std::size_t i) const {
    const std::vector<testing::RecordedRequest> requests = model_.requests();
    const Json& messages = requests.at(i).body["messages"];
    const std::string content = messages.back()["content"].get<std::string>();
    const std::optional<Json> parsed = json::try_parse(content);
    return parsed && parsed->is_object() ? *parsed : Json(content);
  }

  void expect_every_request_asks_8192() const {
    for (const testing::RecordedRequest& r : model_.requests()) EXPECT_EQ(r.body["max_tokens"], 8192);
    EXPECT_EQ(config_.max_output_tokens, 1024);
  }

  SkillEventSink recorder() {
    return [this](std::string_view name, const Json& data) {
      events_.push_back({std::string(name), data});
      return true;
    };
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.name == "status") out.push_back(e.data["text"].get<std::string>());
    }
    return out;
  }

  // The pieces of `name` events after the last chunk_reset (or all of them), joined.
  std::string joined(std::string_view name, bool after_last_reset = true) const {
    std::string out;
    for (const Event& e : events_) {
      if (after_last_reset && e.name == "chunk_reset") out.clear();
      if (e.name == name) out += e.data["content"].get<std::string>();
    }
    return out;
  }

  testing::TempDir dir_{"quorvia-skills"};
  testing::TempDir resources_{"quorvia-skills-resources"};
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
  std::vector<Event> events_;
};

}  // namespace quorvia::skills::testing_support
