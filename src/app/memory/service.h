// What staff remember about the people they talk to: the rows of `memories`, listed per user and per staff
// member, and their read form (the memory context of a turn and the shape of the memories API).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/db/models/feedback.h"
#include "app/db/session.h"

namespace quorvia::memory {

// The only kinds the extractor may write and the recall returns.
inline constexpr std::array<std::string_view, 3> kAllowedMemoryKinds = {"fact", "profile", "preference"};
// Metadata `source` of a memory written by capture.
inline constexpr std::string_view kMemorySource = "model_memory_extractor";
// Key of the profile memory that holds the name the user wants to be addressed by.
inline constexpr std::string_view kProfileNameKey = "preferred_name";

bool is_allowed_memory_kind(std::string_view kind);

// The read form: {id, tenant_id, user_id, username, session_id, kind, content, importance, pinned, metadata
// ({} unless a non-empty object), created_at, updated_at (ISO 8601)}.
Json memory_read(const db::MemoryRecord& record);

// Rows in their order, without the later ones that repeat an earlier row's user, kind, staff member (from the
// metadata only) and reading key. The reading key is the metadata `key` (trimmed, when non-blank text), else
// "summary" for a "summary" row, else the row's id, so rows without a key are never merged.
std::vector<db::MemoryRecord> memory_rows_for_read(const std::vector<db::MemoryRecord>& rows);

// The staff member named by the metadata `agent_id` (trimmed), none when that is missing, blank or not text.
std::optional<std::string> memory_agent_id(const db::MemoryRecord& record);

// Without an agent id (or a blank one) every memory matches; otherwise those whose metadata names it.
bool memory_matches_agent(const db::MemoryRecord& record, std::optional<std::string_view> agent_id);

// Whether a memory belongs to one staff member when listing: its metadata names that staff member, or it names
// none and the memory's session (in the memory's tenant) is that staff member's. Session lookups are remembered for the
// filter's life, so one filter serves one listing. Without an agent id (or a blank one) every memory belongs.
class MemoryAgentFilter {
 public:
  MemoryAgentFilter(db::Session& db, std::optional<std::string_view> agent_id);

  bool operator()(const db::MemoryRecord& record);
  bool active() const { return agent_id_.has_value(); }

 private:
  struct SessionOwner {
    std::optional<std::string> tenant_id;  // none for a session that does not exist
    std::optional<std::string> agent_id;
  };
  const SessionOwner& session_owner(const std::string& session_id);

  db::Session* db_;
  std::optional<std::string> agent_id_;
  std::map<std::string, SessionOwner, std::less<>> sessions_;
};

// Built on the caller's database session; reads committed rows only.
class MemoryService {
 public:
  explicit MemoryService(db::Session& db) : db_(&db) {}

  // The memory context of a turn: every memory of the allowed kinds the user has for the staff member, pinned
  // first, then the most recently updated, de-duplicated for reading.
  std::vector<db::MemoryRecord> context_memories(std::string_view tenant_id, std::string_view user_id,
                                                 std::optional<std::string_view> agent_id = std::nullopt);

  // The user's memories of every kind but "conversation", pinned first, then the most recently updated; with a
  // staff member only those that belong to it; with a limit at most that many (a limit below 1 gives none);
  // de-duplicated for reading when asked.
  std::vector<db::MemoryRecord> list_memories(std::string_view tenant_id, std::string_view user_id,
                                              std::optional<std::string_view> agent_id, std::optional<int> limit,
                                              bool dedupe);

 private:
  db::Session* db_;
};

}  // namespace quorvia::memory
