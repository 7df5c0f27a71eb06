// The cancellation set: carries the user's "stop" from the cancel route to the streamed turn running on its own
// worker thread. A mark names a chat session and whichever id the browser holds for the turn (the server turn id,
// i.e. the turn's user message id, or the client turn id). Lives in memory only and ends with the process.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::core {

// Marks the pair; nothing happens when either id is empty.
void cancel_chat_turn(std::string_view session_id, std::string_view turn_id);
// Removes the mark; nothing happens for empty ids.
void clear_chat_turn_cancelled(std::string_view session_id, std::string_view turn_id);
// Whether the pair is marked; false for empty ids.
bool is_chat_turn_cancelled(std::string_view session_id, std::string_view turn_id);

// While alive, a mark of the session with one of the turn's ids sets stopped() at once (a mark made before the
// watch began sets it from the start): what a running turn hands to the transfers it waits for.
class TurnStopWatch {
 public:
  TurnStopWatch(std::string session_id, std::vector<std::string> turn_ids);
  ~TurnStopWatch();
  TurnStopWatch(const TurnStopWatch&) = delete;
  TurnStopWatch& operator=(const TurnStopWatch&) = delete;

  const std::atomic<bool>* stopped() const { return &stopped_; }

 private:
  friend void cancel_chat_turn(std::string_view, std::string_view);
  std::string session_id_;
  std::vector<std::string> turn_ids_;
  std::atomic<bool> stopped_{false};
};

}  // namespace quorvia::core
