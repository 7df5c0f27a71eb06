#include "app/common/time_zone.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "app/common/time_range.h"

namespace quorvia::tz {

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    const date::tzdb& db = date::get_tzdb();
    auto it =
        std::find_if(db.zones.begin(), db.zones.end(), [&](const date::time_zone& z) { return z.name() == name; });
    return it == db.zones.end() ? nullptr : &*it;
  } catch (const std::exception&) {
    return nullptr;  // no zone database on this machine: every name is unknown
  }
}

bool is_known_time_zone(std::string_view name) { return find_zone(name) != nullptr; }

LocalTime to_local(const date::time_zone& zone, Timestamp utc) { return zone.to_local(utc); }

Timestamp to_utc(const date::time_zone& zone, LocalTime local) {
  const date::local_info info = zone.get_info(date::floor<std::chrono::seconds>(local));
  // Unique and ambiguous times take the offset in force before the change (the earlier instant); a skipped time
  // takes it as well, which lands it the length of the gap later on the new clock.
  const std::chrono::seconds offset = info.first.offset;
  return Timestamp{local.time_since_epoch() - offset};
}

std::string offset_text(const date::time_zone& zone, Timestamp utc) {
  const date::sys_info info = zone.get_info(utc);
  const long long total = info.offset.count() / 60;
  const long long magnitude = total < 0 ? -total : total;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return buf;
}

std::string local_iso_with_offset(const date::time_zone& zone, Timestamp utc) {
  const LocalTime local = to_local(zone, utc);
  return timefmt::to_iso(Timestamp{local.time_since_epoch()}) + offset_text(zone, utc);
}

std::optional<Timestamp> parse_in_zone(std::string_view text, const date::time_zone& zone) {
  std::optional<timefmt::ParsedTime> parsed = timefmt::parse_with_offset(text);
  if (!parsed) return std::nullopt;
  if (parsed->has_offset) return parsed->value;
  const Timestamp utc = to_utc(zone, LocalTime{parsed->value.time_since_epoch()});
  if (!timefmt::in_range(utc)) return std::nullopt;
  return utc;
}

}  // namespace quorvia::tz
