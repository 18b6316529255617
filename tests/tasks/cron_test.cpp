// The schedule parser against npm cron-parser (the reference), run under node
// for a table of expressions and start instants in three zones (one with
// daylight-saving changes); and the parser's refusals.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/process.h"
#include "tasks/cron.h"
#include "support/scoped_env.h"
#include "tasks/tasks.h"

namespace tolvex::tasks {
namespace {

using json::Json;

using test_support::ScopedTZ;

// The table covers steps, ranges, lists, month and day names in either case, and days that some
// months lack. 30 2 and 30 1 fall in the hours that New York skips in spring and repeats in
// autumn. 0 12 13 * 5 restricts both day fields at once. An entry has to be valid for both
// parsers, because a refusal by either one stops the test.
const char* const kExpressions[] = {
    "*/15 * * * *",   "0 9 * * *",       "0 9 * * 1-5",   "0 9 * * 1,3,5", "0 */2 * * *",
    "0 9 1 * *",      "0 0 * * 0",       "30 2 * * *",    "30 1 * * *",    "5-10/2 3 * * *",
    "0 0 31 * *",     "0 0 29 2 *",      "0 12 13 * 5",   "0 0 1,15 * 1",  "15 10 * JAN,jul MON-FRI",
    "0 8-18/3 * * *", "59 23 28-31 2 *", "7 7 7 7 *",     "0 0 * * 6-6",   "0 3 * * sun",
    "0,30 1-3 * * *", "0 0 1 */3 *",     "45 23 * * 0,6", "0 12 29 * 1",   "10/20 * * * *",
};

// 2026-03-07T12:00Z (before the US spring change), 2026-10-31T12:00Z (before
// the autumn change), 2028-02-27T12:00Z (leap year), 2026-01-31T10:00:30Z
// (month end), 2026-12-31T23:59:59Z (year end).
const int64_t kStarts[] = {1772884800, 1793448000, 1835265600, 1769853630, 1798761599};
// Runs compared for each start: 25 expressions by 5 starts give 125 cases, so 750 runs in each
// zone.
constexpr int kCount = 6;

std::string NodeModules() { return std::string(TOLVEX_SOURCE_DIR) + "/node_modules"; }

// Sends the whole batch to one node process, as a single JSON text on stdin. The reply is read as
// an array parallel to cases, with null where the reference refused an expression.
Result<Json> Reference(const Json& cases, const char* tz) {
  proc::Options o;
  o.program = "node";
  o.args = {std::string(TOLVEX_SOURCE_DIR) + "/tests/tasks/cron_reference.js"};
  o.env["NODE_PATH"] = NodeModules();
  // The child gets its zone here; the parser under test gets the same one from ScopedTZ in the
  // caller.
  o.env["TZ"] = tz;
  auto child = proc::Child::Start(o);
  if (!child.ok()) return child.error();
  (*child)->WriteStdin(cases.dump());
  (*child)->CloseStdin();
  std::string out, line;
  while ((*child)->ReadStdoutLine(&line)) out += line;
  // Waiting comes after stdout is drained, so a long reply cannot fill the pipe and block the
  // child.
  int rc = (*child)->Wait();
  if (rc != 0) return Error::New("node exited with " + std::to_string(rc));
  Json j;
  if (!json::Parse(out, &j)) return Error::New("bad output: " + out);
  return j;
}

TEST(CronReference, NextRunsMatchCronParserInThreeZones) {
  if (!std::filesystem::exists(NodeModules() + "/cron-parser")) {
    GTEST_SKIP() << "npm ci has not been run (cron-parser missing)";
  }
  Json cases = Json::array();
  for (const char* e : kExpressions) {
    // The position in this list is the only link between a case and its answer, hence the size
    // check on the reply below.
    for (int64_t s : kStarts) cases.push_back(Json{{"expr", e}, {"from", s}, {"count", kCount}});
  }
  for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    auto ref = Reference(cases, tz);
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    ASSERT_EQ(ref->size(), cases.size());
    ScopedTZ scoped(tz);
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string expr = cases[i]["expr"];
      const int64_t from = cases[i]["from"];
      auto ours = CronSchedule::Parse(expr);
      ASSERT_TRUE(ours.ok()) << expr << ": " << ours.error().message();
      ASSERT_FALSE((*ref)[i].is_null()) << "reference refused " << expr;
      int64_t t = from;
      for (int k = 0; k < kCount; ++k) {
        auto next = ours->Next(t);
        ASSERT_TRUE(next.has_value()) << expr << " from " << t << " in " << tz;
        EXPECT_EQ(*next, (*ref)[i][k].get<int64_t>()) << expr << " from " << from << " (#" << k << ") in " << tz;
        // Each run found is the start of the next search, so Next has to move past an instant that
        // itself matches.
        t = *next;
      }
    }
  }
}

TEST(CronParse, RefusesBadFields) {
  struct Case {
    const char* expr;
    const char* fragment;
  };
  // The bounds are one step outside the valid range. Sunday is only 0, so 7 is refused.
  const Case cases[] = {
      {"60 * * * *", "above maximum (59)"},
      {"* 24 * * *", "above maximum (23)"},
      {"* * 0 * *", "below minimum (1)"},
      {"* * * 13 *", "above maximum (12)"},
      {"* * * * 7", "above maximum (6)"},
      {"5-1 * * * *", "beyond end of range"},
      {"*/0 * * * *", "positive number"},
      {"* * * *", "expected exactly 5 fields, found 4"},
      {"* * * * * *", "expected exactly 5 fields, found 6"},
      {"1,,2 * * * *", "empty list item"},
      {"* * * FOO *", "unknown name"},
  };
  for (const auto& c : cases) {
    auto r = CronSchedule::Parse(c.expr);
    ASSERT_FALSE(r.ok()) << c.expr;
    EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << c.expr << ": " << r.error().message();
  }
}

TEST(CronParse, ImpossibleDateHasNoNextRun) {
  // Parsing succeeds because 31 and 2 are each in range; only the search finds that the two never
  // meet, and it has to end with no value.
  auto r = CronSchedule::Parse("0 0 31 2 *");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Next(1772884800).has_value());
  EXPECT_FALSE(CalculateNextRunFrom("0 0 31 2 *", 1772884800).has_value());
}

}  // namespace
}  // namespace tolvex::tasks
