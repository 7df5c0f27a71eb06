/*
 * Reads a user's memory rows, narrows them to one staff member and shapes them for callers. Both
 * service methods go through one helper, which queries, filters by staff member, cuts to the limit
 * and then de-duplicates if asked, in that order. The filter needs the database because a memory
 * may belong to a staff member through its chat session, while the free functions judge a record
 * by its own fields. No code here writes to the database.
 */
#include "app/memory/service.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>

#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/conversations.h"

namespace quorvia::memory {

namespace {

// Never listed, recalled or matched.
constexpr std::string_view kConversationKind = "conversation";
constexpr std::string_view kSummaryKind = "summary";

// Trimmed text of a metadata entry; none when it is missing, not text or blank.
std::optional<std::string> metadata_text(const db::MemoryRecord& record, std::string_view key) {
  // Metadata stored as null or as an array counts as holding no entry.
  if (!record.metadata_json.is_object()) return std::nullopt;
  auto it = record.metadata_json.find(key);
  if (it == record.metadata_json.end() || !it->is_string()) return std::nullopt;
  std::string value = text::trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return value;
}

// A blank agent id means "no staff member", as does none.
std::optional<std::string> normalized_agent_id(std::optional<std::string_view> agent_id) {
  if (!agent_id) return std::nullopt;
  std::string value = text::trim(*agent_id);
  if (value.empty()) return std::nullopt;
  return value;
}

// The metadata key is tried before the kind, so a summary keyed "weekly" stays apart from a
// keyless one, whose key is "summary".
std::string reading_key(const db::MemoryRecord& record) {
  if (std::optional<std::string> key = metadata_text(record, "key")) return *std::move(key);
  if (record.kind == kSummaryKind) return std::string(kSummaryKind);
  return record.id;
}

// kListed leaves out one kind and lets unknown kinds through; kAllowed lets through only the kinds
// on the fixed list.
enum class KindScope { kListed, kAllowed };

// The order set here carries the later steps: the cut keeps the front of the list, and
// de-duplication keeps the first row of each identity.
std::vector<db::MemoryRecord> query_user_rows(db::Session& db, std::string_view tenant_id, std::string_view user_id,
                                              KindScope scope, std::optional<std::int64_t> read_limit) {
  auto query = db.query<db::MemoryRecord>().where("tenant_id", tenant_id).where("user_id", user_id);
  if (scope == KindScope::kAllowed) {
    query.where_in("kind", std::vector<db::Param>(kAllowedMemoryKinds.begin(), kAllowedMemoryKinds.end()));
  } else {
    query.where_op("kind", "!=", kConversationKind);
  }
  query.order_by_desc("pinned").order_by_desc("updated_at");
  if (read_limit) query.limit(*read_limit);
  return query.all();
}

std::vector<db::MemoryRecord> list_user_memories(db::Session& db, std::string_view tenant_id, std::string_view user_id,
                                                 std::optional<std::string_view> agent_id, std::optional<int> limit,
                                                 bool dedupe, KindScope scope) {
  // Leaves before any query. It also guards the casts to an unsigned size below, where -3 would
  // turn into a huge limit.
  if (limit && *limit < 1) return {};
  MemoryAgentFilter belongs(db, agent_id);

  // Rows of other staff members are dropped after the read, so a limited read takes more than it keeps.
  std::optional<std::int64_t> read_limit;
  // Widened to 64 bits before the multiplication, so a large limit cannot overflow an int. A limit
  // of 2 reads 10 rows with a staff member and 2 without.
  if (limit) read_limit = belongs.active() ? std::int64_t{*limit} * 5 : std::int64_t{*limit};

  std::vector<db::MemoryRecord> rows = query_user_rows(db, tenant_id, user_id, scope, read_limit);
  if (belongs.active()) {
    std::erase_if(rows, [&](const db::MemoryRecord& row) { return !belongs(row); });
  }
  // The cut comes before de-duplication, so a de-duplicated listing can hold fewer rows than the
  // limit.
  if (limit && rows.size() > static_cast<std::size_t>(*limit)) rows.resize(static_cast<std::size_t>(*limit));
  if (dedupe) rows = memory_rows_for_read(rows);
  return rows;
}

}  // namespace

bool is_allowed_memory_kind(std::string_view kind) {
  return std::find(kAllowedMemoryKinds.begin(), kAllowedMemoryKinds.end(), kind) != kAllowedMemoryKinds.end();
}

Json memory_read(const db::MemoryRecord& record) {
  Json metadata = record.metadata_json.is_object() ? record.metadata_json : Json::object();
  // Absent optional fields become JSON null instead of being left out, so every record has the
  // same keys.
  return Json{
      {"id", record.id},
      {"tenant_id", record.tenant_id},
      {"user_id", record.user_id},
      {"username", record.username ? Json(*record.username) : Json(nullptr)},
      {"session_id", record.session_id ? Json(*record.session_id) : Json(nullptr)},
      {"kind", record.kind},
      {"content", record.content},
      {"importance", record.importance},
      {"pinned", record.pinned},
      {"metadata", std::move(metadata)},
      {"created_at", timefmt::to_iso(record.created_at)},
      {"updated_at", timefmt::to_iso(record.updated_at)},
  };
}

// The first row of an identity wins, so the caller's order decides: with pinned rows in front, an
// old pinned row beats a newer unpinned one. The tenant is not compared, so the rows should come
// from one tenant.
std::vector<db::MemoryRecord> memory_rows_for_read(const std::vector<db::MemoryRecord>& rows) {
  using Identity = std::tuple<std::string, std::string, std::optional<std::string>, std::string>;
  std::set<Identity> seen;
  std::vector<db::MemoryRecord> out;
  out.reserve(rows.size());
  for (const db::MemoryRecord& row : rows) {
    if (seen.emplace(row.user_id, row.kind, memory_agent_id(row), reading_key(row)).second) out.push_back(row);
  }
  return out;
}

std::optional<std::string> memory_agent_id(const db::MemoryRecord& record) { return metadata_text(record, "agent_id"); }

// Unlike MemoryAgentFilter, this does not look at the session: a memory tied to a staff member
// only through its session does not match.
bool memory_matches_agent(const db::MemoryRecord& record, std::optional<std::string_view> agent_id) {
  std::optional<std::string> wanted = normalized_agent_id(agent_id);
  if (!wanted) return true;
  return memory_agent_id(record) == wanted;
}

MemoryAgentFilter::MemoryAgentFilter(db::Session& db, std::optional<std::string_view> agent_id)
    : db_(&db), agent_id_(normalized_agent_id(agent_id)) {}

// Metadata that names a staff member settles the answer either way. Only when it names none, which
// includes a blank or a number, does the session decide.
bool MemoryAgentFilter::operator()(const db::MemoryRecord& record) {
  if (!agent_id_) return true;
  if (std::optional<std::string> named = memory_agent_id(record)) return *named == *agent_id_;
  if (!record.session_id) return false;
  // For a session that does not exist the owner has no tenant, which never equals the record's
  // tenant, so the row is refused.
  const SessionOwner& owner = session_owner(*record.session_id);
  // A session id is only trusted inside the memory's own tenant.
  return owner.tenant_id == record.tenant_id && owner.agent_id == agent_id_;
}

// Failed lookups are remembered too, so a missing session costs one query per filter. The returned
// reference stays valid when more sessions are added, because std::map does not move its nodes.
const MemoryAgentFilter::SessionOwner& MemoryAgentFilter::session_owner(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    SessionOwner owner;
    if (std::optional<db::ChatSession> session = db_->find<db::ChatSession>(session_id)) {
      owner = {std::move(session->tenant_id), std::move(session->agent_id)};
    }
    it = sessions_.emplace(session_id, std::move(owner)).first;
  }
  return it->second;
}

std::vector<db::MemoryRecord> MemoryService::context_memories(std::string_view tenant_id, std::string_view user_id,
                                                              std::optional<std::string_view> agent_id) {
  return list_user_memories(*db_, tenant_id, user_id, agent_id, std::nullopt, true, KindScope::kAllowed);
}

std::vector<db::MemoryRecord> MemoryService::list_memories(std::string_view tenant_id, std::string_view user_id,
                                                           std::optional<std::string_view> agent_id,
                                                           std::optional<int> limit, bool dedupe) {
  return list_user_memories(*db_, tenant_id, user_id, agent_id, limit, dedupe, KindScope::kListed);
}

}  // namespace quorvia::memory
