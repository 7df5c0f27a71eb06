/*
 * Checks the timestamp writers and the parser against instants put together by calendar
 * arithmetic, so the expectations do not depend on the code under test. Tables cover the accepted
 * forms, malformed text and both ends of the year range, and round trips then tie the writers to
 * the parser. Two tests also read the real clock; the others use fixed instants.
 */
#include "app/common/time.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "app/common/time_range.h"

namespace quorvia {
namespace {

using namespace std::chrono;

// The fields must form a real date and time, as nothing here validates them.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us) {
  return date::sys_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(CommonTime, StoredFormAlwaysHasSixFractionDigits) {
  EXPECT_EQ(timefmt::to_stored(at(2026, 12, 15, 6, 43, 9, 123456)), "2026-12-15 06:43:09.123456");
  EXPECT_EQ(timefmt::to_stored(at(2026, 1, 2, 3, 4, 5, 0)), "2026-01-02 03:04:05.000000");
  // Fails if the fraction loses its leading zeros, which would turn 7 microseconds into a much
  // larger value.
  EXPECT_EQ(timefmt::to_stored(at(2026, 1, 2, 3, 4, 5, 7)), "2026-01-02 03:04:05.000007");
}

TEST(CommonTime, IsoFormOmitsZeroFraction) {
  EXPECT_EQ(timefmt::to_iso(at(2026, 12, 15, 6, 43, 9, 123456)), "2026-12-15T06:43:09.123456");
  EXPECT_EQ(timefmt::to_iso(at(2026, 12, 15, 6, 43, 9, 0)), "2026-12-15T06:43:09");
  // The fraction is either absent or six digits long; trailing zeros are not trimmed.
  EXPECT_EQ(timefmt::to_iso(at(2026, 12, 15, 6, 43, 9, 500000)), "2026-12-15T06:43:09.500000");
  // One microsecond before the epoch, a negative count: rounding toward zero would put it on
  // 1970-01-01.
  EXPECT_EQ(timefmt::to_iso(at(1969, 12, 31, 23, 59, 59, 999999)), "1969-12-31T23:59:59.999999");
}

TEST(CommonTime, ParsesStoredAndIsoForms) {
  // The cases with an offset all name this same instant: 14:43:09 less 8 hours, 01:13:09 plus
  // 5:30, and 00:43:09 of the 16th less 18 hours, which also crosses back over midnight.
  const Timestamp base = at(2026, 12, 15, 6, 43, 9, 0);
  struct Case {
    const char* text;
    Timestamp want;
  } cases[] = {
      {"2026-12-15 06:43:09.123456", base + microseconds{123456}},
      {"2026-12-15T06:43:09.123456", base + microseconds{123456}},
      {"2026-12-15 06:43:09", base},
      {"2026-12-15T06:43:09.1", base + microseconds{100000}},
      {"2026-12-15T06:43:09.12", base + microseconds{120000}},
      {"2026-12-15T06:43:09Z", base},
      {"2026-12-15T06:43:09.5+00:00", base + microseconds{500000}},
      {"2026-12-15T14:43:09+08:00", base},
      {"2026-12-15T01:13:09-05:30", base},
      {"2026-12-16T00:43:09+18:00", base},
      {"2026-12-15T14:43:09+0800", base},
      {"2026-12-15T07:43:09+01", base},
      {"2026-12-15 06:43", base - seconds{9}},
      {"2026-12-15", base - hours{6} - minutes{43} - seconds{9}},
  };
  for (const Case& c : cases) {
    auto got = timefmt::parse(c.text);
    // ASSERT, not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CommonTime, RejectsMalformedText) {
  // Each text breaks one rule, among them a point with no digits after it, seven fraction digits,
  // text after the Z, an offset hour of one digit, and month and day without a leading zero.
  for (const char* bad : {"", "2026-12-15X06:43:09", "2026-13-01 00:00:00", "2026-02-30 00:00:00",
                          "2026-12-15 25:00:00", "2026-12-15 06:43:09.", "2026-12-15 06:43:09.1234567",
                          "2026-12-15 06:43:09Zjunk", "2026-12-15 06:43:09+0", "yesterday", "2026-1-5"}) {
    EXPECT_FALSE(timefmt::parse(bad).has_value()) << bad;
  }
}

TEST(CommonTime, ReadsOnlyInstantsOfTheYearsOneTo9999) {
  struct Case {
    const char* text;
    // None means the text must be refused. The limit applies to the UTC instant, not to the year
    // as written: 19:00:00-05:00 on the last day of 9999 is already midnight of the year 10000,
    // one second earlier still fits, and 23:00:00-02:00 on the last day of year 0 is 01:00 on
    // 0001-01-01.
    std::optional<Timestamp> want;
  } cases[] = {
      {"9999-12-31 23:59:59.999999", at(9999, 12, 31, 23, 59, 59, 999999)},
      {"10000-01-01 00:00:00", std::nullopt},
      {"10000-01-01T04:00:00.000000", std::nullopt},
      // A local time of a zone ahead of UTC may be written in the year 10000 for an instant of 9999.
      {"10000-01-01T07:00:00+08:00", at(9999, 12, 31, 23, 0, 0, 0)},
      {"9999-12-31T23:00:00-05:00", std::nullopt},
      {"9999-12-31T19:00:00-05:00", std::nullopt},
      {"9999-12-31T18:59:59-05:00", at(9999, 12, 31, 23, 59, 59, 0)},
      {"99999-01-01T00:00:00", std::nullopt},
      {"0001-01-01 00:00:00", at(1, 1, 1, 0, 0, 0, 0)},
      {"0000-12-31 23:59:59", std::nullopt},
      {"0001-01-01T00:30:00+01:00", std::nullopt},
      {"0000-12-31T23:00:00-02:00", at(1, 1, 1, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(timefmt::parse(c.text), c.want) << c.text;
  // Writes out both bounds, which shows that each still has a year of four digits.
  EXPECT_EQ(timefmt::to_stored(timefmt::latest()), "9999-12-31 23:59:59.999999");
  EXPECT_EQ(timefmt::to_stored(timefmt::earliest()), "0001-01-01 00:00:00.000000");
  // A naive value is handed back as written, for a zone to place.
  ASSERT_TRUE(timefmt::parse_with_offset("10000-01-01T07:00:00").has_value());
  // Without an offset the flag tells the caller that the value still needs a zone; parse returns
  // none for this same text.
  EXPECT_FALSE(timefmt::parse_with_offset("10000-01-01T07:00:00")->has_offset);
}

TEST(CommonTime, RoundTripsThroughBothForms) {
  // Picked for their edges: a full fraction, a leap day with no fraction at all, and a single
  // microsecond in the last second of a year.
  for (Timestamp t :
       {at(2026, 12, 15, 6, 43, 9, 123456), at(2000, 2, 29, 0, 0, 0, 0), at(1999, 12, 31, 23, 59, 59, 1)}) {
    EXPECT_EQ(timefmt::parse(timefmt::to_stored(t)), t);
    EXPECT_EQ(timefmt::parse(timefmt::to_iso(t)), t);
  }
  // Exact equality can be asked of a live reading because utc_now has already cut it to
  // microseconds.
  const Timestamp now = utc_now();
  EXPECT_EQ(timefmt::parse(timefmt::to_stored(now)), now);
}

TEST(CommonTime, UnixSeconds) {
  // The fraction is dropped even at .999999, so 1.999999 seconds is 1.
  EXPECT_EQ(timefmt::unix_seconds(at(1970, 1, 1, 0, 0, 1, 999999)), 1);
  EXPECT_EQ(timefmt::unix_seconds(at(1969, 12, 31, 23, 59, 59, 500000)), -1);  // floors, never rounds up
  EXPECT_EQ(timefmt::from_unix_seconds(1765781000), at(2025, 12, 15, 6, 43, 20, 0));
  // The two clock readings are taken one after the other and may fall in different seconds, hence
  // the tolerance of two.
  EXPECT_NEAR(static_cast<double>(timefmt::now_unix_seconds()),
              static_cast<double>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count()), 2.0);
}

}  // namespace
}  // namespace quorvia
