// A release feed on a free loopback port for the self-updater's tests: the manifest at "/feed/api/app/latest" and
// installers under "/feed/downloads/", each answer scripted by the test (JSON, raw status and body, 404, a
// redirect, an endless body, a body that stalls half-way), and every request counted by path.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/common/json.h"
#include "app/testing/http_stub.h"

namespace quorvia::testing {

class FakeReleaseFeed {
 public:
  FakeReleaseFeed();
  ~FakeReleaseFeed();
  FakeReleaseFeed(const FakeReleaseFeed&) = delete;
  FakeReleaseFeed& operator=(const FakeReleaseFeed&) = delete;

  // The feed address the updater is configured with ("http://127.0.0.1:<port>/feed").
  std::string base_url() const;

  void set_manifest(const Json& manifest);
  void set_manifest_answer(int status, std::string body);
  // The manifest path answers 302 to another path of the feed that serves `manifest`.
  void redirect_manifest(const Json& manifest);

  void set_download(const std::string& file, std::string bytes);
  // 302 to another path that serves the bytes.
  void redirect_download(const std::string& file, std::string bytes);
  void set_download_status(const std::string& file, int status);
  // Chunks of 64 KiB for as long as the client reads.
  void endless_download(const std::string& file);
  // `head` bytes, then nothing until the client gives up (or the feed goes away).
  void stalled_download(const std::string& file, std::string head);

  int manifest_requests() const;
  int download_requests(const std::string& file) const;
  int requests_to(const std::string& path) const;
  http::Request last_request() const { return stub_.last(); }

 private:
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  HttpStub stub_;
};

}  // namespace quorvia::testing
