// Real OAuth authorisation servers for the login tests: npm oidc-provider (tests/auth_peer, installed from its
// lockfile) run on a free loopback port, either as the store (authorisation code with PKCE S256 for the public
// client "quorvia-desktop", rotating refresh tokens, revocation, pairing and the entitlement list) or as the
// ChatGPT authorisation service (device flow and refreshes, an id token carrying the account claim). Sign-in and
// consent happen on the peer's own HTML pages, in a browser of the browser harness.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/common/json.h"
#include "app/common/process.h"

namespace quorvia::testing {

// True when node and the peer's npm packages are there (installed from the lockfile on first use).
bool auth_peer_available();

class AuthPeer {
 public:
  enum class Role { kStore, kChatgpt };
  struct Options {
    int access_ttl_seconds = 3600;
    std::chrono::milliseconds token_delay{0};   // before each token answer (makes concurrent refreshes overlap)
    std::string pairing_code;                   // the one code the store's pairing accepts (store)
    std::string account_id = "acct-peer-0001";  // in the id token's account claim (chatgpt)
  };

  AuthPeer(Role role, Options options);
  explicit AuthPeer(Role role) : AuthPeer(role, Options{}) {}

  bool ready() const { return ready_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"
  // Counts of the peer's requests: {"token": {"<grant_type>:<status>": n}, "revoke": n, "entitlements": n, ...}.
  Json stats() const;
  // Token requests of this grant type that the peer answered with this status.
  int token_requests(const std::string& grant_type, int status = 200) const;
  // What the peer wrote so far (its own log; never read for secrets of ours).
  std::string output();

 private:
  int port_ = 0;
  bool ready_ = false;
  std::optional<process::Child> child_;
};

}  // namespace quorvia::testing
