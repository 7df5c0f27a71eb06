// The instants this system computes and stores: 0001-01-01 00:00:00 to 9999-12-31 23:59:59.999999 UTC, the years
// the stored form writes with four digits, so that stored instants sort as text in time order. timefmt::parse
// reads an instant outside them as none; timefmt::parse_with_offset reads a year of five digits as well (a local
// time of a zone ahead of UTC on the last day of 9999 is written in the year 10000: "10000-01-01T07:00:00+08:00" is
// 9999-12-31T23:00:00 UTC), refuses a value with an offset outside them and hands a naive one back as written, for
// the caller that places it in a zone to check.
#pragma once

#include "app/common/time.h"

namespace quorvia::timefmt {

Timestamp earliest();
Timestamp latest();
bool in_range(Timestamp t);

}  // namespace quorvia::timefmt
