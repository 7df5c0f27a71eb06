/*
 * Runs the composed application on a local test server and checks what a client receives for
 * pages, assets, icons, licence texts and proxied site-chat calls. Temporary folders stand in for
 * the front-end builds and an httplib server for the site-chat service. A fixture test calls
 * start() before get(), because start() creates the server that get() uses. Where a test needs a
 * live upstream, it builds that before start(), since the origin contains a port known only after
 * binding. The tests outside the fixture cover a missing build, the choice of front end and the
 * hop-by-hop header list.
 */
#include "app/single_port_app/single_port_app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/common/fs.h"
#include "app/common/http_client.h"
#include "app/common/text.h"
#include "app/http/message.h"
#include "app/http/server.h"
#include "app/runtime_logging/runtime_logging.h"
#include "app/single_port_app/site_chat_proxy.h"
#include "app/single_port_app/static_frontend.h"
#include "app/testing/application_fixture.h"
#include "app/testing/test_server.h"

namespace quorvia::single_port_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Front-end builds as the packaging would place them, plus a file outside every served folder.
struct FrontendFixture {
  testing::TempDir base{"quorvia-dist"};
  FrontendFixture() {
    fs::create_directories(base / "frontend-v2/dist/assets");
    fs::create_directories(base / "frontend-enterprise/dist/assets");
    base.write_file("frontend-v2/dist/index.html", "<html>v2</html>");
    base.write_file("frontend-v2/dist/favicon.ico", "v2-icon");
    base.write_file("frontend-v2/dist/assets/app.js", "console.log('v2')");
    base.write_file("frontend-v2/dist/assets/mod.mjs", "export {}");
    base.write_file("frontend-v2/dist/assets/style.css", "body{}");
    base.write_file("frontend-v2/dist/assets/data.json", "{}");
    // This build gets no icon files, so the icon lookup has nothing to fall back on once the v2
    // favicon is removed.
    base.write_file("frontend-enterprise/dist/index.html", "<html>enterprise</html>");
    base.write_file("frontend-enterprise/dist/assets/old.js", "old()");
    base.write_file("secret.txt", "SECRET");
    // No NOTICE is written beside it, which gives the licence test its 404 case.
    base.write_file("LICENSE", "the licence");
    // The link's own path lies inside the assets folder and only its target lies outside, so
    // checking the path segments alone would let it through.
    fs::create_symlink(base / "secret.txt", base / "frontend-v2/dist/assets/link.txt");
  }
};

class ComposedAppTest : public ::testing::Test {
 protected:
  // Builds the application with the given front-end choice and starts it.
  void start(std::optional<std::string> choice, std::string upstream = "http://127.0.0.1:9") {
    CompositionConfig c;
    c.dist_base = frontend.base.path();
    c.licence_dir = frontend.base.path();
    c.site_chat_upstream = std::move(upstream);
    c.frontend_choice = std::move(choice);
    // A machine whose registry maps .js to text/plain and .mjs to the older JavaScript type.
    c.guess_content_type = [](const fs::path& p) -> std::string {
      if (p.extension() == ".js") return "text/plain";
      if (p.extension() == ".mjs") return "application/javascript";
      // Other suffixes keep the default guess, so the single warning expected by the content-type
      // test comes from .js.
      return http::guess_content_type(p);
    };
    app = std::make_unique<http::Router>(build_single_port_app(fixture.app_config(), c));
    server = std::make_unique<testing::TestServer>(*app);
  }
  // Needs start() first, as server is null until then.
  testing::HttpResult get(const std::string& path) { return server->client().get(path); }

  testing::ApplicationFixture fixture;
  FrontendFixture frontend;
  std::unique_ptr<http::Router> app;
  // Declared after app and so destroyed before it; the temporary folders, declared earlier still,
  // outlive both.
  std::unique_ptr<testing::TestServer> server;
};

// Checks an index answer together with the headers that stop a browser from reusing an old copy;
// `what` names the path when a check inside a loop fails.
void expect_index(const testing::HttpResult& r, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what;
  EXPECT_EQ(r.body, body) << what;
  EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0") << what;
  EXPECT_EQ(r.header("Pragma"), "no-cache") << what;
  EXPECT_EQ(r.header("Expires"), "0") << what;
  EXPECT_TRUE(r.header("Content-Type").starts_with("text/html")) << what;
}

TEST_F(ComposedAppTest, CurrentFrontEndRoutesAndFallback) {
  // The choice is trimmed and lower-cased before it is compared, so " V2 " selects the same front
  // end as "v2".
  start(" V2 ");
  // "/apis" and "/assets-old.js" look like reserved areas but get the index, because the whole
  // first segment is compared: "apis" is not "api".
  for (const char* path : {"/", "/settings/profile", "/assets-old.js", "/apis", "/login"}) {
    expect_index(get(path), "<html>v2</html>", path);
  }
  // Both the bare area and paths below it are tried, since each form has its own route.
  for (const char* path : {"/workspace/x", "/workspace", "/chat", "/chat/a/b", "/enterprise", "/enterprise/y"}) {
    testing::HttpResult r = get(path);
    EXPECT_EQ(r.status, 307) << path;
    EXPECT_EQ(r.header("Location"), "/") << path;
  }
  // Unknown API paths and missing assets never receive the index.
  for (const char* path :
       {"/api/nothing-here", "/api", "/docs", "/redoc", "/openapi.json", "/site-chat/x", "/assets"}) {
    // "/assets" has no file part, so it ends in the front-end catch-all, where the reserved first
    // segment yields an empty 404.
    testing::HttpResult r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // This 404 is thrown by the asset route and not made by the catch-all, so only the status is
  // compared.
  EXPECT_EQ(get("/assets/missing.js").status, 404);
  // The API still comes first.
  EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(ComposedAppTest, PathsNeverLeaveTheFrontEndFolder) {
  start("v2");
  // A real asset is fetched first, so the 404s below cannot be explained by a folder that serves
  // nothing at all.
  EXPECT_EQ(get("/assets/app.js").status, 200);
  // The spellings meet different checks in confined_file: ".." plain or percent-encoded, an empty
  // segment from "//" or an encoded slash, and "%5C", which decodes to a backslash. link.txt
  // passes all of those and is refused only when its resolved path is compared with the folder.
  for (const char* path :
       {"/assets/../../../secret.txt", "/assets/%2e%2e/%2e%2e/%2e%2e/secret.txt", "/assets/%2E%2E/index.html",
        "/assets//etc/passwd", "/assets/%2Fetc%2Fpasswd", "/assets/link.txt", "/assets/..%5C..%5Csecret.txt"}) {
    testing::HttpResult r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << path;
    // "root:" would appear if the system's passwd file had been served through one of the absolute
    // paths.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
  }
}

TEST_F(ComposedAppTest, AssetsGetTheirForcedContentTypes) {
  start("v2");
  ::testing::internal::CaptureStderr();
  // Capturing begins after start(), so only lines logged by these four requests are examined.
  testing::HttpResult js = get("/assets/app.js");
  testing::HttpResult mjs = get("/assets/mod.mjs");
  testing::HttpResult css = get("/assets/style.css");
  testing::HttpResult json = get("/assets/data.json");
  const std::string logged = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(js.body, "console.log('v2')");
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mjs.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  // One warning, for the .js guessed as text/plain; the .mjs guess counts as agreeing.
  const std::string warning =
      "WARNING [" + std::to_string(::getpid()) +
      "] tavrin.static: Corrected frontend MIME suffix=.js detected=text/plain forced=text/javascript; charset=utf-8";
  EXPECT_NE(logged.find(warning), std::string::npos) << logged;
  // Splitting on a text that occurs once gives two pieces, so a size of 2 means exactly one
  // warning.
  EXPECT_EQ(text::split(logged, "Corrected frontend MIME").size(), 2u) << logged;
}

TEST_F(ComposedAppTest, IconsFallBackToTheFavicon) {
  start("v2");
  // Neither build has a file of this name, so the second candidate, the favicon.ico of the chosen
  // build, is sent.
  testing::HttpResult icon = get("/quorvia-icon.png");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "v2-icon");
  EXPECT_EQ(get("/favicon.ico").body, "v2-icon");

  // The candidates are looked up on each request, so the removal takes effect without a restart
  // and leaves none of the four in place.
  fs::remove(frontend.base / "frontend-v2/dist/favicon.ico");
  testing::HttpResult none = get("/favicon.png");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
}

TEST_F(ComposedAppTest, LicenceTexts) {
  start("v2");
  testing::HttpResult licence = get("/legal/license");
  EXPECT_EQ(licence.status, 200);
  EXPECT_EQ(licence.body, "the licence");
  EXPECT_EQ(licence.header("Content-Type"), "text/plain; charset=utf-8");

  // The fixture bundles LICENSE but no NOTICE, and the answer names the absent file.
  testing::HttpResult notice = get("/legal/notice");
  EXPECT_EQ(notice.status, 404);
  EXPECT_EQ(notice.body, "NOTICE not bundled");
  EXPECT_TRUE(notice.header("Content-Type").starts_with("text/plain"));
  // The file is checked per request, so deleting it changes the answer of the running server.
  fs::remove(frontend.base / "LICENSE");
  EXPECT_EQ(get("/legal/license").body, "LICENSE not bundled");
}

TEST_F(ComposedAppTest, OlderFrontEndRoutes) {
  start("enterprise");
  testing::HttpResult root = get("/");
  EXPECT_EQ(root.status, 307);
  EXPECT_EQ(root.header("Location"), "/chat/");
  for (const char* path :
       {"/enterprise", "/enterprise/a", "/login", "/chat", "/chat/x/y", "/workspace", "/workspace/z"}) {
    // "/chat" answers with the index here, whereas the v2 front end redirects it to "/".
    expect_index(get(path), "<html>enterprise</html>", path);
  }
  // All four prefixes lead to the same assets folder. The ones below an area also prove the order
  // of registration: behind the area's wildcard route, "/chat/assets/old.js" would receive the
  // index.
  for (const char* path :
       {"/assets/old.js", "/chat/assets/old.js", "/workspace/assets/old.js", "/enterprise/assets/old.js"}) {
    testing::HttpResult r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "old()") << path;
  }
  // This front end has no catch-all route, so a path outside its areas is a plain 404.
  EXPECT_EQ(get("/settings/profile").status, 404);
}

TEST(MissingFrontendTest, IndexRoutesNameTheMissingBuildAndTheApiStillAnswers) {
  testing::TempDir logs("quorvia-logs");
  // Log lines go to a temporary folder so that the warnings of both runs can be counted
  // afterwards.
  runtime_logging::configure_runtime_logging(logs.path());
  testing::ApplicationFixture fixture;
  testing::TempDir empty_base("quorvia-dist");
  // With no choice and no v2 index on disk, the selection falls to the enterprise build; an
  // explicit "v2" is kept although its build is missing too. The expected folder in each case is
  // the one the 503 text must name.
  for (const auto& [choice, folder, paths] :
       {std::tuple{std::optional<std::string>(), "frontend-enterprise/dist",
                   std::vector<std::string>{"/chat/", "/login", "/workspace/x"}},
        std::tuple{std::optional<std::string>("v2"), "frontend-v2/dist", std::vector<std::string>{"/", "/settings"}}}) {
    CompositionConfig c;
    c.dist_base = empty_base.path();
    c.licence_dir = empty_base.path();
    c.site_chat_upstream = "http://127.0.0.1:9";
    c.frontend_choice = choice;
    c.guess_content_type = [](const fs::path& p) { return http::guess_content_type(p); };
    http::Router app = build_single_port_app(fixture.app_config(), c);
    testing::TestServer server(app);
    // Repeated requests would raise the warning count checked below if a request logged the
    // missing build again.
    for (int i = 0; i < 5; ++i) {
      for (const std::string& path : paths) {
        testing::HttpResult r = server.client().get(path);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_NE(r.body.find((empty_base.path() / folder).string()), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("TAVRIN_FRONTEND"), std::string::npos);
        EXPECT_NE(r.body.find("/api"), std::string::npos);
      }
    }
    EXPECT_EQ(server.client().get("/api/health").status, 200);
    // The asset route exists even without a build and answers 404; the 503 text belongs to the
    // index routes.
    EXPECT_EQ(server.client().get("/assets/app.js").status, 404);
  }
  runtime_logging::shutdown_runtime_logging();
  const std::string log = quorvia::fs::read_file(runtime_logging::runtime_log_path(logs.path())).value_or("");
  std::size_t warnings = 0;
  // Each search resumes one character after the last hit, so the loop moves on and counts each
  // occurrence once.
  for (std::size_t at = log.find("Front-end build missing"); at != std::string::npos;
       at = log.find("Front-end build missing", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << log;  // one for each start, none per request
  // send_index looks for the index before it makes a file response, so no such response is ever
  // created for the absent file.
  EXPECT_EQ(log.find("File response for a missing file"), std::string::npos) << log;
}

TEST(FrontendChoiceTest, ChoiceByVariableElseByTheCurrentBuild) {
  FrontendFixture frontend;
  struct Case {
    std::optional<std::string> choice;
    bool v2;
  };
  // Both builds are present here. An unknown word such as "other" is treated like an unset
  // variable, and the v2 build wins because its index exists.
  for (const Case& c : std::vector<Case>{
           {" V2 ", true}, {"enterprise", false}, {"ENTERPRISE\t", false}, {"other", true}, {std::nullopt, true}}) {
    EXPECT_EQ(choose_frontend(frontend.base.path(), c.choice).v2, c.v2) << c.choice.value_or("<unset>");
  }
  fs::remove(frontend.base / "frontend-v2/dist/index.html");
  // Without the v2 index an unknown choice falls to enterprise, while an explicit "v2" is obeyed
  // regardless of what is on disk.
  EXPECT_FALSE(choose_frontend(frontend.base.path(), "something").v2);
  EXPECT_TRUE(choose_frontend(frontend.base.path(), "v2").v2);

  ::testing::internal::CaptureStderr();
  FrontendLayout l = choose_frontend(frontend.base.path(), std::nullopt);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.frontend_dist, frontend.base / "frontend-enterprise" / "dist");
  EXPECT_NE(logged.find("INFO [" + std::to_string(::getpid()) + "] tavrin.static: 前端来源=frontend-enterprise [" +
                        l.frontend_dist.string() + "]"),
            std::string::npos)
      << logged;
}

// ---- site-chat proxy --------------------------------------------------------------------------------------

// The site-chat service stand-in: records what reached it and answers per path.
class SiteChatUpstream {
 public:
  // Binding happens before the thread starts, so the port is final when the constructor returns,
  // and the wait for is_running() ensures that the first request finds a listening server.
  SiteChatUpstream() {
    // The pattern contains a real space because httplib matches the decoded path; the encoded form
    // stays visible in req.target.
    server.Post("/api/site-chat/a/b c", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 201;
      res.set_header("X-Upstream", "1");
      res.set_header("Set-Cookie", "a=1");
      res.set_content("created", "text/plain");
    });
    server.Options("/api/site-chat/opt", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("options", "text/plain");
    });
    server.Get("/api/site-chat/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The provider is called again after each write with the number of bytes sent so far, so
        // offset 0 marks the first call. The literal lengths are the chunk sizes: "data: first" is
        // 11 characters plus two newlines, giving 13.
        if (offset == 0) {
          sink.write("data: first\n\n", 13);
          return true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // The wait is bounded, so a client that never sees the first chunk leads to a failed test
        // and not to a hang.
        released.wait_for(lock, 10s, [&] { return release; });
        sink.write("data: second\n\n", 14);
        sink.done();
        return true;
      });
    });
    server.Get("/api/site-chat/gz", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The library compresses this for a client that accepts gzip.
      res.set_content(std::string(2000, 'a') + "{\"reply\": \"hello\"}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Releasing comes first, since a stream handler still waiting for the flag would delay the stop;
  // the thread must be joined before its object is destroyed.
  ~SiteChatUpstream() {
    let_go();
    server.stop();
    thread.join();
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    released.notify_all();
  }
  bool was_released() {
    std::lock_guard<std::mutex> lock(mutex);
    return release;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  httplib::Server server;
  int port = 0;
  std::mutex mutex;
  std::condition_variable released;
  // Guarded by mutex. It is never set back, so a stream opened after let_go() does not wait.
  bool release = false;
  httplib::Request last;  // guarded by mutex

 private:
  // Handlers run on the server's threads while the test reads `last`, hence the copy under the
  // lock.
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex);
    last = req;
  }
  std::thread thread;
};

TEST_F(ComposedAppTest, ProxyForwardsPathQueryBodyAndForwardedHeaders) {
  SiteChatUpstream upstream;
  // The extra slash must be dropped, otherwise the upstream would be asked for
  // "//api/site-chat/...".
  start("v2", upstream.origin() + "/");
  testing::TestClient client = server->client();
  // The path is decoded for routing and encoded again, while the query passes on as received. The
  // client's own X-Forwarded-For has to give way to the address the server saw.
  testing::HttpResult r = client.send("POST", "/api/site-chat/a/b%20c?x=1&y=%20z", R"({"q":1})", "application/json",
                                      {{"X-Custom", "yes"}, {"X-Forwarded-For", "spoofed"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "created");
  EXPECT_EQ(r.header("X-Upstream"), "1");
  EXPECT_EQ(r.header("Set-Cookie"), "a=1");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");  // streamed, never buffered to a length

  std::lock_guard<std::mutex> lock(upstream.mutex);
  const httplib::Request& got = upstream.last;
  EXPECT_EQ(got.target, "/api/site-chat/a/b%20c?x=1&y=%20z");
  EXPECT_EQ(got.body, R"({"q":1})");
  EXPECT_EQ(got.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(got.get_header_value("X-Custom"), "yes");
  EXPECT_EQ(got.get_header_value("x-forwarded-host"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(got.get_header_value("x-forwarded-proto"), "http");
  EXPECT_EQ(got.get_header_value("x-forwarded-for"), "127.0.0.1");
  // A count of one shows that the client's value was replaced, not merely followed by a second
  // header.
  EXPECT_EQ(got.get_header_value_count("x-forwarded-for"), 1u);
  // Host is the upstream's own, not the incoming one; the length is of the body actually sent.
  EXPECT_EQ(got.get_header_value("Host"), "127.0.0.1:" + std::to_string(upstream.port));
  // The body {"q":1} is 7 bytes long.
  EXPECT_EQ(got.get_header_value("Content-Length"), "7");
}

TEST_F(ComposedAppTest, ProxyPassesOptionsThatAreNoPreflight) {
  SiteChatUpstream upstream;
  start("v2", upstream.origin());
  // The request carries no Origin or Access-Control-Request-Method header, so it is an ordinary
  // OPTIONS call and has to reach the upstream.
  testing::HttpResult r = server->client().send("OPTIONS", "/api/site-chat/opt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "options");
}

TEST_F(ComposedAppTest, ProxyStreamsChunksAsTheyArrive) {
  SiteChatUpstream upstream;
  start("v2", upstream.origin());
  std::vector<std::string> chunks;
  bool first_before_second_was_sent = false;
  const auto started = std::chrono::steady_clock::now();
  testing::HttpResult r = server->client().stream("GET", "/api/site-chat/stream", "", [&](std::string_view chunk) {
    chunks.emplace_back(chunk);
    if (chunk.find("first") != std::string_view::npos) {
      // The flag is read before let_go() sets it; in the reverse order it would already be true.
      first_before_second_was_sent = !upstream.was_released();
      upstream.let_go();
    }
    return true;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(first_before_second_was_sent);
  EXPECT_EQ(r.body, "data: first\n\ndata: second\n\n");
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  // A proxy that collected the whole answer would deliver nothing until the upstream's 10 s wait
  // ran out, so the 5 s limit is what exposes buffering.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ComposedAppTest, ProxyKeepsCompressedBodiesByteForByte) {
  SiteChatUpstream upstream;
  start("v2", upstream.origin());
  http_client::Request request;
  request.url = upstream.origin() + "/api/site-chat/gz";
  request.headers = {{"Accept-Encoding", "gzip"}};
  // A direct fetch supplies the reference bytes, and the gzip signature 1f 8b confirms that this
  // client leaves the body compressed.
  const http_client::Response direct = http_client::send(request);
  ASSERT_EQ(direct.header("Content-Encoding").value_or(""), "gzip");
  ASSERT_TRUE(direct.body.starts_with("\x1f\x8b"));

  request.url = server->base_url() + "/api/site-chat/gz";
  http_client::Response r = http_client::send(request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Encoding").value_or(""), "gzip");
  // Unpacking or recompressing on the way could leave the text intact yet break the match with
  // Content-Encoding, so the raw bytes are compared.
  EXPECT_EQ(r.body, direct.body);
  std::lock_guard<std::mutex> lock(upstream.mutex);
  EXPECT_EQ(upstream.last.get_header_value("Accept-Encoding"), "gzip");
}

TEST_F(ComposedAppTest, ProxyAnswers500WhenTheUpstreamIsDown) {
  // Nothing listens on a port just found free, so the connection attempt fails.
  const int closed = http::find_free_port();
  start("v2", "http://127.0.0.1:" + std::to_string(closed));
  testing::HttpResult r = server->client().send("POST", "/api/site-chat/x", "{}", "application/json");
  EXPECT_EQ(r.status, 500);
  // The failure stays within the one request and the application goes on serving.
  EXPECT_EQ(get("/api/health").status, 200);
}

// The names are given in mixed case because header names are case-insensitive. Host counts as not
// hop-by-hop here; the proxy drops it by a separate test.
TEST(SiteChatProxyTest, HopByHopHeaders) {
  for (const char* name : {"Connection", "keep-alive", "Content-Length", "Transfer-Encoding", "TE", "Trailer",
                           "Upgrade", "Proxy-Authorization", "Proxy-Authenticate"}) {
    EXPECT_TRUE(is_hop_by_hop_header(name)) << name;
  }
  for (const char* name : {"Host", "Content-Type", "Content-Encoding", "Authorization", "Cookie"}) {
    EXPECT_FALSE(is_hop_by_hop_header(name)) << name;
  }
}

}  // namespace
}  // namespace quorvia::single_port_app
