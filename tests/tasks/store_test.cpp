// The task store over a real database: create, list, get, update, delete,
// recurrence rules and next runs. Runs under UTC, America/New_York and
// Asia/Kolkata (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "migrations/schema.h"
#include "platform/timefmt.h"
#include "re2/re2.h"
#include <set>
#include <map>
#include "tasks/tasks.h"

namespace tolvex::tasks {
namespace {

using json::Json;
using testing_support::MakeTempDir;

// Gives each test its own database file in a new temporary directory, with a service on top of it.
// Tests act through the service and look at the raw columns through db_, so they can tell what is
// stored from what a reply shows.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tolvex-taskstore");
    auto opened = migrations::InitDBAt(dir_ + "/app.db");
    ASSERT_TRUE(opened.ok());
    db_ = *opened;
    // The chat address is a placeholder: the fixture's tests create, list, read, update and delete
    // tasks but do not execute one, so they need no chat server.
    svc_ = std::make_shared<TaskService>(db_, services::NewChatCallerForURL("http://127.0.0.1:1/chat"));
  }
  // The service shares the database, so both references are dropped before the directory with the
  // file is removed. The error_code form of remove_all keeps a failed removal from throwing.
  void TearDown() override {
    svc_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Unwraps a result that has to succeed. A failure is recorded without stopping the test and
  // gives a null Json, so the checks that follow run against null.
  Json Ok(Result<Json> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : Json();
  }
  std::string Err(Result<Json> r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().message();
  }
  std::string Create(Json args) { return Ok(svc_->Create(ctx_, args))["task_id"]; }
  std::string Col(const std::string& id, const std::string& col) {
    auto row = db_->QueryRow("SELECT " + col + " FROM tasks WHERE id = ?", {db::V(id)});
    if (!row.ok() || !row->has_value()) return "<none>";
    return (**row).IsNull(0) ? "<null>" : (**row).Text(0);
  }

  std::string dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<TaskService> svc_;
};

TEST_F(StoreTest, CreateResultAndRow) {
  Json r = Ok(svc_->Create(ctx_, Json{{"title", "Write report"}, {"description", "weekly"}, {"_thread_id", "th1"}}));
  std::string id = r["task_id"];
  EXPECT_TRUE(RE2::FullMatch(id, "task_[0-9a-f]{8}")) << id;
  EXPECT_EQ(r["message"], "Task 'Write report' created successfully");
  EXPECT_EQ(r["type"], "once");
  EXPECT_EQ(r["source"], "local");
  // An unset execute_at is present as null, whereas an unset delegator_id is left out of the reply
  // altogether.
  EXPECT_TRUE(r["execute_at"].is_null());
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_FALSE(r.contains("delegator_id"));
  EXPECT_EQ(Col(id, "thread_id"), "th1");
  EXPECT_EQ(Col(id, "status"), "pending");
  EXPECT_EQ(Col(id, "priority"), "5");
  EXPECT_EQ(Col(id, "recurrence"), "<null>");
  EXPECT_EQ(Col(id, "next_run"), "<null>");
}

TEST_F(StoreTest, CreateRefusals) {
  EXPECT_EQ(Err(svc_->Create(ctx_, Json::object())), "title is required");
  EXPECT_EQ(Err(svc_->Create(ctx_, Json{{"title", ""}})), "title is required");
  EXPECT_EQ(Err(svc_->Create(ctx_, Json{{"title", 5}})), "title is required");
  const std::string pattern_tail =
      "'. Must be 'daily', 'weekly', 'monthly', or a cron expression (e.g., '*/5 * * * *')";
  // These fail on their form: keywords are matched with exact case and without trimming, a day
  // name such as MON is not taken in a cron field, and "0 9 * *" has four fields instead of five.
  for (const char* bad : {"Daily", " daily", "0 9 * * MON", "every hour", "0 9 * *"}) {
    EXPECT_EQ(Err(svc_->Create(ctx_, Json{{"title", "t"}, {"recurrence", bad}})),
              std::string("invalid recurrence: invalid recurrence pattern '") + bad + pattern_tail);
  }
  // This one has the right form but a minute above 59, so it fails later, in the cron parser, with
  // another message. Only the start is compared, since the parser's own words follow it.
  std::string e = Err(svc_->Create(ctx_, Json{{"title", "t"}, {"recurrence", "60 * * * *"}}));
  EXPECT_EQ(e.rfind("invalid recurrence: invalid cron expression '60 * * * *': ", 0), 0u) << e;
  // The service passes 0 and 11 on, and the table's CHECK constraint turns them down, so the error
  // carries the database's text behind the service's prefix.
  for (int p : {0, 11}) {
    std::string pe = Err(svc_->Create(ctx_, Json{{"title", "t"}, {"priority", p}}));
    EXPECT_EQ(pe.rfind("failed to create task: ", 0), 0u) << pe;
    EXPECT_NE(pe.find("CHECK constraint failed"), std::string::npos) << pe;
  }
  auto none = db_->QueryRow("SELECT COUNT(*) FROM tasks");
  EXPECT_EQ((**none).Int(0), 0);
}

TEST_F(StoreTest, CreateSourcesPriorityAndRecurrence) {
  std::string a = Create(Json{{"title", "a"}, {"source", "delegated"}});
  EXPECT_EQ(Col(a, "source"), "delegated");
  EXPECT_EQ(Col(a, "delegator_id"), "<null>");
  // A delegator_id outweighs the source given: "local" turns into "delegated". The reverse does
  // not hold, as "delegated" without a delegator_id was kept above with a NULL column.
  Json b = Ok(svc_->Create(ctx_, Json{{"title", "b"}, {"source", "local"}, {"delegator_id", "peer-1"}}));
  EXPECT_EQ(b["source"], "delegated");
  EXPECT_EQ(b["delegator_id"], "peer-1");
  // A priority given as text counts as absent and leaves the default of 5, while the number 7.9
  // below is cut to 7. The unknown source "a2a" falls back to "local".
  std::string c = Create(Json{{"title", "c"}, {"priority", "7"}});
  EXPECT_EQ(Col(c, "priority"), "5");
  std::string d = Create(Json{{"title", "d"}, {"priority", 7.9}, {"source", "a2a"}});
  EXPECT_EQ(Col(d, "priority"), "7");
  EXPECT_EQ(Col(d, "source"), "local");
  Json e = Ok(svc_->Create(ctx_, Json{{"title", "e"}, {"recurrence", "0 9 * * *"}, {"execute_at", "2030-01-01"}}));
  EXPECT_EQ(e["type"], "recurring");
  EXPECT_EQ(e["execute_at"], "2030-01-01");
  std::string next = Col(e["task_id"], "next_run");
  auto t = ParseRFC3339(next);
  ASSERT_TRUE(t.ok()) << next;
  EXPECT_GT(t->Unix(), Time::Now().Unix());
  // Parsing next_run to an instant and formatting that in the local zone must give the same text
  // again, which shows that the column holds local time with its offset and not UTC.
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(t->UnixNanos(), true)), next) << "local RFC 3339 text";
}

// Turns a local calendar time into Unix seconds under the TZ of the run. struct tm counts years
// from 1900 and months from 0, and tm_isdst = -1 lets mktime work out daylight saving; a fixed 0
// would put New York's May times an hour off.
int64_t LocalUnix(int y, int mon, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

std::string LocalText(int64_t unix) { return FormatRFC3339(Time::FromUnixNanos(unix * 1000000000LL, true)); }

TEST(NextRun, CalendarRules) {
  // Monthly adds one to the month and lets the day overflow instead of clamping it: 31 January
  // becomes 31 February, which in 2026, with 28 days, is 3 March. In the leap year 2028 the same
  // start gives 2 March.
  EXPECT_EQ(CalculateNextRunFrom("monthly", LocalUnix(2026, 1, 31, 10, 0, 0)),
            LocalText(LocalUnix(2026, 3, 3, 10, 0, 0)));
  EXPECT_EQ(CalculateNextRunFrom("monthly", LocalUnix(2028, 1, 31, 10, 0, 0)),
            LocalText(LocalUnix(2028, 3, 2, 10, 0, 0)));
  EXPECT_EQ(CalculateNextRunFrom("daily", LocalUnix(2026, 5, 4, 8, 15, 0)), LocalText(LocalUnix(2026, 5, 5, 8, 15, 0)));
  EXPECT_EQ(CalculateNextRunFrom("weekly", LocalUnix(2026, 12, 29, 8, 15, 0)),
            LocalText(LocalUnix(2027, 1, 5, 8, 15, 0)));
  // The next run lies strictly after the given time: at 09:00:30 today's 09:00 has passed, so the
  // answer is tomorrow, while at 08:59:59 it is one second away.
  EXPECT_EQ(CalculateNextRunFrom("0 9 * * *", LocalUnix(2026, 5, 4, 9, 0, 30)),
            LocalText(LocalUnix(2026, 5, 5, 9, 0, 0)));
  EXPECT_EQ(CalculateNextRunFrom("0 9 * * *", LocalUnix(2026, 5, 4, 8, 59, 59)),
            LocalText(LocalUnix(2026, 5, 4, 9, 0, 0)));
  // A word that is no known rule gives no next run, and neither does the empty text.
  // ValidateRecurrence still accepts the empty text, because it means "no recurrence"; Update uses
  // it to clear a rule.
  EXPECT_FALSE(CalculateNextRunFrom("hourly", LocalUnix(2026, 5, 4, 8, 59, 59)).has_value());
  EXPECT_FALSE(CalculateNextRunFrom("", LocalUnix(2026, 5, 4, 8, 59, 59)).has_value());
  EXPECT_TRUE(ValidateRecurrence("").ok());
  EXPECT_TRUE(ValidateRecurrence("weekly").ok());
  EXPECT_TRUE(ValidateRecurrence("*/5 1-3 1,15 */2 0-6").ok());
}

TEST_F(StoreTest, ListFiltersOrderAndForms) {
  // With no rows, tasks is null and not an empty array, so a reader of the reply has to allow for
  // both.
  Json empty = Ok(svc_->List(ctx_, Json::object()));
  EXPECT_EQ(json::Marshal(empty), R"({"count":0,"tasks":null})");

  std::string a = Create(Json{{"title", "a"}, {"execute_at", "2030-01-02T09:00:00Z"}});
  // Create does not check execute_at, so "tomorrow" is stored. The list can't read it as a time
  // and shows the zero time, year 1, instead of failing the whole reply.
  std::string b = Create(Json{{"title", "b"}, {"execute_at", "tomorrow"}, {"description", "x"}});
  std::string c = Create(Json{{"title", "c"}, {"recurrence", "daily"}});
  Ok(svc_->Update(ctx_, Json{{"task_id", c}, {"status", "completed"}, {"result", Json{{"n", 1}}}}));

  Json all = Ok(svc_->List(ctx_, Json::object()));
  ASSERT_EQ(all["count"], 3);
  // Keyed by id, so the checks below do not depend on the order of the list.
  std::map<std::string, Json> by;
  for (const auto& t : all["tasks"]) by[t["id"]] = t;
  EXPECT_EQ(by[a]["execute_at"], "2030-01-02T09:00:00Z");
  EXPECT_EQ(by[b]["execute_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(by[b]["description"], "x");
  EXPECT_EQ(by[a]["description"], "") << "a create without description stores the empty text";
  EXPECT_FALSE(by[a].contains("updated_at"));
  EXPECT_EQ(by[c]["result"], R"({"n":1})") << "list shows the stored text";
  EXPECT_EQ(by[c]["type"], "recurring");
  EXPECT_EQ(by[a]["source"], "local");
  EXPECT_TRUE(by[a]["created_at"].get<std::string>().ends_with("Z"));

  EXPECT_EQ(Ok(svc_->List(ctx_, Json{{"status", "completed"}}))["count"], 1);
  EXPECT_EQ(Ok(svc_->List(ctx_, Json{{"status", "all"}}))["count"], 3);
  EXPECT_EQ(Ok(svc_->List(ctx_, Json{{"status", 7}}))["count"], 3) << "a key of the wrong type counts as absent";
  EXPECT_EQ(Ok(svc_->List(ctx_, Json{{"type", "recurring"}}))["count"], 1);
  // A limit of 0 is honoured and gives no rows, 2.9 is cut to 2, and a negative limit lifts the
  // cap, so all three tasks come back.
  EXPECT_EQ(Ok(svc_->List(ctx_, Json{{"limit", 0}}))["count"], 0);
  EXPECT_EQ(Ok(svc_->List(ctx_, Json{{"limit", 2.9}}))["count"], 2);
  EXPECT_EQ(Ok(svc_->List(ctx_, Json{{"limit", -1}}))["count"], 3);
  EXPECT_EQ(Ok(svc_->List(ctx_, Json{{"thread_id", "nope"}}))["count"], 0);
}

TEST_F(StoreTest, UpcomingComparesInstantsWhateverTheTextForm) {
  int64_t now = Time::Now().Unix();
  // Only the offset is changed, not the instant, so the formatted text names the same moment with
  // another clock reading.
  auto in_zone = [](int64_t unix, int offset_seconds) {
    Time t = Time::FromUnixNanos(unix * 1000000000LL, false);
    t.utc_offset_seconds = offset_seconds;
    return FormatRFC3339(t);
  };
  // Past, but its text (offset +14:00) sorts after the UTC text of now.
  std::string past = Create(Json{{"title", "past"}, {"execute_at", in_zone(now - 3600, 14 * 3600)}});
  // Future, but its text (offset -12:00) sorts before the UTC text of now.
  std::string future = Create(Json{{"title", "future"}, {"execute_at", in_zone(now + 3600, -12 * 3600)}});
  // Future in the stored form with a blank and a fraction.
  std::string stored =
      Create(Json{{"title", "stored"}, {"execute_at", FormatStoredTime(Time::Now().Add(std::chrono::hours(2)))}});
  Json up = Ok(svc_->List(ctx_, Json{{"upcoming", true}}));
  std::set<std::string> ids;
  for (const auto& t : up["tasks"]) ids.insert(t["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{future, stored}));
  (void)past;
}

TEST_F(StoreTest, GetUpdateDelete) {
  EXPECT_EQ(Err(svc_->Get(ctx_, Json::object())), "task_id is required");
  EXPECT_EQ(Err(svc_->Get(ctx_, Json{{"task_id", "task_missing"}})), "task not found");
  std::string id = Create(Json{{"title", "t"}, {"recurrence", "0 9 * * *"}, {"_thread_id", "chat-thread"}});

  EXPECT_EQ(Err(svc_->Update(ctx_, Json{{"task_id", id}})), "no fields to update");
  // "done" is not a known status and is dropped, which leaves nothing to change; the error is the
  // same as for a call with no fields at all.
  EXPECT_EQ(Err(svc_->Update(ctx_, Json{{"task_id", id}, {"status", "done"}})), "no fields to update");
  EXPECT_EQ(Err(svc_->Update(ctx_, Json{{"task_id", "task_missing"}, {"title", "x"}})), "task not found");
  EXPECT_EQ(Err(svc_->Update(ctx_, Json{{"title", "x"}})), "task_id is required");
  EXPECT_EQ(Err(svc_->Update(ctx_, Json{{"task_id", id}, {"recurrence", "Weekly"}})).rfind("invalid recurrence: ", 0),
            0u);

  Json u = Ok(svc_->Update(ctx_, Json{{"task_id", id}, {"status", "running"}}));
  EXPECT_EQ(json::Marshal(u), R"({"message":"Task updated successfully","task_id":")" + id + "\"}");
  EXPECT_EQ(Col(id, "status"), "running");

  // The empty text switches recurrence off. The type, the rule and next_run have to change
  // together, or a task of type "once" would still carry a next run.
  Ok(svc_->Update(ctx_, Json{{"task_id", id}, {"recurrence", ""}}));
  EXPECT_EQ(Col(id, "type"), "once");
  EXPECT_EQ(Col(id, "recurrence"), "<null>");
  EXPECT_EQ(Col(id, "next_run"), "<null>");

  EXPECT_EQ(Col(id, "executed_at"), "<null>");
  // Moving to "completed" is what fills executed_at; the earlier move to "running" left it NULL.
  // The result is stored as JSON text, so the column holds the quotes, and Get decodes it again.
  Ok(svc_->Update(ctx_, Json{{"task_id", id}, {"status", "completed"}, {"result", "all good"}, {"priority", 9}}));
  EXPECT_EQ(Col(id, "result"), "\"all good\"");
  EXPECT_NE(Col(id, "executed_at"), "<null>");
  EXPECT_EQ(Col(id, "priority"), "9");

  Json g = Ok(svc_->Get(ctx_, Json{{"task_id", id}}));
  EXPECT_EQ(g["result"], "all good");
  EXPECT_EQ(g["status"], "completed");
  EXPECT_EQ(g["thread_id"], "chat-thread");
  EXPECT_FALSE(g.contains("trajectory")) << "a conversation thread has no trajectory";
  EXPECT_TRUE(g.contains("updated_at"));
  EXPECT_TRUE(g["success"].get<bool>());
  auto executed = ParseRFC3339(g["executed_at"].get<std::string>());
  ASSERT_TRUE(executed.ok());
  EXPECT_LE(std::llabs(executed->Unix() - Time::Now().Unix()), 5) << "executed_at is an instant of now";

  std::string pe = Err(svc_->Update(ctx_, Json{{"task_id", id}, {"priority", 11}}));
  EXPECT_EQ(pe.rfind("failed to update task: ", 0), 0u) << pe;
  EXPECT_EQ(Col(id, "priority"), "9") << "a refused update changes nothing";

  // A null result counts as a given field and is stored as the JSON text null. Col therefore gives
  // "null" and not its "<null>" marker for an SQL NULL.
  Ok(svc_->Update(ctx_, Json{{"task_id", id}, {"result", nullptr}}));
  EXPECT_EQ(Col(id, "result"), "null");

  EXPECT_EQ(Err(svc_->Delete(ctx_, Json::object())), "task_id is required");
  EXPECT_EQ(Err(svc_->Delete(ctx_, Json{{"task_id", "task_missing"}})), "task not found");
  Json d = Ok(svc_->Delete(ctx_, Json{{"task_id", id}}));
  EXPECT_EQ(d["message"], "Task deleted successfully");
  EXPECT_EQ(Err(svc_->Get(ctx_, Json{{"task_id", id}})), "task not found");
}

TEST_F(StoreTest, TrajectoryOfATaskThread) {
  std::string id = Create(Json{{"title", "t"}});
  // A trajectory is shown for a thread named "task_", the task's id, "_" and a number. The id
  // already starts with "task_", so that prefix appears twice in the name.
  std::string thread = "task_" + id + "_1700000000";
  db_->Exec("UPDATE tasks SET thread_id = ? WHERE id = ?", {db::V(thread), db::V(id)});
  Json g0 = Ok(svc_->Get(ctx_, Json{{"task_id", id}}));
  EXPECT_FALSE(g0.contains("trajectory")) << "no messages, no trajectory";
  // Neither row names a content kind. The second content has a blank before its array and must
  // still be read as JSON, and the empty metadata and NULL model of the first must be left out of
  // the reply.
  db_->Exec(
      "INSERT INTO messages (id, thread_id, role, content, model, created_at, metadata) VALUES "
      "('m1', ?, 'user', 'hello', NULL, '2026-01-01 10:00:00', '{}'),"
      "('m2', ?, 'assistant', ' [{\"type\":\"text\",\"text\":\"hi\"}]', 'gpt', '2026-01-01 10:00:01', '{\"k\":1}')",
      {db::V(thread), db::V(thread)});
  Json g = Ok(svc_->Get(ctx_, Json{{"task_id", id}}));
  ASSERT_TRUE(g.contains("trajectory"));
  const Json& tr = g["trajectory"];
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0]["content"], "hello");
  EXPECT_FALSE(tr[0].contains("model"));
  EXPECT_FALSE(tr[0].contains("metadata"));
  EXPECT_EQ(tr[0]["created_at"], "2026-01-01T10:00:00Z");
  EXPECT_TRUE(tr[1]["content"].is_array());
  EXPECT_EQ(tr[1]["model"], "gpt");
  EXPECT_EQ(tr[1]["metadata"]["k"], 1);
}

// Each message reads back by the kind it was stored with: a user's text
// that looks like JSON stays that text (its key order untouched), a stored
// value comes back as the value; rows without a kind read as before.
TEST_F(StoreTest, TrajectoryKeepsTextsThatLookLikeJSON) {
  std::string id = Create(Json{{"title", "t"}});
  std::string thread = "task_" + id + "_1700000000";
  db_->Exec("UPDATE tasks SET thread_id = ? WHERE id = ?", {db::V(thread), db::V(id)});
  struct Row {
    const char* content;
    const char* kind;  // null: a row from before content kinds
    Json want;
  };
  // The fourth row is marked "json" but does not parse, so it has to come back as plain text and
  // not fail the read.
  const Row rows[] = {
      {R"({"b":1,"a":2})", "text", Json(R"({"b":1,"a":2})")},
      {" [1, 2]", "text", Json(" [1, 2]")},
      {R"([{"type":"text","text":"hi"}])", "json", Json::parse(R"([{"type":"text","text":"hi"}])")},
      {"{not json", "json", Json("{not json")},
      {R"({"k":true})", nullptr, Json::parse(R"({"k":true})")},
  };
  int n = 0;
  for (const auto& r : rows) {
    ++n;
    // The counter goes into both the id and the last digit of the seconds, so the messages read
    // back in table order and tr[i] matches rows[i]. The single digit holds for up to nine rows.
    db_->Exec(
        "INSERT INTO messages (id, thread_id, role, content, content_kind, created_at, metadata) VALUES "
        "(?, ?, 'user', ?, ?, ?, '{}')",
        {db::V("m" + std::to_string(n)), db::V(thread), db::V(std::string(r.content)),
         r.kind ? db::V(std::string(r.kind)) : db::Value(db::Null{}), db::V("2026-01-01 10:00:0" + std::to_string(n))});
  }
  Json g = Ok(svc_->Get(ctx_, Json{{"task_id", id}}));
  ASSERT_TRUE(g.contains("trajectory"));
  const Json& tr = g["trajectory"];
  ASSERT_EQ(tr.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(tr[i]["content"], rows[i].want) << rows[i].content;
  }
}

// The arguments carry both a task_id and a title, so the refusals can't come from a missing field:
// the database is checked before anything else would matter.
TEST(StoreNoDB, EveryOperationRefuses) {
  auto svc = std::make_shared<TaskService>(nullptr, nullptr);
  Context ctx = Context::Background();
  Json id{{"task_id", "x"}, {"title", "t"}};
  for (auto r : {svc->Create(ctx, id), svc->List(ctx, id), svc->Get(ctx, id), svc->Update(ctx, id),
                 svc->Delete(ctx, id), svc->Execute(ctx, id)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "database not initialized");
  }
}

}  // namespace
}  // namespace tolvex::tasks
