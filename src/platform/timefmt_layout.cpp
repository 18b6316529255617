// Times written by a layout, the reference time "Mon Jan 2 15:04:05 MST 2006"
// with each of its elements standing for the same element of the time.
#include <string>
#include <string_view>

#include "platform/timefmt.h"
#include "platform/timefmt_internal.h"

namespace tolvex {

using namespace timefmt_internal;

namespace {

// The short names are the first three letters of these, so one table serves both "January" and
// "Jan".
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first because Civil::weekday counts from Sunday as 0.
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// i may be at most s.size(), or substr throws. Near the end substr gives fewer characters than p
// has, which compares unequal.
bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// "Jan" and "Mon" followed by a lower-case letter are plain words.
bool LowerAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

}  // namespace

// Long on purpose: one switch over the layout's first letter, a table of the
// reference time's tokens and what each writes.
std::string FormatLayout(const Time& t, std::string_view layout, std::string_view zone_abbrev) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(layout.size() + 16);
  const int32_t off = t.utc_offset_seconds;
  // Midnight and noon both read 12: hours 0 and 12 leave 0 and become 12, while 13 gives 1.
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
  // A matched token writes its value, moves i past itself and continues this loop; a break out of
  // the outer switch means that no token matched and the character is copied as it stands. Where
  // one token begins another, the longer is tried first.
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
          // The offset alone does not tell a zone's name, so without zone_abbrev a non-zero offset
          // is written in digits: 19800 gives "+0530".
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
        // Tried before the two-digit tokens: otherwise the first 0 would be copied as text and
        // "02" would write the day of the month.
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
              // The remainder of a negative year is negative or zero, hence the added 100: year -1
              // gives 99, and 2006 gives 6, padded to "06".
              AppendInt(out, ((c.year % 100) + 100) % 100, 2);
              break;
          }
          i += 2;
          continue;
        }
        break;
      case '1':
        // Tried first, or the 1 would write the month and the 5 the seconds. Any other 1 that gets
        // here is the month, whatever follows it: "10" in September gives "90".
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
          // Here the underscore is plain text before a year, not the padding of a day.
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
          // Padded with spaces to three places: day 7 gets two of them, day 42 one.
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
        // The forms with seconds come first because "-07:00" and "-0700" are their beginnings:
        // matched early, those would leave the last zeros behind as text. The character after
        // "-07" then tells which of the two forms it is.
        if (StartsWith(layout, i, "-07:00:00") || StartsWith(layout, i, "-070000")) {
          bool colon = layout[i + 3] == ':';
          AppendOffset(out, off, colon);
          if (colon) out.push_back(':');
          // AppendOffset drops the seconds of the offset, so they are added here, without a second
          // sign: -17762 gives "-04:56" and then ":02".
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
          // A run of 0 or 9 that another digit follows is no fraction: in ".05" the point is
          // copied as text and "05" then writes the seconds.
          if (!IsDigitAt(layout, j)) {
            // The length of the run is the number of digits, and nines trim: for 120000000 ns
            // ".000" gives ".120" and ".999" gives ".12". At 0 ns ".999" writes nothing, not even
            // the point.
            AppendFrac(out, c.nanos, static_cast<int>(j - (i + 1)), digit == '9', ch);
            i = j;
            continue;
          }
        }
        break;
      default:
        break;
    }
    // Copied byte by byte, so that UTF-8 text in a layout comes through whole.
    out.push_back(ch);
    ++i;
  }
  return out;
}

}  // namespace tolvex
