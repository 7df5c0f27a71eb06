// The error every check and handler throws to end a request: it becomes the status and {"detail": ...}.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvia::http {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail) : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

}  // namespace quorvia::http
