/*
 * Sends real HTTP requests to a loopback server and compares the resulting texts with a table of
 * answers. Each test sets the next status and body on the fake, calls the function under test, and
 * checks the message; the recorded requests confirm method, path and empty body. A last step
 * targets a port where the test has started no server, to cover failed connections.
 */
#include "desktop_launcher/update_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/testing/launcher_run.h"
#include "app/testing/port_fixtures.h"

namespace quorvia::desktop_launcher {
namespace {

// A fake update API on loopback answering each POST with the status and body the test sets.
class FakeUpdateApi {
 public:
  // The handler runs on the server's side while the test thread changes the answer, so both take
  // the mutex. Each request is recorded as one string, which lets a single comparison cover
  // method, path and body.
  FakeUpdateApi()
      : server_(testing::private_port_block(1), [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard<std::mutex> lock(mutex_);
          paths_.push_back(req.method + " " + req.path + " body=" + req.body);
          res.status = status_;
          res.set_content(body_, "application/json");
        }) {}
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy made under the lock, so the caller can read it while the server keeps
  // recording.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  std::string url() const { return server_.base_url(); }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> paths_;
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them.
  testing::FixedPortHttp server_;
};

TEST(UpdateRequests, ApplyAnswersBecomeTheirMessages) {
  FakeUpdateApi api;
  struct Case {
    int status;
    std::string message;
  };
  // 202 and 200 are both successes yet need different texts, and 409 has its own; 500 and 404 show
  // that other codes are passed through as numbers.
  for (const Case& c : {Case{202, "更新已开始，Quorvia即将自动重启。"}, Case{200, "更新未能开始，请稍后再试。"},
                        Case{409, "目前没有已下载完成、等待重启的更新。"}, Case{500, "更新未能开始：HTTP 500"},
                        Case{404, "更新未能开始：HTTP 404"}}) {
    // The body has no effect on the expected text, since applying reads only the status.
    api.answer(c.status, R"({"detail":"x"})");
    EXPECT_EQ(apply_update_message(api.url()), c.message) << c.status;
  }
  EXPECT_EQ(api.requests().front(), "POST /api/update/apply body=");

  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::private_port_block(1));
  const std::string message = apply_update_message(refused);
  // rfind with position 0 can match only at the start, so this is a prefix test; the wording after
  // it comes from the HTTP client and is not fixed here.
  EXPECT_EQ(message.rfind("更新未能开始：", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("更新未能开始：").size()) << "the failure is named";
}

TEST(UpdateRequests, CheckAnswersBecomeTheirMessages) {
  FakeUpdateApi api;
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool available;
  };
  // The rows probe precedence as well as wording. With "available" true and a non-empty "error",
  // the error wins and no update is offered, while an empty "error" counts as none. A null, empty
  // or absent version gives the generic label. "stale" adds its note only to the up-to-date
  // message.
  const std::vector<Case> cases = {
      {200, R"({"available":false,"stale":false})", "目前已是最新版本。", false},
      {200, R"({"available":false,"stale":true})", "目前已是最新版本。（更新信息可能过期）", false},
      {200, R"({"available":true,"version":"1.4.0"})", "发现新版本 1.4.0，可以在「Quorvia」页面内完成更新。", true},
      {200, R"({"available":true,"version":null})", "发现新版本 新版本，可以在「Quorvia」页面内完成更新。", true},
      {200, R"({"available":true,"version":""})", "发现新版本 新版本，可以在「Quorvia」页面内完成更新。", true},
      {200, R"({"available":true,"error":"feed unreachable"})", "检查更新失败：feed unreachable", false},
      {200, R"({"available":false,"error":"","stale":true})", "目前已是最新版本。（更新信息可能过期）", false},
      {500, R"({"detail":"boom"})", "检查更新失败：HTTP 500", false},
      // Any truthy `available` offers the release, any falsy one does not; `stale` reads the same way.
      {200, R"({"available":"yes","version":"1.5.0"})", "发现新版本 1.5.0，可以在「Quorvia」页面内完成更新。", true},
      {200, R"({"available":1,"version":"1.5.0"})", "发现新版本 1.5.0，可以在「Quorvia」页面内完成更新。", true},
      {200, R"({"available":["1.5.0"]})", "发现新版本 新版本，可以在「Quorvia」页面内完成更新。", true},
      {200, R"({"available":{"v":1}})", "发现新版本 新版本，可以在「Quorvia」页面内完成更新。", true},
      {200, R"({"available":0,"version":"1.5.0"})", "目前已是最新版本。", false},
      {200, R"({"available":"","stale":1})", "目前已是最新版本。（更新信息可能过期）", false},
      {200, R"({"available":[],"stale":"yes"})", "目前已是最新版本。（更新信息可能过期）", false},
      {200, R"({"available":null,"stale":0})", "目前已是最新版本。", false},
  };
  for (const Case& c : cases) {
    api.answer(c.status, c.body);
    const UpdateCheckOutcome outcome = check_update_outcome(api.url());
    // The body is printed on failure because it identifies the row.
    EXPECT_EQ(outcome.message, c.message) << c.body;
    EXPECT_EQ(outcome.update_available, c.available) << c.body;
  }
  EXPECT_EQ(api.requests().front(), "POST /api/update/check body=");

  // These arrive with status 200, so only the body can fail them: the HTML page is rejected by the
  // parser, while the array parses and is then refused for not being an object.
  for (const std::string not_json : {"<html>busy</html>", "", "[1,2]"}) {
    api.answer(200, not_json);
    const UpdateCheckOutcome outcome = check_update_outcome(api.url());
    EXPECT_EQ(outcome.message.rfind("检查更新失败：", 0), 0u) << outcome.message;
    EXPECT_FALSE(outcome.update_available);
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::private_port_block(1));
  // An unreachable server must yield the failure text, not an exception.
  EXPECT_EQ(check_update_outcome(refused).message.rfind("检查更新失败：", 0), 0u);
}

}  // namespace
}  // namespace quorvia::desktop_launcher
