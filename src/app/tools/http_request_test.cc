// URL completion, GET query placement and the origin test of the internal-service header.
#include "app/tools/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::tools {
namespace {

TEST(HttpRequestTest, RootRelativeUrlsTakeTheBaseWithoutDoubleSlash) {
  struct Case {
    std::string url, base, want;
  };
  const std::vector<Case> cases = {
      {"/api/mock/orders", "http://127.0.0.1:5180/", "http://127.0.0.1:5180/api/mock/orders"},
      {"  /api/x  ", "http://h:1///", "http://h:1/api/x"},
      {"//other.example/x", "http://h:1", "//other.example/x"},  // sent as it is
      {"https://api.example.com/v1", "http://h:1", "https://api.example.com/v1"},
      {"relative/path", "http://h:1", "relative/path"},
      {"/api/mock/orders?b=2", "http://h:1/?token=t#top", "http://h:1/api/mock/orders?token=t&b=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_tool_url(c.url, c.base), c.want) << c.url;
}

TEST(HttpRequestTest, GetArgumentsMergeIntoAnExistingQueryOrBecomeClientParameters) {
  // An existing query: merged into the URL, blank values kept, arguments win, nulls dropped.
  PreparedGetRequest merged = prepare_get_request("http://h/s?page=2&x=", Json{{"q", "a"}, {"page", nullptr}});
  EXPECT_EQ(merged.url, "http://h/s?page=2&x=&q=a");
  EXPECT_TRUE(merged.params.empty());
  EXPECT_EQ(prepare_get_request("http://h/s?page=2&x=", Json{{"page", 3}}).url, "http://h/s?page=3&x=");
  // The last of a repeated key counts; booleans, lists and blanks in the form encoding; the fragment stays.
  EXPECT_EQ(prepare_get_request("http://h/s?a=1&a=2#top", Json{{"on", true}, {"ids", {1, 2}}, {"t", "x y"}}).url,
            "http://h/s?a=2&on=True&ids=1&ids=2&t=x+y#top");

  // No query yet: client parameters with JSON-style booleans, one per list element.
  PreparedGetRequest plain = prepare_get_request("http://h/s", Json{{"q", "a b"}, {"f", false}, {"n", {1, 2}}});
  EXPECT_EQ(plain.url, "http://h/s");
  EXPECT_EQ(plain.params, (QueryParams{{"q", "a b"}, {"f", "false"}, {"n", "1"}, {"n", "2"}}));
  EXPECT_EQ(url_with_params(plain.url, plain.params), "http://h/s?q=a+b&f=false&n=1&n=2");

  // Nothing left after dropping nulls: the URL untouched.
  PreparedGetRequest none = prepare_get_request("http://h/s?z=1", Json{{"q", nullptr}});
  EXPECT_EQ(none.url, "http://h/s?z=1");
  EXPECT_TRUE(none.params.empty());
}

TEST(HttpRequestTest, InternalHeaderOnlyForTheOwnOriginAndTheMockPath) {
  struct Case {
    std::string url, base;
    bool want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5180/api/mock/orders", "http://127.0.0.1:5180/", true},
      {"HTTP://127.0.0.1:5180/api/mock/orders", "http://127.0.0.1:5180", true},
      {"http://127.0.0.1:5181/api/mock/orders", "http://127.0.0.1:5180", false},  // another port
      {"http://evil.example:5180/api/mock/orders", "http://127.0.0.1:5180", false},
      {"http://127.0.0.1:5180/api/other", "http://127.0.0.1:5180", false},  // another path
      {"http://127.0.0.1:5180/api/mock", "http://127.0.0.1:5180", false},
      {"https://app.example:443/api/mock/x", "https://app.example", true},  // default port of https
      {"http://app.example/api/mock/x", "http://app.example:80", true},
      {"https://app.example/api/mock/x", "http://app.example", false},  // another scheme
      {"/api/mock/x", "", true},                                        // neither scheme nor host
      {"http://user@127.0.0.1:5180/api/mock/x", "http://127.0.0.1:5180", true},
      {"http://127.0.0.1:99999/api/mock/x", "http://127.0.0.1:99999", false},  // unreadable port
      // Host, port and path are the ones the request goes to, however the address is written.
      {"http:/127.0.0.1:5180/api/mock/orders", "http://127.0.0.1:5180", true},
      {"http:/evil.example:5180/api/mock/orders", "http://127.0.0.1:5180", false},
      {"http://127.0.0.1:5180@evil.example:5180/api/mock/x", "http://127.0.0.1:5180", false},
      {"http://127.0.0.1:5180/api/mock/x", "http:/127.0.0.1:5180/", true},
      {"http://127.1:5180/api/mock/x", "http://127.0.0.1:5180", true},
      {"http://127.0.0.1:5180/api/mock/../secret", "http://127.0.0.1:5180", false},
      {"http://127.0.0.1:5180/api/x/../mock/y", "http://127.0.0.1:5180", true},
      {"/api/mock/../../secret", "", false},
      {"//evil.example/api/mock/x", "http://127.0.0.1:5180", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_internal_service_url(c.url, c.base), c.want) << c.url << " vs " << c.base;
}

}  // namespace
}  // namespace quorvia::tools
