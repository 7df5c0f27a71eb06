// Ratings of replies: the chat routes that rate and withdraw (POST and DELETE
// /api/chat/messages/{message_id}/feedback), and the workbench routes under /api/enterprise/feedback that show
// the caller's ratings with their analyses, summarise them and ask for a new analysis.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/db/session.h"
#include "app/feedback/analysis.h"

namespace quorvia {
struct ApplicationConfig;
}  // namespace quorvia

namespace quorvia::http {
class Router;
}

namespace quorvia::api {

struct FeedbackApiOptions {
  feedback::FeedbackJobContext analysis;
  async_jobs::AsyncJobQueue* queue = nullptr;  // the process's queue unless set

  static FeedbackApiOptions from_application(const ApplicationConfig& app);
};

void register_feedback_routes(http::Router& router, FeedbackApiOptions options);

}  // namespace quorvia::api
