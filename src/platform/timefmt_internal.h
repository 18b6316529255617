// What the files of the time formats share: the broken-down wall time of
// an instant and the pieces of text the formats are written from
// (timefmt.cpp), for RFC 3339 and the stored form (timefmt_rfc3339.cpp) and
// the layouts (timefmt_layout.cpp). Not for use outside platform/.
#pragma once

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

#include <cstdint>
#include <string>

#include "platform/timefmt.h"

namespace tolvex::timefmt_internal {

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

Civil ToCivil(const Time& t);

void AppendInt(std::string& out, int64_t v, int width);

// ".123" with `digits` digits; trim drops trailing zeros (and the point when
// nothing is left).
void AppendFrac(std::string& out, int64_t nanos, int digits, bool trim, char sep = '.');

void AppendOffset(std::string& out, int32_t offset, bool colon, bool minutes = true);

}  // namespace tolvex::timefmt_internal
