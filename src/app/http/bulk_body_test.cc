// A route whose body record has a json::BulkText member, over real HTTP: a large body reaches it as the blocks it
// was received in, the member is decoded as it is read with each block given back behind it, and every body
// answers as the same route with a plain text member answers it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/common/bulk_text.h"
#include "app/common/encoding.h"
#include "app/common/record.h"
#include "app/http/router.h"
#include "app/testing/test_server.h"

namespace quorvia::http {
namespace {

template <class Content>
struct FileRequest {
  std::string filename;
  Content content_base64;
  Json metadata = Json::object();
  template <class V>
  void fields(V& v) {
    v("filename", filename, rec::required);
    v("content_base64", content_base64, rec::required);
    v("metadata", metadata, rec::check(rec::json_object));
  }
};
using BulkRequest = FileRequest<json::BulkText>;
using PlainRequest = FileRequest<std::string>;

Json answer(const std::string& filename, const Json& metadata, const std::optional<std::string>& bytes) {
  return Json{{"filename", filename},
              {"metadata", metadata},
              {"size", bytes ? Json(bytes->size()) : Json()},
              {"sha256", bytes ? Json(enc::sha256_hex(*bytes)) : Json()}};
}

class BulkBodyTest : public ::testing::Test {
 protected:
  BulkBodyTest() {
    app.post<BulkRequest>("/bulk", RouteOptions().max_body(16 << 20), [](RequestContext& ctx, BulkRequest& body) {
      const std::size_t joined = ctx.body_bytes().size();
      const std::size_t held_first = body.content_base64.held_bytes();
      std::size_t held_last = 0;
      std::size_t largest = 0;
      std::string bytes;
      const bool valid = json::decode_base64_strict(body.content_base64, [&](std::string_view piece) {
        bytes += piece;
        largest = std::max(largest, piece.size());
        held_last = body.content_base64.held_bytes();
      });
      return Response::json(answer(body.filename, body.metadata, valid ? std::optional(bytes) : std::nullopt))
          .with_header("x-joined", std::to_string(joined))
          .with_header("x-held-first", std::to_string(held_first))
          .with_header("x-held-last", std::to_string(held_last))
          .with_header("x-largest", std::to_string(largest));
    });
    app.post<PlainRequest>("/plain", RouteOptions().max_body(16 << 20), [](RequestContext&, PlainRequest& body) {
      return answer(body.filename, body.metadata, enc::base64_decode_strict(body.content_base64));
    });
  }

  testing::HttpResult post(const std::string& path, const std::string& body) {
    return server.client().send("POST", path, body, "application/json");
  }

  // Posts `body` as one chunk of a chunked body, which the server receives into blocks whatever its size; the
  // status and body of the answer.
  std::pair<int, std::string> post_chunked(const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string request =
        "POST " + path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        size + "\r\n" + body + "\r\n0\r\n\r\n";
    for (std::size_t at = 0; at < request.size();) {
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return {-1, answer};
    return {std::atoi(answer.c_str() + 9), answer.substr(end + 4)};
  }

  Router app;
  testing::TestServer server{app};
};

TEST_F(BulkBodyTest, ALargeBodyReachesTheRouteAsItsBlocksAndIsDecodedAsItIsRead) {
  std::string file;
  for (int i = 0; file.size() < 3u << 20; ++i) file += "line " + std::to_string(i) + " \xe9\x00\xff\n";
  const std::string body = json::dump_compact(
      Json{{"filename", "a.bin"}, {"metadata", {{"k", "v"}}}, {"content_base64", enc::base64_encode(file)}});
  const testing::HttpResult got = post("/bulk", body);
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 300);
  EXPECT_EQ(got.json(), answer("a.bin", Json{{"k", "v"}}, file));
  EXPECT_EQ(got.header("x-joined"), "0") << "the body was joined into one text";
  // The received blocks hold the whole body when the handler starts, and those behind the reading go back.
  EXPECT_GE(std::stoul(got.header("x-held-first")), body.size() - (1u << 20));
  EXPECT_LE(std::stoul(got.header("x-held-last")), 2u << 20);
  EXPECT_LE(std::stoul(got.header("x-largest")), json::BulkText::kReadPiece);
}

TEST_F(BulkBodyTest, EveryBodyAnswersAsTheSameRouteWithAPlainTextMember) {
  // Each body is sent chunked, so that it is received in blocks.
  const std::string pad = "\"pad\":\"p\",";
  const std::string file = enc::base64_encode("hello, world");
  std::string slashes = enc::base64_encode(std::string(3000, '\xff'));
  for (std::size_t at = slashes.find('/'); at != std::string::npos; at = slashes.find('/', at + 2)) {
    slashes.replace(at, 1, "\\/");
  }
  const std::vector<std::string> bodies = {
      "{" + pad + R"("filename":"a.md","content_base64":")" + file + "\"}",
      R"({"content_base64":")" + enc::base64_encode(std::string(1800 * 1024, 'z')) + R"(","filename":"z.md"})",
      "{" + pad + R"("filename":"a\"b\u00e9\\c.md","metadata":{"x":[1,"}"]},"content_base64":")" + file + "\"}",
      "{" + pad + R"("filename":"s.md","content_base64":")" + slashes + "\"}",
      "{" + pad + R"("filename":"u.md","content_base64":"\u0061Gk="})",
      // no base64: decoded by the route as such
      "{" + pad + R"("filename":"a.md","content_base64":"aGVsbG8"})",
      "{" + pad + R"("filename":"a.md","content_base64":"aGVs\nbG8="})",
      "{" + pad + "\"filename\":\"a.md\",\"content_base64\":\"aGk\xc3\xa9\"}",
      // the record's issues: wrong types, missing members, another member's rule
      "{" + pad + R"("filename":"a.md","content_base64":12})",
      "{" + pad + R"("filename":7,"content_base64":")" + file + "\"}",
      "{" + pad + R"("filename":"a.md"})",
      "{" + pad + R"("filename":"a.md","metadata":[],"content_base64":")" + file + "\"}",
      // the member twice: the last one holds
      "{" + pad + R"("filename":"a.md","content_base64":"aGk=","content_base64":")" + file + "\"}",
      "{" + pad + R"("filename":"a.md","content_base64":")" + file + R"(","content_base64":3})",
      // malformed or truncated bodies: the parse's 422 at its offset
      "{" + pad + R"("filename":"a.md","content_base64":")" + file,
      "{" + pad + R"("filename":"a.md","content_base64":")" + file + "\"",
      "{" + pad + R"("filename":"a.md","content_base64":")" + file + "\"}}",
      "{" + pad + "\"filename\":\"\xff.md\",\"content_base64\":\"" + file + "\"}",
      "{" + pad + R"("filename":"a.md","n":01,"content_base64":")" + file + "\"}",
      "{" + pad + R"("filename":"a.md","content_base64":"aG\tk="})",
      "[" + pad + "]",
  };
  for (const std::string& body : bodies) {
    const auto [plain_status, plain] = post_chunked("/plain", body);
    const auto [bulk_status, bulk] = post_chunked("/bulk", body);
    const std::string shown = body.size() > 200 ? body.substr(0, 60) + "…" + body.substr(body.size() - 100) : body;
    EXPECT_NE(plain_status, -1) << shown;
    EXPECT_EQ(bulk_status, plain_status) << shown;
    EXPECT_EQ(bulk, plain) << shown;
  }
}

}  // namespace
}  // namespace quorvia::http
