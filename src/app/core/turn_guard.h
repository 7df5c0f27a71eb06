// The turn guard: at most one turn of the chat routes in flight per tenant and named chat session, so a second
// request for a session that is still working is refused at once instead of running beside the first. A turn
// that opens a new session (either id empty) is never guarded. Lives in memory only and ends with the process.
#pragma once

#include <string>
#include <string_view>

namespace quorvia::core {

// The detail of the chat routes' 409 answer while a session's turn is in flight.
inline constexpr std::string_view TURN_IN_FLIGHT_MESSAGE = "上一轮仍在处理中，请等待当前回复完成后再试";

// True without marking anything when either id is empty; false when the pair is marked; otherwise marks it and
// answers true. The test and the mark are one step.
bool try_acquire_turn(std::string_view tenant_id, std::string_view session_id);
// Removes the mark; nothing happens for empty ids or an unmarked pair.
void release_turn(std::string_view tenant_id, std::string_view session_id);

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

 private:
  std::string tenant_id_;
  std::string session_id_;
  bool admitted_ = false;
  bool holds_mark_ = false;  // false for an admitted turn without a session
};

}  // namespace quorvia::core
