/*
 * Links the thread that stores a streamed turn's rows with the relay that sends them. A writer
 * commits a row and then calls notify_session_rows, which finds the states following that session
 * in a process-wide registry and wakes them; the relay then reads the rows after its cursor. A
 * state joins the registry when its session becomes known and is held there weakly, so its end is
 * not delayed. The registry's lock and a state's lock are not held together, and new code has to
 * keep them apart.
 */
#include "app/api/chat_stream.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/api/chat_stream_internal.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/agent_loop.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/db/session.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::api {

// ---- what the files of the streamed turn share ----

const runtime_logging::Logger& chat_log() {
  static const runtime_logging::Logger logger("tavrin.chat");
  return logger;
}

// A payload that is no object, a missing key and a value that is no string all give the empty
// text, so {"turn_id": 7} reads like a payload without a turn id.
std::string payload_text(const Json& payload, const char* key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return "";
  return text::trim(it->get<std::string>());
}

// Builds the row without storing it. The caller gives the time, so rows that belong together can
// be stamped in a chosen order.
db::AgentEvent event_row(std::string_view tenant_id, std::string_view session_id, std::string_view event_type,
                         Json payload, Timestamp at) {
  db::AgentEvent row;
  row.tenant_id = std::string(tenant_id);
  row.session_id = std::string(session_id);
  row.event_type = std::string(event_type);
  row.payload_json = std::move(payload);
  row.created_at = at;
  return row;
}

namespace {

// ---- wake-ups: relays of this process that follow a session ----

struct WakeRegistry {
  std::mutex mutex;
  // Several relays can follow one session, hence the multimap. The pointers are weak so that an
  // entry does not keep an ended turn alive.
  std::unordered_multimap<std::string, std::weak_ptr<StreamTurnState>> followers;
};

WakeRegistry& wake_registry() {
  static WakeRegistry* registry = new WakeRegistry();  // never destroyed: workers may still notify at exit
  return *registry;
}

void follow_session(const std::string& session_id, std::weak_ptr<StreamTurnState> state) {
  WakeRegistry& r = wake_registry();
  std::lock_guard lock(r.mutex);
  // Sweeps ended entries of all sessions, not just this one, so the registry does not grow with
  // turns that are over.
  std::erase_if(r.followers, [](const auto& entry) { return entry.second.expired(); });
  r.followers.emplace(session_id, std::move(state));
}

// Called as a state goes: its own entry has expired by then.
void drop_ended_followers(const std::string& session_id) {
  WakeRegistry& r = wake_registry();
  std::lock_guard lock(r.mutex);
  auto [begin, end] = r.followers.equal_range(session_id);
  // Erasing from an unordered container leaves the other iterators valid, so `end` still holds
  // while the loop removes entries.
  for (auto it = begin; it != end;) it = it->second.expired() ? r.followers.erase(it) : std::next(it);
}

}  // namespace

// ---- engine ----

ChatTurnEngine agent_loop_engine(core::AgentLoopContext context, std::chrono::microseconds stream_pacing) {
  ChatTurnEngine engine;
  // The context is captured by copy, so the engine may outlive the caller's. The draft steps stay
  // off, because scheduled_drafts is not set here.
  engine.run_turn = [context](db::Session& session, const session::ChatTurnRequest& request) {
    core::AgentLoop loop(session, context);
    return loop.handle_turn(request);
  };
  engine.run_stream = [context, stream_pacing](db::Session& session, const session::ChatTurnRequest& request,
                                               const core::StreamSink& sink) {
    core::AgentLoop loop(session, context);
    loop.set_stream_pacing(stream_pacing);
    loop.handle_turn_stream(request, sink);
  };
  return engine;
}

// ---- rows ----

db::AgentEvent queue_relay_only_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                      std::string_view event_type, const Json& payload) {
  // A payload that is no object is stored as {}, so readers of the row can look up keys without a
  // check.
  db::AgentEvent row =
      event_row(tenant_id, session_id, event_type, payload.is_object() ? payload : Json::object(), utc_now());
  session.insert(row);
  return row;
}

db::AgentEvent persist_relay_only_event(db::Session& session, std::string_view tenant_id, std::string_view session_id,
                                        std::string_view event_type, const Json& payload) {
  db::AgentEvent row = queue_relay_only_event(session, tenant_id, session_id, event_type, payload);
  // The commit has to come before the wake-up: the relay reads through its own session and would
  // find nothing yet, leaving the row to its next poll.
  session.commit();
  notify_session_rows(session_id);
  return row;
}

std::int64_t session_cursor_start(db::Session& session, std::string_view tenant_id, std::string_view session_id) {
  // Must be read before the turn stores its first row, since a row at or below the cursor is not
  // sent.
  return session.query<db::AgentEvent>().where("tenant_id", tenant_id).where("session_id", session_id).last_rowid();
}

std::vector<std::pair<std::int64_t, db::AgentEvent>> events_after_cursor(db::Session& session,
                                                                         std::string_view tenant_id,
                                                                         std::string_view session_id,
                                                                         std::int64_t cursor) {
  // The caller moves its cursor to the last rowid returned and asks again. With the cursor at 40,
  // a span row 41 and a status row 42, just 42 comes back.
  return session.query<db::AgentEvent>()
      .where("tenant_id", tenant_id)
      .where("session_id", session_id)
      .where_not_in("event_type", type_params(kSpanEventTypes))
      .after_rowid(cursor)
      .order_by_rowid()
      .limit(static_cast<std::int64_t>(kStreamRelayPassRowLimit))
      .all_with_rowid();
}

// ---- shared state ----

void notify_session_rows(std::string_view session_id) {
  if (session_id.empty()) return;
  std::vector<std::shared_ptr<StreamTurnState>> woken;
  {
    WakeRegistry& r = wake_registry();
    std::lock_guard lock(r.mutex);
    auto [begin, end] = r.followers.equal_range(std::string(session_id));
    for (auto it = begin; it != end; ++it) {
      // An ended state gives an empty pointer here and is passed over.
      if (std::shared_ptr<StreamTurnState> state = it->second.lock()) woken.push_back(std::move(state));
    }
  }
  for (const auto& state : woken) state->wake();
}

std::size_t session_follower_entries(std::string_view session_id) {
  WakeRegistry& r = wake_registry();
  std::lock_guard lock(r.mutex);
  return r.followers.count(std::string(session_id));
}

StreamTurnState::StreamTurnState(session::ChatTurnRequest request, std::int64_t cursor)
    : request_(std::move(request)), cursor_start_(cursor) {}

// notify_session_rows moves the states it woke out of the registry's lock before dropping them, so the last
// owner never holds that lock here.
StreamTurnState::~StreamTurnState() {
  if (!known_session_.empty()) drop_ended_followers(known_session_);
}

void StreamTurnState::set_known_session(const std::string& session_id) {
  if (session_id.empty()) return;
  // Setting the same session again wakes the relay but adds no second entry to the registry.
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = known_session_ != session_id;
    known_session_ = session_id;
    ++wakes_;
  }
  changed_.notify_all();
  // The state must already be owned by a shared_ptr; otherwise weak_from_this is empty and the
  // entry can wake nobody.
  if (changed) follow_session(session_id, weak_from_this());
}

std::string StreamTurnState::known_session() const {
  std::lock_guard lock(mutex_);
  return known_session_;
}

void StreamTurnState::wake() {
  {
    std::lock_guard lock(mutex_);
    // The count keeps a wake that comes while nobody is waiting, which a bare notify would lose.
    ++wakes_;
  }
  changed_.notify_all();
}

void StreamTurnState::mark_worker_done() {
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the new wake number, so a relay that sees the number also sees
    // that the worker is done.
    worker_done_ = true;
    ++wakes_;
  }
  changed_.notify_all();
}

bool StreamTurnState::worker_done() const {
  std::lock_guard lock(mutex_);
  return worker_done_;
}

void StreamTurnState::set_unstored_end(Json payload) {
  // Wakes nobody, so it belongs before mark_worker_done, whose wake then lets the relay find both.
  std::lock_guard lock(mutex_);
  unstored_end_ = std::move(payload);
}

std::optional<Json> StreamTurnState::unstored_end() const {
  std::lock_guard lock(mutex_);
  return unstored_end_;
}

bool StreamTurnState::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns at once when the session is already known, and false when the time runs out first.
  return changed_.wait_for(lock, timeout, [&] { return !known_session_.empty(); });
}

std::uint64_t StreamTurnState::wait_wake(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The caller takes its number before it reads the rows. If it saw 4 and a row was committed
  // during the read, the count is 5 and the wait ends at once. After a timeout the number comes
  // back unchanged.
  changed_.wait_for(lock, timeout, [&] { return wakes_ != seen; });
  return wakes_;
}

std::uint64_t StreamTurnState::wake_count() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

}  // namespace quorvia::api
