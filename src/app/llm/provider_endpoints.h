// The addresses of the model providers' outside services used by the logins and the ChatGPT responses path, one
// record per provider. The defaults are the providers' public addresses; the application carries them in its
// configuration so that tests can point them at loopback fakes.
#pragma once

#include <string>
#include <vector>

namespace quorvia::llm {

struct ChatgptEndpoints {
  std::string auth_base = "https://auth.openai.com";  // the authorisation service (device flow, tokens)
  std::string backend_base = "https://chatgpt.com";   // the ChatGPT service that hosts the Codex backend

  std::string device_auth_url() const;     // .../api/accounts/deviceauth/usercode
  std::string token_url() const;           // .../oauth/token
  std::string inference_base_url() const;  // .../backend-api/codex
};

struct AnthropicEndpoints {
  std::string auth_base = "https://claude.ai";                 // the authorisation host
  std::string console_base = "https://console.anthropic.com";  // the console host (second token endpoint)
  std::string api_base = "https://api.anthropic.com";          // key minting, models, inference

  std::string authorize_url() const;            // auth_base + "/oauth/authorize"
  std::vector<std::string> token_urls() const;  // "/v1/oauth/token" on the authorisation host, then the console
  std::string redirect_uri() const;             // auth_base + "/oauth/code/callback"
  std::string mint_url() const;                 // api_base + "/api/oauth/claude_cli/create_api_key"
  std::string inference_base_url() const;       // api_base + "/v1/"
  std::string models_url() const;               // api_base + "/v1/models"
};

struct OpenAiEndpoints {
  std::string api_base = "https://api.openai.com";
  std::string key_console_host = "platform.openai.com";  // named in the invalid-key message

  std::string inference_base_url() const;  // api_base + "/v1/"
  std::string models_url() const;          // api_base + "/v1/models"
};

struct ProviderEndpoints {
  ChatgptEndpoints chatgpt;
  AnthropicEndpoints anthropic;
  OpenAiEndpoints openai;
};

}  // namespace quorvia::llm
