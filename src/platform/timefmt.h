// Times, durations ("1h30m") and time layouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvex {

// A wall-clock instant with the fixed zone offset it is shown in. Now() uses
// the local zone. It holds whole seconds since 1970 and the nanoseconds into
// the second, so every date of years 0000 to 9999 is kept exactly; the
// 64-bit nanosecond counts (UnixNanos, Sub) stop at their limits (about
// 1677-09-21 and 2262-04-11) instead of wrapping.
struct Time {
  int64_t unix_seconds = 0;  // floor
  int32_t nanos = 0;         // 0..999999999 into that second
  int32_t utc_offset_seconds = 0;

  static Time Now();
  static Time FromUnixNanos(int64_t ns, bool local = true);
  static Time FromUnixMillis(int64_t ms, bool local = true);
  int64_t UnixNanos() const;
  int64_t UnixMillis() const;
  int64_t Unix() const { return unix_seconds; }  // seconds (floor)
  bool IsZero() const { return unix_seconds == 0 && nanos == 0; }
  Time UTC() const { return Time{unix_seconds, nanos, 0}; }
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& o) const;
  bool Before(const Time& o) const {
    return unix_seconds < o.unix_seconds || (unix_seconds == o.unix_seconds && nanos < o.nanos);
  }
  bool After(const Time& o) const { return o.Before(*this); }
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
};

// RFC 3339 ("2006-01-02T15:04:05Z07:00") and with nanoseconds, trailing zeros
// dropped ("2006-01-02T15:04:05.999999999Z07:00"); "Z" for UTC.
std::string FormatRFC3339(const Time& t);
std::string FormatRFC3339Nano(const Time& t);
// The same, with no time written as the zero time "0001-01-01T00:00:00Z".
inline std::string FormatTimeOrZero(const std::optional<Time>& t) {
  return t ? FormatRFC3339Nano(*t) : "0001-01-01T00:00:00Z";
}
Result<Time> ParseRFC3339(std::string_view s);  // accepts both forms

// The database's stored time text: "2006-01-02 15:04:05.999999999-07:00"
// (fraction only when non-zero, trailing zeros dropped, never "Z").
std::string FormatStoredTime(const Time& t);
// Reads the stored text back, also SQLite's CURRENT_TIMESTAMP
// ("2006-01-02 15:04:05", UTC) and RFC 3339.
Result<Time> ParseStoredTime(std::string_view s);

// Durations as a sign and decimal numbers with units (ns, us, µs, ms, s, m,
// h): "1h30m", "500ms", "1.5s", "-2m", "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// "1h0m5s", "1.5s", "12.3ms", "850µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// IANA zone lookup; none when the name is unknown or unsafe ("..", leading "/").
struct Zone {
  std::string name;
};
std::optional<Zone> LoadLocation(std::string_view name);
// t shown in the zone (offset at that instant).
Time InZone(const Time& t, const Zone& z);
// Zone abbreviation at t ("CET", "UTC").
std::string ZoneAbbrev(const Time& t, const Zone& z);

// Formats by a layout written as the reference time "Mon Jan 2 15:04:05 MST 2006"
// (the common elements: 2006 01 02 Jan January Mon Monday 15 03 3 04 05 PM
// .000 .999999999 MST -07:00 Z07:00).
std::string FormatLayout(const Time& t, std::string_view layout, std::string_view zone_abbrev = "");

}  // namespace tolvex
