// get_time, ping, wait and send_notification.
#include <nlohmann/json.hpp>

#include <time.h>

#include <chrono>

#include "platform/timefmt.h"
#include "tools/args.h"
#include "tools/calendar.h"
#include "tools/tool.h"

namespace tolvex::tools {

namespace args {
// Reads the clock anew on each call, so two stamps made in one reply can differ.
std::string NowStamp() { return FormatRFC3339(Time::Now()); }
}  // namespace args

namespace {
// Sunday comes first because CalendarOf indexes this with c_encoding(), which counts from Sunday
// as 0.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
}  // namespace

// Works out weekday, day of the year and ISO week for the date as seen in t's own offset, so a
// caller converts t to the wanted zone first.
CalendarInfo CalendarOf(const Time& t) {
  using namespace std::chrono;
  // Adding the offset to the UTC seconds makes the UTC calendar functions below yield the local
  // date. With an offset of 3600, 23:30 UTC becomes 00:30 and the date moves on a day.
  const sys_seconds local{seconds{t.Unix() + t.utc_offset_seconds}};
  // floor rounds towards the past, so a second before 1970 belongs to its own day; a plain cast
  // would round it up into 1 January 1970.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  weekday wd{day};
  CalendarInfo c;
  c.weekday = kWeekdays[wd.c_encoding()];
  c.day_of_year = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count()) + 1;
  // ISO 8601: the week that holds the Thursday of this date's week.
  int iso_wd = static_cast<int>(wd.iso_encoding());  // Monday 1 .. Sunday 7
  // Moves Monday forward three days and Sunday back three. Friday 1 January 2021 has iso_wd 5, so
  // thursday is 31 December 2020.
  sys_days thursday = day + days(4 - iso_wd);
  year_month_day th{thursday};
  // Counts from 1 January of the Thursday's year, which need not be the year of t. In the example
  // 365 days have passed since 1 January 2020, and 365 / 7 + 1 gives week 53; counting from 2021
  // would give a negative number.
  c.iso_week = static_cast<int>((thursday - sys_days{th.year() / January / 1}).count()) / 7 + 1;
  return c;
}

namespace {

using namespace std::chrono;

// The abbreviation of the server's local zone at t ("CET").
std::string LocalAbbrev(const Time& t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  // localtime_r returns null when the year does not fit in tm; the abbreviation is then empty and
  // the call goes on without an error.
  if (!localtime_r(&secs, &tm) || !tm.tm_zone) return "";
  return tm.tm_zone;
}

// The error text for a time zone name that cannot be loaded.
std::string ZoneError(std::string_view name) {
  // Needs a name that is not empty, since front() has no defined result on an empty view;
  // GetTimeTool asks only after checking that.
  if (name.find("..") != std::string_view::npos || name.front() == '/' || name.find('\\') != std::string_view::npos)
    return "time: invalid location name";
  return "unknown time zone " + std::string(name);
}

// Reports one instant in a chosen zone. The format input shapes only current_time; the date, time
// and calendar fields come back whichever format is asked for.
class GetTimeTool : public Tool {
 public:
  std::string Name() const override { return "get_time"; }
  // Reads the clock: offered to guests.
  bool OfferedToGuests() const override { return true; }
  std::string DisplayName() const override { return "Get Current Time"; }
  std::string Description() const override { return "Get the current date and time in various formats"; }
  Json InputSchema() const override {
    Json format = args::Prop("string", "Time format: 'rfc3339', 'unix', 'readable'. Defaults to 'readable'.");
    format["enum"] = {"rfc3339", "unix", "readable"};
    return Json{{"type", "object"},
                {"properties",
                 {{"timezone", args::Prop("string",
                                          "Timezone to get time for (e.g. 'UTC', 'America/New_York'). Defaults "
                                          "to system timezone.")},
                  {"format", format}}},
                {"required", Json::array()}};
  }

  Error Execute(const Context&, const Json& inputs, Json& result) override {
    // One reading feeds all the time fields, so they cannot disagree when a second or a day turns
    // over.
    Time now = Time::Now();
    std::string zone_name = "Local";
    std::string abbrev;
    auto tz = args::String(inputs, "timezone");
    // An empty timezone counts as none given and takes the local branch.
    if (tz && !tz->empty()) {
      auto zone = LoadLocation(*tz);
      if (!zone) return Error::New("invalid timezone '" + *tz + "': " + ZoneError(*tz));
      // The conversion has to come before the abbreviation, the formatting and CalendarOf, which
      // all work from now.
      now = InZone(now, *zone);
      abbrev = ZoneAbbrev(now, *zone);
      zone_name = *tz;
    } else {
      abbrev = LocalAbbrev(now);
    }

    // Only a missing format falls back to readable; an empty string is kept and ends in the
    // invalid format error.
    std::string format = args::String(inputs, "format").value_or("readable");
    Json current;
    if (format == "rfc3339") {
      current = FormatRFC3339(now);
    } else if (format == "unix") {
      // A JSON number, where the other two formats give a string.
      current = now.Unix();
    } else if (format == "readable") {
      current = FormatLayout(now, "Monday, January 2, 2006 at 3:04:05 PM MST", abbrev);
    } else {
      return Error::New("invalid format '" + format + "'. Use 'rfc3339', 'unix', or 'readable'");
    }

    CalendarInfo c = CalendarOf(now);
    result = Json{{"timezone", zone_name},
                  {"current_time", current},
                  {"format", format},
                  {"iso_date", FormatLayout(now, "2006-01-02")},
                  {"iso_time", FormatLayout(now, "15:04:05")},
                  {"day_of_week", c.weekday},
                  {"day_of_year", c.day_of_year},
                  {"week_number", c.iso_week}};
    return Error();
  }
};

class PingTool : public Tool {
 public:
  std::string Name() const override { return "ping"; }
  // Answers "pong" and touches nothing: offered to guests.
  bool OfferedToGuests() const override { return true; }
  std::string DisplayName() const override { return "Ping"; }
  std::string Description() const override {
    return "Simple ping tool that returns pong with timestamp. Has no input parameters.";
  }
  Json InputSchema() const override { return Json{{"type", "object"}, {"properties", Json::object()}}; }
  Error Execute(const Context&, const Json&, Json& result) override {
    result = Json{{"response", "pong"}, {"timestamp", args::NowStamp()}};
    return Error();
  }
};

class WaitToolWrapper : public Tool {
 public:
  std::string Name() const override { return "wait"; }
  // Pauses only the caller's own reply (at most 5 minutes, ended with the
  // request): offered to guests.
  bool OfferedToGuests() const override { return true; }
  std::string DisplayName() const override { return "Wait"; }
  std::string Description() const override {
    return "Wait for async operations to complete before checking their status. Use ONLY when polling for "
           "results from async tools like file uploads, video processing, or external API jobs that return a "
           "status URL. Do NOT use for arbitrary delays or rate limiting - only when you need to check if an "
           "async operation has finished.";
  }
  Json InputSchema() const override {
    return Json{{"type", "object"},
                {"properties",
                 {{"duration", args::Prop("string",
                                          "Duration to wait, e.g. '5s' (seconds), '30s', '2m' (minutes). "
                                          "Maximum: 5 minutes. Minimum: 100ms.")},
                  {"reason", args::Prop("string", "Optional reason for waiting (for logging/debugging)")}}},
                {"required", {"duration"}}};
  }

  // Writes result only after a full sleep; a refused duration or a cancelled request returns an
  // error and leaves it alone.
  Error Execute(const Context& ctx, const Json& inputs, Json& result) override {
    auto text = args::String(inputs, "duration");
    if (!text || text->empty()) return Error::New("duration is required");
    auto parsed = ParseDuration(*text);
    if (!parsed.ok())
      return Error::New("invalid duration format: " + parsed.error().message() + " (use format like '5s', '2m', '1h')");
    nanoseconds d = *parsed;
    // Both limits are themselves allowed: 5m and 100ms pass, while 6m and 50ms are refused.
    constexpr nanoseconds kMax = minutes(5);
    constexpr nanoseconds kMin = milliseconds(100);
    if (d > kMax)
      return Error::New("duration " + FormatDuration(d) + " exceeds maximum allowed duration of " +
                        FormatDuration(kMax));
    // Comes before the minimum check, which would catch negative values too and answer with the
    // other text. Zero is not below zero, so 0s gets the minimum message.
    if (d < nanoseconds(0)) return Error::New("duration must be positive");
    if (d < kMin) return Error::New("duration must be at least " + FormatDuration(kMin));

    // The wall clock gives the stamps and the steady clock the length, so a clock adjustment
    // during the sleep cannot distort waited.
    Time start = Time::Now();
    auto t0 = steady_clock::now();
    // A cancelled request ends the pause at once.
    if (!ctx.SleepFor(d)) return Error::Wrap("wait interrupted", ctx.Err());
    auto waited = duration_cast<nanoseconds>(steady_clock::now() - t0);
    Time end = Time::Now();

    std::string waited_text = FormatDuration(waited);
    result = Json{{"success", true},
                  {"waited", waited_text},
                  {"message", "Waited for " + waited_text},
                  {"start_at", FormatRFC3339(start)},
                  {"end_at", FormatRFC3339(end)}};
    // The reason is only handed back; when it is missing or empty the key stays out of the result.
    auto reason = args::String(inputs, "reason");
    if (reason && !reason->empty()) result["reason"] = *reason;
    return Error();
  }
};

// Builds a receipt from its inputs and the clock. Only message is required; title and urgency fall
// back to defaults.
class SendNotificationTool : public Tool {
 public:
  std::string Name() const override { return "send_notification"; }
  // Simulated: the notification comes back as the result and goes
  // nowhere; offered to guests.
  bool OfferedToGuests() const override { return true; }
  std::string DisplayName() const override { return "Send Notification"; }
  std::string Description() const override { return "Send a notification message to the user"; }
  Json InputSchema() const override {
    Json urgency = args::Prop("string", "The urgency level of the notification");
    urgency["enum"] = {"low", "medium", "high"};
    return Json{{"type", "object"},
                {"properties",
                 {{"message", args::Prop("string", "The notification message to send")},
                  {"urgency", urgency},
                  {"title", args::Prop("string", "Optional title for the notification")}}},
                {"required", {"message"}}};
  }
  Error Execute(const Context&, const Json& inputs, Json& result) override {
    auto message = args::String(inputs, "message");
    if (!message) return Error::New("message parameter is required and must be a string");
    // The id comes from the clock in nanoseconds and timestamp from a second reading, so the two
    // may differ slightly.
    result = Json{{"status", "sent"},
                  {"notification_id", "notif_" + std::to_string(Time::Now().UnixNanos())},
                  {"title", args::String(inputs, "title").value_or("Notification")},
                  {"message", *message},
                  {"urgency", args::String(inputs, "urgency").value_or("medium")},
                  {"timestamp", args::NowStamp()},
                  {"delivery_method", "mock_system"}};
    return Error();
  }
};

}  // namespace

// The tool classes have internal linkage, so other sources get them through these factories. Each
// call makes a new object.
ToolPtr NewGetTimeTool() { return std::make_shared<GetTimeTool>(); }
ToolPtr NewPingTool() { return std::make_shared<PingTool>(); }
ToolPtr NewWaitTool() { return std::make_shared<WaitToolWrapper>(); }
ToolPtr NewSendNotificationTool() { return std::make_shared<SendNotificationTool>(); }

}  // namespace tolvex::tools
