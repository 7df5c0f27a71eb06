// The HTTP layer driven over real HTTP on a free loopback port: routing, the order of checks, request records,
// error answers, middleware, streams and the server's life cycle.
#include "app/http/router.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/common/record.h"
#include "app/db/models/accounts.h"
#include "app/http/middleware.h"
#include "app/http/server.h"
#include "app/http/sse.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"
#include "app/testing/test_server.h"

namespace quorvia::http {
namespace {

using testing::HttpResult;
using testing::TestClient;
using testing::TestServer;

// A latch with a time limit, so a broken server fails a test instead of hanging it.
class Flag {
 public:
  // The lock is held while set_ changes, so a waiter cannot test the old value and then sleep
  // through the notification. Nothing resets the flag: once set it stays set, and a later wait()
  // returns at once.
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns the value of set_ when the wait ends: true as soon as the flag is set, false if the
  // limit passes first. The predicate form also absorbs spurious wake-ups. Callers must check the
  // result, since a time-out throws nothing.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  // Guards set_, which server threads and the test thread both touch.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Makes one blocking connect to the loopback address and closes the socket again, so the result
// tells whether something listens on the port at that moment. No HTTP is spoken.
bool tcp_connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port goes into the address in network byte order; without htons a little-endian machine
  // would probe a different port.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Accepts "Bearer good" as user u1 of tenant t1.
// Knows its callers without the database, so the router needs none.
db::User fake_authenticate(const std::function<db::Session&()>&, const std::optional<std::string>& authorization) {
  // An absent header and a wrong one give the same status but different messages, and the tests
  // tell the two cases apart by that text.
  if (!authorization) throw HttpError(401, "Not authenticated");
  if (*authorization != "Bearer good") throw HttpError(401, "Invalid token");
  // Sets just the id, tenant and username; the other fields keep the defaults of db::User. The
  // /secure handler reads the id back from ctx.user().
  db::User u;
  u.id = "u1";
  u.tenant_id = "t1";
  u.username = "alice";
  return u;
}

// Nested record used by Sample. A bad value inside it must be reported with the outer field's name
// in the path, as in body, child, n.
struct Child {
  int n = 0;
  template <class V>
  void fields(V& v) {
    v("n", n, rec::ge(1));
  }
};

// Body record with one field for each kind of value and rule under test. The order of the calls in
// fields() matters: the tests expect both the keys of the JSON output and the reported issues in
// that order, so moving a line changes expected results.
struct Sample {
  std::string tenant_id;
  bool show = true;
  int rounds = 1;
  std::string role = "member";
  std::string name;
  // An optional field accepts an explicit null and is written back as null when absent.
  std::optional<std::string> nick;
  std::optional<std::string> url;
  double ratio = 0.5;
  std::vector<std::string> tags;
  std::optional<Child> child;
  std::optional<Timestamp> when;
  template <class V>
  void fields(V& v) {
    // The one field a body must supply. The others fall back to their member initialisers, which
    // is why an otherwise empty body yields rounds 1 and role member.
    v("tenant_id", tenant_id, rec::required);
    v("show", show);
    // Both ends are inclusive: 0 passes, while -1 and 6 are refused.
    v("rounds", rounds, rec::range(0, 5));
    v("role", role, rec::one_of({"admin", "member"}));
    // The limit counts characters, not UTF-8 bytes: five Chinese characters take fifteen bytes and
    // still pass.
    v("name", name, rec::max_length(5));
    v("nick", nick);
    v("url", url, rec::check([](const std::optional<std::string>& u) -> std::optional<std::string> {
        if (u && u->rfind("https://", 0) != 0) return "base_url must use https";
        return std::nullopt;
      }));
    v("ratio", ratio);
    v("tags", tags);
    v("child", child);
    v("when", when);
  }
};

// Query-string counterpart of Sample: values arrive as text and are converted to the member types,
// and a vector member collects a repeated parameter.
struct ListQuery {
  int limit = 20;
  bool flag = false;
  std::vector<std::string> ids;
  template <class V>
  void fields(V& v) {
    v("limit", limit, rec::range(1, 50));
    v("flag", flag);
    v("ids", ids);
  }
};

// Runs one router with a route for each behaviour under test. Tests reach it through client(), so
// every request crosses a real socket.
class RouterTest : public ::testing::Test {
 protected:
  static Router build() {
    Router app;
    // The wrapper picks the authenticator form that receives the session as a call.
    // fake_authenticate never makes that call, so this router works without set_database.
    app.set_authenticator(LazyAuthenticator(fake_authenticate));
    // Must stay ahead of /items/special: the path test relies on this template catching "special"
    // first.
    app.get("/items/{item_id}", {}, [](RequestContext& ctx) { return Json{{"item_id", ctx.path_param("item_id")}}; });
    app.get("/items/special", {}, [](RequestContext&) { return Json{{"special", true}}; });
    app.post("/items", {}, [](RequestContext&) { return Json{{"created", true}}; });
    // The path suffix lets the parameter span slashes and also match nothing, so /files/ gives an
    // empty rest.
    app.get("/files/{rest:path}", {}, [](RequestContext& ctx) { return Json{{"rest", ctx.path_param("rest")}}; });
    app.get("/a/{x}/b/{y}", {}, [](RequestContext& ctx) {
      return Json{{"x", ctx.path_param("x")}, {"y", ctx.path_param("y")}};
    });
    // Combines a token, a required query parameter and a body record, so one request can fail all
    // three checks and show their order. The handler may dereference ctx.query("tenant_id")
    // because the required rule has refused requests without it.
    app.post<Sample>(
        "/secure", RouteOptions().auth().query("tenant_id", rec::required), [](RequestContext& ctx, Sample& body) {
          return Json{{"user", ctx.user().id}, {"tenant", *ctx.query("tenant_id")}, {"body", rec::to_json(body)}};
        });
    // Echoes the parsed record without a token, so tests see the values after defaults and
    // conversion.
    app.post<Sample>("/records", {}, [](RequestContext&, Sample& body) { return rec::to_json(body); });
    // The record type named in query_as must be the one asked for in query_record.
    app.get("/list", RouteOptions().query_as<ListQuery>(),
            [](RequestContext& ctx) { return rec::to_json(ctx.query_record<ListQuery>()); });
    app.get("/health", {}, [](RequestContext&) { return Json{{"status", "ok"}, {"app", "Quorvia"}, {"名", "中"}}; });
    // The explicit return type is needed: a lambda that only throws would otherwise deduce void.
    app.get("/boom/http", {}, [](RequestContext&) -> Response { throw HttpError(409, "Account already exists"); });
    app.get("/boom/json", {}, [](RequestContext&) -> Response {
      throw HttpError::json(400, Json{{"code", "BAD"}, {"message", "坏"}});
    });
    app.get("/boom/other", {}, [](RequestContext&) -> Response { throw std::runtime_error("secret sk-123"); });
    // Parses a record inside the handler with its own location prefix. Rounds 9 breaks the upper
    // limit of 5, so the call throws and the issue is placed at body, content, rounds; the return
    // after it is not reached.
    app.get("/boom/validation", {}, [](RequestContext&) -> Response {
      rec::from_json_or_throw<Sample>(Json{{"tenant_id", "t"}, {"rounds", 9}}, Json::array({"body", "content"}));
      return Json(nullptr);
    });
    app.get("/kinds/redirect", {}, [](RequestContext&) { return Response::redirect("/"); });
    app.get("/kinds/empty", {}, [](RequestContext&) { return Response::empty(404); });
    app.get("/kinds/bytes", {}, [](RequestContext&) {
      // The length 5 is given because the data starts with a NUL byte; built from the bare
      // literal, the string would be empty.
      return Response::bytes(std::string("\x00\x01raw", 5), "application/octet-stream", 201)
          .with_header("x-extra", "1");
    });
    app.get("/kinds/text", {}, [](RequestContext&) { return Response::text("LICENSE not bundled", 404); });
    // Returns what the handler sees of the caller: peer address, all values of a repeated
    // parameter, and one header.
    app.get("/kinds/client", {}, [](RequestContext& ctx) {
      return Json{
          {"remote_addr", ctx.remote_addr()}, {"q", ctx.query_all("q")}, {"ua", ctx.header("X-Test").value_or("")}};
    });
    return app;
  }

  void SetUp() override { server_ = std::make_unique<TestServer>(app_); }

  // Declared before server_, so it is built first and destroyed last; the server never outlives
  // the router it serves.
  Router app_ = build();
  std::unique_ptr<TestServer> server_;
  TestClient client() { return server_->client(); }
};

TEST_F(RouterTest, PathTemplatesMatchInRegistrationOrder) {
  struct Case {
    std::string path;
    Json expected;
  } cases[] = {
      {"/items/abc", {{"item_id", "abc"}}},          {"/items/a%20b", {{"item_id", "a b"}}},
      {"/items/special", {{"item_id", "special"}}},  // the earlier template wins
      {"/files/a/b/c.txt", {{"rest", "a/b/c.txt"}}}, {"/files/", {{"rest", ""}}},
      {"/a/1/b/2", {{"x", "1"}, {"y", "2"}}},
  };
  for (const Case& c : cases) {
    // The comparison covers the decoded parameter, not the raw path: a%20b must reach the handler
    // as "a b".
    HttpResult r = client().get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.json(), c.expected) << c.path;
  }
}

TEST_F(RouterTest, UnknownPathIs404AndOtherMethodIs405) {
  HttpResult missing = client().get("/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(missing.header("Content-Type"), "application/json");

  // The path matches a template but no route takes DELETE, which gives 405 and not 404. HEAD
  // appears in Allow although only GET is registered, because GET routes also answer HEAD.
  HttpResult wrong = client().del("/items/abc");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");

  // A path that some route serves with the slash toggled is redirected there.
  HttpResult slash = client().get("/items/abc/?x=1");
  // The redirect keeps the query string and gives an absolute URL; 307 also tells the client to
  // repeat the same method.
  EXPECT_EQ(slash.status, 307);
  EXPECT_EQ(slash.header("Location"), server_->base_url() + "/items/abc?x=1");

  // HEAD runs through the GET route, so the status matches GET while the body stays empty.
  HttpResult head = client().send("HEAD", "/items/abc");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(RouterTest, TokenIsCheckedBeforeQueryAndBody) {
  // No token: 401 even though both the query and the body are invalid.
  HttpResult r = client().send("POST", "/secure", "{not json", "application/json");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail":"Not authenticated"})");
  // An array is the wrong body type as well, so a 401 here shows again that the token is looked at
  // first.
  r = client().bearer("bad").post("/secure", Json::array());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["detail"], "Invalid token");

  // With the token: one 422 listing the query issue first, then the body's.
  r = client().bearer("good").post("/secure", Json{{"rounds", 9}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            R"({"detail":[{"loc":["query","tenant_id"],"msg":"Field required","type":"missing"},)"
            R"({"loc":["body","tenant_id"],"msg":"Field required","type":"missing"},)"
            R"({"loc":["body","rounds"],"msg":"Input should be less than or equal to 5","type":"less_than_equal"}]})");

  // Three ways a body can fail before its fields are looked at: empty counts as missing, "{bad"
  // breaks at offset 1 and carries that offset in loc, and "[1]" is valid JSON but no object.
  struct Case {
    std::string body;
    Json detail;
  } bodies[] = {
      {"", Json::parse(R"([{"loc":["body"],"msg":"Field required","type":"missing"}])")},
      {"{bad", Json::parse(R"([{"loc":["body",1],"msg":"JSON decode error","type":"json_invalid"}])")},
      {"[1]",
       Json::parse(R"([{"loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from",)"
                   R"("type":"model_attributes_type"}])")},
  };
  for (const Case& c : bodies) {
    // The token and the query are valid here, so the body issue is the only one left to report.
    r = client().bearer("good").send("POST", "/secure?tenant_id=t1", c.body, "application/json");
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.json()["detail"], c.detail) << c.body;
  }

  r = client().bearer("good").post("/secure?tenant_id=t1", Json{{"tenant_id", "t1"}, {"rounds", 2}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["user"], "u1");
  EXPECT_EQ(r.json()["tenant"], "t1");
  EXPECT_EQ(r.json()["body"]["rounds"], 2);
}

TEST_F(RouterTest, BodyRecordsApplyDefaultsTypesAndRules) {
  // An unknown key is ignored: it neither causes an issue nor appears in the answer.
  HttpResult ok = client().post("/records", Json{{"tenant_id", "t"}, {"unknown", 1}});
  EXPECT_EQ(ok.status, 200);
  // Compares the raw text, so the order of keys and the way defaults are written are checked too.
  EXPECT_EQ(ok.body, R"({"tenant_id":"t","show":true,"rounds":1,"role":"member","name":"","nick":null,"url":null,)"
                     R"("ratio":0.5,"tags":[],"child":null,"when":null})");

  // Accepted inputs and the value they give.
  struct Accepted {
    // Each case is a body without tenant_id, the key to look up in the answer and its expected
    // value. 3.0 is taken as the integer 3 because it has no fraction, and a space between date
    // and time comes back as T.
    Json body;
    std::string key;
    Json value;
  } accepted[] = {
      {{{"rounds", 3.0}}, "rounds", 3},
      {{{"rounds", 0}}, "rounds", 0},
      {{{"name", "中文字中文"}}, "name", "中文字中文"},  // five characters, fifteen bytes
      {{{"nick", nullptr}}, "nick", nullptr},
      {{{"nick", "x"}}, "nick", "x"},
      {{{"url", "https://api.example.com"}}, "url", "https://api.example.com"},
      {{{"url", nullptr}}, "url", nullptr},
      {{{"ratio", 1}}, "ratio", 1.0},
      {{{"role", "admin"}}, "role", "admin"},
      {{{"child", {{"n", 2}}}}, "child", {{"n", 2}}},
      {{{"when", "2026-12-15T06:43:09.123456"}}, "when", "2026-12-15T06:43:09.123456"},
      {{{"when", "2026-12-15 06:43:09"}}, "when", "2026-12-15T06:43:09"},
  };
  for (const Accepted& c : accepted) {
    Json body = c.body;
    // Added to each case so that the required field never causes an issue of its own.
    body["tenant_id"] = "t";
    HttpResult r = client().post("/records", body);
    EXPECT_EQ(r.status, 200) << c.body.dump() << " " << r.body;
    // A refused request has only a detail key, so the value is compared only after a 200; the
    // status check above already reports the failure.
    if (r.status == 200) {
      EXPECT_EQ(r.json()[c.key], c.value) << c.body.dump();
    }
  }

  // Refused inputs: loc, type and message of the one issue.
  struct Refused {
    // Body values are not converted between types: "3" is no integer, and neither 1 nor "yes" is a
    // boolean. A list issue adds the index of the bad element, so {"a", 2} is reported at tags, 1.
    Json body;
    Json loc;
    std::string type;
    std::string msg;
  } refused[] = {
      {{{"tenant_id", 5}}, {"body", "tenant_id"}, "string_type", "Input should be a valid string"},
      {{{"show", "yes"}}, {"body", "show"}, "bool_type", "Input should be a valid boolean"},
      {{{"show", 1}}, {"body", "show"}, "bool_type", "Input should be a valid boolean"},
      {{{"rounds", 6}}, {"body", "rounds"}, "less_than_equal", "Input should be less than or equal to 5"},
      {{{"rounds", -1}}, {"body", "rounds"}, "greater_than_equal", "Input should be greater than or equal to 0"},
      {{{"rounds", 2.5}},
       {"body", "rounds"},
       "int_from_float",
       "Input should be a valid integer, got a number with a fractional part"},
      {{{"rounds", true}}, {"body", "rounds"}, "int_type", "Input should be a valid integer"},
      {{{"rounds", "3"}}, {"body", "rounds"}, "int_type", "Input should be a valid integer"},
      {{{"role", "owner"}}, {"body", "role"}, "literal_error", "Input should be 'admin' or 'member'"},
      {{{"role", 3}}, {"body", "role"}, "literal_error", "Input should be 'admin' or 'member'"},
      {{{"name", "ab中文字x"}}, {"body", "name"}, "string_too_long", "String should have at most 5 characters"},
      {{{"url", "http://x"}}, {"body", "url"}, "value_error", "base_url must use https"},
      {{{"ratio", "x"}}, {"body", "ratio"}, "float_type", "Input should be a valid number"},
      {{{"tags", {"a", 2}}}, {"body", "tags", 1}, "string_type", "Input should be a valid string"},
      {{{"tags", "a"}}, {"body", "tags"}, "list_type", "Input should be a valid list"},
      {{{"child", {{"n", 0}}}},
       {"body", "child", "n"},
       "greater_than_equal",
       "Input should be greater than or equal to 1"},
      {{{"child", "x"}},
       {"body", "child"},
       "model_attributes_type",
       "Input should be a valid dictionary or object to extract fields from"},
      {{{"when", "nope"}}, {"body", "when"}, "datetime_parsing", "Input should be a valid datetime"},
  };
  for (const Refused& c : refused) {
    Json body = c.body;
    // Filled in only when the case has no tenant_id; overwriting it would turn the case with the
    // number 5 into a valid body.
    if (!body.contains("tenant_id")) body["tenant_id"] = "t";
    HttpResult r = client().post("/records", body);
    EXPECT_EQ(r.status, 422) << c.body.dump();
    // Comparing the whole array also proves that the case raises exactly one issue.
    Json expected = Json::array({{{"loc", c.loc}, {"msg", c.msg}, {"type", c.type}}});
    EXPECT_EQ(r.json()["detail"], expected) << c.body.dump();
  }

  // Every issue of a body is reported, in declaration order.
  HttpResult many = client().post("/records", Json{{"name", "toolong"}, {"rounds", 7}});
  ASSERT_EQ(many.status, 422);
  Json detail = many.json()["detail"];
  // ASSERT stops the test here, because the lines below index three elements.
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_EQ(detail[0]["loc"], Json::array({"body", "tenant_id"}));
  EXPECT_EQ(detail[1]["loc"], Json::array({"body", "rounds"}));
  EXPECT_EQ(detail[2]["loc"], Json::array({"body", "name"}));
}

TEST_F(RouterTest, QueryRecordsConvertTexts) {
  // Query texts are converted more loosely than body values: yes becomes true here but is refused
  // in a JSON body. Repeated ids keep their order, %20 is decoded, and the absent limit stays 20.
  HttpResult r = client().get("/list?flag=yes&ids=a&ids=b%20c");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"limit":20,"flag":true,"ids":["a","b c"]})");

  // 0 and 51 lie just outside the range 1 to 50. abc fails in conversion, so it gets a parsing
  // type and not a range type.
  struct Case {
    std::string query;
    std::string type;
    std::string msg;
  } cases[] = {
      {"?limit=0", "greater_than_equal", "Input should be greater than or equal to 1"},
      {"?limit=51", "less_than_equal", "Input should be less than or equal to 50"},
      {"?limit=abc", "int_parsing", "Input should be a valid integer, unable to parse string as an integer"},
  };
  for (const Case& c : cases) {
    r = client().get("/list" + c.query);
    EXPECT_EQ(r.status, 422) << c.query;
    EXPECT_EQ(r.json()["detail"], Json::array({{{"loc", {"query", "limit"}}, {"msg", c.msg}, {"type", c.type}}}))
        << c.query;
  }
  // A text that is no known boolean word is an error and does not fall back to the default false.
  r = client().get("/list?flag=maybe");
  EXPECT_EQ(r.json()["detail"][0]["type"], "bool_parsing");
}

TEST_F(RouterTest, ErrorsBecomeDetailAnswers) {
  HttpResult r = client().get("/boom/http");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"detail":"Account already exists"})");

  // HttpError::json puts a whole object under detail, where the plain constructor puts a string.
  r = client().get("/boom/json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":{"code":"BAD","message":"坏"}})");

  // The exact comparison makes sure that the text of an unexpected exception stays out of the
  // answer; only the generic message may reach the client.
  r = client().get("/boom/other");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");

  // A validation error thrown inside a handler gets the same 422 shape as a failed body check.
  r = client().get("/boom/validation");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"body", "content", "rounds"}));
}

TEST_F(RouterTest, ResponseKinds) {
  HttpResult r = client().get("/health");
  EXPECT_EQ(r.body, R"({"status":"ok","app":"Quorvia","名":"中"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  // redirect() was given no status, so this pins its default of 307.
  r = client().get("/kinds/redirect");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("Location"), "/");

  r = client().get("/kinds/empty");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  // An empty answer must not announce a type for a body it does not have.
  EXPECT_FALSE(r.has_header("Content-Type"));

  r = client().get("/kinds/bytes");
  EXPECT_EQ(r.status, 201);
  // The explicit length keeps the leading NUL in the expected value too, so all five bytes are
  // compared.
  EXPECT_EQ(r.body, std::string("\x00\x01raw", 5));
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  // Set as x-extra and read as X-Extra: header names are looked up without regard to case.
  EXPECT_EQ(r.header("X-Extra"), "1");

  r = client().get("/kinds/text");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "LICENSE not bundled");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");

  // %E4%B8%AD is the UTF-8 encoding of 中. Both q values must arrive in order, and the header sent
  // as x-test must be found as X-Test.
  r = client().send("GET", "/kinds/client?q=1&q=%E4%B8%AD", "", "", {{"x-test", "v"}});
  EXPECT_EQ(r.json(), Json::parse(R"({"remote_addr":"127.0.0.1","q":["1","中"],"ua":"v"})"));
}

TEST_F(RouterTest, AnswersAreNotCompressed) {
  // The client offers three encodings, so the missing Content-Encoding is the server's choice and
  // not the lack of an offer.
  HttpResult r = client().send("GET", "/health", "", "", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_FALSE(r.has_header("Content-Encoding"));
  EXPECT_EQ(r.body, R"({"status":"ok","app":"Quorvia","名":"中"})");
}

TEST(RouterFiles, FileResponseSendsTheFileAndMissingFileIs500) {
  testing::TempDir dir;
  // The handlers capture file and dir by reference; both are declared before the server and so
  // outlive it.
  const auto file = dir.write_file("app.js", "console.log('中');");
  Router app;
  app.get("/f", {}, [&](RequestContext&) { return Response::send_file(file); });
  app.get("/gone", {}, [&](RequestContext&) { return Response::send_file(dir / "missing.css"); });
  TestServer server(app);
  HttpResult r = server.client().get("/f");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log('中');");
  EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
  // A file missing on disk behind a matching route counts as a server error, so the answer is 500
  // and not 404.
  EXPECT_EQ(server.client().get("/gone").status, 500);
  // The extension is matched without regard to case, and a name without one falls back to plain
  // text.
  EXPECT_EQ(guess_content_type("x.WASM"), "application/wasm");
  EXPECT_EQ(guess_content_type("noext"), "text/plain; charset=utf-8");
}

TEST(RouterForms, MultipartPartsReachTheHandler) {
  Router app;
  app.post("/upload", {}, [](RequestContext& ctx) {
    Json parts = Json::array();
    // Files and ordinary fields come in one list, in the order they were sent.
    for (const FormPart& p : ctx.form()) {
      parts.push_back(
          {{"name", p.name}, {"filename", p.filename}, {"type", p.content_type}, {"size", p.content.size()}});
    }
    return parts;
  });
  TestServer server(app);
  // Uses the httplib client directly, because its Post overload builds the multipart body from the
  // items.
  httplib::Client client("127.0.0.1", server.port());
  httplib::MultipartFormDataItems items = {{"file", std::string(300000, 'x'), "a.csv", "text/csv"},
                                           {"tenant_id", "t1", "", ""}};
  auto r = client.Post("/upload", items);
  // The result is false when no answer came at all; dereferencing it below needs this check.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The 300000-byte file must arrive whole. The plain field has an empty filename and type, and
  // size 2 is the length of "t1".
  EXPECT_EQ(Json::parse(r->body), Json::parse(R"([{"name":"file","filename":"a.csv","type":"text/csv","size":300000},)"
                                              R"({"name":"tenant_id","filename":"","type":"","size":2}])"));
}

TEST(RouterSession, OneSessionPerRequestClosedWithoutCommit) {
  testing::TempDatabase tdb(testing::DbSchema::kInitialized);
  Router app;
  app.set_database(tdb.db);
  // Atomic because server threads write these values while the test thread reads one of them. The
  // pointer is only compared, never dereferenced, as the session ends with its request.
  std::atomic<db::Session*> auth_session{nullptr};
  std::atomic<bool> same_session{false};
  // This form takes the session itself, so it is already open when the authenticator runs.
  app.set_authenticator([&](db::Session& s, const std::optional<std::string>&) {
    auth_session = &s;
    db::User u;
    u.id = "u1";
    return u;
  });
  app.post("/add", RouteOptions().auth(), [&](RequestContext& ctx) {
    // Compares addresses: the handler must get the very session object the authenticator was
    // given, not a second one.
    same_session = &ctx.session() == auth_session.load();
    db::Tenant t;
    t.id = "t_uncommitted";
    t.name = "x";
    // insert only queues the row, hence the pending count of 1. The handler does not commit, so
    // the row must be gone when the session closes.
    ctx.session().insert(t);
    return Json{{"queued", ctx.session().pending_count()}};
  });
  app.get("/find", {}, [](RequestContext& ctx) {
    return Json{{"found", ctx.session().find<db::Tenant>("t_uncommitted").has_value()}};
  });
  TestServer server(app);
  EXPECT_EQ(server.client().post("/add", Json::object()).json()["queued"], 1);
  EXPECT_TRUE(same_session.load());
  // A separate request has its own session, so it would find the row only if the first one had
  // been committed.
  EXPECT_EQ(server.client().get("/find").json()["found"], false);
}

// An authenticator given the session as a call opens it only when it calls; the handler gets that same session.
TEST(RouterSession, ALazyAuthenticatorOpensTheSessionOnlyWhenItCalls) {
  testing::TempDatabase tdb(testing::DbSchema::kInitialized);
  Router app;
  app.set_database(tdb.db);
  std::atomic<db::Session*> auth_session{nullptr};
  app.set_authenticator([&](const std::function<db::Session&()>& session, const std::optional<std::string>& h) {
    // Only this token makes the call that opens a session; any other is accepted without touching
    // the database.
    if (h == "Bearer read") auth_session = &session();
    db::User u;
    u.id = "u1";
    return u;
  });
  app.get("/who", RouteOptions().auth(), [&](RequestContext& ctx) {
    // Read before ctx.session() is called, since asking for the session would open one. The && in
    // the answer keeps it closed for the same reason when nothing was opened.
    const bool opened = ctx.has_session();
    return Json{{"user", ctx.user().id}, {"opened", opened}, {"same", opened && &ctx.session() == auth_session.load()}};
  });
  TestServer server(app);
  EXPECT_EQ(server.client().bearer("kept").get("/who").json(),
            Json::parse(R"({"user":"u1","opened":false,"same":false})"));
  EXPECT_EQ(server.client().bearer("read").get("/who").json(),
            Json::parse(R"({"user":"u1","opened":true,"same":true})"));
}

// A streaming answer gives the handler's connection back to the pool before it streams, unless the session still
// holds queued rows. Temporary tables are per connection, so the producer's session (the pool hands out the most
// recently returned connection first) sees the handler's one only on the same connection.
TEST(RouterSession, AStreamGivesBackTheHandlersConnectionUnlessRowsAreQueued) {
  testing::TempDatabase tdb(testing::DbSchema::kInitialized);
  Router app;
  app.set_database(tdb.db);
  app.get("/stream", {}, [&](RequestContext& ctx) {
    // The table serves as a mark on the connection. IF NOT EXISTS is needed because the second
    // request can be handed the connection the first one already marked.
    ctx.session().execute("CREATE TEMP TABLE IF NOT EXISTS handler_mark (x)");
    // Only the presence of the parameter counts. The queued row makes the handler's session keep
    // its connection during the stream.
    if (ctx.query("queue")) {
      db::Tenant t;
      t.id = "t_streamed";
      t.name = "x";
      ctx.session().insert(t);
    }
    return Response::streaming(
        [database = tdb.db](StreamWriter& w) mutable {
          // Opened while the answer is streaming, after the handler has returned. Without queued
          // rows the handler's connection is back in the pool and is handed out again, mark
          // included; with queued rows the pool must give another.
          db::Session s = database.session();
          const bool same = !s.rows("SELECT name FROM temp.sqlite_master WHERE name = 'handler_mark'").empty();
          w.write(same ? "same connection" : "other connection");
        },
        "text/plain");
  });
  TestServer server(app);
  EXPECT_EQ(server.client().get("/stream").body, "same connection");
  EXPECT_EQ(server.client().get("/stream?queue=1").body, "other connection");
  db::Session check = tdb.db.session();
  EXPECT_FALSE(check.find<db::Tenant>("t_streamed").has_value());  // queued, never committed
}

// ---- middleware --------------------------------------------------------------------------------------------

class MiddlewareTest : public ::testing::Test {
 protected:
  static Router build() {
    Router app;
    // Middleware runs in the order of registration, so the host check comes before CORS;
    // HostCheckRunsBeforeCors depends on it.
    app.use(trusted_host({"localhost", "127.0.0.1", "::1", "[::1]"}));
    app.use(cors({"http://localhost:5173", "http://127.0.0.1:5173"}));
    app.get("/api/health", {}, [](RequestContext&) { return Json{{"status", "ok"}}; });
    return app;
  }
  Router app_ = build();
  // Built from app_, so it must stay declared after it.
  TestServer server_{app_};
  // Sends one request to the single route; a Host header among the given ones replaces the usual
  // one.
  HttpResult get_with(const httplib::Headers& headers, const std::string& method = "GET") {
    return server_.client().send(method, "/api/health", "", "", headers);
  }
};

TEST_F(MiddlewareTest, TrustedHostRefusesOtherHosts) {
  const std::string port = std::to_string(server_.port());
  // The port is ignored and case does not matter, but the rest must match in full:
  // localhost.evil.com merely starts with an allowed name and is refused.
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"evil.com", 400},  {"evil.com:" + port, 400},   {"localhost:" + port, 200},
      {"LOCALHOST", 200}, {"127.0.0.1:" + port, 200},  {"[::1]:" + port, 200},
      {"[::1]", 200},     {"localhost.evil.com", 400},
  };
  for (const Case& c : cases) {
    HttpResult r = get_with({{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Invalid host header");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The colons inside the brackets belong to the IPv6 address, so only the part after the closing
  // bracket is cut. The name is lowercased, and empty input stays empty.
  EXPECT_EQ(host_without_port("[::1]:5173"), "[::1]");
  EXPECT_EQ(host_without_port("Example.COM:80"), "example.com");
  EXPECT_EQ(host_without_port(""), "");
}

TEST_F(MiddlewareTest, HostCheckRunsBeforeCors) {
  // Apart from the host this is a valid preflight from an allowed origin. If CORS ran first, it
  // would answer 200 with its own headers.
  HttpResult r =
      get_with({{"Host", "evil.com"}, {"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}},
               "OPTIONS");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid host header");
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
}

TEST_F(MiddlewareTest, CorsPreflightAndSimpleRequests) {
  // A preflight is answered by the middleware itself; the route takes only GET, and still this PUT
  // preflight gets 200.
  HttpResult ok = get_with({{"Origin", "http://localhost:5173"},
                            {"Access-Control-Request-Method", "PUT"},
                            {"Access-Control-Request-Headers", "authorization,content-type"}},
                           "OPTIONS");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  // The origin is echoed and not sent as *, which browsers refuse together with credentials.
  // Because the answer then depends on the caller, Vary must name Origin so that caches keep the
  // answers apart.
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  // The requested header names are returned as they were asked for.
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(ok.header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(ok.header("Vary"), "Origin");

  HttpResult refused = get_with({{"Origin", "http://evil.com"}, {"Access-Control-Request-Method", "PUT"}}, "OPTIONS");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Disallowed CORS origin");
  EXPECT_FALSE(refused.has_header("Access-Control-Allow-Origin"));

  HttpResult simple = get_with({{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(simple.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(simple.header("Vary"), "Origin");

  // A simple request from a foreign origin is still handled. Only the allow header is left out,
  // and it is the browser that then keeps the answer from the page.
  HttpResult foreign = get_with({{"Origin", "http://evil.com"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.has_header("Access-Control-Allow-Origin"));

  // Without an Origin header the request is not cross-origin, so no CORS headers are added.
  HttpResult plain = get_with({});
  EXPECT_FALSE(plain.has_header("Access-Control-Allow-Credentials"));

  // An OPTIONS without the preflight header is routed like any request.
  EXPECT_EQ(get_with({{"Origin", "http://localhost:5173"}}, "OPTIONS").status, 405);
}

// ---- streams -----------------------------------------------------------------------------------------------

TEST(StreamTest, ChunksArriveAsTheyAreWritten) {
  // Declared before the server, like the other captured state, so the producer never uses a
  // destroyed flag.
  Flag first_seen;
  std::atomic<bool> seen_before_second{false};
  Router app;
  app.get("/stream", {}, [&](RequestContext&) {
    return Response::streaming(
        [&](StreamWriter& w) {
          w.write("first");
          // The client must have the first chunk while the second is not written yet.
          seen_before_second = first_seen.wait();
          // Written even after a time-out, so the stream still ends; the failure then shows in
          // seen_before_second.
          w.write("second");
        },
        "text/plain");
  });
  TestServer server(app);
  std::vector<std::string> chunks;
  // The callback runs for each piece as it arrives, and returning true keeps the stream going. The
  // first piece sets the flag the producer is waiting for.
  HttpResult r = server.client().stream("GET", "/stream", "", [&](std::string_view chunk) {
    chunks.emplace_back(chunk);
    if (chunks.size() == 1) first_seen.set();
    return true;
  });
  EXPECT_EQ(r.status, 200);
  // False if the producer's wait ran out, which happens when the server holds back the first chunk
  // until more data follows.
  EXPECT_TRUE(seen_before_second.load());
  EXPECT_EQ(r.body, "firstsecond");
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "first");
}

TEST(StreamTest, SseFramesAreExact) {
  Router app;
  app.post("/sse", {}, [](RequestContext&) {
    return sse::stream([](StreamWriter& w) {
      sse::write_frame(w, {"7", "delta", R"({"kind":"delta","text":"你好"})"});
      // A line break in the data would end the field, so each line gets its own data: prefix;
      // "a\nb" goes out as two data lines.
      sse::write_event(w, "complete", "a\nb");
      // Without id and event the frame consists of its data line alone, with no empty fields.
      sse::write_frame(w, {std::nullopt, std::nullopt, "only data"});
    });
  });
  TestServer server(app);
  HttpResult r = server.client().stream("POST", "/sse", "{}", [](std::string_view) { return true; });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  const std::string expected =
      "id: 7\nevent: delta\ndata: {\"kind\":\"delta\",\"text\":\"你好\"}\n\n"
      "event: complete\ndata: a\ndata: b\n\n"
      "data: only data\n\n";
  EXPECT_EQ(r.body, expected);
  // Parsing the sent text must give the frames back: the two data lines are joined again as
  // "a\nb", and an absent id stays nullopt.
  std::vector<sse::Frame> frames = sse::parse_frames(r.body);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (sse::Frame{"7", "delta", R"({"kind":"delta","text":"你好"})"}));
  EXPECT_EQ(frames[1], (sse::Frame{std::nullopt, "complete", "a\nb"}));
}

TEST(StreamTest, ProducerNoticesClosedClient) {
  Flag gone;
  std::atomic<int> writes{0};
  Router app;
  app.get("/endless", {}, [&](RequestContext&) {
    return Response::streaming(
        [&](StreamWriter& w) {
          // Bounds the loop if the hang-up is never noticed, so the producer still ends and the
          // server can shut down.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (std::chrono::steady_clock::now() < deadline) {
            // A false result is the producer's only sign that the client has gone. The first
            // writes after the hang-up may still succeed, so the loop keeps trying.
            if (!sse::write_event(w, "tick", std::to_string(writes.load()))) {
              gone.set();
              return;
            }
            ++writes;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        },
        std::string(sse::kContentType));
  });
  TestServer server(app);
  server.client().stream("GET", "/endless", "", [](std::string_view) { return false; });  // read one, hang up
  EXPECT_TRUE(gone.wait(std::chrono::seconds(10)));
}

// ---- server life cycle -------------------------------------------------------------------------------------

TEST(ServerLifecycle, StartupHookFinishesBeforeThePortAccepts) {
  Flag hook_entered;
  Flag release_hook;
  std::atomic<int> startups{0};
  std::atomic<int> shutdowns{0};
  Router app;
  // The hook blocks until the test releases it, which holds the server in its starting phase for
  // as long as the checks need.
  app.on_startup([&] {
    hook_entered.set();
    release_hook.wait();
    ++startups;
  });
  app.on_shutdown([&] { ++shutdowns; });
  app.get("/ping", {}, [](RequestContext&) { return Json{{"ok", true}}; });

  // The port is chosen in advance, because the test must probe it before the server has bound
  // anything.
  const int port = find_free_port();
  ASSERT_GT(port, 0);
  Server server(app);
  // run() blocks until the server stops, so it needs its own thread.
  std::thread t([&] { server.run("127.0.0.1", port); });
  ASSERT_TRUE(hook_entered.wait());
  // Gives a server that wrongly binds during the hook time to do so, so the probe below could
  // catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(tcp_connects(port));  // still starting up: nothing listens
  EXPECT_FALSE(server.is_running());
  release_hook.set();
  // Polls for at most 500 times 5 ms, about 2.5 seconds, since binding happens on the other
  // thread.
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(server.is_running());
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(TestClient(port).get("/ping").status, 200);
  EXPECT_EQ(startups.load(), 1);

  // The second call must do no harm, and the shutdown hook must still run only once.
  server.stop();
  server.stop();
  // Waits for run() to return, so the counter and the port are in their final state when checked.
  t.join();
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_FALSE(tcp_connects(port));
}

TEST(ServerLifecycle, FailingStartupHookBindsNothing) {
  Router app;
  std::atomic<int> shutdowns{0};
  app.on_startup([] { throw std::runtime_error("init_db failed"); });
  app.on_shutdown([&] { ++shutdowns; });
  Server server(app);
  // The hook's exception passes through run() to the caller. The port stays 0, and the shutdown
  // hook is skipped because startup never completed.
  EXPECT_THROW(server.run("127.0.0.1", 0), std::runtime_error);
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(shutdowns.load(), 0);
}

TEST(ServerLifecycle, StopEndsARunningStream) {
  Flag streaming;
  Flag ended;
  Router app;
  app.get("/endless", {}, [&](RequestContext&) {
    return Response::streaming(
        [&](StreamWriter& w) {
          // Tells the test that the producer is running; stopping earlier would not exercise an
          // open stream.
          streaming.set();
          while (w.write(".")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Reached only once a write has returned false, so this flag proves that stop() ended
          // the loop.
          ended.set();
        },
        "text/plain");
  });
  auto server = std::make_unique<TestServer>(app);
  const int port = server->port();
  // The client call blocks for as long as the stream lasts, so it runs on its own thread. The port
  // is copied, which keeps this thread independent of the server object.
  std::thread reader([port] { TestClient(port).stream("GET", "/endless", "", [](std::string_view) { return true; }); });
  ASSERT_TRUE(streaming.wait());
  // Must return although the producer would go on writing without end and the client never hangs
  // up.
  server->stop();
  EXPECT_TRUE(ended.wait(std::chrono::seconds(5)));
  // The join also shows that the client's read ends once the server has stopped.
  reader.join();
}

TEST(ServerLifecycle, BindFailureReturnsFalse) {
  Router first_app;
  TestServer first(first_app);
  Router app;
  std::atomic<int> shutdowns{0};
  app.on_shutdown([&] { ++shutdowns; });
  Server second(app);
  // A port in use is reported by the return value and not by an exception. Startup has completed
  // by then, so unlike after a failing startup hook, the shutdown hook runs once.
  EXPECT_FALSE(second.run("127.0.0.1", first.port()));  // no SO_REUSEPORT: the port stays the first server's
  EXPECT_EQ(shutdowns.load(), 1);
}

}  // namespace
}  // namespace quorvia::http
