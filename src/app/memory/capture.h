// Memory capture: after an answered turn the extractor model is shown the turn's conversation and the user's
// existing memories, and its answer becomes keyed upserts and deletes on the user's memory rows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/models/model_configs.h"
#include "app/db/session.h"
#include "app/security/install_secret.h"
#include "app/session/session_schema.h"

namespace quorvia::memory {

inline constexpr std::string_view kMemoryExtractorPromptFile = "memory_extractor_prompt.md";
inline constexpr std::string_view kMemoryCaptureOperation = "memory.capture";
inline constexpr int kMemoryCaptureExistingLimit = 30;
inline constexpr std::size_t kMemoryCaptureContentLimit = 1200;
inline constexpr std::size_t kMemoryReasonLimit = 300;
inline constexpr std::size_t kMemoryKeyLimit = 80;
inline constexpr double kMemoryDefaultImportance = 0.7;

// What capture needs of the application besides a database session: the model client's settings and secrets,
// the resource folder with the extractor prompt, and the database a background job opens its sessions on.
struct MemoryJobContext {
  config::Settings settings;
  security::SecretContext secrets;
  db::Database database;
  std::filesystem::path resource_dir;
};

// One change the extractor asked for, normalised.
struct MemoryUpdate {
  std::string kind;
  std::string content;
  std::string operation;  // "upsert" or "delete"
  std::string key;
  double importance = kMemoryDefaultImportance;
  std::string reason;
};

// A text key lower-cased and trimmed, each run of characters outside a-z, 0-9 and "_" made one "_", "_" stripped
// from both ends, at most 80 characters; when nothing is left (or the key is no text): the kind, "_" and the first
// 12 hex digits of the MD5 of "<kind>:<content>".
std::string normalize_memory_key(const Json& key, std::string_view kind, std::string_view content);

// The updates of an extractor answer, in order: only the list under "memories" counts; items that are not
// objects, of a kind outside the allowed ones, or upserts without content are skipped.
std::vector<MemoryUpdate> normalize_memory_updates(const Json& answer);

// One line per memory: "- <kind>/<key>: <content>", or "- <kind>: <content>" without a key.
std::string existing_memories_text(const std::vector<db::MemoryRecord>& rows);

// Asks the extractor about the turn and applies its answer on `db` (flushed, not committed): a delete removes
// every memory its key finds; an upsert updates the newest one (its pin and creation time stay) or adds one, and
// deletes the other rows of that key. Returns the rows upserted, in order. A request without a user captures
// nothing and makes no model call. Throws llm::LLMError for a failed model call or an answer that is no object,
// and the file system's error when the prompt file is missing.
std::vector<db::MemoryRecord> capture_turn(db::Session& db, const MemoryJobContext& context,
                                           const session::ChatTurnRequest& request, const db::ChatSession& chat_session,
                                           const Json& step_result, const Json& tool_result,
                                           const db::ModelConfig& model_config, const Json& conversation_messages);

}  // namespace quorvia::memory
