// OAuth helpers shared by the store login and the provider logins: PKCE pairs (RFC 7636, method S256), states,
// the short verification code shown on both sides of a store login, and the URL helpers of a loopback redirect
// (RFC 8252). Nothing here logs; callers log only what sanitize_url_for_logging gives them.
#pragma once

#include <string>
#include <string_view>

namespace quorvia::oauth {

inline constexpr const char* kClientId = "quorvia-desktop";  // the store's public client: no secret exists
inline constexpr const char* kScope = "packs:read offline_access";
inline constexpr const char* kCallbackPath = "/api/store/oauth/callback";
inline constexpr int kLoginTtlSeconds = 600;
inline constexpr std::size_t kVerificationCodeLength = 4;
inline constexpr const char* kRedactedUrlValue = "<redacted>";

struct PkceCodes {
  std::string code_verifier;
  std::string code_challenge;
};

// 64 secure random bytes as unpadded base64url (86 characters), and its S256 challenge.
PkceCodes generate_pkce();
// Unpadded base64url (43 characters) of the SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view code_verifier);
// 32 secure random bytes as unpadded base64url (43 characters).
std::string generate_state();
// The first 4 characters of the base32 form of SHA-256(state); the store computes the same.
std::string verification_code_from_state(std::string_view state);
// Constant-time comparison of two states (or any two secrets of the flow).
bool states_equal(std::string_view a, std::string_view b);

// "{store}/api/auth/oauth2/authorize?" + the form-encoded query client_id, response_type, redirect_uri, state,
// code_challenge, code_challenge_method, scope, prompt (in this order); trailing "/" of the base dropped.
std::string build_authorize_url(std::string_view store_base_url, std::string_view redirect_uri, const PkceCodes& pkce,
                                std::string_view state);

// True for "127.0.0.1" and "::1", brackets allowed around the latter; "localhost" is not an address literal.
bool is_loopback_host(std::string_view hostname);
// "http://{host}:{port}/api/store/oauth/callback", an IPv6 host put in brackets.
std::string build_redirect_uri(std::string_view hostname, int port);

// Whether a query key names a secret of the flow (compared lower-cased).
bool is_sensitive_query_key(std::string_view key);
// The URL as it may be logged: every sensitive query value replaced by "<redacted>" (then form-encoded), the
// fragment dropped; a URL without a query unchanged; "<redacted>" for the whole URL when it cannot be read.
std::string sanitize_url_for_logging(std::string_view url) noexcept;

}  // namespace quorvia::oauth
