#include "platform/timefmt.h"

// The Debian build of the date library reads the system's zoneinfo files;
// its headers must be compiled with the same settings as the library.
#ifndef USE_OS_TZDB
#define USE_OS_TZDB 1
#endif
#ifndef HAS_STRING_VIEW
#define HAS_STRING_VIEW 1
#endif
#ifndef ONLY_C_LOCALE
#define ONLY_C_LOCALE 1
#endif
#include <date/date.h>
#include <date/tz.h>

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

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

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// ---------------------------------------------------------------------------
// Broken-down wall time

struct Civil {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  unsigned hour, minute, second;
  int64_t nanos;     // 0..999999999
  unsigned weekday;  // 0 = Sunday
  unsigned yday;     // 1..366
};

Civil ToCivil(const Time& t) {
  int64_t secs = t.unix_seconds + t.utc_offset_seconds;
  int64_t nanos = t.nanos;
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
void AppendFrac(std::string& out, int64_t nanos, int digits, bool trim, char sep = '.') {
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
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back(sep);
  out.append(buf, n);
}

void AppendOffset(std::string& out, int32_t offset, bool colon, bool minutes = true) {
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

void AppendDate(std::string& out, const Civil& c) {
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
}

void AppendClock(std::string& out, const Civil& c) {
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
}

// ---------------------------------------------------------------------------
// Parsing

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly n decimal digits.
  bool digits(int n, int64_t* v) {
    if (i + static_cast<size_t>(n) > s.size()) return false;
    int64_t r = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      r = r * 10 + (c - '0');
    }
    i += static_cast<size_t>(n);
    *v = r;
    return true;
  }
  // A fraction after '.' or ',': one or more digits, read to nanoseconds.
  bool fraction(int64_t* nanos) {
    size_t start = i;
    int64_t r = 0;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        r = r * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (i == start) return false;
    for (; n < 9; ++n) r *= 10;
    *nanos = r;
    return true;
  }
};

struct Fields {
  int64_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  bool has_offset = false;
  int32_t offset = 0;
};

Result<Time> Build(const Fields& f) {
  if (f.month < 1 || f.month > 12) return Error::New("month out of range");
  if (f.day < 1 || f.day > DaysIn(f.year, static_cast<unsigned>(f.month))) return Error::New("day out of range");
  if (f.hour > 23) return Error::New("hour out of range");
  if (f.minute > 59) return Error::New("minute out of range");
  if (f.second > 59) return Error::New("second out of range");
  date::year_month_day ymd{date::year{static_cast<int>(f.year)}, date::month{static_cast<unsigned>(f.month)},
                           date::day{static_cast<unsigned>(f.day)}};
  int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  Time t;
  t.unix_seconds = secs;
  t.nanos = static_cast<int32_t>(f.nanos);
  t.utc_offset_seconds = f.offset;
  return t;
}

// "+hh:mm" / "-hh:mm".
bool ParseOffset(Cursor& c, Fields* f) {
  if (!(c.peek('+') || c.peek('-'))) return false;
  bool neg = c.s[c.i] == '-';
  ++c.i;
  int64_t hh = 0, mm = 0;
  if (!c.digits(2, &hh) || !c.eat(':') || !c.digits(2, &mm)) return false;
  if (hh > 23 || mm > 59) return false;
  f->has_offset = true;
  f->offset = static_cast<int32_t>((hh * 3600 + mm * 60) * (neg ? -1 : 1));
  return true;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------
// Zones

bool UnsafeZoneName(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  return name.find("..") != std::string_view::npos;
}

const date::time_zone* FindZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Offset and abbreviation of zone z at instant t.
bool ZoneInfoAt(const Time& t, const Zone& z, int32_t* offset, std::string* abbrev) {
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
    date::sys_info info = tz->get_info(date::sys_seconds{seconds{secs}});
    *offset = static_cast<int32_t>(info.offset.count());
    if (abbrev) *abbrev = info.abbrev;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Layouts

const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// "Jan" and "Mon" followed by a lower-case letter are plain words.
bool LowerAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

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
  if (__builtin_mul_overflow(unix_seconds, int64_t{1000}, &ms) || __builtin_add_overflow(ms, nanos / 1000000, &ms)) {
    return unix_seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  int64_t secs = n / kNanosPerSecond;
  int64_t rest = nanos + n % kNanosPerSecond;  // -999999999 .. 1999999998
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  } else if (rest >= kNanosPerSecond) {
    rest -= kNanosPerSecond;
    ++secs;
  }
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
  return nanoseconds(SaturatedNanos(secs, static_cast<int64_t>(nanos) - o.nanos));
}

Time Time::Local() const { return Time{unix_seconds, nanos, LocalAt(Unix()).offset}; }

// ---------------------------------------------------------------------------
// RFC 3339 and the stored form

std::string FormatRFC3339(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(25);
  AppendDate(out, c);
  out.push_back('T');
  AppendClock(out, c);
  if (t.utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, t.utc_offset_seconds, true);
  }
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(35);
  AppendDate(out, c);
  out.push_back('T');
  AppendClock(out, c);
  AppendFrac(out, c.nanos, 9, true);
  if (t.utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, t.utc_offset_seconds, true);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error::New("parsing time " + QuoteText(s) + " as \"2006-01-02T15:04:05Z07:00\": " + std::string(why));
  };
  Cursor c{s};
  Fields f;
  if (!c.digits(4, &f.year) || !c.eat('-') || !c.digits(2, &f.month) || !c.eat('-') || !c.digits(2, &f.day) ||
      !c.eat('T') || !c.digits(2, &f.hour) || !c.eat(':') || !c.digits(2, &f.minute) || !c.eat(':') ||
      !c.digits(2, &f.second)) {
    return fail("cannot parse");
  }
  if (c.peek('.') || c.peek(',')) {
    ++c.i;
    if (!c.fraction(&f.nanos)) return fail("cannot parse fraction");
  }
  if (c.eat('Z')) {
    f.has_offset = true;
  } else if (!ParseOffset(c, &f)) {
    return fail("cannot parse zone offset");
  }
  if (!c.done()) return fail("extra text");
  auto t = Build(f);
  if (!t.ok()) return fail(t.error().message());
  return t;
}

std::string FormatStoredTime(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(35);
  AppendDate(out, c);
  out.push_back(' ');
  AppendClock(out, c);
  AppendFrac(out, c.nanos, 9, true);
  AppendOffset(out, t.utc_offset_seconds, true);
  return out;
}

Result<Time> ParseStoredTime(std::string_view s) {
  // Forms tried (a trailing "Z" dropped first), "T" or a blank between date
  // and time: date time.fraction offset; date time.fraction; date hh:mm:ss;
  // date hh:mm; the date alone. Without an offset the text is UTC.
  std::string_view text = s;
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  auto fail = [&] { return Error::New("cannot parse " + QuoteText(s) + " as a time"); };
  Cursor c{text};
  Fields f;
  if (!c.digits(4, &f.year) || !c.eat('-') || !c.digits(2, &f.month) || !c.eat('-') || !c.digits(2, &f.day)) {
    return fail();
  }
  if (!c.done()) {
    if (!(c.eat(' ') || c.eat('T'))) return fail();
    if (!c.digits(2, &f.hour) || !c.eat(':') || !c.digits(2, &f.minute)) return fail();
    if (c.eat(':')) {
      if (!c.digits(2, &f.second)) return fail();
      if (c.peek('.') || c.peek(',')) {
        ++c.i;
        if (!c.fraction(&f.nanos)) return fail();
      }
      if (!c.done() && !ParseOffset(c, &f)) return fail();
    }
    if (!c.done()) return fail();
  }
  auto t = Build(f);
  if (!t.ok()) return fail();
  return t;
}

// ---------------------------------------------------------------------------
// Zones

std::optional<Zone> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone{"UTC"};
  if (name == "Local") return Zone{"Local"};
  if (UnsafeZoneName(name)) return std::nullopt;
  std::string n(name);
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
  if (!ZoneInfoAt(t, z, &offset, &abbrev)) return "UTC";
  return abbrev;
}

// ---------------------------------------------------------------------------
// Layouts

// Long on purpose: one switch over the layout's first letter, a table of the
// reference time's tokens and what each writes.
std::string FormatLayout(const Time& t, std::string_view layout, std::string_view zone_abbrev) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(layout.size() + 16);
  const int32_t off = t.utc_offset_seconds;
  auto hour12 = [&] {
    unsigned h = c.hour % 12;
    return h == 0 ? 12u : h;
  };
  auto iso_offset = [&](bool colon, bool minutes) {
    if (off == 0) {
      out.push_back('Z');
    } else {
      AppendOffset(out, off, colon, minutes);
    }
  };

  size_t i = 0;
  const size_t n = layout.size();
  while (i < n) {
    char ch = layout[i];
    switch (ch) {
      case 'J':
        if (StartsWith(layout, i, "January")) {
          out.append(kLongMonths[c.month - 1]);
          i += 7;
          continue;
        }
        if (StartsWith(layout, i, "Jan") && !LowerAt(layout, i + 3)) {
          out.append(kLongMonths[c.month - 1], 3);
          i += 3;
          continue;
        }
        break;
      case 'M':
        if (StartsWith(layout, i, "Monday")) {
          out.append(kLongDays[c.weekday]);
          i += 6;
          continue;
        }
        if (StartsWith(layout, i, "Mon") && !LowerAt(layout, i + 3)) {
          out.append(kLongDays[c.weekday], 3);
          i += 3;
          continue;
        }
        if (StartsWith(layout, i, "MST")) {
          if (!zone_abbrev.empty()) {
            out.append(zone_abbrev);
          } else if (off == 0) {
            out.append("UTC");
          } else {
            AppendOffset(out, off, false);
          }
          i += 3;
          continue;
        }
        break;
      case '0':
        if (StartsWith(layout, i, "002")) {
          AppendInt(out, c.yday, 3);
          i += 3;
          continue;
        }
        if (i + 1 < n && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          switch (layout[i + 1]) {
            case '1':
              AppendInt(out, c.month, 2);
              break;
            case '2':
              AppendInt(out, c.day, 2);
              break;
            case '3':
              AppendInt(out, hour12(), 2);
              break;
            case '4':
              AppendInt(out, c.minute, 2);
              break;
            case '5':
              AppendInt(out, c.second, 2);
              break;
            case '6':
              AppendInt(out, ((c.year % 100) + 100) % 100, 2);
              break;
          }
          i += 2;
          continue;
        }
        break;
      case '1':
        if (StartsWith(layout, i, "15")) {
          AppendInt(out, c.hour, 2);
          i += 2;
          continue;
        }
        AppendInt(out, c.month, 0);
        i += 1;
        continue;
      case '2':
        if (StartsWith(layout, i, "2006")) {
          AppendInt(out, c.year, 4);
          i += 4;
          continue;
        }
        AppendInt(out, c.day, 0);
        i += 1;
        continue;
      case '_':
        if (StartsWith(layout, i, "_2")) {
          if (StartsWith(layout, i + 1, "2006")) {
            out.push_back('_');
            AppendInt(out, c.year, 4);
            i += 5;
            continue;
          }
          if (c.day < 10) out.push_back(' ');
          AppendInt(out, c.day, 0);
          i += 2;
          continue;
        }
        if (StartsWith(layout, i, "__2")) {
          if (c.yday < 100) out.push_back(' ');
          if (c.yday < 10) out.push_back(' ');
          AppendInt(out, c.yday, 0);
          i += 3;
          continue;
        }
        break;
      case '3':
        AppendInt(out, hour12(), 0);
        i += 1;
        continue;
      case '4':
        AppendInt(out, c.minute, 0);
        i += 1;
        continue;
      case '5':
        AppendInt(out, c.second, 0);
        i += 1;
        continue;
      case 'P':
        if (StartsWith(layout, i, "PM")) {
          out.append(c.hour >= 12 ? "PM" : "AM");
          i += 2;
          continue;
        }
        break;
      case 'p':
        if (StartsWith(layout, i, "pm")) {
          out.append(c.hour >= 12 ? "pm" : "am");
          i += 2;
          continue;
        }
        break;
      case '-':
        if (StartsWith(layout, i, "-07:00:00") || StartsWith(layout, i, "-070000")) {
          bool colon = layout[i + 3] == ':';
          AppendOffset(out, off, colon);
          if (colon) out.push_back(':');
          AppendInt(out, (off < 0 ? -off : off) % 60, 2);
          i += colon ? 9 : 7;
          continue;
        }
        if (StartsWith(layout, i, "-07:00")) {
          AppendOffset(out, off, true);
          i += 6;
          continue;
        }
        if (StartsWith(layout, i, "-0700")) {
          AppendOffset(out, off, false);
          i += 5;
          continue;
        }
        if (StartsWith(layout, i, "-07")) {
          AppendOffset(out, off, false, false);
          i += 3;
          continue;
        }
        break;
      case 'Z':
        if (StartsWith(layout, i, "Z07:00:00") || StartsWith(layout, i, "Z070000")) {
          bool colon = layout[i + 3] == ':';
          if (off == 0) {
            out.push_back('Z');
          } else {
            AppendOffset(out, off, colon);
            if (colon) out.push_back(':');
            AppendInt(out, (off < 0 ? -off : off) % 60, 2);
          }
          i += colon ? 9 : 7;
          continue;
        }
        if (StartsWith(layout, i, "Z07:00")) {
          iso_offset(true, true);
          i += 6;
          continue;
        }
        if (StartsWith(layout, i, "Z0700")) {
          iso_offset(false, true);
          i += 5;
          continue;
        }
        if (StartsWith(layout, i, "Z07")) {
          iso_offset(false, false);
          i += 3;
          continue;
        }
        break;
      case '.':
      case ',':
        if (i + 1 < n && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < n && layout[j] == digit) ++j;
          if (!IsDigitAt(layout, j)) {
            AppendFrac(out, c.nanos, static_cast<int>(j - (i + 1)), digit == '9', ch);
            i = j;
            continue;
          }
        }
        break;
      default:
        break;
    }
    out.push_back(ch);
    ++i;
  }
  return out;
}

}  // namespace tolvex
