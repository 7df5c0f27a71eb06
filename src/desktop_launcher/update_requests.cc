/*
 * Posts an empty request to the local update API and maps the result to user-facing text. Applying
 * is judged by status alone; checking also reads the JSON answer. Transport failures arrive as
 * exceptions and become messages with the same prefix as other failures.
 */
#include "desktop_launcher/update_requests.h"

#include <exception>
#include <stdexcept>

#include "app/common/http_client.h"
#include "app/common/json.h"

namespace quorvia::desktop_launcher {

namespace {

http_client::Response post_empty(const std::string& url) {
  http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.connect_timeout = kUpdateRequestTimeout;
  request.total_timeout = kUpdateRequestTimeout;
  return http_client::send(request);
}

bool is_success(int status) { return status >= 200 && status < 300; }

}  // namespace

std::string apply_update_message(const std::string& url) {
  try {
    const http_client::Response response = post_empty(url + "/api/update/apply");
    // 202 has to be tested before the general 2xx range, which contains it: 202 reports a started
    // update, while 200 reports that none began.
    if (response.status == 202) return "更新已开始，Quorvia即将自动重启。";
    if (is_success(response.status)) return "更新未能开始，请稍后再试。";
    if (response.status == 409) return "目前没有已下载完成、等待重启的更新。";
    return "更新未能开始：HTTP " + std::to_string(response.status);
  } catch (const std::exception& e) {
    return std::string("更新未能开始：") + e.what();
  }
}

UpdateCheckOutcome check_update_outcome(const std::string& url) {
  Json answer;
  try {
    const http_client::Response response = post_empty(url + "/api/update/check");
    // Thrown only to reach the handler below, so a bad status, unparsable text and a non-object
    // share one failure path.
    if (!is_success(response.status)) throw std::runtime_error("HTTP " + std::to_string(response.status));
    answer = json::parse(response.body);
    if (!answer.is_object()) throw std::runtime_error("answer is not a JSON object");
  } catch (const std::exception& e) {
    return {std::string("检查更新失败：") + e.what(), false};
  }
  // An error outranks availability: an answer with both is reported as a failed check.
  if (json::is_truthy(answer, "error")) return {"检查更新失败：" + json::value_text(answer.at("error")), false};
  if (json::is_truthy(answer, "available")) {
    std::string version = json::get_string(answer, "version");
    // A generic label fills in when no version text is given.
    if (version.empty()) version = "新版本";
    return {"发现新版本 " + version + "，可以在「Quorvia」页面内完成更新。", true};
  }
  std::string message = "目前已是最新版本。";
  if (json::is_truthy(answer, "stale")) message += "（更新信息可能过期）";
  return {message, false};
}

}  // namespace quorvia::desktop_launcher
