// Instants (Time: the clock, Unix counts, arithmetic that stops at the
// limits) and the zones they are shown in: the local zone through the C
// library, IANA zones through the date library. Also the broken-down wall
// time and the pieces of text that RFC 3339 and the stored form
// (timefmt_rfc3339.cpp) and the layouts (timefmt_layout.cpp) are written
// from.
#include "platform/timefmt.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/timefmt_internal.h"

namespace tolvex {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1000000000;

// ---------------------------------------------------------------------------
// Local zone (through the C library, which honours TZ and /etc/localtime)

struct LocalInfo {
  int32_t offset = 0;
  std::string abbrev;
};

// When localtime_r cannot turn the count into a date, the defaults stay: offset 0 and an empty
// abbreviation.
LocalInfo LocalAt(int64_t unix_seconds) {
  LocalInfo info;
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&tt, &tm) != nullptr) {
    info.offset = static_cast<int32_t>(tm.tm_gmtoff);
    if (tm.tm_zone) info.abbrev = tm.tm_zone;
  }
  return info;
}

// Rounds down where / rounds towards zero, so that with a positive b the remainder is not
// negative: for FloorDiv(-1, 1000) q is 0 and the remainder -1, the signs differ, and the result
// is -1. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

namespace timefmt_internal {

// ---------------------------------------------------------------------------
// Broken-down wall time

Civil ToCivil(const Time& t) {
  // The offset goes in first, so that the date and hour below are those of the zone t is shown in.
  // It is whole seconds, so nanos stay as they are.
  int64_t secs = t.unix_seconds + t.utc_offset_seconds;
  int64_t nanos = t.nanos;
  // Floored, so that an instant before 1970 falls on the right day: secs = -1 gives days = -1 and
  // sod = 86399, which is 1969-12-31 23:59:59.
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  date::sys_days sd{date::days{days}};
  date::year_month_day ymd{sd};
  date::weekday wd{sd};
  date::sys_days jan1 = date::sys_days{ymd.year() / date::January / 1};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>((sod / 60) % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = nanos;
  c.weekday = wd.c_encoding();
  c.yday = static_cast<unsigned>((sd - jan1).count() + 1);
  return c;
}

// width counts digits, not the sign: -5 with width 2 becomes "-05". A longer number is written
// whole, and width 0 adds no zeros.
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  const int n = static_cast<int>(std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v)).ptr - buf);
  for (int k = n; k < width; ++k) out.push_back('0');
  out.append(buf, n);
}

// ".123" with `digits` digits; trim drops trailing zeros (and the point when
// nothing is left).
void AppendFrac(std::string& out, int64_t nanos, int digits, bool trim, char sep) {
  char buf[24];
  if (nanos >= 0 && nanos < 1000000000) {
    // Nine digits, zero-padded on the left.
    int64_t rest = nanos;
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
  } else {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
  }
  // Digits beyond the asked count are cut off, not rounded: 999999999 with 3 digits gives ".999".
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back(sep);
  out.append(buf, n);
}

// offset is in seconds, and what is short of a whole minute is dropped: 19800 becomes 330 minutes
// and "+05:30", or "+05" when minutes is false.
void AppendOffset(std::string& out, int32_t offset, bool colon, bool minutes) {
  int32_t zone = offset / 60;  // minutes
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (!minutes) return;
  if (colon) out.push_back(':');
  AppendInt(out, zone % 60, 2);
}

}  // namespace timefmt_internal

namespace {

// ---------------------------------------------------------------------------
// Zones

bool UnsafeZoneName(std::string_view name) {
  // The date library reads zones from files named after them (USE_OS_TZDB), so an absolute path or
  // a name with ".." is refused before any lookup.
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  return name.find("..") != std::string_view::npos;
}

// locate_zone reports an unknown name by throwing; here that becomes nullptr. The zone returned
// belongs to the library's database, so the caller must not free it.
const date::time_zone* FindZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Offset and abbreviation of zone z at instant t.
bool ZoneInfoAt(const Time& t, const Zone& z, int32_t* offset, std::string* abbrev) {
  // offset must be given, abbrev may be null. False means that the zone was not found or gave no
  // answer for the instant; InZone and ZoneAbbrev then fall back to UTC.
  if (z.name.empty() || z.name == "UTC") {
    *offset = 0;
    if (abbrev) *abbrev = "UTC";
    return true;
  }
  int64_t secs = t.Unix();
  if (z.name == "Local") {
    LocalInfo li = LocalAt(secs);
    *offset = li.offset;
    if (abbrev) *abbrev = li.abbrev;
    return true;
  }
  const date::time_zone* tz = FindZone(z.name);
  if (!tz) return false;
  try {
    // Asked for this very instant, so that summer and winter time each give their own offset and
    // abbreviation.
    date::sys_info info = tz->get_info(date::sys_seconds{seconds{secs}});
    *offset = static_cast<int32_t>(info.offset.count());
    if (abbrev) *abbrev = info.abbrev;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Time

Time Time::Now() {
  auto now = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  Time t = FromUnixNanos(now.time_since_epoch().count(), false);
  t.utc_offset_seconds = LocalAt(t.unix_seconds).offset;
  return t;
}

Time Time::FromUnixNanos(int64_t ns, bool local) {
  Time t;
  // The floor keeps nanos from going negative before 1970: ns = -1 becomes second -1 and nanos
  // 999999999.
  t.unix_seconds = FloorDiv(ns, kNanosPerSecond);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * kNanosPerSecond);
  if (local) t.utc_offset_seconds = LocalAt(t.unix_seconds).offset;
  return t;
}

Time Time::FromUnixMillis(int64_t ms, bool local) {
  Time t;
  t.unix_seconds = FloorDiv(ms, 1000);
  t.nanos = static_cast<int32_t>((ms - t.unix_seconds * 1000) * 1000000);
  if (local) t.utc_offset_seconds = LocalAt(t.unix_seconds).offset;
  return t;
}

namespace {

// seconds * 1e9 + nanos, held at the int64 limits.
int64_t SaturatedNanos(int64_t secs, int64_t nanos) {
  // The fraction is moved to the side of zero, so that the counts at the
  // very limits are reached.
  if (secs < 0 && nanos > 0) {
    // At the lowest count, second -9223372037 with nanos 145224192 would overflow when multiplied;
    // as -9223372036 and -854775808 it comes to exactly the int64 minimum.
    secs += 1;
    nanos -= kNanosPerSecond;
  } else if (secs > 0 && nanos < 0) {
    secs -= 1;
    nanos += kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return secs < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

}  // namespace

int64_t Time::UnixNanos() const { return SaturatedNanos(unix_seconds, nanos); }

int64_t Time::UnixMillis() const {
  int64_t ms = 0;
  // nanos count forward from the floored second, so dropping the part below a millisecond rounds
  // down: second -1 with nanos 999999999 gives -1000 + 999 = -1.
  if (__builtin_mul_overflow(unix_seconds, int64_t{1000}, &ms) || __builtin_add_overflow(ms, nanos / 1000000, &ms)) {
    return unix_seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  int64_t secs = n / kNanosPerSecond;
  int64_t rest = nanos + n % kNanosPerSecond;  // -999999999 .. 1999999998
  // One carry or borrow is enough for that range. Adding -500 ms to 10 s and 200000000 ns gives
  // secs 0 and rest -300000000, which becomes 700000000 with secs -1: 9.7 s.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  } else if (rest >= kNanosPerSecond) {
    rest -= kNanosPerSecond;
    ++secs;
  }
  // The copy keeps the zone offset, even when the sum crosses a change to summer time; InZone and
  // Local work it out anew.
  Time t = *this;
  if (__builtin_add_overflow(unix_seconds, secs, &t.unix_seconds)) {
    t.unix_seconds = secs < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  t.nanos = static_cast<int32_t>(rest);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  int64_t secs = 0;
  if (__builtin_sub_overflow(unix_seconds, o.unix_seconds, &secs)) {
    return nanoseconds(unix_seconds < o.unix_seconds ? std::numeric_limits<int64_t>::min()
                                                     : std::numeric_limits<int64_t>::max());
  }
  // The two parts may differ in sign, which SaturatedNanos evens out: 5.1 s less 3.9 s is 2 s and
  // -800000000 ns, then 1 s and 200000000 ns.
  return nanoseconds(SaturatedNanos(secs, static_cast<int64_t>(nanos) - o.nanos));
}

Time Time::Local() const { return Time{unix_seconds, nanos, LocalAt(Unix()).offset}; }

// ---------------------------------------------------------------------------
// Zones

std::optional<Zone> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone{"UTC"};
  if (name == "Local") return Zone{"Local"};
  if (UnsafeZoneName(name)) return std::nullopt;
  std::string n(name);
  // This lookup only proves that the name is known: Zone keeps the name alone, and InZone and
  // ZoneAbbrev look it up again.
  if (!FindZone(n)) return std::nullopt;
  return Zone{std::move(n)};
}

Time InZone(const Time& t, const Zone& z) {
  int32_t offset = 0;
  if (!ZoneInfoAt(t, z, &offset, nullptr)) return t.UTC();
  return Time{t.unix_seconds, t.nanos, offset};
}

std::string ZoneAbbrev(const Time& t, const Zone& z) {
  int32_t offset = 0;
  std::string abbrev;
  // The same fallback as in InZone, so that the abbreviation agrees with the time shown.
  if (!ZoneInfoAt(t, z, &offset, &abbrev)) return "UTC";
  return abbrev;
}

}  // namespace tolvex
