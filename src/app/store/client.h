// The store client: every request this installation makes to the maker's store service. Transport failures are
// answers (503, 504 with their texts), never exceptions, so the routes can pass every answer through as it came.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/common/url.h"
#include "app/config/settings.h"

namespace quorvia::store {

// The maker's store, used when QUORVIA_STORE_URL is empty.
inline constexpr const char* kDefaultStoreUrl = "https://store.quorvia.ai";
inline constexpr std::chrono::seconds kRequestTimeout{20};

inline constexpr const char* kTimeoutText = "連線商店逾時,請稍後再試";
inline constexpr const char* kUnreachableText = "目前無法連線到卡帶商店";

// `configured` trimmed (else QUORVIA_STORE_URL trimmed, else the maker's store), every trailing "/" removed.
std::string store_base_url(std::string_view configured, const config::Settings& settings);

// Why the store must not be reached at this address (plain http to a remote host: device tokens would travel in
// clear), or nullopt when it may.
std::optional<std::string> reject_store_url(const std::string& base_url);

struct StoreResponse {
  int status = 0;
  Json payload;  // the store's JSON body, or a local {"error": ...} object
  bool ok() const { return status >= 200 && status < 300; }
};

class StoreClient {
 public:
  explicit StoreClient(std::string base_url, std::chrono::milliseconds timeout = kRequestTimeout);

  const std::string& base_url() const { return base_url_; }

  // POST /api/pairing/redeem {code, label (when given, not empty), replaceExisting (only when true)}.
  StoreResponse redeem_pairing_code(const std::string& code, const std::optional<std::string>& label,
                                    bool replace_existing) const;
  // GET /api/entitlements with the bearer token.
  StoreResponse fetch_entitlements(const std::string& token) const;
  // The token endpoint, public client: no secret is ever sent.
  StoreResponse exchange_authorization_code(const std::string& code, const std::string& code_verifier,
                                            const std::string& redirect_uri) const;
  StoreResponse refresh_access_token(const std::string& refresh_token) const;
  StoreResponse revoke_token(const std::string& token, const std::string& token_type_hint = "refresh_token") const;

 private:
  StoreResponse send_json(const std::string& method, const std::string& path, const std::optional<Json>& body,
                          const std::optional<std::string>& token) const;
  StoreResponse send_form(const std::string& path, const url::QueryParams& fields) const;

  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quorvia::store
