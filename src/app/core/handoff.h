// The human side of a handoff: the inbox of requests a user may answer, the reply, and the background resume that
// feeds the reply into the conversation as its next turn. Refusals are http::HttpError values, all thrown before
// anything is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/runtime_logging/background_work.h"
#include "app/common/json.h"
#include "app/db/database.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/db/session.h"
#include "app/session/session_schema.h"

namespace quorvia::core {

inline constexpr std::size_t kHandoffInboxLimit = 200;
inline constexpr std::size_t kHandoffReplyPreviewChars = 180;
inline constexpr std::size_t kHandoffSummaryReplyChars = 120;
inline constexpr std::size_t kHandoffResumeErrorChars = 300;
inline constexpr std::string_view kHandoffResumeChannel = "human_handoff_resume";

// The reply body.
struct HumanHandoffReplyRequest {
  std::string tenant_id;
  std::string reply;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("reply", reply, rec::required);
  }
};

// What the resume needs: its own database sessions and the blocking turn.
struct HandoffResumer {
  db::Database database;
  std::function<session::ChatTurnResponse(db::Session&, const session::ChatTurnRequest&)> run_turn;
  // While a user's turn holds the session's turn guard the resume waits, trying again this often, at most
  // `guard_wait` in all (then the resume fails).
  std::chrono::milliseconds guard_retry{500};
  std::chrono::milliseconds guard_wait{std::chrono::minutes(30)};
};

Json human_handoff_read(const db::HumanHandoffRequest& row);

// The requests of the tenant the user may see with this status ("all": every status), newest update first, at
// most 200.
Json list_human_handoffs(db::Session& db, std::string_view tenant_id, const db::User& user,
                         std::string_view status = "pending");

// Answers the request and starts its resume; the request's read form after the reply. Of two replies racing for
// one request, one gets 409 "Handoff request is not pending".
Json reply_human_handoff(db::Session& db, const HandoffResumer& resumer, std::string_view tenant_id,
                         const db::User& user, std::string_view handoff_id, std::string_view reply);

// The resume on the calling thread (started at most once per request); any failure is recorded on the request.
void resume_human_handoff(const HandoffResumer& resumer, const std::string& tenant_id, const std::string& handoff_id);
// The same on a thread of its own; returns at once.
void resume_human_handoff_async(const HandoffResumer& resumer, const std::string& tenant_id,
                                const std::string& handoff_id);
// Resume threads still running, and a bounded wait for all of them (tests and shut-down); whether they ended.
runtime_logging::BackgroundWork& handoff_resumes();
bool wait_handoff_resumes_ended(std::chrono::milliseconds timeout);

}  // namespace quorvia::core
