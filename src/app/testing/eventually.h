// Waiting in tests for something another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvia::testing {

// Polls the condition every millisecond until it holds; false once `timeout` has passed without it.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorvia::testing
