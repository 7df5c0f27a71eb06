/*
 * Runs the OAuth peer as a node child process and reads its request counters over HTTP. The
 * constructor picks a port, passes the options through the environment and waits for the port to
 * answer, so tests check ready() before using origin() or stats().
 */
#include "app/testing/auth_peer.h"

#include <filesystem>

#include "app/common/http_client.h"
#include "app/http/server.h"
#include "app/testing/browser_harness.h"
#include "app/testing/mcp_fakes.h"

namespace quorvia::testing {

namespace {

std::filesystem::path peer_dir() { return std::filesystem::path(QUORVIA_SOURCE_DIR) / "tests/auth_peer"; }

}  // namespace

bool auth_peer_available() {
  // Worked out once per process, since the package check may run an npm install.
  static const bool available =
      test_npm_package_installed(peer_dir() / "node_modules/oidc-provider/package.json") && test_node_available();
  return available;
}

AuthPeer::AuthPeer(Role role, Options options) {
  // Without node or the packages no child is started: ready() stays false, the port stays 0 and
  // output() is empty.
  if (!auth_peer_available()) return;
  port_ = http::find_free_port();
  process::SpawnOptions spawn;
  spawn.argv = {"node", (peer_dir() / "peer.mjs").string(), role == Role::kStore ? "store" : "chatgpt",
                std::to_string(port_)};
  spawn.env = process::base_child_environment();
  spawn.env["ACCESS_TTL"] = std::to_string(options.access_ttl_seconds);
  spawn.env["TOKEN_DELAY_MS"] = std::to_string(options.token_delay.count());
  spawn.env["PAIRING_CODE"] = options.pairing_code;
  spawn.env["ACCOUNT_ID"] = options.account_id;
  spawn.cwd = peer_dir();
  child_.emplace(process::Child::spawn(spawn));
  ready_ = wait_for_port(port_, std::chrono::seconds(30));
}

std::string AuthPeer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

Json AuthPeer::stats() const {
  http_client::Request request;
  request.url = origin() + "/__peer/stats";
  const http_client::Response answer = http_client::send(request);
  // With exceptions turned off, a body that is not JSON becomes a discarded value, which
  // token_requests() counts as 0.
  return Json::parse(answer.body, nullptr, false);
}

int AuthPeer::token_requests(const std::string& grant_type, int status) const {
  const Json all = stats();
  // For example, "refresh_token" and 200 look up "refresh_token:200"; a pair the peer has not
  // counted is absent and gives 0.
  const std::string key = grant_type + ":" + std::to_string(status);
  if (!all.is_object() || !all["token"].is_object() || !all["token"].contains(key)) return 0;
  return all["token"][key].get<int>();
}

std::string AuthPeer::output() {
  if (!child_) return "";
  return child_->take_stdout_buffer() + child_->stderr_text();
}

}  // namespace quorvia::testing
