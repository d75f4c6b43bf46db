// RFC 3339 date and time texts: the parser that every check of a stored time uses and the
// formatter of every time the system writes.
//
// The parser takes a full date, "T", "t" or one space, the time of day with seconds and an
// optional fraction (digits past the ninth are ignored), and a mandatory offset ("Z", "z", or a
// sign with hours and minutes, at most 23:59), with nothing after it; second 60 is a leap
// second. Its failures are Message errors whose text is one of the six reasons:
// "input is out of range", "no possible date and time matching input",
// "input is not enough for unique date and time", "input contains invalid characters",
// "premature end of input", "trailing input".
//
// The formatter writes seconds, a fraction of 3, 6 or 9 digits when the sub-second part is not
// zero (the fewest that show it exactly), and the offset as a sign, hours, a colon and minutes
// ("+00:00" in UTC, never "Z"). Pure functions, safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"

namespace qs::time::rfc3339 {

// An instant: seconds since 1970-01-01T00:00:00Z and nanoseconds (at or above 1,000,000,000
// only within a leap second, which is counted as second 59).
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  auto operator<=>(const Instant&) const = default;
};

// A date and time in a fixed offset, as read or to be written.
struct DateTime {
  int32_t year = 1970;
  uint32_t month = 1;
  uint32_t day = 1;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;       // 0 to 59; a leap second keeps 59 with nanos above 999,999,999
  uint32_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC

  Instant instant() const;
};

engine_error::Result<DateTime> parse(std::string_view text);

// The same instant seen from `offset_seconds` east of UTC.
DateTime from_instant(Instant instant, int32_t offset_seconds = 0);

std::string format(const DateTime& dt);
std::string format_utc(Instant instant);

// The current time of the system clock.
Instant now();

// A time of day read with the pattern "%H:%M": an hour 0 to 23 and a minute 0 to 59, one or two
// digits each, joined by ":", with nothing before or after.
struct TimeOfDay {
  uint32_t hour = 0;
  uint32_t minute = 0;
};
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

}  // namespace qs::time::rfc3339
