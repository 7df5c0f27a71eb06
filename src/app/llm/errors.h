// The failure type of every model request that fails or gives no usable answer. Its message is one diagnostic
// line, already cleaned of keys and other secrets.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvia::llm {

class LLMError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvia::llm
