// The model-configuration routes over real HTTP, on a temporary database, with a fake model server behind them.
#include "app/api/model_configs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/db/models/agents.h"
#include "app/db/session.h"
#include "app/security/encryption.h"
#include "app/testing/api_test_support.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/test_server.h"

namespace quorvia::api {
namespace model_configs_test {

using testing::FakeReply;
using testing::HttpResult;

// Create and PUT carry the tenant in the JSON body; list, delete, test and set-default carry it in
// the query string, so each URL built from this path has to follow its route's form.
constexpr const char* kBase = "/api/enterprise/model-configs";

// The fixture gives this secret to ApiTest and the same settings to the routes, so a key the
// routes encrypt can be decrypted by a test through secrets_.
config::Settings test_settings() {
  config::Settings s;
  s.app_secret = "model-configs-test-secret";
  return s;
}

// GoogleTest builds a new fixture for each test, so the database rows, server and fake model start
// afresh and no test depends on what another one stored. Two tenants with an administrator each,
// plus a plain member in tenant_a, are enough to tell role refusals from tenant refusals.
class ModelConfigsApiTest : public testing::ApiTest {
 protected:
  ModelConfigsApiTest() : ApiTest(test_settings().app_secret) {
    db::Session s = database_.db.session();
    // The user rows name tenant_a and tenant_b, so the tenants go in first.
    add_tenants(s);
    s.insert(user_row("user_admin", "tenant_a", "admin"));
    s.insert(user_row("user_member", "tenant_a", "member"));
    s.insert(user_row("user_b", "tenant_b", "admin"));
    s.commit();

    // By now the seed rows are committed and the routes are added before the server starts, so the
    // first request finds both.
    register_model_config_routes(app_, ModelConfigKeys{test_settings(), secrets_});
    start_server();
  }

  // Fields in extra replace the valid ones given here: passing an empty api_key yields a body
  // without a usable key that still points at the fake model server.
  Json create_body(const std::string& name, Json extra = Json::object()) const {
    return testing::with_fields({{"tenant_id", "tenant_a"},
                                 {"name", name},
                                 {"base_url", model_.base_url()},
                                 {"api_key", "sk-live-abcdef123456"},
                                 {"model", "fake-model"}},
                                extra);
  }

  // Creates a configuration as the administrator and returns its id.
  std::string create(const std::string& name, Json extra = Json::object()) {
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. A refused create is reported here, and the test goes on with whatever id
    // the body holds, or an empty one.
    HttpResult r = as("user_admin").post(kBase, create_body(name, std::move(extra)));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", "");
  }

  // Reads the row from the database directly, which shows the encrypted key that the routes only
  // return masked. The id has to exist, as the result is dereferenced without a check.
  db::ModelConfig stored(const std::string& id) {
    db::Session s = database_.db.session();
    return *s.find<db::ModelConfig>(id);
  }

  // Writes the binding straight into the table, so delete tests can have a bound configuration
  // without going through the agent routes.
  void bind_model(const char* agent_id, const char* role, const std::string& config_id) {
    db::Session s = database_.db.session();
    db::AgentModelBinding binding;
    binding.tenant_id = "tenant_a";
    binding.agent_id = agent_id;
    binding.role = role;
    binding.model_config_id = config_id;
    s.insert(binding);
    s.commit();
  }

  // The ids of the tenant's configurations that are default.
  std::vector<std::string> defaults() {
    // Goes through the list route, so it checks what a client sees. A vector rather than one id
    // lets a test notice two defaults at once, or none.
    std::vector<std::string> out;
    for (const Json& row : as("user_admin").get(std::string(kBase) + "?tenant_id=tenant_a").json()) {
      if (row["is_default"] == true) out.push_back(row["id"]);
    }
    return out;
  }

  HttpResult test_config(const std::string& id) {
    return as("user_admin").post(std::string(kBase) + "/" + id + "/test?tenant_id=tenant_a", Json::object());
  }

  // Being new for each test, its request count starts at zero and queued replies can't leak into
  // the next test.
  testing::FakeModelServer model_;
};

TEST_F(ModelConfigsApiTest, CreatedConfigurationStoresTheKeyEncryptedAndTestsAgainstTheModel) {
  // Asks for is_default false on purpose: the first configuration must become the default in spite
  // of that.
  HttpResult created = as("user_admin").post(kBase, create_body("local", {{"is_default", false}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const Json read = created.json();
  EXPECT_EQ(read["is_default"], true);  // the tenant's first configuration
  // The mask keeps the first three and the last four characters: sk-live-abcdef123456 gives sk-,
  // four stars and 3456.
  EXPECT_EQ(read["api_key_masked"], "sk--****3456");
  EXPECT_EQ(read["base_url"], model_.base_url());
  EXPECT_EQ(read["extra_body"], Json::object());
  // The request names no limit, so 8192 is the value the route fills in.
  EXPECT_EQ(read["max_output_tokens"], 8192);
  // Searches the whole body, so the plain key would be caught in any field, not just in the masked
  // one.
  EXPECT_FALSE(created.body.find("sk-live-abcdef123456") != std::string::npos);

  const db::ModelConfig row = stored(read["id"]);
  EXPECT_NE(row.api_key_encrypted.find("gAAAAA"), std::string::npos);  // a Fernet token
  EXPECT_EQ(security::decrypt_secret(row.api_key_encrypted, secrets_), "sk-live-abcdef123456");

  model_.push(FakeReply::text("连接成功。"));
  HttpResult tested = test_config(read["id"]);
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json(),
            (Json{{"success", true}, {"message", "Model connection succeeded"}, {"output", "连接成功。"}}));
  // What the fake server received, which proves that the stored URL, limit and prompt reach the
  // wire.
  const Json sent = model_.requests().at(0).body;
  EXPECT_EQ(sent["messages"][0]["content"], kModelConfigTestSystemPrompt);
  EXPECT_EQ(sent["messages"][1]["content"], "{\"message\": \"ping\"}");
  EXPECT_EQ(sent["max_tokens"], 8192);  // outside any named operation

  // A member may list configurations, though creating and testing them is refused in
  // AccessRefusals.
  HttpResult listed = as("user_member").get(std::string(kBase) + "?tenant_id=tenant_a");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json().at(0)["api_key_masked"], "sk--****3456");
}

TEST_F(ModelConfigsApiTest, TestReportsModelFailuresInsideA200Answer) {
  const std::string id = create("local");
  // One blank reply for each of the three attempts the message below speaks of; text of spaces
  // alone counts as empty.
  for (int i = 0; i < 3; ++i) model_.push(FakeReply::text("  "));
  HttpResult blank = test_config(id);
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.json()["success"], false);
  EXPECT_TRUE(
      blank.json()["message"].get<std::string>().starts_with("Model returned an empty response after 3 attempts"));
  EXPECT_EQ(blank.json()["output"], nullptr);

  // No reply is queued from here on, because both remaining configurations must fail before a
  // request is sent.
  const std::string keyless = create("keyless", {{"api_key", ""}});
  EXPECT_EQ(test_config(keyless).json(),
            (Json{{"success", false}, {"message", "Model API key is not configured"}, {"output", nullptr}}));

  // The key is empty here too, but this provider complains about the missing login instead of the
  // missing key.
  const std::string chatgpt = create("chatgpt", {{"provider", "chatgpt_responses"}, {"api_key", ""}});
  EXPECT_EQ(test_config(chatgpt).json()["message"],
            "[chatgpt_responses:not_logged_in] 尚未用 ChatGPT 登入,或憑證已失效,請重新登入。");
  // All three requests come from the blank configuration; a fourth would mean that one of the
  // others had called the model.
  EXPECT_EQ(model_.request_count(), 3u);
}

TEST_F(ModelConfigsApiTest, UndecryptableKeyIsMaskedInReadsAndFailsTheTestWith500) {
  const std::string id = create("local");
  {
    // The block ends this session before the HTTP requests below read the row through their own.
    db::Session s = database_.db.session();
    db::ModelConfig row = *s.find<db::ModelConfig>(id);
    // A well-formed token made under another secret: the decryption itself has to fail, not the
    // parsing of the text.
    row.api_key_encrypted =
        security::encrypt_secret("sk-other", security::SecretContext("another-secret", data_dir_.path()));
    s.update(row);
    s.commit();
  }
  // One unreadable key must not break the list; the row still appears, with a fixed mask in place
  // of the key.
  const Json listed = as("user_admin").get(std::string(kBase) + "?tenant_id=tenant_a").json();
  EXPECT_EQ(listed.at(0)["api_key_masked"], kDecryptFailedMask);
  // A 500, unlike the model failures that are reported inside a 200, and the model is not called.
  EXPECT_EQ(test_config(id).status, 500);
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ModelConfigsApiTest, BaseUrlRuleOnCreateAndUpdate) {
  struct Case {
    std::string base_url;
    int status;
  };
  // Plain http passes for loopback hosts only, https for a remote one. The empty text is the last
  // accepted case and the refused ones follow it, which is what the check of the stored row after
  // the loop relies on.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/v1", 200},
      {"http://localhost:11434/v1", 200},
      {"http://[::1]:8000/v1", 200},
      {"https://api.example.com/v1", 200},
      {"", 200},
      {"http://api.example.com/v1", 422},
      {"ftp://127.0.0.1/v1", 422},
      {"127.0.0.1:8000/v1", 422},
      {"http:/api.example.com/v1", 422},  // one slash: the same remote host for the HTTP client
      {"https://", 422},
  };
  const std::string id = create("local");
  // Each case runs through both routes, so the two can't drift apart. The five accepted creates
  // share the name x, which shows that names need not be unique.
  for (const Case& c : cases) {
    HttpResult created = as("user_admin").post(kBase, create_body("x", {{"base_url", c.base_url}}));
    HttpResult updated =
        as("user_admin").put(std::string(kBase) + "/" + id, Json{{"tenant_id", "tenant_a"}, {"base_url", c.base_url}});
    for (const HttpResult* r : {&created, &updated}) {
      EXPECT_EQ(r->status, c.status) << c.base_url << ": " << r->body;
      if (c.status == 422) {
        // A 422 carries a list of issues under detail, whereas the 403, 404 and 409 answers
        // elsewhere carry plain text.
        const Json issue = r->json()["detail"][0];
        EXPECT_EQ(issue["loc"], Json::array({"body", "base_url"}));
        EXPECT_TRUE(issue["msg"].get<std::string>().starts_with("base_url ")) << issue;
      }
    }
  }
  EXPECT_EQ(stored(id).base_url, std::nullopt);  // the empty text cleared it; refusals changed nothing
  const auto message = [&](const char* base_url) {
    return as("user_admin").post(kBase, create_body("x", {{"base_url", base_url}})).json()["detail"][0]["msg"];
  };
  EXPECT_EQ(message("http:/api.example.com/v1"),
            "base_url 指向遠端主機 api.example.com 卻使用明文 http,提問與文件片段會以未加密方式傳輸(請改用 "
            "https,或指向 localhost/127.0.0.1)");
  EXPECT_EQ(message("https://"), "base_url 缺少主機名稱");
}

TEST_F(ModelConfigsApiTest, RequestBoundsAreValidated) {
  // Each value breaks one rule: a temperature above 2, a limit below and one above the allowed
  // range, and an extra_body that is no object.
  for (const Json& extra : {Json{{"temperature", 2.5}}, Json{{"max_output_tokens", 0}},
                            Json{{"max_output_tokens", 65537}}, Json{{"extra_body", Json::array()}}}) {
    EXPECT_EQ(as("user_admin").post(kBase, create_body("x", extra)).status, 422) << extra;
  }
  // Both upper bounds are inclusive, and a whole number is accepted as a temperature.
  EXPECT_EQ(as("user_admin").post(kBase, create_body("x", {{"temperature", 2}, {"max_output_tokens", 65536}})).status,
            200);
}

TEST_F(ModelConfigsApiTest, DefaultFlagMovesAsTheRequestsSay) {
  const std::string first = create("first", {{"is_default", false}});
  // The only configuration takes the flag although false was asked for; the second, created the
  // same way, leaves it where it is.
  EXPECT_EQ(defaults(), std::vector<std::string>{first});
  const std::string second = create("second", {{"is_default", false}});
  EXPECT_EQ(defaults(), std::vector<std::string>{first});
  const std::string third = create("third", {{"is_default", true}});
  // An explicit true takes the flag away from the first, so there is still one default.
  EXPECT_EQ(defaults(), std::vector<std::string>{third});

  HttpResult made =
      as("user_admin").post(std::string(kBase) + "/" + second + "/set-default?tenant_id=tenant_a", Json::object());
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(made.json()["is_default"], true);
  EXPECT_EQ(defaults(), std::vector<std::string>{second});

  as("user_admin").put(std::string(kBase) + "/" + first, Json{{"tenant_id", "tenant_a"}, {"is_default", true}});
  EXPECT_EQ(defaults(), std::vector<std::string>{first});
  // Taking the flag off the default hands it to none of the other two, so a tenant can have
  // configurations and no default.
  as("user_admin").put(std::string(kBase) + "/" + first, Json{{"tenant_id", "tenant_a"}, {"is_default", false}});
  EXPECT_TRUE(defaults().empty());
}

TEST_F(ModelConfigsApiTest, UpdateKeepsAnAbsentKeyAndReplacesAGivenOne) {
  const std::string id = create("local", {{"extra_body", Json{{"top_k", 2}}}});
  const std::string path = std::string(kBase) + "/" + id;
  // Key, extra_body and base_url are left out of this update, and all three must keep their
  // values.
  HttpResult renamed =
      as("user_admin").put(path, Json{{"tenant_id", "tenant_a"}, {"name", "renamed"}, {"temperature", 1.5}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["name"], "renamed");
  EXPECT_EQ(renamed.json()["api_key_masked"], "sk--****3456");
  EXPECT_EQ(renamed.json()["extra_body"], (Json{{"top_k", 2}}));
  EXPECT_EQ(renamed.json()["base_url"], model_.base_url());

  // An empty key counts as given and replaces the old one. The empty extra_body replaces the
  // stored object whole; a merge would have kept top_k.
  HttpResult cleared =
      as("user_admin").put(path, Json{{"tenant_id", "tenant_a"}, {"api_key", ""}, {"extra_body", Json::object()}});
  EXPECT_EQ(cleared.json()["api_key_masked"], "");
  EXPECT_EQ(cleared.json()["extra_body"], Json::object());
  EXPECT_EQ(security::decrypt_secret(stored(id).api_key_encrypted, secrets_), "");
}

TEST_F(ModelConfigsApiTest, DeleteRefusals) {
  const std::string only = create("only");
  bind_model("agent_x", "default", only);
  // Folds status and text into one string, so each expectation below checks both at once.
  auto del = [&](const std::string& id) {
    HttpResult r = as("user_admin").del(std::string(kBase) + "/" + id + "?tenant_id=tenant_a");
    return std::to_string(r.status) + " " + (r.status == 200 ? r.body : r.json().value("detail", ""));
  };
  // The only configuration, default and bound at once: the "only" refusal comes first.
  EXPECT_EQ(del(only), "409 Cannot delete the only model config for this tenant; it would leave no usable model");
  const std::string spare = create("spare");
  const std::string bound_spare = create("bound");
  // With other configurations present, this one is still default and still bound, so the answer
  // shows that the default check runs before the binding check.
  EXPECT_EQ(del(only), "409 Cannot delete the default model config; set another config as default first");
  // Neither the only one nor the default, so the binding alone is what blocks its deletion.
  bind_model("agent_y", "router", bound_spare);
  EXPECT_EQ(del(bound_spare), "409 Cannot delete a model config that is still bound to an agent; unbind it first");
  EXPECT_EQ(del(spare), "200 {\"status\":\"deleted\"}");
  // Deleting again finds nothing, which proves that the row is gone and not just marked.
  EXPECT_EQ(del(spare), "404 Model config not found");
}

TEST_F(ModelConfigsApiTest, AccessRefusals) {
  const std::string id = create("local");
  const std::string path = std::string(kBase) + "/" + id;
  struct Case {
    const char* what;
    HttpResult result;
    int status;
    std::string detail;
  };
  // The requests run while this list is built; the loop only compares. A user of tenant_b who
  // names their own tenant passes the tenant check, yet gets the same 404 as for an unknown id, so
  // the answer doesn't reveal that the id exists elsewhere.
  const std::vector<Case> cases = {
      {"no token", server_->client().get(std::string(kBase) + "?tenant_id=tenant_a"), 401, "Not authenticated"},
      {"list of another tenant", as("user_b").get(std::string(kBase) + "?tenant_id=tenant_a"), 403, "Tenant mismatch"},
      {"member creates", as("user_member").post(kBase, create_body("x")), 403,
       "Only administrator can manage tenant settings"},
      {"member tests", as("user_member").post(path + "/test?tenant_id=tenant_a", Json::object()), 403,
       "Only administrator can manage tenant settings"},
      {"config of another tenant", as("user_b").post(path + "/set-default?tenant_id=tenant_b", Json::object()), 404,
       "Model config not found"},
      {"unknown config", as("user_admin").put(std::string(kBase) + "/model_nope", Json{{"tenant_id", "tenant_a"}}), 404,
       "Model config not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.status, c.status) << c.what << ": " << c.result.body;
    EXPECT_EQ(c.result.json().value("detail", ""), c.detail) << c.what;
  }
}

}  // namespace model_configs_test
}  // namespace quorvia::api
