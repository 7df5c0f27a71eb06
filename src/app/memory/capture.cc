/*
 * Turns the extractor model's free-form answer into changes on memory rows. capture_turn sends the
 * model the turn's messages and results with the user's existing memories, normalises what comes
 * back into MemoryUpdate values and applies them one by one in answer order. Rows are matched by
 * the "key" inside their JSON metadata, so the same normalisation must shape a key both when it is
 * stored and when it is looked up. The model is asked before the first row changes, so a failed
 * call leaves the memories untouched. Changes are flushed on the caller's session, and the commit
 * is left to the caller.
 */
#include "app/memory/capture.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/common/encoding.h"
#include "app/common/json_number.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/accounts.h"
#include "app/db/query.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/memory/service.h"
#include "app/observability/spans.h"
#include "app/session/context_projection.h"

namespace quorvia::memory {

namespace {

// 12 of the digest's 32 hex digits, which is 48 bits. With another length the same text would get
// a different key, and rows stored under the old one would no longer be found.
constexpr std::size_t kKeyDigestDigits = 12;

// Expects lower-cased input. Letters outside ASCII do not count, so a key written wholly in them
// comes out empty and gets the digest form.
bool key_char(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_'; }

// A string as itself (trimmed); null as ""; any other value as its JSON text.
std::string trimmed_text(const Json& value) { return text::trim(json::value_text(value)); }

// A number outside the range is clamped, not refused: 7 becomes 1.0 and -2 becomes 0.0.
double importance_of(const Json& value) {
  const std::optional<double> number = json::number_value(value);
  if (!number) return kMemoryDefaultImportance;
  return std::clamp(*number, 0.0, 1.0);
}

// Empty when the row has no text key. Such a row matches no update, because normalize_memory_key
// never returns an empty key.
std::string metadata_key(const db::MemoryRecord& row) {
  const Json& key = json::member(row.metadata_json, "key");
  return key.is_string() ? text::trim(key.get_ref<const std::string&>()) : std::string();
}

// ---- capturing, in its steps ----

std::string user_name_of(db::Session& db, const std::string& user_id) {
  // A missing user row or an empty username falls back to the id, so the memory still gets a name.
  if (std::optional<db::User> user = db.find<db::User>(user_id)) {
    if (!user->username.empty()) return user->username;
  }
  return user_id;
}

Json extractor_input(const Json& conversation_messages, const std::vector<db::MemoryRecord>& existing,
                     const Json& step_result, const Json& tool_result) {
  return Json{{"conversation_context", Json{{"messages", conversation_messages}}},
              {"existing_memories", existing_memories_text(existing)},
              {"step_result", session::compact_step_result(step_result)},
              {"tool_result", tool_result}};
}

Json ask_extractor(const MemoryJobContext& context, const db::ModelConfig& model_config, const Json& input,
                   std::size_t existing_count) {
  const std::string system_prompt = llm::read_prompt(kMemoryExtractorPromptFile, context.resource_dir);
  llm::LLMClient client(model_config, context.settings, context.secrets);
  observability::LlmOperation operation(std::string(kMemoryCaptureOperation), Json{{"existing_count", existing_count}});
  Json answer = client.generate_json(system_prompt, llm::Payload(input));
  // An answer of another shape is an error here, so that it is not taken for a turn with nothing
  // to remember.
  if (!answer.is_object()) throw llm::LLMError("Memory extractor answer is not a JSON object");
  return answer;
}

// The user's memories of the kind that the key finds, newest update first (for the session's staff member, when
// it has one). The session's own queued changes are flushed first, so an earlier update of the same answer counts.
std::vector<db::MemoryRecord> memories_by_key(db::Session& db, const db::ChatSession& chat_session,
                                              const std::string& user_id, const MemoryUpdate& update) {
  db.flush();
  // The key lives in the JSON metadata, so the query narrows by columns and the key is compared in
  // memory. Ordering by id as well settles ties in updated_at, which fixes the row upsert_memory
  // keeps.
  std::vector<db::MemoryRecord> rows = db.query<db::MemoryRecord>()
                                           .where("tenant_id", chat_session.tenant_id)
                                           .where("user_id", user_id)
                                           .where("kind", update.kind)
                                           .order_by_desc("updated_at")
                                           .order_by_desc("id")
                                           .all();
  MemoryAgentFilter belongs(db, chat_session.agent_id);
  std::erase_if(rows, [&](const db::MemoryRecord& row) { return metadata_key(row) != update.key || !belongs(row); });
  return rows;
}

Json captured_metadata(const MemoryUpdate& update, const db::ChatSession& chat_session) {
  return Json{{"source", kMemorySource},
              {"key", update.key},
              {"reason", update.reason},
              {"agent_id", json::text_or_null(chat_session.agent_id)}};
}

db::MemoryRecord upsert_memory(db::Session& db, const db::ChatSession& chat_session, const std::string& user_id,
                               const std::string& username, const MemoryUpdate& update) {
  std::vector<db::MemoryRecord> found = memories_by_key(db, chat_session, user_id, update);
  const Json metadata = captured_metadata(update, chat_session);
  db::MemoryRecord row;
  if (!found.empty()) {
    row = found.front();
    // The new fields are laid over the row's own metadata, not put in its place.
    row.metadata_json = json::overlay(row.metadata_json, metadata);
  } else {
    row.tenant_id = chat_session.tenant_id;
    row.user_id = user_id;
    row.kind = update.kind;
    row.metadata_json = metadata;
  }
  // The cut comes after the key was made, so a digest key covers the full content, not just the
  // stored part.
  row.content = text::head(update.content, kMemoryCaptureContentLimit);
  row.username = username;
  // A reused row moves to the current session: session_id names the last one that wrote it.
  row.session_id = chat_session.id;
  row.importance = update.importance;
  row.updated_at = utc_now();
  if (found.empty()) {
    db.insert(row);
  } else {
    db.update(row);
  }
  // Starts at 1 because the first match is the row just updated. With no match the loop does not
  // run.
  for (std::size_t i = 1; i < found.size(); ++i) db.remove(found[i]);
  return row;
}

}  // namespace

// For example, " User.Name (CN)!" becomes "user.name (cn)!", then "user_name_cn_", then
// "user_name_cn". An underscore already in the key is a key character and ends a run, so "a _ b"
// gives "a___b".
std::string normalize_memory_key(const Json& key, std::string_view kind, std::string_view content) {
  std::string normalized;
  if (key.is_string()) {
    bool in_run = false;
    for (char32_t c : text::to_u32(text::trim(text::to_lower(key.get_ref<const std::string&>())))) {
      if (key_char(c)) {
        text::append_utf8(normalized, c);
        in_run = false;
      } else if (!in_run) {
        normalized += '_';
        in_run = true;
      }
    }
    const std::size_t first = normalized.find_first_not_of('_');
    normalized = first == std::string::npos ? std::string()
                                            : normalized.substr(first, normalized.find_last_not_of('_') - first + 1);
    normalized = text::head(normalized, kMemoryKeyLimit);
  }
  // The same text sent again without a key finds its row, while reworded text gets a key of its
  // own.
  if (!normalized.empty()) return normalized;
  const std::string digest = enc::hex_encode(enc::md5(std::string(kind) + ":" + std::string(content)));
  return std::string(kind) + "_" + digest.substr(0, kKeyDigestDigits);
}

std::vector<MemoryUpdate> normalize_memory_updates(const Json& answer) {
  std::vector<MemoryUpdate> updates;
  const Json& items = json::member(answer, "memories");
  if (!items.is_array()) return updates;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    MemoryUpdate update;
    update.kind = trimmed_text(json::member(item, "kind"));
    if (!is_allowed_memory_kind(update.kind)) continue;
    update.content = trimmed_text(json::member(item, "content"));
    const Json& operation = json::member(item, "operation");
    update.operation = operation.is_string() ? text::to_lower(text::trim(operation.get_ref<const std::string&>())) : "";
    // Only "delete" deletes, in any letter case; a missing or unknown operation such as "remove"
    // counts as an upsert.
    if (update.operation != "delete") update.operation = "upsert";
    // Checked after the operation is settled, since a delete needs no content: its key finds the
    // rows.
    if (update.operation == "upsert" && update.content.empty()) continue;
    update.key = normalize_memory_key(json::member(item, "key"), update.kind, update.content);
    update.importance = importance_of(json::member(item, "importance"));
    update.reason = text::head(trimmed_text(json::member(item, "reason")), kMemoryReasonLimit);
    updates.push_back(std::move(update));
  }
  return updates;
}

// Showing the key lets the model send it back to change or delete that memory.
std::string existing_memories_text(const std::vector<db::MemoryRecord>& rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const db::MemoryRecord& row : rows) {
    const std::string key = metadata_key(row);
    lines.push_back("- " + row.kind + (key.empty() ? "" : "/" + key) + ": " + row.content);
  }
  return text::join(lines, "\n");
}

std::vector<db::MemoryRecord> capture_turn(db::Session& db, const MemoryJobContext& context,
                                           const session::ChatTurnRequest& request, const db::ChatSession& chat_session,
                                           const Json& step_result, const Json& tool_result,
                                           const db::ModelConfig& model_config, const Json& conversation_messages) {
  if (!request.user_id || text::is_blank(*request.user_id)) return {};
  const std::string& user_id = *request.user_id;
  const std::string username = user_name_of(db, user_id);

  MemoryService service(db);
  // The limit bounds only what the model is shown. The lookup by key searches all the user's rows
  // of that kind, so an update can also reach a memory left out here.
  const std::vector<db::MemoryRecord> existing =
      service.list_memories(chat_session.tenant_id, user_id, chat_session.agent_id, kMemoryCaptureExistingLimit, false);
  const Json answer =
      ask_extractor(context, model_config, extractor_input(conversation_messages, existing, step_result, tool_result),
                    existing.size());

  std::vector<db::MemoryRecord> upserted;
  // Each update sees the effect of the ones before it: two upserts with one kind and key leave a
  // single row with the second content, though the returned list holds both.
  for (const MemoryUpdate& update : normalize_memory_updates(answer)) {
    if (update.operation == "delete") {
      for (const db::MemoryRecord& row : memories_by_key(db, chat_session, user_id, update)) db.remove(row);
    } else {
      upserted.push_back(upsert_memory(db, chat_session, user_id, username, update));
    }
  }
  db.flush();
  return upserted;
}

}  // namespace quorvia::memory
