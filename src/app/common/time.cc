/*
 * Writes, reads and bounds UTC timestamps of microsecond precision. Both writers share one
 * formatter and differ in the separator and in how they treat a zero fraction. Reading runs
 * through one parser that moves a cursor from left to right and gives up at the first mismatch;
 * parse wraps it and adds the range check. The parser itself checks the range only for values with
 * an offset, so a caller that takes a naive value from parse_with_offset has to check it after
 * placing it in a zone.
 */
#include "app/common/time.h"

#include <date/date.h>

#include <cstdio>

#include "app/common/time_range.h"

namespace quorvia {

namespace {

using std::chrono::microseconds;

// A plain comparison needs no locale and takes negative char values, as bytes of non-ASCII text
// can be, for which std::isdigit is undefined.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at pos; false when any is missing.
bool read_digits(std::string_view s, std::size_t& pos, int n, int& out) {
  // Tested before any read, so the loop can index freely. pos and out are written only once all n
  // digits are there; a failed call leaves both as they were.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Steps over c only when it is there; the end of the text counts as a mismatch.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Writes "YYYY-MM-DD?HH:MM:SS" with the given separator; the fraction is left to the caller.
std::string format_seconds(Timestamp t, char sep, long long& micros_out) {
  // Floors instead of truncating, so instants before 1970 land on the right day: -1 microsecond
  // belongs to 1969-12-31, with a time of day of 23:59:59.999999 and not a negative one.
  auto day = date::floor<date::days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<microseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  micros_out = tod.subseconds().count();
  return buf;
}

}  // namespace

// Cuts the clock's reading to microseconds, the precision of the stored form, so a stored value
// reads back equal.
Timestamp utc_now() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }

namespace timefmt {

Timestamp earliest() { return date::sys_days{date::year{1} / 1 / 1}; }

// The last microsecond before the year 10000, which lets in_range include both ends.
Timestamp latest() { return Timestamp{date::sys_days{date::year{10000} / 1 / 1}} - microseconds{1}; }

bool in_range(Timestamp t) { return t >= earliest() && t <= latest(); }

std::string to_stored(Timestamp t) {
  long long us = 0;
  std::string out = format_seconds(t, ' ', us);
  char frac[16];
  // Padding on the left keeps the place value: 7 microseconds must become .000007, because .7
  // would read as 700000.
  std::snprintf(frac, sizeof frac, ".%06lld", us);
  return out + frac;
}

std::string to_iso(Timestamp t) {
  long long us = 0;
  std::string out = format_seconds(t, 'T', us);
  if (us != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", us);
    out += frac;
  }
  return out;
}

std::optional<Timestamp> parse(std::string_view s) {
  std::optional<ParsedTime> parsed = parse_with_offset(s);
  // Needed although the parser checks too: it returns naive values unchecked, such as 10000-01-01
  // 00:00:00, which must end here.
  if (!parsed || !in_range(parsed->value)) return std::nullopt;
  return parsed->value;
}

std::optional<ParsedTime> parse_with_offset(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The fifth character decides the width of the year: a digit as in 10000-01-01 means five, the
  // dash of 2026-01-01 means four.
  const int year_digits = s.size() > 4 && is_digit(s[4]) ? 5 : 4;
  if (!read_digits(s, pos, year_digits, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d) || y > 10000) {
    return std::nullopt;
  }
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  // Rejects what two digits can spell but the calendar lacks, such as month 13 or February 30.
  if (!ymd.ok()) return std::nullopt;
  Timestamp result = date::sys_days{ymd};
  if (pos == s.size()) return ParsedTime{result, false};  // a bare date is midnight
  if (s[pos] != ' ' && s[pos] != 'T' && s[pos] != 't') return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi)) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_digits(s, pos, 2, sec)) return std::nullopt;
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  long long us = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // A seventh digit is refused, not rounded away.
      if (digits >= 6) return std::nullopt;
      us = us * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to microseconds: .5 gives us = 5 after one digit, and five more
    // factors of ten make 500000.
    for (int i = digits; i < 6; ++i) us *= 10;
  }
  result += std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec} + microseconds{us};
  if (pos == s.size()) return ParsedTime{result, false};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size() || !in_range(result)) return std::nullopt;
    return ParsedTime{result, true};
  }
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int oh = 0, om = 0;
  if (!read_digits(s, pos, 2, oh)) return std::nullopt;
  // The colon is optional and so are the minutes, which admits +08:00, +0800 and +08; but once
  // anything follows the hours, two minute digits must come.
  if (pos < s.size()) {
    if (s[pos] == ':') ++pos;
    if (!read_digits(s, pos, 2, om)) return std::nullopt;
  }
  if (pos != s.size() || oh > 23 || om > 59) return std::nullopt;
  // Local time = UTC + offset, so UTC = local - offset.
  result -= sign * (std::chrono::hours{oh} + std::chrono::minutes{om});
  // Checked after the shift, since only the UTC instant counts: 10000-01-01T07:00:00+08:00 becomes
  // 23:00 on 9999-12-31 and passes.
  if (!in_range(result)) return std::nullopt;
  return ParsedTime{result, true};
}

std::int64_t unix_seconds(Timestamp t) {
  // Floors, so half a second before the epoch is -1; a duration_cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

Timestamp from_unix_seconds(std::int64_t seconds) { return Timestamp{std::chrono::seconds{seconds}}; }

std::int64_t now_unix_seconds() { return unix_seconds(utc_now()); }

}  // namespace timefmt
}  // namespace quorvia
