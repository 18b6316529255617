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
// the local zone.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  int32_t utc_offset_seconds = 0;

  static Time Now();
  static Time FromUnixNanos(int64_t ns, bool local = true);
  static Time FromUnixMillis(int64_t ms, bool local = true);
  int64_t UnixNanos() const { return instant.time_since_epoch().count(); }
  int64_t UnixMillis() const { return UnixNanos() / 1000000; }
  int64_t Unix() const;  // seconds (floor)
  bool IsZero() const { return instant.time_since_epoch().count() == 0; }
  Time UTC() const { return Time{instant, 0}; }
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const { return Time{instant + d, utc_offset_seconds}; }
  std::chrono::nanoseconds Sub(const Time& o) const { return instant - o.instant; }
  bool Before(const Time& o) const { return instant < o.instant; }
  bool After(const Time& o) const { return instant > o.instant; }
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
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
