// The reply lock of a chat session: every writer of a turn's reply (the cancel route, the turn's own stop, the
// turn's finalisation, an interruption) holds it around "has the turn a reply? -> write -> commit", each on its
// own database session, so whichever comes second sees the first one's committed reply and writes nothing. Held
// only for that short check-and-commit, never across a model, tool or network call. Process-wide, one lock per
// session id; an entry exists only while someone holds or waits for it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvia::core {

namespace detail {
struct ReplyLockEntry;
}  // namespace detail

// Holds the reply lock of one session until it is destroyed or unlocked; movable (owning nothing once moved from).
class ReplyLock {
 public:
  ReplyLock() = default;  // holds nothing
  ReplyLock(ReplyLock&& other) noexcept;
  ReplyLock& operator=(ReplyLock&& other) noexcept;
  ReplyLock(const ReplyLock&) = delete;
  ReplyLock& operator=(const ReplyLock&) = delete;
  ~ReplyLock();

  bool owns_lock() const { return entry_ != nullptr; }
  // Lets the next writer in now; later calls do nothing.
  void unlock();

 private:
  friend ReplyLock lock_reply(std::string_view session_id);
  explicit ReplyLock(detail::ReplyLockEntry* entry) : entry_(entry) {}

  detail::ReplyLockEntry* entry_ = nullptr;  // owned by the registry while this lock counts as one of its users
};

// Blocks until the calling thread holds the reply lock of `session_id`. Not re-entrant: a thread that already
// holds the lock of a session must not take it again.
ReplyLock lock_reply(std::string_view session_id);

// How many sessions currently have a reply-lock entry (held or waited for). For tests.
std::size_t reply_lock_registry_size();
// How many threads hold or wait for the reply lock of one session (0 without an entry). For tests that need a
// writer to be waiting.
std::size_t reply_lock_users(std::string_view session_id);

}  // namespace quorvia::core
