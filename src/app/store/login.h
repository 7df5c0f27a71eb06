// The pending store login of the browser flow: at most one per installation, in memory only (a restart ends it),
// found again by its state when the browser comes back to the loopback callback.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/common/oauth_pkce.h"

namespace quorvia::store {

struct PendingLogin {
  std::string state;
  std::string code_verifier;  // wiped once a result is recorded or the login is cleared
  std::string redirect_uri;
  std::string authorize_url;  // a repeated start opens the same page again
  std::string verification_code;
  double created_at = 0;              // monotonic seconds
  std::optional<std::string> result;  // "done" or "failed:{reason}"
};

// Seconds on a monotonic clock.
double monotonic_seconds_now();

class StoreLogins {
 public:
  explicit StoreLogins(std::function<double()> monotonic_clock = monotonic_seconds_now);

  // The pending login that is still live (not expired, no result), with created false; else a new one that
  // replaces any previous record, with created true.
  std::pair<PendingLogin, bool> start_login(const std::string& store_base_url, const std::string& redirect_uri);
  // The pending login, or none; an expired one is dropped first.
  std::optional<PendingLogin> peek_pending();
  // The pending login when it is live, has no result and its state equals `state` (constant-time); else none.
  std::optional<PendingLogin> take_for_callback(const std::string& state);
  // The first result is final: nothing happens without a pending login or when it already has one.
  void finish(const std::string& result);
  void clear();

 private:
  bool expired(const PendingLogin& login) const;

  std::function<double()> clock_;
  std::mutex mutex_;
  std::optional<PendingLogin> pending_;
};

}  // namespace quorvia::store
