// Pieces the files of the streamed chat turn share (chat_stream.cc, the relay, the worker and the ended turns).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/chat_stream.h"
#include "app/common/json.h"
#include "app/common/time.h"
#include "app/db/models/conversations.h"
#include "app/db/value.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::api {

using Clock = std::chrono::steady_clock;

const runtime_logging::Logger& chat_log();

// A payload value as trimmed text; "" for a missing or non-text value.
std::string payload_text(const Json& payload, const char* key);

std::vector<db::Param> type_params(const auto& types) {
  std::vector<db::Param> out;
  for (std::string_view t : types) out.emplace_back(std::string(t));
  return out;
}

// An agent_events row of the session: its type, payload and time of creation.
db::AgentEvent event_row(std::string_view tenant_id, std::string_view session_id, std::string_view event_type,
                         Json payload, Timestamp at);

// The payload of a turn's "stream_interrupted" row.
Json interruption_payload(const ResolvedTurnIds& ids, std::string_view reason, const Json& error_details);

}  // namespace quorvia::api
