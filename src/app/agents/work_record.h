// A staff member's work record for the calling user: the user's replies from the agent (counted per local day of
// a time zone), the resources the agent was given and its scheduled runs, as one timeline.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/agents/agent_records.h"
#include "app/common/time.h"
#include "app/db/models/accounts.h"

namespace quorvia::db {
class Session;
}

namespace quorvia::agents {

// True when `name` is an IANA zone of the zone database. The name is compared with the database's list, never
// used as a path.
bool is_known_time_zone(std::string_view name);
// The local calendar date "YYYY-MM-DD" of `t` in a known zone; nullopt for an unknown zone.
std::optional<std::string> local_date(Timestamp t, std::string_view zone_name);
// UTC ISO 8601 with "Z" ("2025-03-01T08:30:00.250000Z", the fraction left out when zero).
std::string utc_iso_z(Timestamp t);

// GET .../work-record: lookup, access, the zone (400 "Invalid timezone"), then the record as of `now`.
AgentWorkRecordRead agent_work_record(db::Session& session, const db::User& user, std::string_view tenant_id,
                                      std::string_view agent_id, std::string_view timezone, Timestamp now);

}  // namespace quorvia::agents
