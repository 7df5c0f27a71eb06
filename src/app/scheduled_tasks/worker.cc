#include "app/scheduled_tasks/worker.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "app/common/stop_signal.h"
#include "app/db/seed.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::scheduled_tasks {
namespace {

// Shared with the detached thread, which keeps its own reference.
std::shared_ptr<StopSignal>& worker_state() {
  static auto state = std::make_shared<StopSignal>();
  return state;
}

const logging::Logger& worker_log() {
  static const logging::Logger logger("tavrin.scheduled_tasks");
  return logger;
}

// Tables, migration and seed once more on the worker's own session, before its first pass.
void prepare_database(db::Database& database, const config::Settings& settings) {
  try {
    db::init_db(database);
    db::Session session = database.session();
    db::seed_demo_data(session, settings);
  } catch (const std::exception& e) {
    worker_log().error(std::string("Scheduled-task worker could not prepare the database: ") + e.what());
  }
}

// One pass over the due tasks; nothing is scheduled yet.
void run_pass(db::Database&) {}

// Marks the worker as gone however its body ends.
struct AliveMark {
  std::shared_ptr<StopSignal> state;
  ~AliveMark() { state->end(); }
};

void worker_loop(const std::shared_ptr<StopSignal>& state, db::Database& database, const config::Settings& settings,
                 int poll_seconds) {
  AliveMark mark{state};
  prepare_database(database, settings);
  const auto pause = std::chrono::seconds(std::max(1, poll_seconds));
  while (!state->stopped()) {
    run_pass(database);
    if (state->wait_for(pause)) break;
  }
}

}  // namespace

void start_background_worker(const db::Database& database, const config::Settings& settings, int poll_seconds) {
  std::shared_ptr<StopSignal> state = worker_state();
  state->reset();  // a worker that is stopping carries on instead
  if (!state->try_begin()) return;
  db::Database own_database = database;
  config::Settings own_settings = settings;
  try {
    std::thread thread =
        logging::start_thread(kWorkerThreadName, [state, own_database, own_settings, poll_seconds]() mutable {
          worker_loop(state, own_database, own_settings, poll_seconds);
        });
    thread.detach();
  } catch (...) {
    state->end();
    throw;
  }
}

void start_background_worker(int poll_seconds) {
  start_background_worker(db::engine(), config::get_settings(), poll_seconds);
}

void stop_background_worker() { worker_state()->stop(); }

bool wait_background_worker_ended(std::chrono::milliseconds timeout) { return worker_state()->wait_ended(timeout); }

bool background_worker_alive() { return worker_state()->alive(); }

}  // namespace quorvia::scheduled_tasks
