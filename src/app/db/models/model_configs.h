// Model endpoint configurations of a tenant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// One model endpoint of a tenant.
struct ModelConfig {
  static constexpr std::string_view kTable = "model_configs";
  static constexpr std::string_view kIdPrefix = "model";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string name;
  std::string provider = "openai_compatible";
  std::optional<std::string> base_url;
  // An ordinary string to this struct, which neither encrypts nor decrypts: the value has to be
  // encrypted before it is assigned and decrypted by whoever calls the endpoint.
  std::string api_key_encrypted;
  std::string model;
  // A low sampling temperature, which favours the likelier tokens and so gives steadier answers.
  double temperature = 0.2;
  std::int64_t max_output_tokens = 8192;
  Json extra_body_json = Json::object();
  // No constraint limits how many rows of a tenant have this set. Code that wants a single default
  // has to clear the flag on the old row when setting it on another.
  bool is_default = false;
  bool enabled = true;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &ModelConfig::id, primary_key);
    v.column("tenant_id", &ModelConfig::tenant_id, indexed);
    v.column("name", &ModelConfig::name);
    v.column("provider", &ModelConfig::provider);
    v.column("base_url", &ModelConfig::base_url);
    v.column("api_key_encrypted", &ModelConfig::api_key_encrypted);
    v.column("model", &ModelConfig::model);
    v.column("temperature", &ModelConfig::temperature);
    v.column("max_output_tokens", &ModelConfig::max_output_tokens);
    v.column("extra_body_json", &ModelConfig::extra_body_json);
    v.column("is_default", &ModelConfig::is_default);
    v.column("enabled", &ModelConfig::enabled);
    v.column("created_at", &ModelConfig::created_at);
    v.column("updated_at", &ModelConfig::updated_at);
  }
};

}  // namespace quorvia::db
