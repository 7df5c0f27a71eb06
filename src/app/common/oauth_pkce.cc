/*
 * Produces the random values, digests and URLs of an authorization-code login and strips secrets
 * from URLs bound for logs. A login starts with a verifier and its challenge plus a state; the
 * challenge and state travel in the authorize URL, while the verifier stays with the caller until
 * the token exchange. The functions keep nothing between calls, so the caller holds the pair and
 * the state until the callback arrives.
 */
#include "app/common/oauth_pkce.h"

#include <array>

#include "app/common/encoding.h"
#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/common/url.h"

namespace quorvia::oauth {

namespace {

// Entries must be lower case, since only the incoming key is lowered before the comparison. The
// array size must match the list: a larger one would leave empty entries, which match a nameless
// pair.
constexpr std::array<std::string_view, 12> kSensitiveUrlQueryKeys = {
    "key",          "code",          "state",         "token",         "api_key",       "id_token",
    "access_token", "client_secret", "code_verifier", "refresh_token", "subject_token", "requested_token"};

std::string strip_brackets(std::string_view host) {
  // The size test comes first because front() and back() are undefined on an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// A query piece as the usual form decoding reads it: "+" is a space, then %XX escapes.
std::string form_decode(std::string_view piece) { return enc::percent_decode(text::replace_all(piece, "+", " ")); }

}  // namespace

std::string pkce_challenge(std::string_view code_verifier) {
  return enc::base64url_encode(enc::sha256(code_verifier), false);
}

PkceCodes generate_pkce() {
  PkceCodes codes;
  codes.code_verifier = enc::base64url_encode(random_bytes(64), false);
  // The hash covers the encoded text and not the 64 raw bytes, because the server hashes the
  // verifier string it is sent.
  codes.code_challenge = pkce_challenge(codes.code_verifier);
  return codes;
}

std::string generate_state() { return enc::base64url_encode(random_bytes(32), false); }

std::string verification_code_from_state(std::string_view state) {
  return enc::base32_encode(enc::sha256(state)).substr(0, kVerificationCodeLength);
}

bool states_equal(std::string_view a, std::string_view b) { return enc::constant_time_equals(a, b); }

std::string build_authorize_url(std::string_view store_base_url, std::string_view redirect_uri, const PkceCodes& pkce,
                                std::string_view state) {
  std::string base(store_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const url::QueryParams query = {{"client_id", kClientId},
                                  {"response_type", "code"},
                                  {"redirect_uri", std::string(redirect_uri)},
                                  {"state", std::string(state)},
                                  {"code_challenge", pkce.code_challenge},
                                  {"code_challenge_method", "S256"},
                                  {"scope", kScope},
                                  {"prompt", "consent"}};
  return base + "/api/auth/oauth2/authorize?" + url::form_encode(query);
}

bool is_loopback_host(std::string_view hostname) {
  if (hostname.empty()) return false;
  // The comparison is textual, so other spellings such as "0:0:0:0:0:0:0:1" are refused.
  const std::string host = strip_brackets(hostname);
  return host == "127.0.0.1" || host == "::1";
}

std::string build_redirect_uri(std::string_view hostname, int port) {
  std::string host(hostname);
  // A colon is taken as the mark of an IPv6 address, so the host must come without a port. The
  // bracket test keeps "[::1]" from being wrapped twice.
  if (host.find(':') != std::string::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']')) {
    host = "[" + host + "]";
  }
  return "http://" + host + ":" + std::to_string(port) + kCallbackPath;
}

bool is_sensitive_query_key(std::string_view key) {
  const std::string lower = text::ascii_lower(key);
  for (std::string_view sensitive : kSensitiveUrlQueryKeys) {
    if (lower == sensitive) return true;
  }
  return false;
}

std::string sanitize_url_for_logging(std::string_view url) noexcept {
  try {
    std::string_view rest = url;
    // The fragment goes first, so that a "?" inside it is not taken for the start of the query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos || question + 1 == rest.size()) return std::string(url);
    const std::string_view head = rest.substr(0, question);
    url::QueryParams pairs;
    // Splitting precedes decoding; a "%26" inside a value therefore cannot start a new pair.
    for (const std::string& piece : text::split(rest.substr(question + 1), "&")) {
      if (piece.empty()) continue;
      const std::size_t eq = piece.find('=');
      // Decoding the key before the check lets "c%6Fde" be recognised as "code". Without "=",
      // substr takes the whole piece as the key.
      std::string key = form_decode(std::string_view(piece).substr(0, eq));
      std::string value = eq == std::string::npos ? std::string() : form_decode(std::string_view(piece).substr(eq + 1));
      if (is_sensitive_query_key(key)) value = kRedactedUrlValue;
      pairs.emplace_back(std::move(key), std::move(value));
    }
    return std::string(head) + "?" + url::form_encode(pairs);
  } catch (...) {
    // An exception leaving a noexcept function would end the program, so a failure gives up the
    // whole URL instead.
    return kRedactedUrlValue;
  }
}

}  // namespace quorvia::oauth
