// Loopback stand-ins for the places general skills are imported from. One stub serves GitHub's three roles under
// different names of the same server (web host "127.0.0.1:<port>", raw host "localhost:<port>", the contents API
// under "/gh-api"), so one request log shows the order of every ask; a second stub is the skill hub, a third a
// plain web site. Repositories are real: `git archive --prefix=<repo>-<branch>/` makes the branch archives.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/general_skills/remote_source.h"
#include "app/testing/http_stub.h"
#include "app/testing/temp_dir.h"

namespace quorvia::testing {

// The ZIP archive `git archive --format=zip --prefix=<prefix>` makes of a new repository holding these files.
std::string git_archive_zip(const TempDir& dir, const std::map<std::string, std::string>& files,
                            const std::string& prefix);

class FakeSkillSources {
 public:
  FakeSkillSources();

  // Serves a branch of owner/repo: its archive on the web host, its files on the raw host and, unless
  // `with_contents_api` is false, its folders and files through the contents API.
  void add_branch(const TempDir& dir, const std::string& owner, const std::string& repo, const std::string& branch,
                  const std::map<std::string, std::string>& files, bool with_contents_api = true);

  // Every role pointed at the stubs; `timeout` shortens the download limit.
  general_skills::RemoteSkillEndpoints endpoints() const;

  std::string github_web() const;  // "http://127.0.0.1:<port>"
  std::string raw_base() const;    // "http://localhost:<port>"
  // "<METHOD> <path>[?query]" of every request the GitHub stub got, in order.
  std::vector<std::string> github_log() const;

  HttpStub github;
  HttpStub hub;
  HttpStub web;

 private:
  http::Response contents(const std::string& key, const http::Request& request);

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, Json>> listings_;  // API path -> branch -> answer
};

}  // namespace quorvia::testing
