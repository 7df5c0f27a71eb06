// The real server, run as an ordinary user, through a spell in which its database file is not writable: writes
// fail while it lasts (and their log lines say SQLITE_READONLY), and succeed again as soon as the file is
// writable, without a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/common/http_client.h"
#include "app/common/json.h"
#include "app/testing/launcher_run.h"
#include "app/testing/temp_dir.h"

namespace quorvia::db {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

http_client::Response send(const std::string& method, const std::string& url, const std::string& body,
                           const std::string& token = "") {
  http_client::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
  request.body = body;
  request.total_timeout = 60s;
  return http_client::send(request);
}

void give_to(const std::filesystem::path& dir, uid_t uid) {
  ::chown(dir.c_str(), uid, uid);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    ::chown(entry.path().c_str(), uid, uid);
  }
}

TEST(ReadOnlySpellProcess, WritesResumeOnceTheFileIsWritableAgainWithoutARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user; the pool test covers it";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to drop privileges with";
  testing::TempDir dir("quorvia-read-only-spell");
  give_to(dir.path(), kNobody);
  const int port = testing::private_port_block(1);
  const std::filesystem::path database = dir / "quorvia.db";
  testing::LauncherRun run("/usr/bin/setpriv", testing::launcher_env(dir, port, port), dir,
                           {"--reuid=65534", "--regid=65534", "--clear-groups", testing::quorvia_binary().string()});
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(run.wait_healthy(origin)) << run.stderr_text();
  const http_client::Response login = send("POST", origin + "/api/auth/login",
                                           R"({"tenant_id": "tenant_demo", "username": "admin", "password": "plokt"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json::parse(login.body)["token"];
  std::atomic<int> written{0};
  const auto write = [&] {
    const Json body{{"tenant_id", "tenant_demo"}, {"system_prompt", "persona " + std::to_string(++written)}};
    return send("PUT", origin + "/api/enterprise/persona", body.dump(), token).status;
  };
  ASSERT_EQ(write(), 200);

  // The spell: connections opened now open read-only. The server serves what it can from the connections it
  // opened before, so rounds of concurrent writes go on until some need new ones.
  ::chmod(database.c_str(), 0444);
  std::atomic<int> refused{0};
  for (int round = 0; round < 8 && refused.load() == 0; ++round) {
    std::vector<std::thread> spell;
    for (int i = 0; i < 64; ++i) {
      spell.emplace_back([&] {
        if (write() == 500) ++refused;
      });
    }
    for (std::thread& t : spell) t.join();
  }
  ::chmod(database.c_str(), 0600);
  if (refused.load() == 0) GTEST_SKIP() << "the server served the whole spell from connections opened before it";

  std::vector<int> after;
  for (int i = 0; i < 20; ++i) after.push_back(write());
  EXPECT_EQ(after, std::vector<int>(20, 200));
  std::vector<std::thread> concurrent;
  std::atomic<int> failed{0};
  for (int i = 0; i < 12; ++i) {
    concurrent.emplace_back([&] {
      if (write() != 200) ++failed;
    });
  }
  for (std::thread& t : concurrent) t.join();
  EXPECT_EQ(failed.load(), 0);

  run.signal(SIGTERM);
  EXPECT_TRUE(run.wait_exit(30s).has_value());
  EXPECT_NE(run.stderr_text().find("code=SQLITE_READONLY"), std::string::npos) << run.stderr_text().substr(0, 4000);
}

}  // namespace
}  // namespace quorvia::db
