// Calendar fields of get_time.
#pragma once

#include <string>

#include "platform/timefmt.h"

namespace tolvex::tools {

struct CalendarInfo {
  std::string weekday;  // "Sunday" .. "Saturday"
  int day_of_year = 0;  // 1 .. 366
  int iso_week = 0;     // ISO 8601 week of the year
};

// The fields of t in its own zone offset.
CalendarInfo CalendarOf(const Time& t);

}  // namespace tolvex::tools
