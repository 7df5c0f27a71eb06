// Waiting in tests for something another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvia::testing {

// Polls the condition every `poll` until it holds; false once `timeout` has passed without it. A costly condition
// (one that opens a database session, say) wants a slower poll, so that it does not slow the thread it waits for.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace quorvia::testing
