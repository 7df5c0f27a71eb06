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

// The skill context {skill_id, skill_version, node_id} of an assistant message, from the rows of the turn that
// produced it (a missing version filled from the tenant's skill); none for a reply outside a skill.
std::optional<Json> skill_context_for_assistant_message(db::Session& session, std::string_view tenant_id,
                                                        std::string_view session_id, std::string_view message_id);

}  // namespace quorvia::api
