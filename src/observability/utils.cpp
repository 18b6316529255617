/*
 * Reads time strings in several formats and brings query bounds into the stored time format.
 */
#include <nlohmann/json.hpp>

#include "observability/capability.h"
#include "platform/log.h"

namespace tolvex::observability {

namespace {

// "2006-01-02 15:04:05[.fff]" read as UTC.
Result<Time> ParseNoZone(std::string_view s) {
  int y, mo, d, h, mi;
  double sec = 0;
  char sep = 0;
  int n = 0;
  std::string text(s);
  // %n is not counted among the seven conversions; it gives the length read, so trailing text is
  // refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%lf%n", &y, &mo, &d, &sep, &h, &mi, &sec, &n) != 7 ||
      static_cast<size_t>(n) != text.size() || (sep != ' ' && sep != 'T')) {
    return Error::New("no time");
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec < 0 || sec >= 61) return Error::New("no time");
  // Re-read through the RFC 3339 reader for exact fractions.
  std::string rfc = text;
  rfc[10] = 'T';
  return ParseRFC3339(rfc + "Z");
}

}  // namespace

// Tries the formats in turn and logs only when none fits; an empty string gives no time and no log
// line.
std::optional<Time> ParseTimeString(const std::string& s) {
  if (s.empty()) return std::nullopt;
  if (auto t = ParseRFC3339(s); t.ok()) return *t;
  if (auto t = ParseStoredTime(s); t.ok()) return *t;
  if (auto t = ParseNoZone(s); t.ok()) return *t;
  log::Printf("Failed to parse time string: {}", s);
  return std::nullopt;
}

std::string StoredBound(const std::string& value) {
  if (auto t = ParseRFC3339(value); t.ok()) return FormatStoredTime(t->Local());
  // The date and time fill the first 19 characters, so a sign from there on belongs to a zone, not
  // the date. Other values are returned unchanged.
  if (auto t = ParseStoredTime(value);
      t.ok() && value.size() > 19 &&
      (value.find('+', 19) != std::string::npos || value.find('-', 19) != std::string::npos)) {
    return FormatStoredTime(t->Local());
  }
  return value;
}

}  // namespace tolvex::observability
