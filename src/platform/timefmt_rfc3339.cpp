// RFC 3339 ("2006-01-02T15:04:05Z07:00", with or without nanoseconds) and
// the database's stored time text: writing them, and reading them back with
// the calendar checked.
#include <string>
#include <string_view>

#include "platform/timefmt.h"
#include "platform/timefmt_internal.h"

namespace tolvex {

using namespace timefmt_internal;

namespace {

// Both writers share this date part and differ only in the separator they put after it, "T" or a
// blank. The parsers in turn read exactly four year digits and two each for month and day.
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

// m must be 1 to 12, as it indexes the table directly; Build checks the month before it calls
// this. February has 29 days in 2000 but 28 in 1900, which divides by 100 and not by 400.
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A forward reader over text it does not own, so the text must outlive it. A failed eat, digits or
// fraction leaves i where it was.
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
    // Checked before the loop so that s[i + k] stays inside the text; i moves only once all n
    // digits have proved good.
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
      // Digits past the ninth are consumed but dropped, not rounded: "1234567899" gives 123456789.
      // The cap also keeps r from overflowing on a long fraction.
      if (n < 9) {
        r = r * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (i == start) return false;
    // Scales a short fraction up to nanoseconds: "5" leaves r = 5 and n = 1, and eight more steps
    // make 500000000.
    for (; n < 9; ++n) r *= 10;
    *nanos = r;
    return true;
  }
};

// The defaults stand for whatever the text leaves out, so a date alone becomes midnight with
// offset 0.
struct Fields {
  int64_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  bool has_offset = false;
  int32_t offset = 0;
};

Result<Time> Build(const Fields& f) {
  if (f.month < 1 || f.month > 12) return Error::New("month out of range");
  // Relies on the month check above, since DaysIn would otherwise index outside its table.
  if (f.day < 1 || f.day > DaysIn(f.year, static_cast<unsigned>(f.month))) return Error::New("day out of range");
  if (f.hour > 23) return Error::New("hour out of range");
  if (f.minute > 59) return Error::New("minute out of range");
  // Second 60 is refused, so a leap second such as 23:59:60 does not parse.
  if (f.second > 59) return Error::New("second out of range");
  date::year_month_day ymd{date::year{static_cast<int>(f.year)}, date::month{static_cast<unsigned>(f.month)},
                           date::day{static_cast<unsigned>(f.day)}};
  int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // The fields are local clock time; taking the offset away gives UTC. 1970-01-01 01:00:00 at
  // +01:00 is 0 + 3600 - 3600 = 0.
  int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  Time t;
  t.unix_seconds = secs;
  t.nanos = static_cast<int32_t>(f.nanos);
  t.utc_offset_seconds = f.offset;
  return t;
}

// "+hh:mm" / "-hh:mm".
bool ParseOffset(Cursor& c, Fields* f) {
  // Also guarantees that a character is there for the next line to index.
  if (!(c.peek('+') || c.peek('-'))) return false;
  bool neg = c.s[c.i] == '-';
  ++c.i;
  int64_t hh = 0, mm = 0;
  if (!c.digits(2, &hh) || !c.eat(':') || !c.digits(2, &mm)) return false;
  if (hh > 23 || mm > 59) return false;
  f->has_offset = true;
  // "-05:30" gives (18000 + 1800) * -1 = -19800 seconds.
  f->offset = static_cast<int32_t>((hh * 3600 + mm * 60) * (neg ? -1 : 1));
  return true;
}

// Escapes only the double quote and the backslash; other bytes of the input reach the error
// message unchanged.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// RFC 3339 and the stored form

std::string FormatRFC3339(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  // 19 characters of date and clock plus six for an offset such as "+07:00".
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
  // The chain stops at the first mismatch, and every width is fixed: "2006-1-02" fails because the
  // month needs two digits.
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
  // Tested before Build, so trailing text is reported ahead of a date that is not in the calendar.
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
  // The offset is written even when it is zero, where the RFC 3339 writers put "Z".
  AppendOffset(out, t.utc_offset_seconds, true);
  return out;
}

Result<Time> ParseStoredTime(std::string_view s) {
  // Forms tried (a trailing "Z" dropped first), "T" or a blank between date
  // and time: date time.fraction offset; date time.fraction; date hh:mm:ss;
  // date hh:mm; the date alone. Without an offset the text is UTC.
  std::string_view text = s;
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  // Quotes s rather than text, so the message shows the input with its "Z".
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
      // An offset is looked for only after seconds: "10:30:00+01:00" passes, while "10:30+01:00"
      // fails the end check below.
      if (!c.done() && !ParseOffset(c, &f)) return fail();
    }
    if (!c.done()) return fail();
  }
  auto t = Build(f);
  if (!t.ok()) return fail();
  return t;
}

}  // namespace tolvex
