/*
 * Implements the responses delegate without sending a request: both generate calls ignore their
 * arguments and throw the same not-logged-in LLMError.
 */
#include "app/llm/responses_standin.h"

#include "app/llm/errors.h"

namespace quorvia::llm {
namespace {

// The noreturn mark lets generate_text, which must give a string, end without a return statement.
[[noreturn]] void fail_not_logged_in() {
  throw LLMError(std::string("[chatgpt_responses:not_logged_in] ") + kChatgptNotLoggedInMessage);
}

}  // namespace

std::string ResponsesStandin::generate_text(const std::string&, const Payload&, const std::optional<Json>&, bool,
                                            std::optional<Json>&) {
  fail_not_logged_in();
}

void ResponsesStandin::generate_text_stream(const std::string&, const Payload&, const PieceSink&) {
  fail_not_logged_in();
}

std::unique_ptr<ResponsesDelegate> make_responses_delegate(const db::ModelConfig&, const config::Settings&) {
  return std::make_unique<ResponsesStandin>();
}

}  // namespace quorvia::llm
