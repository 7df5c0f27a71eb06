// IANA time zones: names from outside are looked up in the zone list (never joined into a path), and wall-clock
// times of a zone are turned into naive UTC instants and back.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/time.h"

namespace quorvia::tz {

using LocalTime = date::local_time<std::chrono::microseconds>;

// The zone of this exact name; nullptr for an empty or unknown name, or when the machine has no zone database.
const date::time_zone* find_zone(std::string_view name);
bool is_known_time_zone(std::string_view name);

LocalTime to_local(const date::time_zone& zone, Timestamp utc);
// The instant of a wall-clock time. A time that the zone skips (a DST gap) moves forward by the gap; a time that
// occurs twice takes the earlier instant.
Timestamp to_utc(const date::time_zone& zone, LocalTime local);
// "+08:00", "-04:00": the zone's offset at that instant.
std::string offset_text(const date::time_zone& zone, Timestamp utc);
// "YYYY-MM-DDTHH:MM:SS" (fraction only when not zero) of the local time, followed by its offset.
std::string local_iso_with_offset(const date::time_zone& zone, Timestamp utc);

// timefmt::parse read in a zone: a value with an offset is converted as written, a naive one is a wall-clock time
// of `zone` (to_utc). None for unreadable text and for an instant outside timefmt::in_range.
std::optional<Timestamp> parse_in_zone(std::string_view text, const date::time_zone& zone);

}  // namespace quorvia::tz
