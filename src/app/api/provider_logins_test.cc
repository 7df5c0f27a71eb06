// The model-login routes over real HTTP against scripted Anthropic, OpenAI and ChatGPT services.
#include "app/api/provider_logins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "app/api/model_configs.h"
#include "app/common/fs.h"
#include "app/db/session.h"
#include "app/http/message.h"
#include "app/llm/codex_oauth.h"
#include "app/main.h"
#include "app/runtime_logging/logger.h"
#include "app/security/encryption.h"
#include "app/testing/api_test_support.h"
#include "app/testing/application_fixture.h"
#include "app/testing/provider_fakes.h"
#include "app/testing/stderr_capture.h"
#include "app/testing/test_server.h"

namespace quorvia::api {
namespace provider_logins_test {

using testing::CannedReply;
using testing::HttpResult;

constexpr const char* kSecret = "provider-login-test-secret";
constexpr const char* kBase = "/api/enterprise/model-login";

using testing::StderrCapture;

class ProviderLoginApiTest : public testing::ApiTest {
 protected:
  explicit ProviderLoginApiTest(bool broken_credentials_folder = false) : ApiTest(kSecret) {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", "tenant_a", "admin"));
    s.insert(user_row("user_admin2", "tenant_a", "admin"));
    s.insert(user_row("user_member", "tenant_a", "member"));
    s.insert(user_row("user_b", "tenant_b", "admin"));
    s.commit();

    llm::ProviderEndpoints endpoints;
    endpoints.anthropic = llm::AnthropicEndpoints{claude_.origin(), console_.origin(), anthropic_api_.origin()};
    endpoints.openai = llm::OpenAiEndpoints{openai_.origin(), "platform.openai.com"};
    endpoints.chatgpt = llm::ChatgptEndpoints{chatgpt_auth_.origin(), chatgpt_backend_.origin()};
    security::SecretContext login_secrets = secrets_;
    if (broken_credentials_folder) {
      // A regular file where the folder's parent should be: no credentials file can be written below it.
      login_secrets = security::SecretContext(std::string(kSecret), data_dir_.write_file("blocker", "x") / "data");
    }
    browser::Opener opener;
    opener.headless = [this] { return headless_.load(); };
    opener.open = [this](const std::string& target) {
      if (opener_fails_) throw std::runtime_error("cannot start xdg-open for " + target);
      std::lock_guard<std::mutex> lock(opened_lock_);
      opened_.push_back(target);
    };
    register_provider_login_routes(
        app_, ProviderLoginOptions{login_secrets, endpoints, opener, [this] { return now_.load(); }});
    register_model_config_routes(app_, ModelConfigKeys{config::Settings{}, secrets_});
    start_server();
  }

  HttpResult post(const std::string& path, Json body, const std::string& user = "user_admin") {
    return as(user).post(std::string(kBase) + path, body);
  }
  HttpResult post_as(const std::string& path, const std::string& user = "user_admin") {
    return post(path, Json{{"tenant_id", user == "user_b" ? "tenant_b" : "tenant_a"}}, user);
  }

  std::vector<db::ModelConfig> rows(const std::string& tenant = "tenant_a") {
    db::Session s = database_.db.session();
    return s.query<db::ModelConfig>().where("tenant_id", tenant).order_by_rowid().all();
  }

  // The query value of a URL's parameter.
  static std::string query_value(const std::string& target, const std::string& key) {
    for (const auto& [k, v] : http::parse_query(target.substr(target.find('?') + 1))) {
      if (k == key) return v;
    }
    return "";
  }

  void script_anthropic_success(const std::string& key = "sk-ant-api-minted-0001") {
    claude_.always("POST", "/v1/oauth/token", CannedReply::json({{"access_token", "ant-oauth-access-7777"}}));
    anthropic_api_.always("POST", "/api/oauth/claude_cli/create_api_key", CannedReply::json({{"raw_key", key}}));
    anthropic_api_.always(
        "GET", "/v1/models",
        CannedReply::json(
            {{"data", Json::array({Json{{"id", "claude-opus-4"}}, Json{{"id", "claude-Sonnet-4-5"}}, Json{}})}}));
  }

  // Starts an Anthropic login and returns the state of its URL.
  std::string start_anthropic(const std::string& user = "user_admin") {
    const HttpResult r = post_as("/anthropic/start", user);
    EXPECT_EQ(r.status, 200) << r.body;
    return query_value(r.json()["authorize_url"], "state");
  }

  testing::ScriptedService claude_, console_, anthropic_api_, openai_, chatgpt_auth_, chatgpt_backend_;
  std::atomic<bool> headless_{false};
  std::atomic<bool> opener_fails_{false};
  std::atomic<double> now_{1000.0};
  std::mutex opened_lock_;
  std::vector<std::string> opened_;
};

// ---- Anthropic ------------------------------------------------------------------------------------------------

TEST_F(ProviderLoginApiTest, AnthropicStartBuildsTheUrlOpensTheBrowserAndIsReused) {
  const HttpResult first = post_as("/anthropic/start");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string url = first.json()["authorize_url"];
  EXPECT_EQ(first.json(),
            (Json{{"started", true}, {"authorize_url", url}, {"expires_in", 600}, {"browser_opened", true}}));
  EXPECT_TRUE(url.starts_with(claude_.origin() + "/oauth/authorize?code=true&client_id=")) << url;
  std::vector<std::string> keys;
  for (const auto& [k, v] : http::parse_query(url.substr(url.find('?') + 1))) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "client_id", "response_type", "redirect_uri", "scope",
                                            "code_challenge", "code_challenge_method", "state"}));
  EXPECT_EQ(query_value(url, "redirect_uri"), claude_.origin() + "/oauth/code/callback");
  EXPECT_EQ(query_value(url, "scope"), "org:create_api_key user:profile");
  EXPECT_EQ(opened_, std::vector<std::string>{url});

  now_ = now_ + 599;
  headless_ = true;
  const HttpResult again = post_as("/anthropic/start");
  EXPECT_EQ(again.json()["authorize_url"], url);
  EXPECT_EQ(again.json()["browser_opened"], false);
  EXPECT_EQ(opened_.size(), 1u);

  // Another user of the tenant has a login of their own.
  EXPECT_NE(post_as("/anthropic/start", "user_admin2").json()["authorize_url"], url);
  // After the lifetime a new login replaces the old one.
  now_ = now_ + 2;
  EXPECT_NE(post_as("/anthropic/start").json()["authorize_url"], url);
}

TEST_F(ProviderLoginApiTest, AnthropicCompleteChecksTheStateBeforeAnyRequestThenMintsAndStores) {
  script_anthropic_success();
  const std::string state = start_anthropic();
  const auto complete = [&](const std::string& pasted) {
    return post("/anthropic/complete", Json{{"tenant_id", "tenant_a"}, {"pasted", pasted}});
  };
  EXPECT_EQ(complete("   ").json()["detail"], "沒有貼上授權碼。");
  EXPECT_EQ(complete("code-without-state").json()["detail"],
            "授權碼格式不正確,請完整複製 Claude 顯示的內容(含 # 後的部分)。");
  EXPECT_EQ(complete("code#").status, 400);
  const HttpResult wrong = complete("the-code#not-the-state");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["detail"], "授權碼與本次登入不符,請重新登入。");
  // Another user cannot finish this login.
  EXPECT_EQ(post("/anthropic/complete", Json{{"tenant_id", "tenant_a"}, {"pasted", "the-code#" + state}}, "user_admin2")
                .json()["detail"],
            "登入流程不存在或已逾時,請重新按登入。");
  EXPECT_EQ(claude_.requests().size(), 0u);

  const HttpResult done = complete("  the-code  #  " + state + " ");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["provider_label"], "Claude(登入帳號)");
  EXPECT_EQ(done.json()["default_model"], "claude-Sonnet-4-5");
  EXPECT_EQ(done.json()["available_models"], Json::array({"claude-opus-4", "claude-Sonnet-4-5"}));

  const http::Request exchange = claude_.requests("/v1/oauth/token").at(0);
  const Json sent = json::parse(exchange.body);
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"grant_type", "client_id", "code", "state", "redirect_uri", "code_verifier"}));
  EXPECT_EQ(sent["code"], "the-code");
  EXPECT_EQ(sent["state"], state);
  EXPECT_EQ(exchange.headers.get("User-Agent"), "axios/1.7.9");
  const http::Request mint = anthropic_api_.requests("/api/oauth/claude_cli/create_api_key").at(0);
  EXPECT_EQ(mint.headers.get("Authorization"), "Bearer ant-oauth-access-7777");
  EXPECT_EQ(mint.body, "{}");
  const http::Request models = anthropic_api_.requests("/v1/models").at(0);
  EXPECT_EQ(models.headers.get("x-api-key"), "sk-ant-api-minted-0001");
  EXPECT_EQ(models.headers.get("anthropic-version"), "2023-06-01");

  const std::vector<db::ModelConfig> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, done.json()["model_config_id"]);
  EXPECT_EQ(stored[0].name, "Claude(登入帳號)");
  EXPECT_EQ(stored[0].provider, "openai_compatible");
  EXPECT_EQ(stored[0].base_url, anthropic_api_.origin() + "/v1/");
  EXPECT_EQ(stored[0].model, "claude-Sonnet-4-5");
  EXPECT_TRUE(stored[0].is_default);
  EXPECT_EQ(security::decrypt_secret(stored[0].api_key_encrypted, secrets_), "sk-ant-api-minted-0001");

  // The login served one exchange.
  EXPECT_EQ(complete("the-code#" + state).json()["detail"], "登入流程不存在或已逾時,請重新按登入。");
}

TEST_F(ProviderLoginApiTest, AnthropicTokenEndpointsAreTriedInOrder) {
  anthropic_api_.always("POST", "/api/oauth/claude_cli/create_api_key", CannedReply::json({{"raw_key", "sk-ant-k1"}}));
  anthropic_api_.always("GET", "/v1/models", CannedReply::json({{"error", "x"}}, 500));
  const Json token = {{"access_token", "at"}};
  struct Case {
    std::vector<CannedReply> first;  // empty: the first endpoint is not scripted (404)
    std::vector<CannedReply> second;
    std::string detail;  // empty: success
    std::size_t second_calls;
  };
  const std::vector<Case> cases = {
      {{}, {CannedReply::json(token)}, "", 1},
      {{CannedReply::json({{"error", "busy"}}, 503)}, {CannedReply::json(token)}, "", 1},
      {{CannedReply::json({{"error", "invalid_grant"}}, 400)},
       {CannedReply::json(token)},
       "授權碼交換失敗(HTTP 400)。授權碼可能已過期,請重新登入。",
       0},
      {{CannedReply::json({{"error", "x"}}, 502)},
       {CannedReply::json({{"error", "x"}}, 503)},
       "授權碼交換失敗(HTTP 503)。授權碼可能已過期,請重新登入。",
       1},
      {{CannedReply::text("<html>", 200, "text/html")}, {}, "授權伺服器未回傳 access_token。", 0},
  };
  for (const Case& c : cases) {
    testing::ScriptedService first, second;
    for (const CannedReply& r : c.first) first.push("POST", "/v1/oauth/token", r);
    for (const CannedReply& r : c.second) second.push("POST", "/v1/oauth/token", r);
    PendingProviderLogins pending;
    AnthropicConsoleLogin login(llm::AnthropicEndpoints{first.origin(), second.origin(), anthropic_api_.origin()},
                                pending, LoginOwner{"t", "u"});
    const std::string state = query_value(login.start_login(), "state");
    try {
      const MintedCredential minted = login.complete_login("c#" + state);
      EXPECT_EQ(c.detail, "") << "succeeded";
      EXPECT_EQ(minted.raw_key, "sk-ant-k1");
      EXPECT_EQ(minted.default_model, "");  // a failed model list does not stop the login
      EXPECT_TRUE(minted.available_models.empty());
    } catch (const ProviderLoginError& e) {
      EXPECT_EQ(std::string(e.what()), c.detail);
    }
    EXPECT_EQ(second.count("/v1/oauth/token"), c.second_calls) << c.detail;
  }
  // No endpoint answering at all.
  PendingProviderLogins pending;
  AnthropicConsoleLogin login(llm::AnthropicEndpoints{"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"},
                              pending, LoginOwner{"t", "u"});
  const std::string state = query_value(login.start_login(), "state");
  try {
    login.complete_login("c#" + state);
    ADD_FAILURE() << "no failure";
  } catch (const ProviderLoginError& e) {
    EXPECT_EQ(e.code(), "token_exchange_failed");
    EXPECT_EQ(std::string(e.what()), "授權碼交換失敗(HTTP 無回應)。授權碼可能已過期,請重新登入。");
  }
}

TEST_F(ProviderLoginApiTest, AnthropicMintFailuresAndExpiry) {
  claude_.always("POST", "/v1/oauth/token", CannedReply::json({{"access_token", "at"}}));
  const std::string path = "/api/oauth/claude_cli/create_api_key";
  const std::vector<std::pair<CannedReply, std::string>> cases = {
      {CannedReply::json({{"error", "forbidden"}}, 403),
       "鑄 API key 失敗(HTTP 403)。帳號可能沒有建立 API key 的權限。"},
      {CannedReply::json({{"key", "x"}}), "鑄 key 回應缺少 raw_key。"},
      {CannedReply::text("ok", 200), "鑄 key 回應缺少 raw_key。"},
  };
  for (const auto& [reply, detail] : cases) {
    anthropic_api_.push("POST", path, reply);
    const std::string state = start_anthropic();
    EXPECT_EQ(post("/anthropic/complete", Json{{"tenant_id", "tenant_a"}, {"pasted", "c#" + state}}).json()["detail"],
              detail);
  }
  EXPECT_TRUE(rows().empty());

  // Past 600 s the login is gone, and nothing is sent.
  const std::string state = start_anthropic();
  const std::size_t sent = claude_.count("/v1/oauth/token");
  now_ = now_ + 601;
  EXPECT_EQ(post("/anthropic/complete", Json{{"tenant_id", "tenant_a"}, {"pasted", "c#" + state}}).json()["detail"],
            "登入流程不存在或已逾時,請重新按登入。");
  EXPECT_EQ(claude_.count("/v1/oauth/token"), sent);
}

TEST_F(ProviderLoginApiTest, AccessIsForTheTenantsAdministrators) {
  EXPECT_EQ(post_as("/anthropic/start", "user_member").status, 403);
  EXPECT_EQ(post("/chatgpt/start", Json{{"tenant_id", "tenant_b"}}).json()["detail"], "Tenant mismatch");
  EXPECT_EQ(post("/openai/connect", Json{{"tenant_id", "tenant_a"}, {"api_key", "k"}}, "user_member").json()["detail"],
            "Only administrator can manage tenant settings");
}

// ---- OpenAI ----------------------------------------------------------------------------------------------------

TEST_F(ProviderLoginApiTest, OpenAiConnectKeepsChatModelsAndDefaultsOnlyAFirstConfiguration) {
  openai_.always("GET", "/v1/models",
                 CannedReply::json(
                     {{"data", Json::array({Json{{"id", "text-embedding-3"}}, Json{{"id", "gpt-4o-mini"}},
                                            Json{{"id", "gpt-4o-mini-tts"}}, Json{{"id", "o3"}}, Json{{"id", "gpt-4o"}},
                                            Json{{"id", "dall-e-3"}}, Json{{"id", "chatgpt-4o-latest"}}})}}));
  const HttpResult r = post("/openai/connect", Json{{"tenant_id", "tenant_a"}, {"api_key", "  sk-openai-key-1  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["default_model"], "gpt-4o-mini");
  EXPECT_EQ(r.json()["available_models"], Json::array({"gpt-4o-mini", "o3", "gpt-4o", "chatgpt-4o-latest"}));
  EXPECT_FALSE(r.json().contains("provider_label"));
  EXPECT_EQ(openai_.requests("/v1/models").at(0).headers.get("Authorization"), "Bearer sk-openai-key-1");

  const HttpResult second = post("/openai/connect", Json{{"tenant_id", "tenant_a"}, {"api_key", "sk-openai-key-2"}});
  ASSERT_EQ(second.status, 200);
  const std::vector<db::ModelConfig> stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].is_default);
  EXPECT_FALSE(stored[1].is_default);
  EXPECT_EQ(stored[1].name, "OpenAI(API key)");
  EXPECT_EQ(stored[1].base_url, openai_.origin() + "/v1/");
  EXPECT_EQ(stored[1].temperature, 0.2);
  EXPECT_EQ(stored[1].max_output_tokens, 8192);
  EXPECT_EQ(security::decrypt_secret(stored[1].api_key_encrypted, secrets_), "sk-openai-key-2");
}

TEST_F(ProviderLoginApiTest, OpenAiConnectFailures) {
  const std::vector<std::pair<CannedReply, std::string>> cases = {
      {CannedReply::json({{"error", "bad"}}, 401),
       "API key 無效或已過期,請確認是從 platform.openai.com 複製的正確 key。"},
      {CannedReply::json({{"error", "x"}}, 429), "驗證 API key 失敗(HTTP 429),請稍後再試。"},
      {CannedReply::text("<html>", 200, "text/html"), "OpenAI 回應格式無法解析。"},
      {CannedReply::json({{"data", Json::array({Json{{"id", "whisper-1"}}, Json{{"id", "gpt-image-1"}}})}}),
       "此 key 目前沒有可用的對話模型(GPT 系列),無法建立設定。"},
  };
  for (const auto& [reply, detail] : cases) {
    openai_.push("GET", "/v1/models", reply);
    const HttpResult r = post("/openai/connect", Json{{"tenant_id", "tenant_a"}, {"api_key", "sk-x"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], detail);
  }
  EXPECT_EQ(post("/openai/connect", Json{{"tenant_id", "tenant_a"}, {"api_key", " "}}).json()["detail"],
            "沒有貼上 API key。");
  EXPECT_TRUE(rows().empty());
  OpenAiKeyConnect down(llm::OpenAiEndpoints{"http://127.0.0.1:1", "platform.openai.com"});
  try {
    down.connect("sk-x");
    ADD_FAILURE();
  } catch (const ProviderLoginError& e) {
    EXPECT_EQ(e.code(), "models_request_failed");
  }
}

// ---- ChatGPT ---------------------------------------------------------------------------------------------------

const Json kDevice = {{"device_code", "dev-code-secret-1"},
                      {"user_code", "WXYZ-1234"},
                      {"verification_uri", "https://auth.example/activate"},
                      {"interval", 2},
                      {"expires_in", 300}};

TEST_F(ProviderLoginApiTest, ChatgptDeviceLoginCreatesAConfigurationThatAnswersThroughTheBackend) {
  chatgpt_auth_.always("POST", "/api/accounts/deviceauth/usercode", CannedReply::json(kDevice));
  const HttpResult started = post_as("/chatgpt/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), (Json{{"user_code", "WXYZ-1234"},
                                  {"verification_uri", "https://auth.example/activate"},
                                  {"verification_uri_complete", nullptr},
                                  {"interval", 2},
                                  {"expires_in", 300}}));
  EXPECT_TRUE(opened_.empty());

  chatgpt_auth_.push("POST", "/oauth/token", CannedReply::json({{"error", "authorization_pending"}}, 400));
  EXPECT_EQ(post_as("/chatgpt/poll").json(), (Json{{"status", "pending"},
                                                   {"model_config_id", nullptr},
                                                   {"default_model", nullptr},
                                                   {"available_models", Json::array()}}));
  // Another user or tenant has no pending login of its own.
  EXPECT_EQ(post_as("/chatgpt/poll", "user_admin2").json()["detail"], "登入流程不存在,請重新開始。");
  EXPECT_EQ(post_as("/chatgpt/poll", "user_b").json()["detail"], "登入流程不存在,請重新開始。");

  chatgpt_auth_.push("POST", "/oauth/token",
                     CannedReply::json({{"access_token", "chatgpt-access-tok-1"},
                                        {"refresh_token", "chatgpt-refresh-tok-1"},
                                        {"id_token", testing::chatgpt_id_token("acct-peer-42")},
                                        {"expires_in", 3600}}));
  const HttpResult done = post_as("/chatgpt/poll");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["status"], "authorized");
  EXPECT_EQ(done.json()["default_model"], "gpt-5-codex");
  EXPECT_EQ(done.json()["available_models"], Json::array({"gpt-5-codex", "gpt-5-codex-mini", "gpt-5"}));
  const std::string id = done.json()["model_config_id"];
  EXPECT_EQ(testing::form_field(chatgpt_auth_.requests("/oauth/token").back().body, "device_code"),
            "dev-code-secret-1");

  const std::vector<db::ModelConfig> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].name, "ChatGPT(訂閱登入 · 實驗性)");
  EXPECT_EQ(stored[0].provider, "chatgpt_responses");
  EXPECT_EQ(stored[0].base_url, chatgpt_backend_.origin() + "/backend-api/codex");
  EXPECT_EQ(stored[0].model, "gpt-5-codex");
  EXPECT_FALSE(stored[0].is_default);  // also as the tenant's first configuration
  EXPECT_EQ(security::decrypt_secret(stored[0].api_key_encrypted, secrets_), "__chatgpt_oauth__");

  const auto file = data_dir_ / llm::codex::codex_credentials_file_name(id);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = fs::read_file(file).value();
  EXPECT_EQ(content.find("chatgpt-access-tok-1"), std::string::npos);
  EXPECT_EQ(content.find("chatgpt-refresh-tok-1"), std::string::npos);
  EXPECT_EQ(post_as("/chatgpt/poll").json()["detail"], "登入流程不存在,請重新開始。");

  // The test route answers through the backend with the login's token and account.
  chatgpt_backend_.push("POST", "/backend-api/codex/responses",
                        CannedReply::json(testing::responses_answer("連線成功")));
  const HttpResult tested =
      as("user_admin").post("/api/enterprise/model-configs/" + id + "/test?tenant_id=tenant_a", Json::object());
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json()["success"], true) << tested.body;
  EXPECT_EQ(tested.json()["output"], "連線成功");
  const http::Request sent = chatgpt_backend_.requests("/backend-api/codex/responses").at(0);
  EXPECT_EQ(sent.headers.get("Authorization"), "Bearer chatgpt-access-tok-1");
  EXPECT_EQ(sent.headers.get("ChatGPT-Account-ID"), "acct-peer-42");
  EXPECT_EQ(json::parse(sent.body)["model"], "gpt-5-codex");

  // The tenant still has no default: the next minted configuration becomes it.
  openai_.always("GET", "/v1/models", CannedReply::json({{"data", Json::array({Json{{"id", "gpt-4.1"}}})}}));
  ASSERT_EQ(post("/openai/connect", Json{{"tenant_id", "tenant_a"}, {"api_key", "sk-openai-key-3"}}).status, 200);
  EXPECT_TRUE(rows().back().is_default);
}

TEST_F(ProviderLoginApiTest, ChatgptPollFailuresClearThePendingLogin) {
  chatgpt_auth_.always("POST", "/api/accounts/deviceauth/usercode", CannedReply::json(kDevice));
  ASSERT_EQ(post_as("/chatgpt/start").status, 200);
  chatgpt_auth_.push("POST", "/oauth/token", CannedReply::json({{"error", "expired_token"}}, 400));
  EXPECT_EQ(post_as("/chatgpt/poll").json()["detail"], "登入已逾時或被拒絕,請重新開始。");
  EXPECT_EQ(post_as("/chatgpt/poll").json()["detail"], "登入流程不存在,請重新開始。");

  // Expired locally: no request is made.
  ASSERT_EQ(post_as("/chatgpt/start").status, 200);
  const std::size_t polls = chatgpt_auth_.count("/oauth/token");
  now_ = now_ + 301;
  EXPECT_EQ(post_as("/chatgpt/poll").json()["detail"], "登入已逾時,請重新開始。");
  EXPECT_EQ(chatgpt_auth_.count("/oauth/token"), polls);
  EXPECT_EQ(post_as("/chatgpt/poll").json()["detail"], "登入流程不存在,請重新開始。");

  chatgpt_auth_.push("POST", "/api/accounts/deviceauth/usercode", CannedReply::json({{"error", "x"}}, 500));
  EXPECT_EQ(post_as("/chatgpt/start").json()["detail"], "取得裝置授權碼失敗(HTTP 500)。");
  EXPECT_TRUE(rows().empty());
}

class ProviderLoginBrokenStoreTest : public ProviderLoginApiTest {
 protected:
  ProviderLoginBrokenStoreTest() : ProviderLoginApiTest(true) {}
};

TEST_F(ProviderLoginBrokenStoreTest, AFailedCredentialsSaveAnswers500AndLeavesNoRow) {
  chatgpt_auth_.always("POST", "/api/accounts/deviceauth/usercode", CannedReply::json(kDevice));
  chatgpt_auth_.always("POST", "/oauth/token", CannedReply::json({{"access_token", "at"}, {"refresh_token", "rt"}}));
  ASSERT_EQ(post_as("/chatgpt/start").status, 200);
  const HttpResult r = post_as("/chatgpt/poll");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "登入成功但憑證儲存失敗,請重試。");
  EXPECT_TRUE(rows().empty());
}

TEST(ProviderLoginApplication, TheApplicationServesTheLoginsWithItsProviderAddresses) {
  testing::ScriptedService auth;
  auth.always("POST", "/api/accounts/deviceauth/usercode", CannedReply::json(kDevice));
  testing::ApplicationFixture fixture;
  ApplicationConfig config = fixture.app_config();
  config.providers.chatgpt.auth_base = auth.origin();
  config.opener.headless = [] { return true; };
  http::Router app = build_application(config);
  testing::TestServer server{app};
  const HttpResult login = server.client().post(
      "/api/auth/login", {{"tenant_id", "tenant_demo"}, {"username", "admin"}, {"password", "plokt"}});
  ASSERT_EQ(login.status, 200) << login.body;
  testing::TestClient client = server.client();
  client.bearer(login.json()["token"].get<std::string>());
  const HttpResult started = client.post(std::string(kBase) + "/chatgpt/start", Json{{"tenant_id", "tenant_demo"}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["user_code"], "WXYZ-1234");
  EXPECT_EQ(auth.count("/api/accounts/deviceauth/usercode"), 1u);
  EXPECT_EQ(
      client.post(std::string(kBase) + "/anthropic/start", Json{{"tenant_id", "tenant_demo"}}).json()["browser_opened"],
      false);
}

// ---- log hygiene -------------------------------------------------------------------------------------------------

TEST_F(ProviderLoginApiTest, LogsNeverHoldTokensCodesVerifiersOrKeys) {
  StderrCapture capture(data_dir_ / "stderr.log");
  // Anthropic: a failing first endpoint, an opener that fails naming the URL, then a login that succeeds.
  opener_fails_ = true;
  console_.always("POST", "/v1/oauth/token", CannedReply::json({{"access_token", "planted-ant-access"}}));
  claude_.always("POST", "/v1/oauth/token", CannedReply::json({{"error", "busy"}}, 503));
  anthropic_api_.always("POST", "/api/oauth/claude_cli/create_api_key",
                        CannedReply::json({{"raw_key", "sk-ant-planted-rawkey-9"}}));
  const std::string url = post_as("/anthropic/start").json()["authorize_url"];
  const std::string state = query_value(url, "state");
  EXPECT_EQ(post("/anthropic/complete", Json{{"tenant_id", "tenant_a"}, {"pasted", "planted-code#wrong"}}).status, 400);
  EXPECT_EQ(
      post("/anthropic/complete", Json{{"tenant_id", "tenant_a"}, {"pasted", "planted-paste-code#" + state}}).status,
      200);
  const std::string verifier = json::parse(console_.requests("/v1/oauth/token").at(0).body)["code_verifier"];
  // OpenAI: a refused key.
  openai_.push("GET", "/v1/models", CannedReply::json({{"error", "bad"}}, 401));
  EXPECT_EQ(post("/openai/connect", Json{{"tenant_id", "tenant_a"}, {"api_key", "sk-planted-openai-3"}}).status, 400);
  // ChatGPT: a login whose token the backend refuses.
  chatgpt_auth_.always("POST", "/api/accounts/deviceauth/usercode",
                       CannedReply::json(testing::with_fields(kDevice, {{"device_code", "planted-device-code"}})));
  chatgpt_auth_.push("POST", "/oauth/token",
                     CannedReply::json({{"access_token", "planted-chatgpt-access"},
                                        {"refresh_token", "planted-chatgpt-refresh"},
                                        {"expires_in", 3600}}));
  chatgpt_backend_.push("POST", "/backend-api/codex/responses",
                        CannedReply::json({{"error", {{"code", "token_expired"}}}}, 401));
  ASSERT_EQ(post_as("/chatgpt/start").status, 200);
  const std::string id = post_as("/chatgpt/poll").json()["model_config_id"];
  const HttpResult tested =
      as("user_admin").post("/api/enterprise/model-configs/" + id + "/test?tenant_id=tenant_a", Json::object());
  EXPECT_EQ(tested.json()["success"], false);

  const std::string logged = capture.text();
  EXPECT_NE(logged.find("token 端點"), std::string::npos) << logged;
  EXPECT_NE(logged.find("開瀏覽器失敗"), std::string::npos) << logged;
  EXPECT_NE(logged.find("OpenAI 連接失敗:invalid_key"), std::string::npos) << logged;
  for (const std::string& secret : {std::string("planted-ant-access"), std::string("sk-ant-planted-rawkey-9"),
                                    std::string("planted-code"), std::string("planted-paste-code"), state, verifier,
                                    std::string("sk-planted-openai-3"), std::string("planted-device-code"),
                                    std::string("planted-chatgpt-access"), std::string("planted-chatgpt-refresh")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in:\n" << logged;
  }
}

}  // namespace provider_logins_test
}  // namespace quorvia::api
