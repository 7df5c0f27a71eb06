// A general-skill run on a worker thread of its own, relayed to a reader that must stay responsive (a streamed chat
// turn, a streamed API run). The worker only ever sees detached copies of its inputs and talks to the reader
// through one unbounded queue: trace items as the runner makes them, then the result (or the error it raised),
// then an end marker, always last. Queue and inputs are shared-owned, so a reader that stops listening (a stopped
// turn) may go away while the worker finishes its run with nobody listening.
//
//   auto inputs = std::make_shared<GeneralSkillRunInputs>(...);
//   auto queue = start_general_skill_worker(runner, inputs);
//   GeneralSkillRelayOutcome out = relay_general_skill_stream(*queue, {500ms, stop_requested, on_trace});
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime_logging/background_work.h"
#include "app/common/json.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/general_skills/general_skill_runner.h"
#include "app/general_skills/schema.h"

namespace quorvia::core {

inline constexpr std::string_view kGeneralSkillStreamNoResult = "General skill stream ended without a result";
inline constexpr std::chrono::milliseconds kGeneralSkillTurnPoll{500};

struct GeneralSkillStreamEntry {
  enum class Kind { trace, complete, error, end };
  Kind kind = Kind::end;
  Json item;                                                      // trace
  std::optional<general_skills::GeneralSkillRunResponse> result;  // complete
  std::exception_ptr error;                                       // error
};

// Unbounded and thread-safe: the worker never waits for the reader.
class GeneralSkillStreamQueue {
 public:
  void put(GeneralSkillStreamEntry entry);
  // The next entry, waiting at most `wait`; none when nothing came in time.
  std::optional<GeneralSkillStreamEntry> wait_next(std::chrono::milliseconds wait);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<GeneralSkillStreamEntry> entries_;
};

// What the worker runs with. Built from detached copies only; the worker reads it, nobody changes it after start.
struct GeneralSkillRunInputs {
  db::GeneralSkill general_skill;
  db::ModelConfig model_config;
  std::string query;
  std::optional<std::string> user_id;
  std::shared_ptr<Json> conversation_context;  // the worker's own copy (see copy_conversation_context)
  Json memory_context = Json::array();
};

// A copy of the whole row with skill_files_json an empty list when it is none, and metadata_json, permissions_json
// and runtime_config_json empty objects when none.
db::GeneralSkill detached_general_skill(const db::GeneralSkill& row);
// The whole model configuration (a partial copy would lose the login state of provider-login configurations).
db::ModelConfig detached_model_config(const db::ModelConfig& row);

// A deep copy of a conversation context for the worker (the model client appends every stage exchange to the
// context it is given, so the worker must not share the reader's object). Null stays null.
std::shared_ptr<Json> copy_conversation_context(const std::shared_ptr<Json>& context);
// Appends to `turn` the stage exchanges the worker's copy gained after it was copied (those past the length the
// original list had then), so later stages of the reader see them as if the run had been made on its thread.
void merge_worker_exchanges(Json& turn, const Json& worker_copy, std::size_t exchanges_at_copy);
// The number of stage exchanges a context holds now.
std::size_t turn_exchange_count(const Json& context);

// Starts one detached worker thread that runs `runner` with the inputs and a trace sink feeding the queue; it puts
// (complete, result) or (error, the exception) and then the end marker. Never throws from the worker. `work`, when
// given, counts the worker (under the skill's slug) from before its thread starts until it has put its end marker
// and let go of the runner and the inputs.
std::shared_ptr<GeneralSkillStreamQueue> start_general_skill_worker(std::shared_ptr<general_skills::Runner> runner,
                                                                    std::shared_ptr<const GeneralSkillRunInputs> inputs,
                                                                    runtime_logging::BackgroundWork* work = nullptr,
                                                                    std::string thread_name = "general-skill");

struct GeneralSkillRelayOptions {
  std::chrono::milliseconds wait = kGeneralSkillTurnPoll;  // the longest single wait for an entry
  // Asked before every wait and before each relayed trace item; true ends the relay at once as stopped.
  std::function<bool()> stop_requested;
  // Each trace item, in order, on the reader's thread.
  std::function<void(const Json& item)> on_trace;
};

struct GeneralSkillRelayOutcome {
  bool stopped = false;
  std::optional<general_skills::GeneralSkillRunResponse> result;
  std::size_t relayed_trace_items = 0;
};

// Reads the queue up to the end marker. An error entry is raised again (the exception the runner threw); a run that
// ends without a result raises llm::LLMError(kGeneralSkillStreamNoResult). A stop leaves what the worker still
// produces in the queue, unread.
GeneralSkillRelayOutcome relay_general_skill_stream(GeneralSkillStreamQueue& queue,
                                                    const GeneralSkillRelayOptions& options);

}  // namespace quorvia::core
