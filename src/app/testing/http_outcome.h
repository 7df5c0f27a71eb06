// Runs a check and says how it ended, so a table of cases can list accepted and refused calls side by side.
#pragma once

#include <functional>
#include <string>

#include "app/http/errors.h"

namespace quorvia::testing {

// "<status> <detail>" of the http::HttpError that fn throws, or "ok" when it returns. Other exceptions pass through.
inline std::string http_outcome(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const http::HttpError& e) {
    return std::to_string(e.status()) + " " + e.detail();
  }
  return "ok";
}

}  // namespace quorvia::testing
