// The turn guard: at most one turn of the chat routes in flight per tenant and chat session, so a second request
// for a session that is still working is refused at once instead of running beside the first. A request that
// names no session is admitted without a mark; its turn takes the mark of the session it opens as soon as it has
// added the row, before anyone else can know the id (NewSessionGuardScope). Lives in memory only and ends with
// the process.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::core {

// The detail of the chat routes' 409 answer while a session's turn is in flight.
inline constexpr std::string_view kTurnInFlightMessage = "上一轮仍在处理中，请等待当前回复完成后再试";

// True without marking anything when either id is empty; false when the pair is marked; otherwise marks it and
// answers true. The test and the mark are one step.
bool try_acquire_turn(std::string_view tenant_id, std::string_view session_id);
// Removes the mark; nothing happens for empty ids or an unmarked pair.
void release_turn(std::string_view tenant_id, std::string_view session_id);

// The (tenant id, session id) pairs marked now, in order: the sessions whose turns are in flight in this process.
std::vector<std::pair<std::string, std::string>> turns_in_flight();

// A guard taken by a chat route and released when the holder goes away, wherever the turn ends: the streaming
// route moves it into the worker thread that runs the turn.
class TurnGuardLease {
 public:
  TurnGuardLease() = default;  // admits nothing, holds nothing
  // try_acquire_turn for the pair; admitted() tells whether the turn may run.
  static TurnGuardLease try_acquire(std::string tenant_id, std::string session_id);

  TurnGuardLease(TurnGuardLease&& other) noexcept;
  TurnGuardLease& operator=(TurnGuardLease&& other) noexcept;
  TurnGuardLease(const TurnGuardLease&) = delete;
  TurnGuardLease& operator=(const TurnGuardLease&) = delete;
  ~TurnGuardLease();

  bool admitted() const { return admitted_; }
  explicit operator bool() const { return admitted_; }
  // Releases the mark now (a route that refuses the request after taking the guard); later calls do nothing.
  void release();
  // Takes the mark of the pair into a lease that holds none yet (the turn of a request without a session has opened
  // one); false, changing nothing, when the lease holds a mark already, either id is empty or the pair is marked.
  bool claim(std::string tenant_id, std::string session_id);

 private:
  std::string tenant_id_;
  std::string session_id_;
  bool admitted_ = false;
  bool holds_mark_ = false;  // false for an admitted turn without a session
};

// While alive, a turn on this thread that opens a new session claims that session's mark into `lease`
// (claim_new_session_guard), which then holds it until its holder releases it, as for a named session. The chat
// routes open one around the turn of a request that names no session. Scopes nest; each thread has its own.
class NewSessionGuardScope {
 public:
  explicit NewSessionGuardScope(TurnGuardLease& lease);
  NewSessionGuardScope(const NewSessionGuardScope&) = delete;
  NewSessionGuardScope& operator=(const NewSessionGuardScope&) = delete;
  ~NewSessionGuardScope();

 private:
  TurnGuardLease* previous_;
};

// Called by the turn engine once it has added the row of a new session and before the row is first committed:
// claims the pair into the lease of this thread's NewSessionGuardScope; nothing without one.
void claim_new_session_guard(std::string_view tenant_id, std::string_view session_id);

}  // namespace quorvia::core
