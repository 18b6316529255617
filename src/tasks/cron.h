// The five-field schedule parser (minute, hour, day of month, month, day of
// week) and its next-run calculation in the server's local time zone.
//
// Field syntax: "*" (or "?" in the two day fields), a number, a name (JAN-DEC,
// SUN-SAT, any letter case), a range "a-b", a step "x/n" where x is "*", a
// range or a start value (start to the field's maximum), and comma lists of
// these. Day of week runs 0-6 with Sunday 0. When both day fields are
// restricted a day matches when either matches; otherwise both must.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvex::tasks {

class CronSchedule {
 public:
  static Result<CronSchedule> Parse(std::string_view expr);

  // The first whole minute strictly after `after_unix` (seconds) that the
  // schedule matches in local time, as Unix seconds; none when nothing
  // matches within eight years.
  std::optional<int64_t> Next(int64_t after_unix) const;

  bool MatchesDay(int mday, int month, int wday) const;

 private:
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;
  std::bitset<13> month_;
  std::bitset<7> dow_;
  bool dom_star_ = false;
  bool dow_star_ = false;
};

}  // namespace tolvex::tasks
