/*
 * Launches the program through LauncherRun and returns from the constructor once the health wait
 * is over. The origin built there from the port is the base of the health probe and of the
 * requests call() sends. login_admin() stores a token that later calls carry as a bearer header,
 * so it must run before requests that need a signed-in user.
 */
#include "app/testing/served_quorvia.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "app/common/json.h"
#include "desktop_launcher/instance_probe.h"

namespace quorvia::testing {

using namespace std::chrono_literals;

ServedQuorvia::ServedQuorvia(const TempDir& dir, int port, const std::map<std::string, std::string>& extra_env)
    : origin_("http://127.0.0.1:" + std::to_string(port)) {
  std::map<std::string, std::string> env = launcher_env(dir, port, port);
  // Extra variables are written last, so they win over launcher_env's value for the same name.
  for (const auto& [name, value] : extra_env) env[name] = value;
  run_ = std::make_unique<LauncherRun>(quorvia_binary(), env, dir);
  run_->wait_healthy(origin_);
}

bool ServedQuorvia::up() const { return desktop_launcher::health_ok(origin_); }

http_client::Response ServedQuorvia::call(const std::string& method, const std::string& path, const std::string& body) {
  http_client::Request request;
  request.method = method;
  request.url = origin_ + path;
  request.headers = {{"Content-Type", "application/json"}};
  if (!token_.empty()) request.headers.push_back({"Authorization", "Bearer " + token_});
  request.body = body;
  request.total_timeout = 60s;
  return http_client::send(request);
}

void ServedQuorvia::login_admin() {
  const http_client::Response answer =
      call("POST", "/api/auth/login", R"({"tenant_id": "tenant_demo", "username": "admin", "password": "plokt"})");
  // ASSERT_EQ returns from this function only: after a refusal token_ is unchanged and the calling
  // test runs on.
  ASSERT_EQ(answer.status, 200) << answer.body;
  token_ = json::parse(answer.body)["token"].get<std::string>();
}

void ServedQuorvia::stop() {
  run_->signal(SIGTERM);
  EXPECT_TRUE(run_->wait_exit(30s).has_value());
}

}  // namespace quorvia::testing
