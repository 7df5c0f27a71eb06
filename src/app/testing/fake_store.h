// A scripted fake of the maker's store on an HttpStub: the OAuth endpoints of the public client "quorvia-desktop"
// (authorize with automatic approval, token with real PKCE S256 checks and rotating refresh tokens, revoke),
// pairing by code and the entitlement list on the tokens it issued. Every request is recorded by the stub; a test
// scripts a different answer for a path with stub().on(...).
//
//   testing::FakeStore store;
//   store.add_pairing_code("ABCD-1234");
//   ... point the application at store.origin() ...
//   EXPECT_EQ(store.count("POST", "/api/auth/oauth2/token"), 1);
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/testing/http_stub.h"

namespace quorvia::testing {

class FakeStore {
 public:
  FakeStore();

  HttpStub& stub() { return stub_; }
  // The store's own handlers back in place of scripted ones, token answers as at the start, requests forgotten;
  // issued tokens stay valid.
  void reset();
  std::string origin() const { return stub_.origin(); }
  std::vector<http::Request> requests() const { return stub_.requests(); }
  // Requests of this method and path so far.
  int count(const std::string& method, const std::string& path) const;

  // A code that /api/pairing/redeem accepts (exactly as given).
  void add_pairing_code(const std::string& code);
  // The account's device limit is reached: a redeem without replaceExisting answers 409 with this device list.
  void set_device_limit_reached(Json devices);

  // An authorisation code for this PKCE challenge and redirect URI, as the authorize page gives after approval.
  std::string issue_code(const std::string& code_challenge, const std::string& redirect_uri);
  // A fresh token pair as a completed login holds it (expiry as expires_in() says).
  std::pair<std::string, std::string> issue_tokens();

  // What token answers carry: the lifetime of access tokens, and whether a refresh token comes with them.
  void set_expires_in(int seconds);
  void set_send_refresh_token(bool send);
  // How long the token endpoint waits before it answers (to make concurrent refreshes overlap).
  void set_token_delay(std::chrono::milliseconds delay);
  // Every access token issued so far is refused from now on (entitlements answer 401).
  void expire_access_tokens();

  bool refresh_token_valid(const std::string& token) const;
  bool access_token_valid(const std::string& token) const;
  std::vector<std::string> revoked_tokens() const;
  // Every token and code this fake has handed out (for checks that none of them reached a log).
  std::vector<std::string> secrets_issued() const;

 private:
  http::Response authorize(const http::Request& request);
  http::Response token(const http::Request& request);
  http::Response revoke(const http::Request& request);
  http::Response redeem(const http::Request& request);
  http::Response entitlements(const http::Request& request);
  Json token_answer_locked();

  struct PendingCode {
    std::string challenge;
    std::string redirect_uri;
  };

  mutable std::mutex mutex_;
  std::set<std::string> pairing_codes_;
  std::optional<Json> device_limit_;
  std::map<std::string, PendingCode> codes_;
  std::set<std::string> access_tokens_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> device_tokens_;
  std::vector<std::string> revoked_;
  std::vector<std::string> issued_;
  int expires_in_ = 3600;
  bool send_refresh_token_ = true;
  std::chrono::milliseconds token_delay_{0};
  int serial_ = 0;
  HttpStub stub_;  // last: its server stops before the state above goes away
};

}  // namespace quorvia::testing
