// The one clock of stored timestamps: naive UTC with microseconds.
// Stored form "YYYY-MM-DD HH:MM:SS.ffffff" (always six fraction digits; readers also accept none or a "T");
// API form ISO 8601 "YYYY-MM-DDTHH:MM:SS.ffffff" with the fraction omitted when it is zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp utc_now();

namespace timefmt {
std::string to_stored(Timestamp t);
std::string to_iso(Timestamp t);
// Accepts the stored and the ISO forms, with or without fraction (1 to 6 digits), with a blank or "T";
// a trailing "Z" or "+00:00" is accepted; other offsets ("+HH:MM", "+HHMM", "+HH") are converted to UTC. The
// seconds may be left out ("HH:MM"), and a bare date means midnight.
std::optional<Timestamp> parse(std::string_view text);
// As parse, and whether the text carried an offset ("Z" or ±HH:MM): a naive value comes back as it was written,
// for a caller that reads it in a time zone of its own (common/time_zone.h).
struct ParsedTime {
  Timestamp value;
  bool has_offset = false;
};
std::optional<ParsedTime> parse_with_offset(std::string_view text);
std::int64_t unix_seconds(Timestamp t);
Timestamp from_unix_seconds(std::int64_t seconds);
std::int64_t now_unix_seconds();
}  // namespace timefmt

}  // namespace quorvia
