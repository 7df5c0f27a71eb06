#include "app/scheduled_tasks/worker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/db/seed.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::scheduled_tasks {
namespace {

// Shared with the detached thread, which keeps its own reference so the state outlives the process's statics.
struct WorkerState {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool alive = false;
};

std::shared_ptr<WorkerState>& worker_state() {
  static auto state = std::make_shared<WorkerState>();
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
  std::shared_ptr<WorkerState> state;
  ~AliveMark() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->alive = false;
  }
};

void worker_loop(const std::shared_ptr<WorkerState>& state, db::Database& database, const config::Settings& settings,
                 int poll_seconds) {
  AliveMark mark{state};
  prepare_database(database, settings);
  const auto pause = std::chrono::seconds(std::max(1, poll_seconds));
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stop) {
    lock.unlock();
    run_pass(database);
    lock.lock();
    state->wake.wait_for(lock, pause, [&] { return state->stop; });
  }
}

}  // namespace

void start_background_worker(const db::Database& database, const config::Settings& settings, int poll_seconds) {
  std::shared_ptr<WorkerState> state = worker_state();
  std::lock_guard<std::mutex> lock(state->mutex);
  state->stop = false;
  if (state->alive) return;
  state->alive = true;
  db::Database own_database = database;
  config::Settings own_settings = settings;
  try {
    std::thread thread =
        logging::start_thread(kWorkerThreadName, [state, own_database, own_settings, poll_seconds]() mutable {
          worker_loop(state, own_database, own_settings, poll_seconds);
        });
    thread.detach();
  } catch (...) {
    state->alive = false;
    throw;
  }
}

void start_background_worker(int poll_seconds) {
  start_background_worker(db::engine(), config::get_settings(), poll_seconds);
}

void stop_background_worker() {
  std::shared_ptr<WorkerState> state = worker_state();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stop = true;
  }
  state->wake.notify_all();
}

bool background_worker_alive() {
  std::shared_ptr<WorkerState> state = worker_state();
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->alive;
}

}  // namespace quorvia::scheduled_tasks
