// The tenant's model configurations under /api/enterprise/model-configs: list, create, edit, make default,
// delete and test. Keys are stored Fernet-encrypted and only ever shown masked; one configuration is meant to be
// the tenant's default, and a delete that would leave the tenant without a usable model is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/config/settings.h"
#include "app/db/models/accounts.h"
#include "app/db/models/model_configs.h"
#include "app/security/install_secret.h"

namespace quorvia::db {
class Session;
}
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

inline constexpr std::int64_t kMaxOutputTokensCeiling = 65536;
inline constexpr const char* kDecryptFailedMask = "(無法解密，請重新輸入)";
inline constexpr const char* kModelConfigTestSystemPrompt = "你是一个连接测试助手。请用一句中文回复连接成功。";

// The base-URL rule of create and update: "base_url " and the reason a URL must not carry model traffic.
std::optional<std::string> validate_base_url(const std::optional<std::string>& base_url);
std::optional<std::string> validate_extra_body(const Json& extra_body);

struct ModelConfigCreateRequest {
  std::string tenant_id;
  std::string name;
  std::string provider = "openai_compatible";
  std::optional<std::string> base_url;
  std::string api_key;  // never printed or logged
  std::string model;
  double temperature = 0.2;
  std::int64_t max_output_tokens = 8192;
  Json extra_body = Json::object();
  bool is_default = false;
  bool enabled = true;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("name", name, rec::required);
    v("provider", provider);
    v("base_url", base_url, rec::check(validate_base_url));
    v("api_key", api_key);
    v("model", model, rec::required);
    v("temperature", temperature, rec::range(0, 2));
    v("max_output_tokens", max_output_tokens, rec::range(1, kMaxOutputTokensCeiling));
    v("extra_body", extra_body, rec::check(validate_extra_body));
    v("is_default", is_default);
    v("enabled", enabled);
  }
};

struct ModelConfigUpdateRequest {
  std::string tenant_id;
  std::optional<std::string> name;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_output_tokens;
  std::optional<Json> extra_body;
  std::optional<bool> is_default;
  std::optional<bool> enabled;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("name", name);
    v("provider", provider);
    v("base_url", base_url, rec::check(validate_base_url));
    v("api_key", api_key);
    v("model", model);
    v("temperature", temperature, rec::range(0, 2));
    v("max_output_tokens", max_output_tokens, rec::range(1, kMaxOutputTokensCeiling));
    v("extra_body", extra_body, rec::check([](const std::optional<Json>& body) -> std::optional<std::string> {
        return body ? validate_extra_body(*body) : std::nullopt;
      }));
    v("is_default", is_default);
    v("enabled", enabled);
  }
};

struct ModelConfigRead {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string provider;
  std::optional<std::string> base_url;
  std::string model;
  double temperature = 0.2;
  std::int64_t max_output_tokens = 8192;
  Json extra_body = Json::object();
  bool is_default = false;
  bool enabled = true;
  std::string api_key_masked;
  std::string created_at;
  std::string updated_at;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("tenant_id", tenant_id);
    v("name", name);
    v("provider", provider);
    v("base_url", base_url);
    v("model", model);
    v("temperature", temperature);
    v("max_output_tokens", max_output_tokens);
    v("extra_body", extra_body);
    v("is_default", is_default);
    v("enabled", enabled);
    v("api_key_masked", api_key_masked);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

struct ModelConfigTestResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> output;

  template <class V>
  void fields(V& v) {
    v("success", success);
    v("message", message);
    v("output", output);
  }
};

// What the routes need besides the request: the settings of the model client and the key of stored secrets.
struct ModelConfigKeys {
  config::Settings settings;
  security::SecretContext secrets;
};

// Clears the default flag of every configuration of the tenant but `keep`; the caller commits it together with
// the new default. Call it inside the write transaction (after session.flush()), so it sees every default.
void clear_defaults(db::Session& session, std::string_view tenant_id, std::string_view keep = "");

ModelConfigRead model_config_read(const db::ModelConfig& row, const security::SecretContext& secrets);

// The operations behind the routes, on the caller's session; each checks access, and commits what it changes.
std::vector<ModelConfigRead> list_model_configs(db::Session& session, const db::User& caller,
                                                std::string_view tenant_id, const ModelConfigKeys& keys);
ModelConfigRead create_model_config(db::Session& session, const db::User& caller,
                                    const ModelConfigCreateRequest& request, const ModelConfigKeys& keys);
ModelConfigRead update_model_config(db::Session& session, const db::User& caller, std::string_view config_id,
                                    const ModelConfigUpdateRequest& request, const ModelConfigKeys& keys);
ModelConfigRead set_default_model_config(db::Session& session, const db::User& caller, std::string_view config_id,
                                         std::string_view tenant_id, const ModelConfigKeys& keys);
void delete_model_config(db::Session& session, const db::User& caller, std::string_view config_id,
                         std::string_view tenant_id);
// A model failure is a 200 answer with success false; a key that does not decrypt passes as
// security::SecretDecryptError (the route's 500).
ModelConfigTestResponse test_model_config(db::Session& session, const db::User& caller, std::string_view config_id,
                                          std::string_view tenant_id, const ModelConfigKeys& keys);

// Without keys, get_settings() and the production secret context are looked up at each request.
void register_model_config_routes(http::Router& router, std::optional<ModelConfigKeys> keys = std::nullopt);

}  // namespace quorvia::api
