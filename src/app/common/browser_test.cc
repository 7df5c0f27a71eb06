/*
 * Checks which words count as a true flag, and that headless() follows changes to the environment
 * between calls, without opening a browser.
 */
#include "app/common/browser.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvia::browser {
namespace {

TEST(CommonBrowser, HeadlessFollowsTheFlagWords) {
  for (const char* on : {"1", "on", "yes", "true", " TRUE ", "Yes"}) EXPECT_TRUE(flag_is_true(on)) << on;
  for (const char* off : {"", "0", "off", "no", "false", "y", "enabled"}) EXPECT_FALSE(flag_is_true(off)) << off;
  const char* before = std::getenv("TAVRIN_HEADLESS");
  // Copied because setenv may invalidate the pointer from getenv; later before only tells whether
  // the variable was set.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TAVRIN_HEADLESS", "on", 1);
  EXPECT_TRUE(headless());
  EXPECT_TRUE(Opener::system().headless());
  ::unsetenv("TAVRIN_HEADLESS");
  EXPECT_FALSE(headless());
  if (before != nullptr) ::setenv("TAVRIN_HEADLESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace quorvia::browser
