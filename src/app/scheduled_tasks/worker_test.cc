#include "app/scheduled_tasks/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/db/models/accounts.h"
#include "app/testing/eventually.h"
#include "app/testing/temp_database.h"

namespace quorvia::scheduled_tasks {
namespace {

using quorvia::testing::eventually;

using namespace std::chrono_literals;

// Threads of this process whose OS name is `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

TEST(ScheduledTaskWorkerTest, PreparesTheDatabaseOnceAndStopsWhenAsked) {
  testing::TempDatabase database;  // no tables yet: the worker creates and seeds them
  config::Settings settings;
  start_background_worker(database.db, settings, 1);
  start_background_worker(database.db, settings, 1);  // alive: no second thread
  EXPECT_TRUE(background_worker_alive());
  // Creating and seeding the tables takes seconds on a loaded machine with sanitizers.
  EXPECT_TRUE(eventually(
      [&] {
        try {
          db::Session s = database.db.session();
          return s.find<db::User>("admin").has_value();
        } catch (const std::exception&) {
          return false;
        }
      },
      60s, 25ms));
  EXPECT_EQ(threads_named("varnak-schedule"), 1);  // the name cut to the 15 bytes of the OS

  EXPECT_FALSE(wait_background_worker_ended(50ms));  // running: the wait gives up in time
  const auto before = std::chrono::steady_clock::now();
  stop_background_worker();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);  // returns without joining
  EXPECT_TRUE(wait_background_worker_ended(10s));               // the shut-down hook's bounded wait
  EXPECT_FALSE(background_worker_alive());
  EXPECT_TRUE(eventually([] { return threads_named("varnak-schedule") == 0; }));  // gone just after its mark
}

}  // namespace
}  // namespace quorvia::scheduled_tasks
