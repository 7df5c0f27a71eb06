/*
 * Checks the URL helpers against tables of expected results, and address reading against libcurl's
 * real behaviour as well. For the latter, each address that reads is requested through a proxy on
 * a loopback port, and the host and port libcurl asks for are compared with the parsed ones. The
 * proxy accepts on its own thread and shares its recorded lines with the test thread under a
 * mutex. Because a line is stored before the answer is sent, it can be taken as soon as the
 * request returns.
 */
#include "app/common/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/text.h"

namespace quorvia::url {
namespace {

TEST(UrlAppendPath, JoinsToThePathKeepingTheQueryAndDroppingTheFragment) {
  struct Case {
    const char* base;
    const char* addition;
    const char* want;
  };
  // The fragment case with a "?" inside it shows that the "#" is cut first; the empty base shows
  // that the addition then stands alone.
  const Case cases[] = {
      {"http://h:1/v1", "/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1///", "/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1", "/chat/completions", "http://h:1/chat/completions"},
      {"http://h:1/v1/?q=1#f", "/chat/completions", "http://h:1/v1/chat/completions?q=1"},
      {"http://h:1?api-version=2", "/chat/completions", "http://h:1/chat/completions?api-version=2"},
      {"http://h:1/v1#f?not-a-query", "/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1/?a=1&b=", "/x?c=3", "http://h:1/x?a=1&b=&c=3"},
      {"http://h:1/", "/x?c=3#part", "http://h:1/x?c=3#part"},
      {"", "/x", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(append_path(c.base, c.addition), c.want) << c.base << " + " << c.addition;
}

}  // namespace
}  // namespace quorvia::url

namespace quorvia::url {
namespace {

// A proxy on 127.0.0.1 that records the first line of every request sent to it ("GET http://host/x HTTP/1.1",
// "CONNECT host:443 HTTP/1.1") and answers each with an empty 200 (a refused tunnel for CONNECT).
class RecordingProxy {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back into
  // `addr`. The thread starts last, when the socket already listens; a client that connects before
  // the first accept waits in the backlog.
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses the mutex and the lines, so it must end before they are destroyed. The
    // shutdown makes a blocked accept fail, which ends serve(); without it this join would wait
    // forever.
    thread_.join();
  }

  int port() const { return port_; }
  // Leaves an empty list behind, so a line from one address is not taken for the answer to the
  // next.
  std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  // Serves one client at a time until accept fails, which is how the destructor stops it.
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buf[4096];
      // The request head may arrive in several pieces, so reading goes on until its blank line,
      // the size bound, or the end of the connection.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        // Stored before the answer goes out: the client's call may return as soon as it has the
        // answer, and the line must be there by then. The inner block releases the lock before the
        // sending.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      // Refusing the tunnel is enough, as the CONNECT line already names host and port; no TLS has
      // to be spoken.
      const std::string answer = line.starts_with("CONNECT ")
                                     ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// The host and port libcurl asks the proxy for when it requests `address` as the HTTP client does (http and
// https only); empty when it sends nothing.
std::string authority_requested(RecordingProxy& proxy, const std::string& address) {
  CURL* h = curl_easy_init();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  // An empty list overrides a no_proxy variable of the environment, which could otherwise send
  // loopback addresses past the proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Keeps libcurl from using signals for its timeouts, since the proxy runs on a second thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // The result is ignored on purpose: an https request fails on the refused tunnel, yet its line
  // has been recorded.
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  const std::vector<std::string> lines = proxy.take_lines();
  if (lines.empty()) return "";
  // "GET http://host:port/path HTTP/1.1" or "CONNECT host:port HTTP/1.1".
  std::string target = lines[0].substr(lines[0].find(' ') + 1);
  target = target.substr(0, target.find(' '));
  if (const std::size_t scheme = target.find("://"); scheme != std::string::npos) {
    target = target.substr(scheme + 3);
    target = target.substr(0, target.find('/'));
    // The absolute form leaves out the scheme's default port (only http goes that way; https is a CONNECT).
    const std::size_t bracket = target.rfind(']');
    // The colons inside an IPv6 literal are no port separator, so the search starts at the closing
    // bracket: "[::1]" becomes "[::1]:80", while "[::1]:8" is kept.
    if (target.find(':', bracket == std::string::npos ? 0 : bracket) == std::string::npos) target += ":80";
  }
  return text::ascii_lower(target);
}

TEST(UrlAddress, TheHostAndPortAnAddressCheckSeesAreTheOnesLibcurlRequests) {
  struct Case {
    const char* address;
    const char* host_port;  // what parse_address reads (host and effective port); "" when it reads none
  };
  const Case cases[] = {
      {"http:/updates.example.com/v1", "updates.example.com:80"},  // one slash: still an authority
      {"HTTP:/h.example/x", "h.example:80"},
      {"http:///h.example/x", "h.example:80"},
      {"http:h.example/x", ""},  // no slashes: no host, and libcurl requests nothing
      {"http:\\\\h.example\\x", ""},
      {"http://a@b.example/", "b.example:80"},
      {"http://a\\@b.example/", "b.example:80"},
      {"http://%2f@b.example/", "b.example:80"},
      {"http://h.example%2f@b.example/", "b.example:80"},
      {"http://a:b@c.example:8080/x", "c.example:8080"},
      {"http://%6c%6fcalhost:9/x", "localhost:9"},  // escapes in the host are decoded
      {"http://127.1/x", "127.0.0.1:80"},           // short and hexadecimal IPv4 forms are normalised
      {"http://0x7f.0.0.1:8/x", "127.0.0.1:8"},
      {"http://[::1]:8/x", "[::1]:8"},
      {"http://[0:0:0:0:0:0:0:1]/x", "[::1]:80"},
      {"http://[::ffff:10.0.0.1]/x", "[::ffff:10.0.0.1]:80"},
      {"HTTPS://Mixed.Example/x", "mixed.example:443"},
      {"https://h.example:443/x", "h.example:443"},
      {"https://h.example:0443/x", "h.example:443"},
      {"http://h.example:80/x", "h.example:80"},
      {"http://localhost./x", "localhost.:80"},  // a trailing dot is kept: not the loopback name
      {"http://h.example./x", "h.example.:80"},
      {"http://h.example?q=1", "h.example:80"},
      {"http://h.example#f@evil.example", "h.example:80"},
      {"http://", ""},
      {"http://:80/", ""},
      {"http://h.example:99999/", ""},
      {"http://a b.example/", ""},
      {"h.example/v1", ""},  // no scheme: none, though libcurl alone would guess http
      {"//h.example/x", ""},
      {"/api/mock/x", ""},
  };
  // One proxy serves all cases, which works because each request takes its own lines away.
  RecordingProxy proxy;
  for (const Case& c : cases) {
    const std::optional<Address> a = parse_address(c.address);
    // A scheme without a known port would show as ":-1" and fail the comparison instead of
    // throwing.
    const std::string seen = a ? a->host + ":" + std::to_string(a->effective_port().value_or(-1)) : "";
    EXPECT_EQ(seen, c.host_port) << c.address;
    // An address that does not read is not requested; for those only the empty result is checked.
    if (!a) continue;
    EXPECT_EQ(authority_requested(proxy, c.address), seen) << c.address;
  }
}

TEST(UrlAddress, PartsReferencesSchemesAndOrigins) {
  const std::optional<Address> a = parse_address("HTTP://User@[::1]:8/a/../b?x=1#f");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "http");
  EXPECT_EQ(a->host, "[::1]");
  EXPECT_EQ(a->host_name(), "::1");
  EXPECT_EQ(a->host_port(), "[::1]:8");
  EXPECT_EQ(a->path, "/b");
  EXPECT_EQ(a->query, "x=1");
  // The user name and the fragment survive a changed query, although host_port() above leaves the
  // user name out.
  EXPECT_EQ(with_query(*a, "y=2"), "http://User@[::1]:8/b?y=2#f");
  EXPECT_EQ(with_query(*a, ""), "http://User@[::1]:8/b#f");
  EXPECT_FALSE(parse_address("file:///etc/passwd")) << "no host";
  EXPECT_EQ(parse_address("ftp://h/x")->scheme, "ftp");
  // The explicit length of 23 carries the NUL and the text after it. Built from the bare literal,
  // the string would end after "h.example" and would read as an address.
  EXPECT_FALSE(parse_address(std::string("http://h.example\0.evil/", 23)));

  const std::string base = "http://127.0.0.1:9/mcp/sse?x=1";
  const auto resolved = [&](const char* reference) { return resolve_address(base, reference).value().text; };
  EXPECT_EQ(resolved("/messages?sessionId=a"), "http://127.0.0.1:9/messages?sessionId=a");
  // The last segment of the base path, "sse", is replaced and its query dropped; "../up" then
  // climbs out of "/mcp/" as well.
  EXPECT_EQ(resolved("messages"), "http://127.0.0.1:9/mcp/messages");
  EXPECT_EQ(resolved("../up"), "http://127.0.0.1:9/up");
  EXPECT_EQ(resolved("?s=2"), "http://127.0.0.1:9/mcp/sse?s=2");
  EXPECT_EQ(resolved("//evil.test/m"), "http://evil.test/m");
  EXPECT_EQ(resolved("http:/evil.test/m"), "http://evil.test/m");
  EXPECT_FALSE(resolve_address("/relative", "x"));

  struct Scheme {
    const char* text;
    const char* scheme;
  };
  // A single letter is a valid scheme, so "C:\x" yields "c"; a leading digit, a missing colon or a
  // colon in first place yields nothing.
  for (const Scheme& s : {Scheme{"FTP://x", "ftp"}, Scheme{"svn+ssh:x", "svn+ssh"}, Scheme{"updates.example", ""},
                          Scheme{"1http://x", ""}, Scheme{":x", ""}, Scheme{"C:\\x", "c"}}) {
    EXPECT_EQ(written_scheme(s.text), s.scheme) << s.text;
  }

  // Both addresses must read, since the results are dereferenced unchecked.
  const auto origin = [](const char* x, const char* y) { return same_origin(*parse_address(x), *parse_address(y)); };
  // Equal because the missing port counts as 443 for https and the host's case is levelled.
  EXPECT_TRUE(origin("https://H.example/a", "https://h.example:443/b"));
  EXPECT_TRUE(origin("http://127.1:8/a", "http://127.0.0.1:8/b"));
  EXPECT_FALSE(origin("http://h:80/a", "http://h:81/a"));
  EXPECT_FALSE(origin("http://h/a", "https://h/a"));
}

}  // namespace
}  // namespace quorvia::url
