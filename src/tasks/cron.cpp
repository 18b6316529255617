/*
 * Turns a schedule text into bit sets of allowed values and searches them for the next matching
 * instant. Parse splits the text on white space and fills one set per field through ParseField,
 * which reads numbers and names with ParseValue. Next walks civil days, hours and minutes upwards,
 * tests them against the sets and places a match on the time line with mktime, allowing for
 * minutes the clock repeats or skips. Results therefore depend on the time zone of the process. A
 * schedule not made by Parse has empty sets and matches nothing.
 */
#include "tasks/cron.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace tolvex::tasks {
namespace {

// Both ends are inclusive. When names are given there must be max - min + 1 of them, since
// ParseValue reads that many.
struct Bounds {
  int min;
  int max;
  const char* const* names;  // nullptr or names for min..
};

// Index 0 stands for the field's minimum, so "jan" gives 1 + 0 = 1. Entries must be lower case,
// because the input is lowered before comparing.
const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Empty pieces are kept, so "1,,2" gives three parts and ParseField can reject the middle one. The
// views point into the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

Result<int> ParseValue(std::string_view text, const Bounds& b, std::string_view expr) {
  if (text.empty()) return Error::New("empty value in '" + std::string(expr) + "'");
  // A name must match in full: "MON" is accepted, "monday" is not.
  if (b.names && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    int count = b.max - b.min + 1;
    for (int i = 0; i < count; ++i) {
      if (lower == b.names[i]) return b.min + i;
    }
    return Error::New("unknown name '" + std::string(text) + "'");
  }
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error::New("invalid number '" + std::string(text) + "'");
    v = v * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops before it can overflow. The field's
    // own limits are left to ParseField.
    if (v > 100000) return Error::New("value out of range '" + std::string(text) + "'");
  }
  return static_cast<int>(v);
}

// Parses one field into bits [min..max]; *star tells whether it began with
// "*" or "?".
template <size_t N>
Error ParseField(std::string_view field, const Bounds& b, bool allow_question, std::bitset<N>* bits, bool* star) {
  *star = !field.empty() && (field[0] == '*' || (allow_question && field[0] == '?'));
  if (field.empty()) return Error::New("empty field");
  for (std::string_view part : Split(field, ',')) {
    if (part.empty()) return Error::New("empty list item in '" + std::string(field) + "'");
    std::string_view range = part;
    int step = 1;
    bool has_step = false;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      auto s = ParseValue(part.substr(slash + 1), Bounds{0, 0, nullptr}, part);
      if (!s.ok()) return Error::New("invalid step in '" + std::string(part) + "'");
      if (*s <= 0) return Error::New("step of range should be a positive number: " + std::string(part));
      step = *s;
      has_step = true;
    }
    int lo = 0, hi = 0;
    if (range == "*" || (allow_question && range == "?")) {
      lo = b.min;
      hi = b.max;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = ParseValue(range.substr(0, dash), b, part);
      if (!a.ok()) return a.error();
      auto z = ParseValue(range.substr(dash + 1), b, part);
      if (!z.ok()) return z.error();
      lo = *a;
      hi = *z;
    } else {
      auto a = ParseValue(range, b, part);
      if (!a.ok()) return a.error();
      lo = *a;
      // A start value with a step runs to the field's maximum: "5/15" in the minute field gives 5,
      // 20, 35 and 50. Without a step, only the value itself is set.
      hi = has_step ? b.max : *a;
    }
    if (lo < b.min) {
      return Error::New("beginning of range (" + std::to_string(lo) + ") below minimum (" + std::to_string(b.min) +
                        "): " + std::string(part));
    }
    // These checks must come before the bits are set, since bitset::set throws on a position past
    // its size. They also reject 7 as a day of week.
    if (hi > b.max) {
      return Error::New("end of range (" + std::to_string(hi) + ") above maximum (" + std::to_string(b.max) +
                        "): " + std::string(part));
    }
    // Ranges do not wrap around: "22-2" in the hour field is an error and has to be written
    // "22-23,0-2".
    if (lo > hi) {
      return Error::New("beginning of range (" + std::to_string(lo) + ") beyond end of range (" + std::to_string(hi) +
                        "): " + std::string(part));
    }
    for (int v = lo; v <= hi; v += step) bits->set(static_cast<size_t>(v));
  }
  return Error();
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The last term matters on the final day of a 400-year era. For 2000-02-29 doe is 146096:
  // (146096 - 100 + 4 - 1) / 365 gives 399, where leaving out the 1 would give 400, a year too
  // many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}

// The local civil minute as an instant, read with daylight saving time
// assumed off (dst 0) or on (dst 1); -1 when it cannot be represented.
time_t LocalMinute(int y, int m, int d, int hour, int minute, int dst) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = dst;
  return ::mktime(&tm);
}

// The instants at which the local wall clock shows this civil minute: one
// normally, two in a repeated hour, none in a skipped one.
int Instants(int y, int m, int d, int hour, int minute, int64_t out[2]) {
  int n = 0;
  for (int dst : {0, 1}) {
    time_t t = LocalMinute(y, m, d, hour, minute, dst);
    if (t == static_cast<time_t>(-1)) continue;
    struct tm back {};
    ::localtime_r(&t, &back);
    // mktime may move a time that does not exist under the given dst flag, so a reading counts
    // only if it converts back to the same wall time.
    if (back.tm_year != y - 1900 || back.tm_mon != m - 1 || back.tm_mday != d || back.tm_hour != hour ||
        back.tm_min != minute) {
      continue;
    }
    int64_t v = static_cast<int64_t>(t);
    if (n == 1 && out[0] == v) continue;
    out[n++] = v;
  }
  // In a repeated hour the dst 0 reading is found first but is the later instant, so the two are
  // swapped into time order.
  if (n == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
  return n;
}

// A civil minute that the clock skips (a forward change) runs at the same
// distance after the change: the wall time read with the offset in force
// before it.
int64_t ShiftedThroughGap(int y, int m, int d, int hour, int minute) {
  // The larger reading is the one made with the offset before the change. If the clock jumps from
  // 02:00 to 03:00, 02:30 read with dst 0 is shown as 03:30, while dst 1 gives 01:30. If neither
  // can be represented, INT64_MIN remains, which Next does not accept as a later time.
  int64_t best = INT64_MIN;
  for (int dst : {0, 1}) {
    time_t t = LocalMinute(y, m, d, hour, minute, dst);
    if (t != static_cast<time_t>(-1)) best = std::max(best, static_cast<int64_t>(t));
  }
  return best;
}

}  // namespace

Result<CronSchedule> CronSchedule::Parse(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && std::isspace(static_cast<unsigned char>(expr[i]))) ++i;
    size_t start = i;
    while (i < expr.size() && !std::isspace(static_cast<unsigned char>(expr[i]))) ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  if (fields.size() != 5) {
    return Error::New("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": " + std::string(expr));
  }
  CronSchedule s;
  // Only the two day fields need their star flag later; the other three share this throwaway.
  bool star = false;
  if (auto e = ParseField(fields[0], Bounds{0, 59, nullptr}, false, &s.minute_, &star)) return e;
  if (auto e = ParseField(fields[1], Bounds{0, 23, nullptr}, false, &s.hour_, &star)) return e;
  if (auto e = ParseField(fields[2], Bounds{1, 31, nullptr}, true, &s.dom_, &s.dom_star_)) return e;
  if (auto e = ParseField(fields[3], Bounds{1, 12, kMonthNames}, false, &s.month_, &star)) return e;
  if (auto e = ParseField(fields[4], Bounds{0, 6, kDayNames}, true, &s.dow_, &s.dow_star_)) return e;
  return s;
}

bool CronSchedule::MatchesDay(int mday, int month, int wday) const {
  if (!month_.test(static_cast<size_t>(month))) return false;
  bool d = dom_.test(static_cast<size_t>(mday));
  bool w = dow_.test(static_cast<size_t>(wday));
  if (dom_star_ || dow_star_) return d && w;
  return d || w;
}

std::optional<int64_t> CronSchedule::Next(int64_t after_unix) const {
  // The search runs over wall-clock minutes after the wall-clock time of
  // `after`; each candidate is then placed on the time line. A minute that
  // the clock shows twice runs once (its first instant after `after`); one
  // that the clock skips runs shifted past the change.
  time_t start = static_cast<time_t>(after_unix);
  struct tm now {};
  if (!::localtime_r(&start, &now)) return std::nullopt;
  int64_t day =
      DaysFromCivil(now.tm_year + 1900, static_cast<unsigned>(now.tm_mon + 1), static_cast<unsigned>(now.tm_mday));
  const int start_minute_of_day = now.tm_hour * 60 + now.tm_min;
  const int64_t first_day = day;
  // Eight years also reach the next 29 February across a century year without one, such as 2096 to
  // 2104. A date like 30 February ends the search with no result.
  for (; day <= first_day + 8 * 366; ++day) {
    int y = 0, m = 0, d = 0;
    CivilFromDays(day, &y, &m, &d);
    // Adding 11 after the first remainder keeps the sum positive for days before 1970: day 0 gives
    // 4 (Thursday), day -1 gives 3.
    int wday = static_cast<int>(((day % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    if (!MatchesDay(d, m, wday)) continue;
    for (int h = 0; h < 24; ++h) {
      if (!hour_.test(static_cast<size_t>(h))) continue;
      for (int mi = 0; mi < 60; ++mi) {
        if (!minute_.test(static_cast<size_t>(mi))) continue;
        if (day == first_day && h * 60 + mi <= start_minute_of_day) continue;
        int64_t inst[2];
        int n = Instants(y, m, d, h, mi, inst);
        if (n == 0) {
          int64_t shifted = ShiftedThroughGap(y, m, d, h, mi);
          if (shifted > after_unix) return shifted;
          continue;
        }
        // Both instants are tried because the first showing of a repeated minute may already lie
        // before `after_unix`.
        for (int k = 0; k < n; ++k) {
          if (inst[k] > after_unix) return inst[k];
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace tolvex::tasks
