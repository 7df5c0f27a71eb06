/*
 * Runs a general skill on its own thread and hands its output to the reader through a queue. The
 * caller makes detached copies and notes the exchange count, starts the worker, relays the queue
 * until the end marker, an error or a stop, and can then merge the exchanges the worker added. The
 * worker puts entries without waiting for the reader, while the reader waits in short slices so
 * that it can notice a stop. Shared ownership of queue, runner and inputs lets the worker outlive
 * the reader.
 */
#include "app/core/general_skill_stream.h"

#include <utility>

#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::core {

namespace {

const std::string& exchanges_key() {
  static const std::string key(llm::kTurnStageMessagesKey);
  return key;
}

}  // namespace

void GeneralSkillStreamQueue::put(GeneralSkillStreamEntry entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Notified after the lock is released, so the woken reader does not run straight into a held
  // mutex.
  ready_.notify_one();
}

std::optional<GeneralSkillStreamEntry> GeneralSkillStreamQueue::wait_next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The predicate covers both an entry put before the wait and a spurious wake-up; the wait fails
  // only if the queue is still empty when time is up.
  if (!ready_.wait_for(lock, wait, [&] { return !entries_.empty(); })) return std::nullopt;
  GeneralSkillStreamEntry entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

std::size_t GeneralSkillStreamQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

db::GeneralSkill detached_general_skill(const db::GeneralSkill& row) {
  db::GeneralSkill copy = row;
  if (!copy.skill_files_json.is_array()) copy.skill_files_json = Json::array();
  for (Json* field : {&copy.metadata_json, &copy.permissions_json, &copy.runtime_config_json}) {
    if (!field->is_object()) *field = Json::object();
  }
  return copy;
}

db::ModelConfig detached_model_config(const db::ModelConfig& row) { return row; }

std::shared_ptr<Json> copy_conversation_context(const std::shared_ptr<Json>& context) {
  if (!context) return nullptr;
  return std::make_shared<Json>(*context);
}

// Take this count when the context is copied: merge_worker_exchanges uses it as the index of the
// worker's first new exchange. Anything but an object holding a list counts as 0.
std::size_t turn_exchange_count(const Json& context) {
  if (!context.is_object()) return 0;
  const auto it = context.find(exchanges_key());
  return it != context.end() && it->is_array() ? it->size() : 0;
}

void merge_worker_exchanges(Json& turn, const Json& worker_copy, std::size_t exchanges_at_copy) {
  if (!turn.is_object() || !worker_copy.is_object()) return;
  const auto added = worker_copy.find(exchanges_key());
  if (added == worker_copy.end() || !added->is_array() || added->size() <= exchanges_at_copy) return;
  // Creates the list when the turn has none. The turn may have grown since the copy; the worker's
  // additions go after whatever it holds now.
  Json& list = turn[exchanges_key()];
  if (!list.is_array()) list = Json::array();
  for (std::size_t i = exchanges_at_copy; i < added->size(); ++i) list.push_back((*added)[i]);
}

std::shared_ptr<GeneralSkillStreamQueue> start_general_skill_worker(std::shared_ptr<general_skills::Runner> runner,
                                                                    std::shared_ptr<const GeneralSkillRunInputs> inputs,
                                                                    runtime_logging::BackgroundWork* work,
                                                                    std::string thread_name) {
  auto queue = std::make_shared<GeneralSkillStreamQueue>();
  // Built before inputs is moved into the body below, which leaves this pointer null.
  std::string identity = "general skill " + inputs->general_skill.slug;
  auto body = [queue, runner = std::move(runner), inputs = std::move(inputs)]() {
    try {
      // Holds the body's queue pointer by reference, so the sink must not be used after the body
      // has ended.
      const general_skills::TraceSink sink = [&queue](const Json& item) {
        GeneralSkillStreamEntry entry;
        entry.kind = GeneralSkillStreamEntry::Kind::trace;
        entry.item = item;
        queue->put(std::move(entry));
      };
      general_skills::GeneralSkillRunResponse result =
          runner->run(inputs->general_skill, inputs->query, inputs->model_config, inputs->user_id, sink,
                      inputs->conversation_context, inputs->memory_context);
      GeneralSkillStreamEntry entry;
      entry.kind = GeneralSkillStreamEntry::Kind::complete;
      entry.result = std::move(result);
      queue->put(std::move(entry));
    } catch (...) {
      // Catches every type, since an exception leaving a thread's function would end the process.
      // The exception_ptr keeps the original type for the reader.
      GeneralSkillStreamEntry entry;
      entry.kind = GeneralSkillStreamEntry::Kind::error;
      entry.error = std::current_exception();
      queue->put(std::move(entry));
    }
    // A default entry is the end marker. It follows both outcomes, so a reader waiting for it is
    // released after an error too.
    queue->put(GeneralSkillStreamEntry{});
  };
  if (work != nullptr) {
    work->start(std::move(thread_name), std::move(identity), std::move(body));
  } else {
    // Detached, so nobody joins it; the captured shared pointers keep alive what it uses.
    runtime_logging::start_thread(std::move(thread_name), std::move(body)).detach();
  }
  return queue;
}

GeneralSkillRelayOutcome relay_general_skill_stream(GeneralSkillStreamQueue& queue,
                                                    const GeneralSkillRelayOptions& options) {
  GeneralSkillRelayOutcome out;
  auto stopped = [&] { return options.stop_requested && options.stop_requested(); };
  while (true) {
    if (stopped()) {
      out.stopped = true;
      return out;
    }
    std::optional<GeneralSkillStreamEntry> entry = queue.wait_next(options.wait);
    // A timeout only leads back to the stop test, so a stop raised during a wait is seen after at
    // most about one options.wait.
    if (!entry) continue;
    switch (entry->kind) {
      case GeneralSkillStreamEntry::Kind::trace:
        // Asked again because the stop may have come during the wait; the item already taken is
        // then dropped and not counted.
        if (stopped()) {
          out.stopped = true;
          return out;
        }
        if (options.on_trace) options.on_trace(entry->item);
        ++out.relayed_trace_items;
        break;
      case GeneralSkillStreamEntry::Kind::complete:
        // Held until the end marker arrives. A stop seen in between returns with both stopped and
        // the result set.
        out.result = std::move(entry->result);
        break;
      case GeneralSkillStreamEntry::Kind::error:
        // Leaves the relay at once, so the end marker behind the error stays in the queue.
        std::rethrow_exception(entry->error);
      case GeneralSkillStreamEntry::Kind::end:
        if (!out.result) throw llm::LLMError(std::string(kGeneralSkillStreamNoResult));
        return out;
    }
  }
}

}  // namespace quorvia::core
