/*
 * Turns a new session's first messages into a short title in three steps: read, ask the model,
 * write. The scheduler copies its arguments into a background thread, which runs one pass. Each
 * database step opens its own session, so none is held open by the pass while the model answers.
 * The same untitled check guards both the read and the write, so a title that appears in between
 * discards the model's answer. Spans of the model call gather in a vector owned by the pass and
 * are stored with the title, or by a scope guard when no title is written.
 */
#include "app/core/session_title.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/runtime_logging/background_work.h"
#include "app/agents/resource_scope.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/durability.h"
#include "app/db/models/conversations.h"
#include "app/llm/client.h"
#include "app/observability/spans.h"
#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::core {

// The answer's shape is a contract with model_title, which reads only a string under "title". The
// 24 character limit is also enforced in code by cutting, so a longer answer is shortened, not
// refused. The process test recognises a title request by the phrase 会话标题编辑器 in this text.
const std::string kSessionTitlePrompt =
    "你是任务派发台的会话标题编辑器。\n"
    "\n"
    "根据首轮用户需求和员工回复，生成一个简短、可读、具体的中文标题。\n"
    "\n"
    "要求：\n"
    "- 输出 JSON object，格式为 {\"title\": \"...\"}。\n"
    "- 直接输出标题 JSON，不输出分析、候选标题或解释。\n"
    "- 标题 4 到 18 个中文字符优先，最多 24 个字符。\n"
    "- 不要使用“新任务”“任务记录”“用户咨询”等空泛标题。\n"
    "- 不要包含标点符号、引号、编号、员工名或用户称呼。\n"
    "- 如果无法判断，就返回最能概括用户需求的短语。\n";

namespace {

// Atomic because turns may read the switch on one thread while another sets it; the local static
// is built on first use, so it is ready whatever the initialisation order.
std::atomic<bool>& summaries_enabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

// Applied only at the two ends of a title, so a quote in the middle stays.
bool is_quote(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'“' || c == U'”' || c == U'‘' || c == U'’' || c == U'`';
}

// The ASCII full stop is not in the set: a title with 3.5 in it keeps its point, while 。 becomes a
// blank.
bool is_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\t' || c == U'：' || c == U':' || c == U'。' || c == U'，' || c == U',' ||
         c == U'；' || c == U';';
}

// True only for an existing session of this tenant and user with a null or blank title and no
// settled event. `found` is filled only on true, so callers must test the result before they read
// it.
bool session_untitled(db::Session& db, const std::string& tenant_id, const std::string& user_id,
                      const std::string& session_id, std::optional<db::ChatSession>* found = nullptr) {
  std::optional<db::ChatSession> chat = db.find<db::ChatSession>(session_id);
  // The id is wrapped in an optional so that a session without a user compares as different
  // instead of being dereferenced.
  if (!chat || chat->tenant_id != tenant_id || chat->user_id != std::optional<std::string>(user_id)) return false;
  if (chat->title && !text::is_blank(*chat->title)) return false;
  // The event outlasts the title: a session whose title is blanked later still counts as settled
  // and gets no second summary.
  const bool settled = db.query<db::AgentEvent>()
                           .where("tenant_id", tenant_id)
                           .where("session_id", session_id)
                           .where("event_type", kSessionTitleSummaryEvent)
                           .exists();
  if (settled) return false;
  if (found != nullptr) *found = std::move(chat);
  return true;
}

// A span of the title's model call, a row of the session's record with the turn's ids. The relay never sends span
// rows, so they wait for the pass's last write (the title's, or their own when no title is written): one write
// transaction per pass instead of one more per span, while the turns beside it wait for the write lock.
db::AgentEvent span_row(const std::string& tenant_id, const std::string& session_id, const std::string& turn_id,
                        const std::string& event_type, const Json& payload) {
  // Anything but an object is replaced by an empty one, so the ids below can be added; ids already
  // in the payload are kept.
  Json data = payload.is_object() ? payload : Json::object();
  if (!data.contains("turn_id")) data["turn_id"] = turn_id;
  if (!data.contains("user_message_id")) data["user_message_id"] = turn_id;
  db::AgentEvent row;
  row.tenant_id = tenant_id;
  row.session_id = session_id;
  row.event_type = event_type;
  row.payload_json = std::move(data);
  // Stamped here because the insert may come much later, after the model call has ended.
  row.created_at = utc_now();
  return row;
}

// Span rows of a pass that writes no title.
void store_spans(const AgentLoopContext& context, std::vector<db::AgentEvent>& spans) {
  if (spans.empty()) return;
  db::Database database = context.database;
  db::Session db = database.session();
  db::set_durability(db, db::Durability::kNormal);  // progress rows of the running turn
  for (db::AgentEvent& row : spans) db.insert(std::move(row));
  spans.clear();
  db.commit();
}

// Carries what the model step needs out of the database session. An empty `model` sends the pass
// straight to the fallback title.
struct FirstMessages {
  std::vector<db::Message> messages;
  std::optional<db::ModelConfig> model;
  std::optional<std::string> agent_id;
  std::optional<std::string> title_before;
};

// Step one of a pass: none when the pass has to end, an empty message list when nothing is there yet.
std::optional<FirstMessages> read_first_messages(const AgentLoopContext& context, const std::string& tenant_id,
                                                 const std::string& user_id, const std::string& session_id,
                                                 const std::optional<std::string>& agent_id) {
  db::Database database = context.database;
  db::Session db = database.session();
  std::optional<db::ChatSession> chat;
  if (!session_untitled(db, tenant_id, user_id, session_id, &chat)) return std::nullopt;
  FirstMessages out;
  out.title_before = chat->title;
  // The oldest six messages; rowid settles the order of messages that share a created_at.
  out.messages = db.query<db::Message>()
                     .where("tenant_id", tenant_id)
                     .where("session_id", session_id)
                     .order_by("created_at")
                     .order_by_rowid()
                     .limit(static_cast<std::int64_t>(kSessionTitleMessageLimit))
                     .all();
  const bool has_user =
      std::any_of(out.messages.begin(), out.messages.end(), [](const db::Message& m) { return m.role == "user"; });
  // A greeting from the assistant alone gives nothing to summarise. Clearing the list makes this
  // look like an empty session, so the caller tries again.
  if (!has_user) {
    out.messages.clear();
    return out;
  }
  // An empty agent id counts as none given, and the session's own agent is used.
  out.agent_id = agent_id && !agent_id->empty() ? agent_id : chat->agent_id;
  out.model = agents::model_for_agent(db, tenant_id, out.agent_id.value_or(""));
  return out;
}

// Needs `found.model` to be set. An empty result covers a failed call, an answer of the wrong
// shape and a title that normalises to nothing; the caller handles them all with the fallback.
std::string model_title(const AgentLoopContext& context, const std::string& tenant_id, const std::string& session_id,
                        const FirstMessages& found, std::vector<db::AgentEvent>& spans) {
  const db::Message* first_user = nullptr;
  Json messages = Json::array();
  for (const db::Message& m : found.messages) {
    // Other roles are dropped after the limit of six was applied, so fewer than six messages may
    // reach the model.
    if (m.role != "user" && m.role != "assistant") continue;
    if (first_user == nullptr && m.role == "user") first_user = &m;
    messages.push_back(Json{{"role", m.role}, {"content", text::head(m.content, kSessionTitleContentCharLimit)}});
  }
  const std::string turn_id = first_user != nullptr ? first_user->id : std::string();
  try {
    // Declared first, so it is destroyed last, after the client and the operation. It appends to
    // the caller's vector, so spans recorded before an exception survive it.
    observability::BindSpanSink sink([&](const std::string& event_type, const Json& payload) {
      spans.push_back(span_row(tenant_id, session_id, turn_id, event_type, payload));
    });
    observability::LlmOperation operation("session.title");
    llm::LLMClient client(*found.model, context.settings, context.secrets);
    const Json answer =
        client.generate_json(kSessionTitlePrompt, llm::Payload(Json{{"current_title", ""}, {"messages", messages}}));
    if (!answer.is_object() || !answer.contains("title") || !answer["title"].is_string()) return {};
    return normalize_auto_title(answer["title"].get<std::string>());
  } catch (const std::exception&) {
    return {};
  }
}

// The last step: the title goes in only while the session is still untitled, checked and written inside one
// write transaction, so a rename in between wins.
bool write_title(const AgentLoopContext& context, const std::string& tenant_id, const std::string& user_id,
                 const std::string& session_id, const std::string& title, std::string_view source,
                 const std::optional<std::string>& agent_id, std::vector<db::AgentEvent>& spans) {
  db::Database database = context.database;
  db::Session db = database.session();
  db.flush();
  std::optional<db::ChatSession> chat;
  if (!session_untitled(db, tenant_id, user_id, session_id, &chat)) {
    db.rollback();
    return false;
  }
  // IS matches a null title against a bound null, where = would match no row. Only the title
  // column is set, so updated_at keeps its value.
  const std::int64_t changed =
      db.execute("UPDATE sessions SET title = ? WHERE id = ? AND title IS ?", {title, session_id, chat->title});
  if (changed != 1) {
    db.rollback();
    return false;
  }
  // Spans are moved out only after the update took effect; the early returns above leave them in
  // the vector for the caller's guard.
  for (db::AgentEvent& span : spans) db.insert(std::move(span));
  spans.clear();
  db::AgentEvent row;
  row.tenant_id = tenant_id;
  row.session_id = session_id;
  row.event_type = std::string(kSessionTitleSummaryEvent);
  row.payload_json = Json{{"title", title}, {"source", source}, {"agent_id", json::text_or_null(agent_id)}};
  db.insert(row);
  db.commit();
  return true;
}

}  // namespace

std::string normalize_auto_title(std::string_view title) {
  // In UTF-32 each element is a whole character, whereas “ takes three bytes in UTF-8.
  std::u32string s = text::to_u32(text::trim(title));
  // Quotes go before breaks: “退款进度查询。” loses its quotes, then 。 becomes a blank at the end and is
  // dropped.
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_quote(s[begin])) ++begin;
  while (end > begin && is_quote(s[end - 1])) --end;
  s = s.substr(begin, end - begin);
  for (char32_t& c : s) {
    if (is_break(c)) c = U' ';
  }
  // Cutting comes last, so collapsed blanks do not use up the 24 characters.
  return text::head(text::collapse_whitespace(text::from_u32(s)), kSessionAutoTitleCharLimit);
}

bool summarize_session_title_once(const AgentLoopContext& context, const std::string& tenant_id,
                                  const std::string& user_id, const std::string& session_id,
                                  const std::optional<std::string>& agent_id, SessionTitleTimings timings) {
  try {
    std::optional<FirstMessages> found;
    // With the defaults, eight looks have seven sleeps of 250 ms between them, so a pass waits
    // about 1.75 s before it gives up.
    for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
      found = read_first_messages(context, tenant_id, user_id, session_id, agent_id);
      if (!found) return false;
      if (!found->messages.empty()) break;
      if (attempt == timings.attempts) return false;
      std::this_thread::sleep_for(timings.interval);
    }
    // Also covers an attempt count of zero or less, where the loop never runs.
    if (!found || found->messages.empty()) return false;
    std::string title;
    std::string source = "first_turn_summary";
    std::vector<db::AgentEvent> spans;
    // Runs on each exit below, exceptions included, and does nothing once write_title has emptied
    // the vector. It is declared after `spans`, so the vector is still alive; the catch keeps an
    // exception from leaving the destructor.
    struct SpansLeft {
      const AgentLoopContext& context;
      std::vector<db::AgentEvent>& spans;
      ~SpansLeft() {
        try {
          store_spans(context, spans);
        } catch (...) {
          // Lost with the pass, as any failure of it.
        }
      }
    } spans_left{context, spans};
    if (found->model) title = model_title(context, tenant_id, session_id, *found, spans);
    if (title.empty()) {
      source = "first_user_fallback";
      // Takes the first user message that is not blank. If that one normalises to nothing, such as
      // "。，", later ones are not tried.
      for (const db::Message& m : found->messages) {
        if (m.role == "user" && !text::is_blank(m.content)) {
          title = normalize_auto_title(m.content);
          break;
        }
      }
    }
    // No settled event is written here, so a later pass may try this session again.
    if (title.empty()) return false;
    return write_title(context, tenant_id, user_id, session_id, title, source, found->agent_id, spans);
  } catch (...) {
    return false;
  }
}

void schedule_session_title_summary(const AgentLoopContext& context, std::string_view tenant_id,
                                    std::string_view user_id, std::string_view session_id,
                                    std::optional<std::string> agent_id, SessionTitleTimings timings) {
  if (session_id.empty() || !session_title_summaries_enabled()) return;
  // One pass per session at a time; the pass's database handle goes with its captures, before it counts as ended.
  std::string key = std::string(tenant_id) + ":" + std::string(user_id) + ":" + std::string(session_id);
  try {
    // The views are copied into strings because the thread can outlive the caller's buffers.
    session_title_summaries().start(
        "session-title", std::move(key),
        [context, tenant = std::string(tenant_id), user = std::string(user_id), session = std::string(session_id),
         agent = std::move(agent_id), timings] {
          summarize_session_title_once(context, tenant, user, session, agent, timings);
        },
        /*unique=*/true);
  } catch (...) {
    // No thread to be had: the title waits for the next turn.
  }
}

runtime_logging::BackgroundWork& session_title_summaries() {
  static auto* work = new runtime_logging::BackgroundWork();  // never destroyed: detached passes may outlive teardown
  return *work;
}

void set_session_title_summaries_enabled(bool enabled) { summaries_enabled().store(enabled); }

bool session_title_summaries_enabled() { return summaries_enabled().load(); }

bool wait_session_title_summaries_ended(std::chrono::milliseconds timeout) {
  return session_title_summaries().wait_ended(timeout);
}

}  // namespace quorvia::core
