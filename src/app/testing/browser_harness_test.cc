/*
 * Runs real scripts in the browser against pages served by an HttpStub, and checks the output,
 * exit code and standard error that come back. Each test first skips itself when no browser can be
 * had. The opener test runs its script on another thread, so that the test thread can hand over
 * URLs through the inbox file while the script waits in nextUrl().
 */
#include "app/testing/browser_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/common/fs.h"
#include "app/testing/http_stub.h"

namespace quorvia::testing {
namespace {

// One run covers the page, the context's extra headers reaching the server, the arguments and a download.
TEST(BrowserHarness, RunsAScriptWithHeadersArgumentsAndDownloads) {
  QUORVIA_REQUIRE_BROWSER();
  HttpStub site;
  site.on("GET", "/page", [](const http::Request&) {
    return http::Response::bytes("<!doctype html><title>頁面</title><a id=dl href=/file download>get</a>",
                                 "text/html; charset=utf-8");
  });
  site.on("GET", "/file", [](const http::Request&) {
    return http::Response::bytes("payload", "application/octet-stream")
        .with_header("Content-Disposition", "attachment; filename=\"report.txt\"");
  });
  TempDir downloads("quorvia-downloads");
  BrowserRunOptions options;
  options.extra_http_headers = {{"Authorization", "Bearer planted-token"}};
  options.downloads_dir = downloads.path();

  // The wait for the download starts before the click, inside one Promise.all, because an event
  // fired before anyone listens would be missed. The arguments go in as JSON and the result comes
  // out the same way: n is 41, so echoed must be 42.
  const BrowserRunResult result = run_browser_script(R"JS(
    await page.goto(args.url);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl')]);
    const saved = await saveDownload(download);
    return {title: await page.title(), echoed: args.n + 1, saved};
  )JS",
                                                     Json{{"url", site.url("/page")}, {"n", 41}}, options);

  ASSERT_TRUE(result.ok()) << result.describe();
  EXPECT_EQ(result.output["title"], "頁面");
  EXPECT_EQ(result.output["echoed"], 42);
  EXPECT_EQ(result.output["saved"], (downloads.path() / "report.txt").string());
  EXPECT_EQ(fs::read_file(downloads.path() / "report.txt").value_or(""), "payload");
  // Ends the test when nothing was recorded, since front() below needs at least one request.
  ASSERT_FALSE(site.requests().empty());
  EXPECT_EQ(site.requests().front().headers.get("Authorization"), "Bearer planted-token");
}

// The system opener, with the fake first on PATH, hands the URL to a browser script already waiting for it; the
// opener for ApplicationConfig runs the same fake.
TEST(BrowserHarness, FakeXdgOpenHandsUrlsToAWaitingScript) {
  QUORVIA_REQUIRE_BROWSER();
  FakeXdgOpen xdg;
  // Done before the stub and the script's thread start, because changing PATH must not run
  // alongside a getenv in another thread.
  xdg.put_on_path();
  HttpStub site;
  site.on("GET", "/a", [](const http::Request&) { return http::Response::bytes("<p id=t>first</p>", "text/html"); });
  site.on("GET", "/b", [](const http::Request&) { return http::Response::bytes("<p id=t>second</p>", "text/html"); });
  BrowserRunOptions options;
  options.url_inbox = xdg.inbox();

  // Each turn of the loop blocks in nextUrl() until a line arrives, so the script needs exactly
  // two openings to finish, and the order of `seen` shows the order in which it read them.
  auto run = start_browser_script(R"JS(
    const seen = [];
    for (let i = 0; i < 2; i++) {
      await page.goto(await nextUrl());
      seen.push(await page.textContent('#t'));
    }
    return seen;
  )JS",
                                  Json::object(), options);
  browser::Opener::system().open(site.url("/a"));
  // The system opener does not wait for its program: let it land before the second opening.
  for (int i = 0; i < 200 && xdg.urls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // A shell would split the command at the "&", so finding this URL whole in urls() shows that it
  // travelled as a single argument.
  xdg.opener().open(site.url("/b?x=1&y=2"));
  const BrowserRunResult result = run.get();

  ASSERT_TRUE(result.ok()) << result.describe();
  EXPECT_EQ(result.output, Json::parse(R"(["first", "second"])"));
  EXPECT_EQ(xdg.urls(), (std::vector<std::string>{site.url("/a"), site.url("/b?x=1&y=2")}));
  EXPECT_FALSE(xdg.opener().headless());
}

TEST(BrowserHarness, ReportsAThrownErrorAndTheTimeLimit) {
  QUORVIA_REQUIRE_BROWSER();
  const BrowserRunResult thrown = run_browser_script("throw new Error('deliberate failure');");
  EXPECT_EQ(thrown.exit_code, 1);
  EXPECT_TRUE(thrown.output.is_null());
  EXPECT_NE(thrown.stderr_text.find("deliberate failure"), std::string::npos) << thrown.describe();

  BrowserRunOptions short_limit;
  short_limit.timeout = std::chrono::milliseconds(1500);
  // The promise never settles, so the body cannot end the run by itself. The 1500 ms also cover
  // the browser's start.
  const BrowserRunResult slow = run_browser_script("await new Promise(() => {});", Json::object(), short_limit);
  EXPECT_EQ(slow.exit_code, 124) << slow.describe();
  EXPECT_TRUE(slow.timed_out);
}

}  // namespace
}  // namespace quorvia::testing
