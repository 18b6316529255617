/*
 * Exercises the time, ping, wait and notification tools through the registry, as a caller would
 * reach them by name. RunTool looks a tool up, executes it and hands back error and result
 * together, and the tables then check either the exact error text or the result's fields. Values
 * that depend on the clock or the machine's time zone are matched by pattern or tolerance, while
 * calendar arithmetic is tested on fixed stamps. The schema test at the end pins what is announced
 * for the same tools.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "platform/timefmt.h"
#include "test_env.h"
#include "tools/calendar.h"
#include "tools/tool.h"

namespace tolvex::tools {
namespace {

using namespace std::chrono_literals;

// What one execution left behind: a set err means failure, and the tests then leave result unread.
struct Outcome {
  Error err;
  Json result;
};

// The name must belong to a registered tool, since the lookup is dereferenced right after the
// check. The check is an EXPECT because gtest's ASSERT macros can only be used in functions
// returning void.
Outcome RunTool(const std::string& name, const Json& inputs, const Context& ctx = Context::Background()) {
  auto tool = GetTool(name);
  EXPECT_TRUE(tool.ok()) << name;
  Outcome o;
  o.err = (*tool)->Execute(ctx, inputs, o.result);
  return o;
}

// Whole seconds with either Z or a numeric offset, because the zone of the machine running the
// tests is not known.
const char* kStampPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// A timezone or format of the wrong JSON kind counts as absent and gives the default. An empty
// string is treated differently by the two: an empty timezone means local, an empty format is
// refused.
TEST(GetTime, Table) {
  struct Row {
    const char* name;
    const char* inputs;
    const char* want_error;  // "" for success
    const char* want_zone;
    const char* want_format;
  } rows[] = {
      {"no input: local readable", "{}", "", "Local", "readable"},
      {"null input", "null", "", "Local", "readable"},
      {"utc unix", R"({"timezone":"UTC","format":"unix"})", "", "UTC", "unix"},
      {"paris rfc3339", R"({"timezone":"Europe/Paris","format":"rfc3339"})", "", "Europe/Paris", "rfc3339"},
      {"format of wrong kind is absent", R"({"format":5})", "", "Local", "readable"},
      {"timezone of wrong kind is absent", R"({"timezone":7})", "", "Local", "readable"},
      {"empty timezone is local", R"({"timezone":""})", "", "Local", "readable"},
      {"unknown zone", R"({"timezone":"Mars/Olympus"})",
       "invalid timezone 'Mars/Olympus': unknown time zone Mars/Olympus", "", ""},
      {"path escape", R"({"timezone":"../../etc/passwd"})",
       "invalid timezone '../../etc/passwd': time: invalid location name", "", ""},
      {"absolute path", R"({"timezone":"/etc/localtime"})",
       "invalid timezone '/etc/localtime': time: invalid location name", "", ""},
      {"empty format", R"({"format":""})", "invalid format ''. Use 'rfc3339', 'unix', or 'readable'", "", ""},
      {"bad format", R"({"format":"iso"})", "invalid format 'iso'. Use 'rfc3339', 'unix', or 'readable'", "", ""},
  };
  for (const auto& r : rows) {
    Outcome o = RunTool("get_time", Json::parse(r.inputs));
    if (*r.want_error) {
      ASSERT_TRUE(o.err) << r.name;
      EXPECT_EQ(o.err.message(), r.want_error) << r.name;
      continue;
    }
    ASSERT_FALSE(o.err) << r.name << ": " << o.err.message();
    const Json& j = o.result;
    EXPECT_EQ(j["timezone"], r.want_zone) << r.name;
    EXPECT_EQ(j["format"], r.want_format) << r.name;
    EXPECT_TRUE(RE2::FullMatch(j["iso_date"].get<std::string>(), R"(\d{4}-\d\d-\d\d)")) << r.name;
    EXPECT_TRUE(RE2::FullMatch(j["iso_time"].get<std::string>(), R"(\d\d:\d\d:\d\d)")) << r.name;
    EXPECT_TRUE(RE2::FullMatch(j["day_of_week"].get<std::string>(),
                               "(Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday)"));
    EXPECT_TRUE(j["day_of_year"].is_number_integer());
    EXPECT_TRUE(j["week_number"].is_number_integer());
    std::string fmt = r.want_format;
    if (fmt == "unix") {
      ASSERT_TRUE(j["current_time"].is_number_integer()) << r.name;
      // Allows five seconds between the tool's reading of the clock and this one.
      EXPECT_NEAR(j["current_time"].get<double>(), static_cast<double>(Time::Now().Unix()), 5);
    } else if (fmt == "rfc3339") {
      std::string t = j["current_time"].get<std::string>();
      // Paris is one hour ahead of UTC in winter and two in summer, so both offsets must pass.
      EXPECT_TRUE(RE2::FullMatch(t, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0[12]:00)")) << t;
    } else {
      std::string t = j["current_time"].get<std::string>();
      // Day and hour have no leading zero and the hour runs from 1 to 12. The zone at the end may
      // be any text without blanks, since it depends on the machine.
      EXPECT_TRUE(RE2::FullMatch(
          t,
          R"((Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday), [A-Z][a-z]+ [1-9]\d?, \d{4} at (1[0-2]|[1-9]):\d\d:\d\d (AM|PM) \S+)"))
          << t;
    }
  }
}

// Around New Year the ISO week can belong to the neighbouring year: 1 January 2023 is a Sunday and
// so still in week 52 of 2022. For an ordinary date, 3 March 2026 is day 31 + 28 + 3 = 62.
TEST(GetTime, CalendarFields) {
  struct Row {
    const char* stamp;
    const char* weekday;
    int day_of_year;
    int iso_week;
  } rows[] = {
      {"2024-12-31T12:00:00Z", "Tuesday", 366, 1},     // leap year's last day, ISO week 1 of 2025
      {"2021-01-01T12:00:00Z", "Friday", 1, 53},       // a Friday 1 January: last week of 2020
      {"2027-01-01T00:30:00+01:00", "Friday", 1, 53},  // the zone's own date counts
      {"2026-03-03T16:05:06+01:00", "Tuesday", 62, 10}, {"2023-01-01T10:00:00Z", "Sunday", 1, 52},
  };
  for (const auto& r : rows) {
    auto t = ParseRFC3339(r.stamp);
    ASSERT_TRUE(t.ok()) << r.stamp;
    // The fields follow the offset in the stamp. 2027-01-01T00:30+01:00 is still 31 December 2026
    // in UTC, which would give Thursday and day 365 instead of Friday and day 1.
    CalendarInfo c = CalendarOf(*t);
    EXPECT_EQ(c.weekday, r.weekday) << r.stamp;
    EXPECT_EQ(c.day_of_year, r.day_of_year) << r.stamp;
    EXPECT_EQ(c.iso_week, r.iso_week) << r.stamp;
  }
}

// Unknown inputs are ignored, and the size check makes sure nothing is added to the two expected
// keys.
TEST(Ping, AnswersPong) {
  Outcome o = RunTool("ping", Json{{"anything", 1}});
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.result["response"], "pong");
  EXPECT_TRUE(RE2::FullMatch(o.result["timestamp"].get<std::string>(), kStampPattern));
  EXPECT_EQ(o.result.size(), 2u);
}

// A negative duration has its own message, while zero falls under the minimum. "0" is accepted
// without a unit and fails only for being too short, whereas "5" fails as a format error.
// Durations are printed in normalized form, so 301s appears as 5m1s.
TEST(Wait, RefusedDurations) {
  struct Row {
    const char* inputs;
    const char* want;
  } rows[] = {
      {"{}", "duration is required"},
      {R"({"duration":5})", "duration is required"},
      {R"({"duration":""})", "duration is required"},
      {R"({"duration":"99ms"})", "duration must be at least 100ms"},
      {R"({"duration":"0s"})", "duration must be at least 100ms"},
      {R"({"duration":"0"})", "duration must be at least 100ms"},
      {R"({"duration":"-1s"})", "duration must be positive"},
      {R"({"duration":"301s"})", "duration 5m1s exceeds maximum allowed duration of 5m0s"},
      {R"({"duration":"1h"})", "duration 1h0m0s exceeds maximum allowed duration of 5m0s"},
  };
  for (const auto& r : rows) {
    Outcome o = RunTool("wait", Json::parse(r.inputs));
    ASSERT_TRUE(o.err) << r.inputs;
    EXPECT_EQ(o.err.message(), r.want) << r.inputs;
  }
  // Checked outside the table because the middle of the message carries the parser's own wording;
  // only the start and the closing hint are fixed.
  Outcome bad = RunTool("wait", Json{{"duration", "5"}});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message().rfind("invalid duration format: ", 0), 0u) << bad.err.message();
  EXPECT_NE(bad.err.message().find(" (use format like '5s', '2m', '1h')"), std::string::npos);
}

TEST(Wait, WaitsAndReports) {
  // The steady clock is used because an adjustment of the system time during the wait would
  // distort the measurement.
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = RunTool("wait", Json{{"duration", "100ms"}, {"reason", "polling"}});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_GE(took, 100ms);
  EXPECT_EQ(o.result["success"], true);
  std::string waited = o.result["waited"].get<std::string>();
  // At least the 100 ms asked for; a loaded machine may add any amount.
  auto waited_for = ParseDuration(waited);
  // The reported text must itself be a valid duration, so it can be compared as a time and not as
  // a string.
  ASSERT_TRUE(waited_for.ok()) << waited;
  EXPECT_GE(*waited_for, 100ms) << waited;
  EXPECT_EQ(o.result["message"], "Waited for " + waited);
  EXPECT_EQ(o.result["reason"], "polling");
  EXPECT_TRUE(RE2::FullMatch(o.result["start_at"].get<std::string>(), kStampPattern));
  EXPECT_TRUE(RE2::FullMatch(o.result["end_at"].get<std::string>(), kStampPattern));

  // An empty reason is treated like a missing one, and the key is left out of the result.
  Outcome no_reason = RunTool("wait", Json{{"duration", "100ms"}, {"reason", ""}});
  ASSERT_FALSE(no_reason.err);
  EXPECT_FALSE(no_reason.result.contains("reason"));
}

// Asks for 5m, the longest wait allowed, so a sleep that ignored the cancel would run its full
// time and then fail for lack of an error. The first half goes through ExecuteWithContext, which
// words the error by when the cancel arrived; the second calls the tool directly.
TEST(Wait, CancelledRequestEndsTheSleepAtOnce) {
  auto tool = GetTool("wait");
  ASSERT_TRUE(tool.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init capture gives the thread its own copy of the cancel function; before C++20 a
  // structured binding cannot be captured by its plain name.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  Json result;
  Error err = ExecuteWithContext(ctx, *tool, Json{{"duration", "5m"}}, result);
  // Joined before any assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_TRUE(err);
  // On a loaded machine the cancel may land before the run starts.
  EXPECT_TRUE(err.message() == "cancelled during tool execution: context canceled" ||
              err.message() == "cancelled before tool execution: context canceled")
      << err.message();

  // The tool itself also stops sleeping when run directly.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::thread c2([c = cancel2] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  Json r2;
  Error e2 = (*tool)->Execute(ctx2, Json{{"duration", "5m"}}, r2);
  c2.join();
  ASSERT_TRUE(e2);
  // Run directly, the error is identified by its kind rather than by its text.
  EXPECT_TRUE(e2.Is(ErrCanceled()));
}

// Only message is required, and it must be a string, though an empty one is accepted. A title or
// urgency of the wrong kind falls back to its default. The urgency "critical" is passed through
// although the schema lists only low, medium and high.
TEST(SendNotification, Table) {
  struct Row {
    const char* inputs;
    const char* error;
    const char* title;
    const char* urgency;
  } rows[] = {
      {R"({"message":"hi"})", "", "Notification", "medium"},
      {R"({"message":""})", "", "Notification", "medium"},
      {R"({"message":"hi","urgency":"critical","title":"T"})", "", "T", "critical"},
      {R"({"message":"hi","urgency":3,"title":false})", "", "Notification", "medium"},
      {"{}", "message parameter is required and must be a string", "", ""},
      {R"({"message":12})", "message parameter is required and must be a string", "", ""},
  };
  for (const auto& r : rows) {
    Outcome o = RunTool("send_notification", Json::parse(r.inputs));
    if (*r.error) {
      ASSERT_TRUE(o.err) << r.inputs;
      EXPECT_EQ(o.err.message(), r.error);
      continue;
    }
    ASSERT_FALSE(o.err) << r.inputs;
    EXPECT_EQ(o.result["status"], "sent");
    EXPECT_EQ(o.result["title"], r.title);
    EXPECT_EQ(o.result["urgency"], r.urgency);
    EXPECT_EQ(o.result["message"], Json::parse(r.inputs)["message"]);
    EXPECT_EQ(o.result["delivery_method"], "mock_system");
    EXPECT_TRUE(RE2::FullMatch(o.result["notification_id"].get<std::string>(), R"(notif_\d{19})"));
    EXPECT_TRUE(RE2::FullMatch(o.result["timestamp"].get<std::string>(), kStampPattern));
  }
}

TEST(UtilitySchemas, AsTheModelSeesThem) {
  // The lambda returns by value, so each schema is a copy that does not depend on the looked-up
  // tool.
  auto schema = [](const char* name) { return (*GetTool(name))->InputSchema(); };
  Json gt = schema("get_time");
  // The key must be present with an empty list; a missing key would read as null and not match.
  // The ping schema below, in contrast, has no required key at all.
  EXPECT_EQ(gt["required"], Json::array());
  EXPECT_EQ(gt["properties"]["format"]["enum"], Json::parse(R"(["rfc3339","unix","readable"])"));
  Json ping = schema("ping");
  EXPECT_EQ(ping, Json::parse(R"({"type":"object","properties":{}})"));
  Json wait = schema("wait");
  EXPECT_EQ(wait["required"], Json::parse(R"(["duration"])"));
  // The limits stated to the model have to agree with those enforced by the tool, which
  // RefusedDurations checks.
  EXPECT_NE(
      wait["properties"]["duration"]["description"].get<std::string>().find("Maximum: 5 minutes. Minimum: 100ms."),
      std::string::npos);
  Json sn = schema("send_notification");
  EXPECT_EQ(sn["required"], Json::parse(R"(["message"])"));
  EXPECT_EQ(sn["properties"]["urgency"]["enum"], Json::parse(R"(["low","medium","high"])"));
}

}  // namespace
}  // namespace tolvex::tools
