/*
 * Keeps one process-wide set of (tenant id, session id) pairs behind a mutex; a pair's presence in
 * that set is the whole of the guard. The free functions insert, erase and copy out pairs, and a
 * lease ties one insertion to the lifetime of an object, so moving the lease hands over the duty
 * to erase. A request without a session starts with an admitted lease that holds no mark. The
 * scope publishes that lease through a thread-local pointer, and the turn running on the same
 * thread fills it once its session exists.
 */
#include "app/core/turn_guard.h"

#include <mutex>
#include <set>
#include <utility>

namespace quorvia::core {

namespace {

using TurnKey = std::pair<std::string, std::string>;

struct TurnRegistry {
  std::mutex mutex;
  std::set<TurnKey> in_flight;
};

TurnRegistry& turn_registry() {
  static TurnRegistry* r = new TurnRegistry();  // never destroyed: worker threads may release during exit
  return *r;
}

thread_local TurnGuardLease* new_session_lease = nullptr;

}  // namespace

bool try_acquire_turn(std::string_view tenant_id, std::string_view session_id) {
  if (tenant_id.empty() || session_id.empty()) return true;
  TurnRegistry& r = turn_registry();
  std::lock_guard lock(r.mutex);
  return r.in_flight.emplace(std::string(tenant_id), std::string(session_id)).second;
}

void release_turn(std::string_view tenant_id, std::string_view session_id) {
  if (tenant_id.empty() || session_id.empty()) return;
  TurnRegistry& r = turn_registry();
  std::lock_guard lock(r.mutex);
  r.in_flight.erase(TurnKey(tenant_id, session_id));
}

std::vector<std::pair<std::string, std::string>> turns_in_flight() {
  TurnRegistry& r = turn_registry();
  std::lock_guard lock(r.mutex);
  return {r.in_flight.begin(), r.in_flight.end()};
}

TurnGuardLease TurnGuardLease::try_acquire(std::string tenant_id, std::string session_id) {
  TurnGuardLease lease;
  lease.admitted_ = try_acquire_turn(tenant_id, session_id);
  // An empty id is admitted without an insertion, so such a lease must not erase anything later.
  // This has to be worked out before the moves below, which may empty the strings.
  lease.holds_mark_ = lease.admitted_ && !tenant_id.empty() && !session_id.empty();
  lease.tenant_id_ = std::move(tenant_id);
  lease.session_id_ = std::move(session_id);
  return lease;
}

// The flags are exchanged rather than copied: a bool keeps its value when moved from, and both
// destructors would then erase the pair.
TurnGuardLease::TurnGuardLease(TurnGuardLease&& other) noexcept
    : tenant_id_(std::move(other.tenant_id_)),
      session_id_(std::move(other.session_id_)),
      admitted_(std::exchange(other.admitted_, false)),
      holds_mark_(std::exchange(other.holds_mark_, false)) {}

TurnGuardLease& TurnGuardLease::operator=(TurnGuardLease&& other) noexcept {
  if (this != &other) {
    // The old mark has to go while the ids still name it; after the assignments below they name
    // the other lease's pair.
    release();
    tenant_id_ = std::move(other.tenant_id_);
    session_id_ = std::move(other.session_id_);
    admitted_ = std::exchange(other.admitted_, false);
    holds_mark_ = std::exchange(other.holds_mark_, false);
  }
  return *this;
}

TurnGuardLease::~TurnGuardLease() { release(); }

void TurnGuardLease::release() {
  if (holds_mark_) release_turn(tenant_id_, session_id_);
  holds_mark_ = false;
}

bool TurnGuardLease::claim(std::string tenant_id, std::string session_id) {
  if (holds_mark_ || tenant_id.empty() || session_id.empty()) return false;
  if (!try_acquire_turn(tenant_id, session_id)) return false;
  admitted_ = true;
  holds_mark_ = true;
  tenant_id_ = std::move(tenant_id);
  session_id_ = std::move(session_id);
  return true;
}

NewSessionGuardScope::NewSessionGuardScope(TurnGuardLease& lease) : previous_(new_session_lease) {
  new_session_lease = &lease;
}

NewSessionGuardScope::~NewSessionGuardScope() { new_session_lease = previous_; }

void claim_new_session_guard(std::string_view tenant_id, std::string_view session_id) {
  if (new_session_lease != nullptr) new_session_lease->claim(std::string(tenant_id), std::string(session_id));
}

}  // namespace quorvia::core
