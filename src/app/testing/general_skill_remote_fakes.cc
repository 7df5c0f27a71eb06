/*
 * Serves made-up repositories to the skill import code over loopback HTTP. add_branch() turns one
 * map of files into a real git archive, raw file routes and contents API listings, so the three
 * views of a branch agree. Archive and raw answers are fixed when they are registered, while
 * listings live in listings_ under mutex_ and contents() picks one by branch for each request.
 * endpoints() gives the importer the addresses that lead to these routes.
 */
#include "app/testing/general_skill_remote_fakes.h"

#include <gtest/gtest.h>

#include <set>

#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/testing/python.h"

namespace quorvia::testing {
namespace {

// argv: work folder, archive path, prefix, then pairs of file path and the path of a file holding its content.
// The repository lives in the test's own temporary folder; nothing outside it is read or written.
constexpr const char* kGitArchive = R"PY(
import os, shutil, subprocess, sys
work, out, prefix = sys.argv[1], sys.argv[2], sys.argv[3]
env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(work), GIT_CONFIG_NOSYSTEM="1", HOME=work,
           GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
           GIT_COMMITTER_EMAIL="t@example.invalid")
os.makedirs(work)
for i in range(4, len(sys.argv), 2):
    target = os.path.join(work, sys.argv[i])
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(sys.argv[i + 1], target)
def git(*args):
    subprocess.run(["git", "-C", work] + list(args), check=True, env=env, stdout=subprocess.DEVNULL)
git("init", "-q")
git("add", "-A")
git("commit", "-q", "-m", "fixture")
git("archive", "--format=zip", "--prefix=" + prefix, "-o", out, "HEAD")
)PY";

// "a/b/c.md" gives "a/b", and a name without a slash gives "", which stands for the repository
// root.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string git_archive_zip(const TempDir& dir, const std::map<std::string, std::string>& files,
                            const std::string& prefix) {
  // The folder must not exist yet, because the script creates it with os.makedirs, which fails on
  // an existing one; the random name also allows several archives per TempDir.
  const std::string work = (dir / ("repo-" + uuid4_hex())).string();
  const std::string out = (dir / ("archive-" + uuid4_hex() + ".zip")).string();
  std::vector<std::string> args = {"-c", kGitArchive, work, out, prefix};
  for (const auto& [path, content] : files) {
    args.push_back(path);
    // Contents travel through files because a command-line argument cannot hold a NUL byte and is
    // limited in length.
    args.push_back(dir.write_file("content-" + uuid4_hex(), content).string());
  }
  run_python(args);
  std::optional<std::string> bytes = fs::read_file(out);
  EXPECT_TRUE(bytes.has_value()) << "git archive wrote nothing";
  return bytes.value_or("");
}

FakeSkillSources::FakeSkillSources() = default;

std::string FakeSkillSources::github_web() const { return github.origin(); }
std::string FakeSkillSources::raw_base() const { return "http://localhost:" + std::to_string(github.port()); }

general_skills::RemoteSkillEndpoints FakeSkillSources::endpoints() const {
  general_skills::RemoteSkillEndpoints e;
  const std::string port = std::to_string(github.port());
  e.github_web_base = github_web();
  // Host entries include the port, and the two loopback names are what tells the roles apart
  // although one server answers both. The hub stub is split the same way between clawhub and
  // skillhub.
  e.github_hosts = {"127.0.0.1:" + port};
  e.raw_github_base = raw_base();
  e.raw_github_host = "localhost:" + port;
  e.github_api_base = github_web() + "/gh-api";
  e.clawhub_hosts = {"127.0.0.1:" + std::to_string(hub.port())};
  e.skillhub_hosts = {"localhost:" + std::to_string(hub.port())};
  e.hub_homepage_base = "http://localhost:" + std::to_string(hub.port());
  e.download_endpoint = hub.origin() + "/api/v1/download";
  // The limit is fixed here; the struct is returned by value, so a test can change its own copy.
  e.download_timeout = std::chrono::seconds(5);
  return e;
}

std::vector<std::string> FakeSkillSources::github_log() const {
  std::vector<std::string> out;
  for (const http::Request& r : github.requests()) {
    out.push_back(r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
  }
  return out;
}

http::Response FakeSkillSources::contents(const std::string& key, const http::Request& request) {
  std::string branch;
  for (const auto& [name, value] : request.query_params) {
    // A request without "ref" leaves the branch empty and so gets the second 404, unless a branch
    // with an empty name was added.
    if (name == "ref") branch = value;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto path = listings_.find(key);
  if (path == listings_.end()) return http::Response::json({{"message", "Not Found"}}, 404);
  auto answer = path->second.find(branch);
  if (answer == path->second.end()) return http::Response::json({{"message", "No commit found"}}, 404);
  return http::Response::json(answer->second);
}

// Calling this again for the same branch replaces the paths it names, but paths from the earlier
// call that are missing now keep answering.
void FakeSkillSources::add_branch(const TempDir& dir, const std::string& owner, const std::string& repo,
                                  const std::string& branch, const std::map<std::string, std::string>& files,
                                  bool with_contents_api) {
  const std::string archive = git_archive_zip(dir, files, repo + "-" + branch + "/");
  github.on("GET", "/" + owner + "/" + repo + "/archive/refs/heads/" + branch + ".zip",
            [archive](const http::Request&) { return http::Response::bytes(archive, "application/zip"); });
  for (const auto& [path, content] : files) {
    github.on("GET", "/" + owner + "/" + repo + "/" + branch + "/" + path,
              [content](const http::Request&) { return http::Response::bytes(content, "text/plain"); });
  }
  if (!with_contents_api) return;

  // Listings of every folder (the root too) and of every file, for this branch.
  std::map<std::string, Json> listings;
  // For the single file "skills/a/SKILL.md" the folders are "", "skills" and "skills/a". Each
  // folder gets an array naming its direct children, and the file gets a plain object, which makes
  // four listings.
  std::set<std::string> folders = {""};
  for (const auto& [path, content] : files) {
    for (std::string folder = parent_of(path); !folder.empty(); folder = parent_of(folder)) folders.insert(folder);
  }
  // The arrays are created first so that each push_back below finds its parent's array.
  for (const std::string& folder : folders) listings[folder] = Json::array();
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    listings[parent_of(folder)].push_back(Json{{"type", "dir"}, {"path", folder}, {"name", folder}});
  }
  for (const auto& [path, content] : files) {
    const Json entry = {{"type", "file"},
                        {"path", path},
                        {"size", content.size()},
                        {"download_url", raw_base() + "/" + owner + "/" + repo + "/" + branch + "/" + path}};
    listings[parent_of(path)].push_back(entry);
    listings[path] = entry;
  }
  const std::string base = "/gh-api/repos/" + owner + "/" + repo + "/contents";
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [path, answer] : listings) {
    const std::string key = path.empty() ? base : base + "/" + path;
    // A path shared by several branches needs one handler, since contents() looks the branch up at
    // request time. Skipping the second registration also keeps a handler that a test has since
    // scripted for that path.
    const bool fresh = listings_.find(key) == listings_.end();
    listings_[key][branch] = answer;
    // This takes the stub's lock while mutex_ is held. That cannot deadlock with contents(),
    // because the stub releases its lock before it calls a handler.
    if (fresh) github.on("GET", key, [this, key](const http::Request& r) { return contents(key, r); });
  }
}

}  // namespace quorvia::testing
