/*
 * Serves a JSON manifest and file downloads from a local HTTP stub, with redirects, error statuses
 * and bodies that do not end by themselves among the answers. Each setter registers a GET handler
 * that holds its own copy of what it answers with, and the request counts come from the stub's
 * record. The unending bodies loop until their writer closes or a shared flag is raised, which the
 * destructor does.
 */
#include "app/testing/fake_release_feed.h"

#include <chrono>
#include <thread>

namespace quorvia::testing {
namespace {

constexpr const char* kManifestPath = "/feed/api/app/latest";

std::string download_path(const std::string& file) { return "/feed/downloads/" + file; }

}  // namespace

FakeReleaseFeed::FakeReleaseFeed() = default;

// A destructor's body runs before the members are destroyed, so streams still looping see the flag
// before the stub goes away.
FakeReleaseFeed::~FakeReleaseFeed() { closing_->store(true); }

std::string FakeReleaseFeed::base_url() const { return stub_.url("/feed"); }

void FakeReleaseFeed::set_manifest(const Json& manifest) {
  stub_.on("GET", kManifestPath, [manifest](const http::Request&) { return http::Response::json(manifest); });
}

void FakeReleaseFeed::set_manifest_answer(int status, std::string body) {
  stub_.on("GET", kManifestPath,
           [status, body](const http::Request&) { return http::Response::bytes(body, "application/json", status); });
}

// A client that follows the redirect makes two requests, but manifest_requests() counts one, as it
// matches only the first path.
void FakeReleaseFeed::redirect_manifest(const Json& manifest) {
  stub_.on("GET", "/feed/moved/latest", [manifest](const http::Request&) { return http::Response::json(manifest); });
  const std::string target = stub_.url("/feed/moved/latest");
  stub_.on("GET", kManifestPath, [target](const http::Request&) { return http::Response::redirect(target, 302); });
}

void FakeReleaseFeed::set_download(const std::string& file, std::string bytes) {
  stub_.on("GET", download_path(file),
           [bytes](const http::Request&) { return http::Response::bytes(bytes, "application/octet-stream"); });
}

void FakeReleaseFeed::redirect_download(const std::string& file, std::string bytes) {
  set_download("moved-" + file, std::move(bytes));
  const std::string target = stub_.url(download_path("moved-" + file));
  stub_.on("GET", download_path(file),
           [target](const http::Request&) { return http::Response::redirect(target, 302); });
}

void FakeReleaseFeed::set_download_status(const std::string& file, int status) {
  stub_.on("GET", download_path(file),
           [status](const http::Request&) { return http::Response::text("status " + std::to_string(status), status); });
}

void FakeReleaseFeed::endless_download(const std::string& file) {
  // The handler captures this copy and not `this`, so its loop does not reach into the feed
  // object.
  auto closing = closing_;
  stub_.on("GET", download_path(file), [closing](const http::Request&) {
    return http::Response::streaming(
        [closing](http::StreamWriter& out) {
          const std::string chunk(64 * 1024, 'x');
          // The condition does all the work: each turn writes another 64 KiB, until shutdown, a
          // closed connection or a failed write.
          while (!closing->load() && out.is_open() && out.write(chunk)) {
          }
        },
        "application/octet-stream");
  });
}

void FakeReleaseFeed::stalled_download(const std::string& file, std::string head) {
  auto closing = closing_;
  stub_.on("GET", download_path(file), [closing, head](const http::Request&) {
    return http::Response::streaming(
        [closing, head](http::StreamWriter& out) {
          // After the head nothing more is sent, yet the response stays unfinished. Looking every
          // 20 ms lets the loop notice shutdown or a closed connection soon.
          if (!out.write(head)) return;
          while (!closing->load() && out.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        },
        "application/octet-stream");
  });
}

int FakeReleaseFeed::requests_to(const std::string& path) const {
  int n = 0;
  for (const http::Request& r : stub_.requests()) n += r.path == path ? 1 : 0;
  return n;
}

int FakeReleaseFeed::manifest_requests() const { return requests_to(kManifestPath); }

int FakeReleaseFeed::download_requests(const std::string& file) const { return requests_to(download_path(file)); }

}  // namespace quorvia::testing
