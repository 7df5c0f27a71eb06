#include "app/runtime_logging/background_work.h"

#include <memory>
#include <utility>

#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::runtime_logging {

BackgroundWork::Entry::Entry(Entry&& other) noexcept : work_(std::exchange(other.work_, nullptr)), at_(other.at_) {}

void BackgroundWork::Entry::end() {
  BackgroundWork* work = std::exchange(work_, nullptr);
  if (work == nullptr) return;
  // Told under the lock: a waiter that sees the count empty may destroy the tracker as soon as it has the lock.
  std::lock_guard lock(work->mutex_);
  work->running_.erase(at_);
  work->ended_.notify_all();
}

std::optional<BackgroundWork::Entry> BackgroundWork::enter(std::string identity, bool unique) {
  std::lock_guard lock(mutex_);
  if (unique && running_.contains(identity)) return std::nullopt;
  return Entry(this, running_.insert(std::move(identity)));
}

bool BackgroundWork::start(std::string thread_name, std::string identity, std::function<void()> body, bool unique) {
  std::optional<Entry> entry = enter(std::move(identity), unique);
  if (!entry) return false;
  // Shared, as a thread body must be copyable; the piece ends once the body and its captures are gone.
  auto held = std::make_shared<Entry>(std::move(*entry));
  start_thread(std::move(thread_name), [held, body = std::move(body)]() mutable {
    body();
    body = nullptr;
    held->end();
  }).detach();
  return true;
}

std::size_t BackgroundWork::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::vector<std::string> BackgroundWork::running_identities() const {
  std::lock_guard lock(mutex_);
  return {running_.begin(), running_.end()};
}

bool BackgroundWork::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [this] { return running_.empty(); });
}

}  // namespace quorvia::runtime_logging
