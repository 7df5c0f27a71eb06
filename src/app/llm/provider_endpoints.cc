/*
 * Builds the providers' full service addresses by appending fixed paths to configurable base
 * addresses. Each call computes its result anew from the record's current fields, so a changed
 * base takes effect at the next call.
 */
#include "app/llm/provider_endpoints.h"

namespace quorvia::llm {
namespace {

std::string base(const std::string& value) {
  std::string out = value;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

std::string ChatgptEndpoints::device_auth_url() const { return base(auth_base) + "/api/accounts/deviceauth/usercode"; }
std::string ChatgptEndpoints::token_url() const { return base(auth_base) + "/oauth/token"; }
std::string ChatgptEndpoints::inference_base_url() const { return base(backend_base) + "/backend-api/codex"; }

std::string AnthropicEndpoints::authorize_url() const { return base(auth_base) + "/oauth/authorize"; }
std::vector<std::string> AnthropicEndpoints::token_urls() const {
  return {base(auth_base) + "/v1/oauth/token", base(console_base) + "/v1/oauth/token"};
}
std::string AnthropicEndpoints::redirect_uri() const { return base(auth_base) + "/oauth/code/callback"; }
std::string AnthropicEndpoints::mint_url() const { return base(api_base) + "/api/oauth/claude_cli/create_api_key"; }
std::string AnthropicEndpoints::inference_base_url() const { return base(api_base) + "/v1/"; }
std::string AnthropicEndpoints::models_url() const { return base(api_base) + "/v1/models"; }

std::string OpenAiEndpoints::inference_base_url() const { return base(api_base) + "/v1/"; }
std::string OpenAiEndpoints::models_url() const { return base(api_base) + "/v1/models"; }

}  // namespace quorvia::llm
