// Remote sources against loopback fakes: GitHub's web, raw and contents roles with archives made by git, the skill
// hub's download endpoint and pages, plain pages with links, redirects, the transport rule and download limits.
#include "app/general_skills/remote_source.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/general_skills/package.h"
#include "app/http/errors.h"
#include "app/testing/general_skill_remote_fakes.h"
#include "app/testing/temp_dir.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::general_skills {
namespace remote_source_test {

using namespace std::chrono_literals;

// Runs `fn` and returns the detail text of the HttpError it throws, so a test can compare the
// whole message in one line. A status other than 400 is recorded as a failure but the text is
// still returned. When nothing is thrown the result is "<accepted>", which matches no expected
// message. Other exception types pass through and fail the test.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    return e.detail();
  }
  return "<accepted>";
}

std::vector<std::string> paths(const std::vector<GeneralSkillFile>& files) {
  std::vector<std::string> out;
  for (const GeneralSkillFile& f : files) out.push_back(f.path);
  return out;
}

http::Response page(const std::string& html) { return http::Response::bytes(html, "text/html; charset=utf-8"); }

// `location` goes into the header as given, so a test can pass a bare path such as "/loop" or a
// full address.
http::Response redirect(const std::string& location) {
  http::Response r = http::Response::empty(302);
  r.headers.set("Location", location);
  return r;
}

class RemoteSourceTest : public ::testing::Test {
 protected:
  // Builds a new source for each call, so what a test sees across calls comes from the fakes and
  // their request logs.
  RemoteSkillSource source() const { return RemoteSkillSource(fakes_.endpoints()); }

  testing::TempDir dir_;
  testing::FakeSkillSources fakes_;
};

// No branch is registered, so the fakes answer each request with 404. The log pins the order:
// contents then archive for main, the same for master, then both archives again. Six requests are
// made, yet the message joins two refusals.
TEST_F(RemoteSourceTest, ShorthandAsksInOrderAndJoinsTheArchiveRefusals) {
  EXPECT_EQ(refusal([&] { source().load_source("owner/repo"); }),
            "Unable to download GitHub skill package: Download failed with HTTP 404; Download failed with HTTP 404");
  const std::string contents = "GET /gh-api/repos/owner/repo/contents?ref=";
  const std::string archive = "GET /owner/repo/archive/refs/heads/";
  EXPECT_EQ(fakes_.github_log(),
            (std::vector<std::string>{contents + "main", archive + "main.zip", contents + "master",
                                      archive + "master.zip", archive + "main.zip", archive + "master.zip"}));
}

TEST_F(RemoteSourceTest, FolderWalkThroughTheContentsInterface) {
  // The tree holds one example of each rule: two files to keep, one under node_modules, one a
  // single byte over 2 MiB, and a README outside the folder asked for.
  fakes_.add_branch(dir_, "owner", "repo", "master",
                    {{"skills/w/SKILL.md", "---\nname: W\n---\n# w"},
                     {"skills/w/lib/run.py", "print(1)"},
                     {"skills/w/node_modules/x.js", "x"},
                     {"skills/w/big.bin", std::string((2 << 20) + 1, 'b')},
                     {"README.md", "r"}});
  const std::vector<GeneralSkillFile> files = source().load_source(fakes_.github_web() + "/owner/repo/skills/w");
  // Paths are relative to the folder asked for. lib/run.py stands before SKILL.md, which plain
  // byte order would reverse, and the checks on files[1] below depend on this.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"lib/run.py", "SKILL.md"}));
  // The 19 bytes are 4 for the first "---" line, 8 for "name: W", 4 for the second "---" line and
  // 3 for "# w", newlines included.
  EXPECT_EQ(files[1].size, 19);
  EXPECT_EQ(files[1].mime_type, "text/plain");
  // main was asked first (contents, then its archive), then master's walk answered.
  const std::vector<std::string> log = fakes_.github_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "GET /gh-api/repos/owner/repo/contents/skills/w?ref=main");
  EXPECT_EQ(log[1], "GET /owner/repo/archive/refs/heads/main.zip");
  EXPECT_EQ(log[2], "GET /gh-api/repos/owner/repo/contents/skills/w?ref=master");
  // The oversized file must be left out before it is fetched, not after, so its name may not
  // appear in any request.
  for (const std::string& line : log) EXPECT_EQ(line.find("big.bin"), std::string::npos) << line;
}

TEST_F(RemoteSourceTest, TreeOfABranchAloneLoadsThatBranchsRoot) {
  // No contents interface for dev: the walk is refused and dev's archive (made by git) is read.
  fakes_.add_branch(dir_, "owner", "repo", "dev", {{"SKILL.md", "# dev"}, {"tool/run.sh", "echo hi"}}, false);
  const std::vector<GeneralSkillFile> files = source().load_source(fakes_.github_web() + "/owner/repo/tree/dev");
  EXPECT_EQ(paths(files), (std::vector<std::string>{"SKILL.md", "tool/run.sh"}));
  EXPECT_EQ(files[0].content, "# dev");
  // The archive must be the last request: once dev.zip has been read, no other branch is tried.
  EXPECT_EQ(fakes_.github_log().back(), "GET /owner/repo/archive/refs/heads/dev.zip");
}

TEST_F(RemoteSourceTest, ArchivesLimitedToAFolderAndOneRedirectHop) {
  fakes_.add_branch(dir_, "owner", "repo", "main",
                    {{"skills/a/SKILL.md", "# a"}, {"skills/b/SKILL.md", "# b"}, {"skills/b/x.txt", "x"}}, false);
  // The archive holds both skills, but skills/a is left out and the prefix skills/b is taken off
  // the paths that remain.
  EXPECT_EQ(paths(source().load_source("owner/repo/skills/b")), (std::vector<std::string>{"SKILL.md", "x.txt"}));

  // The redirect target is a bare path, so it has to be resolved against the address that was
  // asked for. The archive address names no folder, and the first file that comes back is the one
  // from skills/a.
  fakes_.github.on("GET", "/owner/repo/archive/old.zip",
                   [](const http::Request&) { return redirect("/owner/repo/archive/refs/heads/main.zip"); });
  const std::vector<GeneralSkillFile> files = source().load_source(fakes_.github_web() + "/owner/repo/archive/old.zip");
  EXPECT_EQ(files[0].content, "# a");
}

TEST_F(RemoteSourceTest, SingleFilesFromBlobAndRawAddresses) {
  fakes_.add_branch(dir_, "owner", "repo", "main", {{"docs/README.md", "# readme"}}, false);
  const std::vector<GeneralSkillFile> blob =
      source().load_source(fakes_.github_web() + "/owner/repo/blob/main/docs/README.md");
  // A single file keeps just the last part of its path, so docs/README.md arrives as README.md.
  EXPECT_EQ(paths(blob), (std::vector<std::string>{"README.md"}));
  // Loading and normalising are separate steps: a lone README.md loads without complaint, and it
  // is normalize_skill_files that insists on a SKILL.md.
  EXPECT_EQ(refusal([&] { normalize_skill_files(blob, std::nullopt); }), "General skill folder must contain SKILL.md");
  EXPECT_EQ(source().load_source(fakes_.raw_base() + "/owner/repo/main/docs/README.md")[0].content, "# readme");
  // The address stops after the branch, so there is no file to name. The web address below
  // likewise lacks a repository.
  EXPECT_EQ(refusal([&] { source().load_source(fakes_.raw_base() + "/owner/repo/main"); }),
            "Raw GitHub source must include owner, repo, branch and path");
  EXPECT_EQ(refusal([&] { source().load_source(fakes_.github_web() + "/owner"); }),
            "GitHub source must include owner and repository");
}

TEST_F(RemoteSourceTest, HubSlugsPagesAndHomepages) {
  const std::string package = testing::make_zip(dir_, {{"weather/SKILL.md", "# weather"}});
  // The handler compares the raw query as a whole, so "slug=weather" is the one request that gets
  // the package. It captures the package by value because the fixture's servers outlive the locals
  // of this test.
  fakes_.hub.on("GET", "/api/v1/download", [package](const http::Request& r) {
    if (r.raw_query == "slug=weather") return http::Response::bytes(package, "application/zip");
    return http::Response::text("no", 404);
  });
  fakes_.web.on("GET", "/pkg/w.zip",
                [package](const http::Request&) { return http::Response::bytes(package, "application/octet-stream"); });
  const std::string zip_link = fakes_.web.url("/pkg/w.zip");
  // The page carries an ordinary link first and the ZIP link second, one in double and one in
  // single quotes, so the loader has to pass over the first and read both quoting styles.
  fakes_.hub.on("GET", "/skills/sunny", [zip_link](const http::Request&) {
    return page("<html><a href=\"/about\">about</a> <a href='" + zip_link + "'>get</a></html>");
  });

  EXPECT_EQ(source().hub_slug("weather"), "weather");
  // A hub address gives its last path part with ".zip" taken off.
  EXPECT_EQ(source().hub_slug(fakes_.hub.url("/skills/sunny.zip")), "sunny");
  // A single letter is too short for a slug, and a slash makes the text a repository path instead.
  EXPECT_EQ(source().hub_slug("a"), std::nullopt);
  EXPECT_EQ(source().hub_slug("owner/repo"), std::nullopt);
  // A bare slug is appended to the configured homepage base, while a hub address is kept as its
  // own homepage.
  EXPECT_EQ(source().hub_homepage("weather"), fakes_.endpoints().hub_homepage_base + "/weather");
  EXPECT_EQ(source().hub_homepage(fakes_.hub.url("/skills/sunny")), fakes_.hub.url("/skills/sunny"));

  EXPECT_EQ(source().load_source("weather")[0].content, "# weather");
  // The download endpoint refuses "sunny"; the hub page itself is loaded and its ZIP link followed.
  EXPECT_EQ(source().load_source(fakes_.hub.url("/skills/sunny"))[0].content, "# weather");
  // The last hub request is the page itself, so the one before it must be the download attempt for
  // "sunny". The ZIP is fetched from the other fake and does not appear in this log.
  EXPECT_EQ(fakes_.hub.requests()[fakes_.hub.requests().size() - 2].raw_query, "slug=sunny");
}

TEST_F(RemoteSourceTest, PagesMarkdownAndChainLimits) {
  fakes_.web.on("GET", "/skill/SKILL.md",
                [](const http::Request&) { return http::Response::bytes("# md", "text/markdown"); });
  const std::vector<GeneralSkillFile> md = source().load_source(fakes_.web.url("/skill/SKILL.md"));
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].path, "SKILL.md");
  // A directly fetched file reports text/markdown here, unlike the SKILL.md of the contents walk,
  // which reports text/plain.
  EXPECT_EQ(md[0].mime_type, "text/markdown");

  fakes_.web.on("GET", "/empty", [](const http::Request&) { return page("<!DOCTYPE html><p>nothing</p>"); });
  // The page starts with a doctype and has no links. It must be refused as HTML and not imported
  // as the text of a skill.
  EXPECT_EQ(refusal([&] { source().load_source(fakes_.web.url("/empty")); }),
            "开源平台页面没有暴露可下载的技能包或 GitHub 目录。HTML 页面不会被当作 SKILL.md 导入。");
  fakes_.web.on("GET", "/data.json", [](const http::Request&) { return http::Response::json({{"a", 1}}); });
  EXPECT_EQ(refusal([&] { source().load_source(fakes_.web.url("/data.json")); }),
            "Remote source must be a zip package, GitHub skill directory, or raw Markdown skill file");

  // Six pages, each linking on to the next through a hub download address: the sixth address is one too many.
  for (int i = 1; i <= 6; ++i) {
    // The next address stands in running text with a full stop behind it, not in an href, so the
    // loader has to find it there. Page 6 points to a seventh address that no handler serves.
    const std::string next = fakes_.web.url("/p" + std::to_string(i + 1) + "/api/v1/download?slug=x");
    fakes_.web.on("GET", "/p" + std::to_string(i) + "/api/v1/download",
                  [next](const http::Request&) { return page("<html>see " + next + ".</html>"); });
  }
  EXPECT_EQ(refusal([&] { source().load_source(fakes_.web.url("/p1/api/v1/download?slug=x")); }),
            "Remote skill source contains too many indirections");
  // Three requests come from the Markdown, empty and JSON cases above. Pages 1 to 5 add five more,
  // and page 6 is refused before it is asked for.
  EXPECT_EQ(fakes_.web.requests().size(), 3u + 5u);

  // A page that links to its own address and an HTTP redirect to the same address are different
  // mechanisms, but both must end with the same message.
  const std::string self = fakes_.web.url("/self/api/v1/download?slug=me");
  fakes_.web.on("GET", "/self/api/v1/download",
                [self](const http::Request&) { return page("<html><a href=\"" + self + "\">me</a></html>"); });
  EXPECT_EQ(refusal([&] { source().load_source(self); }), "Remote skill source redirects to itself");
  fakes_.web.on("GET", "/loop", [](const http::Request&) { return redirect("/loop"); });
  EXPECT_EQ(refusal([&] { source().load_source(fakes_.web.url("/loop")); }), "Remote skill source redirects to itself");
}

TEST_F(RemoteSourceTest, PlaintextRemoteAddressesAreRefusedUnsent) {
  // The .invalid top-level domain is reserved and does not resolve, so a request that was sent
  // would fail with another message. The exact refusal text therefore shows that the address was
  // checked first.
  const std::string remote = "http://example.invalid/x.zip";
  const std::string refused = "Remote skill source must use https: " + remote;
  EXPECT_EQ(refusal([&] { source().load_source(remote); }), refused);
  // The same rule has to hold for an address found on a page and, below, for a redirect target,
  // not just for the one the user typed.
  fakes_.web.on("GET", "/links", [remote](const http::Request&) { return page("<html>" + remote + "</html>"); });
  EXPECT_EQ(refusal([&] { source().load_source(fakes_.web.url("/links")); }), refused);
  fakes_.web.on("GET", "/hop.zip", [remote](const http::Request&) { return redirect(remote); });
  EXPECT_EQ(refusal([&] { source().load_source(fakes_.web.url("/hop.zip")); }), refused);
}

TEST_F(RemoteSourceTest, SourceTextsThatNameNothing) {
  EXPECT_EQ(refusal([&] { source().load_source("  "); }), "General skill source cannot be empty");
  const std::string unknown =
      "开源平台来源必须是开源平台 slug、GitHub URL、raw SKILL.md URL、zip URL 或 owner/repo 路径";
  EXPECT_EQ(refusal([&] { source().load_source("ftp://host/x.zip"); }), unknown);
  // The scheme is matched with regard to case, so an upper-case HTTPS address counts as an unknown
  // source text, as ftp does.
  EXPECT_EQ(refusal([&] { source().load_source("HTTPS://host/a/b.zip"); }), unknown);
}

// Answers each connection with a body of `size` bytes written straight from a small buffer, so a test can send
// packages near the size limit without holding them in a server of its own.
class SizedBodyServer {
 public:
  // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so url() can be used as soon as the constructor
  // returns.
  explicit SizedBodyServer(std::uint64_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~SizedBodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes a thread still blocked in accept on Linux, so this join returns
    // even when no client ever connected.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package"; }
  // The request head is collected before the first reply byte is sent, so read it after a download
  // has returned and not while one is running.
  const std::string& head() const { return head_; }

 private:
  // Takes one connection, answers it and lets the thread end, so a server object is good for one
  // download.
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head_.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size_) +
        "\r\nConnection: close\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    const std::string block(1 << 20, 'z');
    // One block is sent again and again, with a shorter last piece. `send` may take less than
    // offered, so `left` falls by what was really sent. MSG_NOSIGNAL turns a client that hangs up
    // early, as it may for an oversized package, into an error return that ends the loop instead
    // of a SIGPIPE.
    for (std::uint64_t left = size_; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      const ssize_t sent = ::send(c, block.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      left -= static_cast<std::uint64_t>(sent);
    }
    ::close(c);
  }

  std::uint64_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

// Checks both sides of the limit: a body of exactly kMaxClawhubPackageBytes is accepted whole and
// one byte more is refused. The inner blocks end the first server before the second starts.
TEST_F(RemoteSourceTest, DownloadsOfExactlyTheSizeLimit) {
  {
    SizedBodyServer exact(kMaxClawhubPackageBytes);
    EXPECT_EQ(source().download(exact.url()).body.size(), kMaxClawhubPackageBytes);
    EXPECT_NE(exact.head().find("User-Agent: Quorvia-GeneralSkillImporter/1.0\r\n"), std::string::npos);
  }
  {
    SizedBodyServer over(kMaxClawhubPackageBytes + 1);
    EXPECT_EQ(refusal([&] { source().download(over.url()); }), "General skill package is too large");
  }
}

TEST_F(RemoteSourceTest, DownloadFailures) {
  fakes_.web.on("GET", "/gone", [](const http::Request&) { return http::Response::text("no", 410); });
  EXPECT_EQ(refusal([&] { source().download(fakes_.web.url("/gone")); }), "Download failed with HTTP 410");

  fakes_.web.on("GET", "/stall", [](const http::Request&) {
    std::this_thread::sleep_for(3500ms);  // well past the shortened limit, so a loaded machine still times out
    return http::Response::text("late");
  });
  // The endpoints are copied and just the timeout is lowered, so the fixture's own sources keep
  // theirs.
  RemoteSkillEndpoints shortened = fakes_.endpoints();
  shortened.download_timeout = 1s;
  EXPECT_EQ(refusal([&] { RemoteSkillSource(shortened).download(fakes_.web.url("/stall")); }), "Download timed out");

  // Nothing is expected to listen on port 1 of loopback, so the connection itself fails. The
  // reason after the prefix is left to the transport, hence the check of the beginning alone.
  const std::string refused = refusal([&] { source().download("http://127.0.0.1:1/x"); });
  EXPECT_EQ(refused.rfind("Download failed: ", 0), 0u) << refused;
}

}  // namespace remote_source_test
}  // namespace quorvia::general_skills
