// The session title summariser: a background pass that asks the model for a short Chinese title of a new
// conversation from its first messages, and writes it only into a session that is still untitled. At most one pass
// runs per (tenant, user, session); it never blocks a turn and never reports a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime_logging/background_work.h"
#include "app/common/json.h"
#include "app/core/agent_loop.h"
#include "app/db/session.h"

namespace quorvia::core {

inline constexpr std::string_view kSessionTitleSummaryEvent = "session_title_summarized";
inline constexpr std::size_t kSessionTitleMessageLimit = 6;
inline constexpr std::size_t kSessionTitleContentCharLimit = 1200;
inline constexpr std::size_t kSessionAutoTitleCharLimit = 24;
extern const std::string kSessionTitlePrompt;

// How long a pass looks for the session's first user message (the turn may not have committed it yet).
struct SessionTitleTimings {
  int attempts = 8;
  std::chrono::milliseconds interval{250};
};

// Trimmed; quote runs off both ends; line breaks, tabs and "：:。，,；;" made blanks; blanks collapsed; first 24
// characters.
std::string normalize_auto_title(std::string_view title);

// Whether the turns' call points start passes. On unless switched off (the test binary switches it off for its
// tests, since a pass asks the model beside the turn and would take answers scripted for the turn).
void set_session_title_summaries_enabled(bool enabled);
bool session_title_summaries_enabled();

// Returns at once (nothing while passes are switched off); starts a pass on a thread of its own unless the session id
// is empty or a pass for the same key runs already.
void schedule_session_title_summary(const AgentLoopContext& context, std::string_view tenant_id,
                                    std::string_view user_id, std::string_view session_id,
                                    std::optional<std::string> agent_id, SessionTitleTimings timings = {});
// One pass on the calling thread; whether it wrote a title. Never throws.
bool summarize_session_title_once(const AgentLoopContext& context, const std::string& tenant_id,
                                  const std::string& user_id, const std::string& session_id,
                                  const std::optional<std::string>& agent_id, SessionTitleTimings timings = {});

// Passes still running, one per session key, and a bounded wait for all of them (tests and shut-down); whether
// they ended.
runtime_logging::BackgroundWork& session_title_summaries();
bool wait_session_title_summaries_ended(std::chrono::milliseconds timeout);

}  // namespace quorvia::core
