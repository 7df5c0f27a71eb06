/*
 * Keeps the cancel marks and the live watches in one process-wide set under one mutex, so that a
 * stop reaches a turn whichever of the two comes first. A cancel records its mark and raises the
 * flag of the watches already registered; a watch built later looks for earlier marks itself.
 * Clearing a mark does not lower a flag that was already raised, and a mark stays until it is
 * cleared.
 */
#include "app/core/cancellation.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace quorvia::core {

namespace {

using CancelKey = std::pair<std::string, std::string>;

struct CancellationSet {
  std::mutex mutex;
  std::set<CancelKey> marked;
  // Not owned. Each watch adds itself on construction and removes itself on destruction, both
  // under the mutex, so a cancel holding the lock cannot reach a destroyed watch.
  std::set<TurnStopWatch*> watches;
};

CancellationSet& cancellations() {
  static CancellationSet* set = new CancellationSet();  // never destroyed: worker threads may test it during exit
  return *set;
}

}  // namespace

void cancel_chat_turn(std::string_view session_id, std::string_view turn_id) {
  if (session_id.empty() || turn_id.empty()) return;
  CancellationSet& s = cancellations();
  std::lock_guard lock(s.mutex);
  s.marked.emplace(std::string(session_id), std::string(turn_id));
  for (TurnStopWatch* watch : s.watches) {
    if (watch->session_id_ != session_id) continue;
    if (std::find(watch->turn_ids_.begin(), watch->turn_ids_.end(), turn_id) != watch->turn_ids_.end()) {
      watch->stopped_.store(true);
    }
  }
}

TurnStopWatch::TurnStopWatch(std::string session_id, std::vector<std::string> turn_ids)
    : session_id_(std::move(session_id)), turn_ids_(std::move(turn_ids)) {
  CancellationSet& s = cancellations();
  std::lock_guard lock(s.mutex);
  // Registering and looking up the marks under one lock leaves no gap: a cancel has either run
  // before, and its mark is found below, or runs after and finds this watch.
  s.watches.insert(this);
  for (const std::string& id : turn_ids_) {
    if (s.marked.contains(CancelKey(session_id_, id))) stopped_.store(true);
  }
}

TurnStopWatch::~TurnStopWatch() {
  CancellationSet& s = cancellations();
  std::lock_guard lock(s.mutex);
  s.watches.erase(this);
}

void clear_chat_turn_cancelled(std::string_view session_id, std::string_view turn_id) {
  if (session_id.empty() || turn_id.empty()) return;
  CancellationSet& s = cancellations();
  std::lock_guard lock(s.mutex);
  s.marked.erase(CancelKey(session_id, turn_id));
}

bool is_chat_turn_cancelled(std::string_view session_id, std::string_view turn_id) {
  if (session_id.empty() || turn_id.empty()) return false;
  CancellationSet& s = cancellations();
  std::lock_guard lock(s.mutex);
  return s.marked.contains(CancelKey(session_id, turn_id));
}

}  // namespace quorvia::core
