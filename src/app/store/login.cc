/*
 * Keeps one browser login in memory and carries it through its stages: start_login() creates or
 * reuses it, take_for_callback() matches the returning browser by state, and finish() records the
 * outcome. Operations on the record lock mutex_ and hand out copies, so a copy does not follow
 * later changes. Expiry is checked when the record is looked at; no timer runs.
 */
#include "app/store/login.h"

#include <chrono>

namespace quorvia::store {

double monotonic_seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

StoreLogins::StoreLogins(std::function<double()> monotonic_clock) : clock_(std::move(monotonic_clock)) {}

bool StoreLogins::expired(const PendingLogin& login) const {
  // The comparison is strict: a login aged exactly kLoginTtlSeconds is still live.
  return clock_() - login.created_at > oauth::kLoginTtlSeconds;
}

std::pair<PendingLogin, bool> StoreLogins::start_login(const std::string& store_base_url,
                                                       const std::string& redirect_uri) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (pending_ && !expired(*pending_) && !pending_->result) return {*pending_, false};
  PendingLogin login;
  login.state = oauth::generate_state();
  const oauth::PkceCodes pkce = oauth::generate_pkce();
  login.code_verifier = pkce.code_verifier;
  login.redirect_uri = redirect_uri;
  login.authorize_url = oauth::build_authorize_url(store_base_url, redirect_uri, pkce, login.state);
  login.verification_code = oauth::verification_code_from_state(login.state);
  login.created_at = clock_();
  pending_ = login;
  return {login, true};
}

std::optional<PendingLogin> StoreLogins::peek_pending() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (pending_ && expired(*pending_)) {
    pending_->code_verifier.clear();
    pending_.reset();
  }
  return pending_;
}

std::optional<PendingLogin> StoreLogins::take_for_callback(const std::string& state) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!pending_ || expired(*pending_) || pending_->result) return std::nullopt;
  if (!oauth::states_equal(pending_->state, state)) return std::nullopt;
  // The record stays pending after this; finish() is what closes it to further callbacks.
  return pending_;
}

void StoreLogins::finish(const std::string& result) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!pending_ || pending_->result) return;
  // The record is kept with its result, so peek_pending() can report it until it expires or is
  // replaced.
  pending_->result = result;
  pending_->code_verifier.clear();
}

void StoreLogins::clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (pending_) pending_->code_verifier.clear();
  pending_.reset();
}

}  // namespace quorvia::store
