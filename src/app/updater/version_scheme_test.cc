/*
 * Feeds tables of version texts through parse_version and checks what comes out: the order of two
 * parsed versions, the normalised text with the pre-release flag, and the refusal of texts outside
 * the scheme. Each row of the order table is compared in the direction written, not swapped as
 * well. Failure messages carry the text of the row, because one loop runs the whole table.
 */
#include "app/updater/version_scheme.h"

#include <gtest/gtest.h>

namespace quorvia::updater {
namespace {

// Maps the ordering to -1, 0 or 1 so that a table row can hold the expected result as an int.
// value() throws for a text that does not parse, so a mistyped row fails the test instead of
// comparing equal.
int order(const char* a, const char* b) {
  const auto c = compare_versions(parse_version(a).value(), parse_version(b).value());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(VersionSchemeTest, OrdersReleasesNumberByNumberAndPreReleasesBeforeTheirRelease) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.2.10", "0.2.4", 1},
      {"1.4", "1.4.0", 0},
      {"1.5.0", "1.4.9", 1},
      {"1.5.0-beta.1", "1.5.0", -1},
      {"1.5.0a1", "1.5.0b1", -1},
      {"1.5.0b2", "1.5.0rc1", -1},
      {"1.5.0rc1", "1.5.0", -1},
      {"1.5.0.dev1", "1.5.0a1", -1},
      {"1.5.0", "1.5.0.post1", -1},
      {"1.5.0-1", "1.5.0.post1", 0},
      {"1.5.0+build.7", "1.5.0", 1},
      {"1.5.0-preview2", "1.5.0rc2", 0},
      {"1.5.0.c1", "1.5.0rc1", 0},
      {"V1.5.0", "1.5.0", 0},
      {"1.5.0a1.dev2", "1.5.0a1", -1},
      // Numbers of any length, compared as decimal text: the longer is greater, leading zeros do not count.
      {"1.9223372036854775808", "1.9223372036854775807", 1},
      {"100000000000000000000000.0", "99999999999999999999999.9", 1},
      {"1.0007", "1.7", 0},
      {"2.0rc18446744073709551616", "2.0rc18446744073709551615", 1},
      {"2.0.post99999999999999999999", "2.0.post100000000000000000000", -1},
      {"2.0.dev99999999999999999999", "2.0", -1},
      {"2.0+build.99999999999999999999", "2.0+build.100000000000000000000", -1},
      {"3.0.00000000000000000000000", "3", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(VersionSchemeTest, NormalFormsAndPreReleaseFlags) {
  struct Case {
    const char* text;
    const char* normal;
    bool prerelease;
  };
  const Case cases[] = {
      {"1.4.0", "1.4.0", false},
      {"1.4.0-beta.1", "1.4.0b1", true},
      {"1.4.0-ALPHA_2", "1.4.0a2", true},
      {"1.4.0-rc.3", "1.4.0rc3", true},
      {"1.4.0pre", "1.4.0rc0", true},
      {"1.4.0+Build.7", "1.4.0+build.7", false},
      {"1.4.0-2", "1.4.0.post2", false},
      {"1.4.0.dev", "1.4.0.dev0", true},
      {" 2.0 ", "2.0", false},
      {"1.04.000", "1.4.0", false},
      {"1.99999999999999999999999rc007", "1.99999999999999999999999rc7", true},
  };
  for (const Case& c : cases) {
    const auto v = parse_version(c.text);
    // Leaves the test at the first text that does not parse, since the next lines dereference v.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->normal_form(), c.normal) << c.text;
    EXPECT_EQ(v->is_prerelease(), c.prerelease) << c.text;
  }
}

TEST(VersionSchemeTest, RefusesWhatIsNotAVersion) {
  for (const char* bad : {"", "dev", "1.4.0-foo", "x1.4.0", "1..4", "1.4.0+", "1.4.0 beta", "-1.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  // The fallback has a single release number, so its text is "0" and not "0.0.0".
  EXPECT_EQ(version_or_zero("not-a-version").normal_form(), "0");
}

}  // namespace
}  // namespace quorvia::updater
