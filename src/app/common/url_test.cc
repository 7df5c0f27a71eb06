#include "app/common/url.h"

#include <gtest/gtest.h>

namespace quorvia::url {
namespace {

TEST(UrlAppendPath, JoinsToThePathKeepingTheQueryAndDroppingTheFragment) {
  struct Case {
    const char* base;
    const char* addition;
    const char* want;
  };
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
