// The error every check and handler throws to end a request: it becomes the status and {"detail": ...}.
// The detail is a text; routes that answer a structured detail use HttpError::json.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json.h"

namespace quorvia::http {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail) : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}

  // {"detail": <value>} with any JSON value; detail() is then its compact text.
  static HttpError json(int status, Json detail) {
    HttpError e(status, quorvia::json::dump_compact(detail));
    e.json_detail_ = std::move(detail);
    return e;
  }

  // Extra response headers (e.g. Allow on a 405).
  HttpError& with_header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  int status() const { return status_; }
  const std::string& detail() const { return detail_; }
  const std::optional<Json>& json_detail() const { return json_detail_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  int status_;
  std::string detail_;
  std::optional<Json> json_detail_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace quorvia::http
