#include "app/core/reply_lock.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quorvia::core {

namespace detail {

struct ReplyLockEntry {
  std::string session_id;
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters; the entry goes when the last one leaves
};

}  // namespace detail

namespace {

struct ReplyLockRegistry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<detail::ReplyLockEntry>, std::less<>> entries;
};

ReplyLockRegistry& registry() {
  static ReplyLockRegistry* r = new ReplyLockRegistry();  // never destroyed: worker threads may unlock during exit
  return *r;
}

detail::ReplyLockEntry* join(std::string_view session_id) {
  ReplyLockRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(session_id);
  if (it == r.entries.end()) {
    auto entry = std::make_unique<detail::ReplyLockEntry>();
    entry->session_id = std::string(session_id);
    it = r.entries.emplace(entry->session_id, std::move(entry)).first;
  }
  ++it->second->users;
  return it->second.get();
}

// The entry may be erased here: the caller no longer touches it afterwards.
void leave(detail::ReplyLockEntry* entry) {
  ReplyLockRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  if (--entry->users > 0) return;
  auto it = r.entries.find(entry->session_id);
  if (it != r.entries.end()) r.entries.erase(it);
}

}  // namespace

ReplyLock lock_reply(std::string_view session_id) {
  detail::ReplyLockEntry* entry = join(session_id);
  // Taken outside the registry lock, so a wait for one session never holds up the others.
  entry->mutex.lock();
  return ReplyLock(entry);
}

ReplyLock::ReplyLock(ReplyLock&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

ReplyLock& ReplyLock::operator=(ReplyLock&& other) noexcept {
  if (this != &other) {
    unlock();
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

ReplyLock::~ReplyLock() { unlock(); }

void ReplyLock::unlock() {
  if (entry_ == nullptr) return;
  detail::ReplyLockEntry* entry = std::exchange(entry_, nullptr);
  entry->mutex.unlock();
  leave(entry);
}

std::size_t reply_lock_users(std::string_view session_id) {
  ReplyLockRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(session_id);
  return it == r.entries.end() ? 0 : it->second->users;
}

std::size_t reply_lock_registry_size() {
  ReplyLockRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.size();
}

}  // namespace quorvia::core
