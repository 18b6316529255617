/*
 * Drives the HTTP routes that list threads and the messages of one thread, without a socket:
 * requests go into a router, and a recording writer keeps the status, headers and body. Each test
 * starts on a new database with the schema and fills it by plain SQL or through the message store.
 * The SQL rows have fixed times, because the order of the replies depends on updated_at for
 * threads and created_at for messages. One test calls the handlers directly, to reach paths that
 * the router would rewrite.
 */
#include "threads/routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/threads/store.h"
#include "support/schema_db.h"
#include "platform/log.h"

namespace tolvex::threads {
namespace {

using json::Json;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test_support::NewSchemaDB();
    ASSERT_TRUE(db_);
    RegisterRoutes(router_, db_);
  }
  // Inserts one thread. All get the same created_at, so only the updated time can decide their
  // order. A null parent is stored as SQL NULL and "" as an empty text, two forms that the replies
  // keep apart.
  void Thread(const std::string& id, const std::string& type, const char* parent, const std::string& updated,
              const char* metadata = "{}") {
    ASSERT_TRUE(db_->Exec("INSERT INTO threads (id, title, type, parent_id, created_at, updated_at, metadata) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)",
                          {id, "T " + id, type, parent ? db::Value(std::string(parent)) : db::Value(db::Null{}),
                           "2024-01-01 10:00:00", updated, std::string(metadata)})
                    .ok());
  }
  http::RecordingWriter Call(const std::string& method, const std::string& path, const std::string& query = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.raw_query = query;
    http::RecordingWriter w;
    router_.Serve(w, r);
    return w;
  }
  // A body that is no JSON is recorded as a failure and shown in the message, but does not stop
  // the test.
  Json Body(const http::RecordingWriter& w) {
    Json j;
    EXPECT_TRUE(json::Parse(w.body(), &j)) << w.body();
    return j;
  }
  std::vector<std::string> Ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["id"]);
    return out;
  }
  std::shared_ptr<db::Database> db_;
  http::Router router_;
};

TEST_F(RoutesTest, NestedFlatAndFiltered) {
  Thread("A", "chat", nullptr, "2024-01-01 10:00:03");
  Thread("B", "task", "A", "2024-01-01 10:00:02");
  Thread("C", "task", "B", "2024-01-01 10:00:04");
  Thread("D", "chat", "", "2024-01-01 10:00:01");
  ASSERT_TRUE(db_->Exec("INSERT INTO messages (id, thread_id, role, content) VALUES ('m1','A','user','x'),"
                        "('m2','A','assistant','y')")
                  .ok());

  auto w = Call("GET", "/threads");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body().back(), '\n');
  Json nested = Body(w)["threads"];
  // A and D are top level, since both NULL and the empty text count as having no parent. C is the
  // newest of the four but hangs below B, so it does not show here.
  EXPECT_EQ(Ids(nested), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(Ids(nested[0]["children"]), (std::vector<std::string>{"B"}));
  // Nesting goes one level deep: B is listed under A, but B's own child C is not listed under B.
  EXPECT_FALSE(nested[0]["children"][0].contains("children"));
  // A NULL parent is left out of the reply, while D's empty parent is shown as "".
  EXPECT_FALSE(nested[0].contains("parent_id"));
  EXPECT_EQ(nested[0]["message_count"], 2);
  EXPECT_EQ(nested[1]["parent_id"], "");
  EXPECT_FALSE(nested[1].contains("children"));
  EXPECT_EQ(nested[0]["created_at"], "2024-01-01T10:00:00Z");
  EXPECT_TRUE(nested[0]["activity"].is_null());

  Json flat = Body(Call("GET", "/threads", "all=true"))["threads"];
  // The flat form orders all threads by updated time, newest first: seconds 04, 03, 02 and 01 give
  // C, A, B, D.
  EXPECT_EQ(Ids(flat), (std::vector<std::string>{"C", "A", "B", "D"}));

  // Only task threads: B's parent is filtered out, so nested shows nothing.
  EXPECT_EQ(Body(Call("GET", "/threads", "type=task"))["threads"], Json::array());
  EXPECT_EQ(Ids(Body(Call("GET", "/threads", "type=task&all=true"))["threads"]), (std::vector<std::string>{"C", "B"}));
  // Only the exact text "true" asks for the flat form; another case gives the nested reply.
  EXPECT_EQ(Call("GET", "/threads", "all=TRUE").body(), Call("GET", "/threads").body());
}

// `limit` caps the reply: the newest threads of a flat list, the newest
// top-level threads (each with its children) of a nested one; a value that
// is not a whole number above 0 caps nothing.
TEST_F(RoutesTest, LimitCapsTheReply) {
  Thread("A", "chat", nullptr, "2024-01-01 10:00:05");
  Thread("A1", "task", "A", "2024-01-01 10:00:01");
  Thread("B", "chat", nullptr, "2024-01-01 10:00:04");
  Thread("C", "task", nullptr, "2024-01-01 10:00:03");
  Thread("C1", "task", "C", "2024-01-01 10:00:06");
  Thread("D", "chat", "", "2024-01-01 10:00:02");
  ASSERT_TRUE(db_->Exec("INSERT INTO messages (id, thread_id, role, content) VALUES ('m1','B','user','x')").ok());
  // C1 is the newest thread at second 06 but is a child, so it takes no place in a nested reply:
  // limit=2 gives A (05) and B (04). In the flat form it counts, and the same limit gives C1 and
  // A. The type filter is applied before the cap, so limit=1 with type=task finds C.
  struct Case {
    std::string query;
    std::vector<std::string> top;
  } cases[] = {
      {"limit=2", {"A", "B"}},
      {"limit=3", {"A", "B", "C"}},
      {"limit=2&all=true", {"C1", "A"}},
      {"limit=1&type=task", {"C"}},
      {"limit=2&type=task&all=true", {"C1", "C"}},
      {"limit=100", {"A", "B", "C", "D"}},
      {"limit=0", {"A", "B", "C", "D"}},
      {"limit=-1", {"A", "B", "C", "D"}},
      {"limit=2x", {"A", "B", "C", "D"}},
      {"limit=", {"A", "B", "C", "D"}},
  };
  for (const auto& c : cases) {
    Json threads = Body(Call("GET", "/threads", c.query))["threads"];
    EXPECT_EQ(Ids(threads), c.top) << c.query;
  }
  // The nested form keeps each listed thread's children and its counts.
  Json three = Body(Call("GET", "/threads", "limit=3"))["threads"];
  ASSERT_EQ(three.size(), 3u);
  // A1 is the oldest thread of all and is still there, because children do not count towards the
  // limit.
  EXPECT_EQ(Ids(three[0]["children"]), (std::vector<std::string>{"A1"}));
  EXPECT_EQ(three[1]["message_count"], 1);
  EXPECT_EQ(Ids(three[2]["children"]), (std::vector<std::string>{"C1"}));
}

TEST_F(RoutesTest, KeyOrderTypeDefaultAndMetadata) {
  // The rows cover the odd stored forms: a NULL and an empty type both read as "chat", the
  // metadata text null stays null, and unreadable metadata becomes {} with a log line. As an
  // instant, n's time is 08:00:00.5 UTC, earlier than b's 09:00, yet n is expected first, so the
  // order does not go by the instant.
  ASSERT_TRUE(db_->Exec("INSERT INTO threads (id, title, type, created_at, updated_at, metadata) VALUES "
                        "('n', NULL, NULL, '2024-01-01 10:00:00', '2024-01-01 10:00:00.5+02:00', 'null'),"
                        "('b', 'x', '', '2024-01-01 10:00:00', '2024-01-01 09:00:00', '{bad')")
                  .ok());
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  auto w = Call("GET", "/threads");
  log::SetSinkForTesting(nullptr);
  // The body is compared as raw text, since a parsed Json would not show whether the keys come in
  // the agreed order.
  EXPECT_EQ(w.body(),
            "{\"threads\":[{\"id\":\"n\",\"title\":null,\"type\":\"chat\",\"activity\":null,"
            "\"created_at\":\"2024-01-01T10:00:00Z\",\"updated_at\":\"2024-01-01T10:00:00.5+02:00\","
            "\"metadata\":null,\"message_count\":0},"
            "{\"id\":\"b\",\"title\":\"x\",\"type\":\"chat\",\"activity\":null,"
            "\"created_at\":\"2024-01-01T10:00:00Z\",\"updated_at\":\"2024-01-01T09:00:00Z\","
            "\"metadata\":{},\"message_count\":0}]}\n");
  bool logged = false;
  for (const auto& l : lines) logged |= l.find("Metadata parse error: ") != std::string::npos;
  EXPECT_TRUE(logged);
  // The type filter sees the same default as the reply, so rows with a NULL or empty type match
  // "chat".
  EXPECT_EQ(Body(Call("GET", "/threads", "type=chat&all=true"))["threads"].size(), 2u);
}

TEST_F(RoutesTest, MessagesRoute) {
  auto store = services::threads::NewDatabaseMessageSaver(db_);
  auto id = *store->CreateThread("t");
  Json blocks = Json::array({Json{{"type", "text"}, {"text", "hi"}}});
  // SaveMessage gives back an error value, so false means saved. The missing model is listed as
  // null in this route.
  ASSERT_FALSE(store->SaveMessage(id, "user", "plain", std::nullopt, nullptr));
  ASSERT_FALSE(store->SaveMessage(id, "assistant", blocks, std::string("m"), nullptr));
  auto w = Call("GET", "/threads/" + id + "/messages");
  ASSERT_EQ(w.Status(), 200);
  Json msgs = Body(w)["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["content"], "plain");
  EXPECT_TRUE(msgs[0]["model"].is_null());
  EXPECT_EQ(msgs[1]["content"], blocks);
  EXPECT_EQ(msgs[1]["model"], "m");

  // A user's text that happens to be JSON comes back as that text; a row of
  // an older file (no content kind) still reads as before.
  auto words = *store->CreateThread("json words");
  for (const char* text : {"{\"a\": 1}", "[1, 2, 3]"}) {
    ASSERT_FALSE(store->SaveMessage(words, "user", text, std::nullopt, nullptr));
  }
  // The far-off year puts this row after the two just saved with the current time, so it is the
  // third message in the reply.
  ASSERT_TRUE(db_->Exec("INSERT INTO messages (id, thread_id, role, content, created_at) VALUES "
                        "('old', ?, 'assistant', '[{\"type\":\"text\",\"text\":\"hi\"}]', '2999-01-01 00:00:00')",
                        {words})
                  .ok());
  Json back = Body(Call("GET", "/threads/" + words + "/messages"))["messages"];
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0]["content"], "{\"a\": 1}");
  EXPECT_EQ(back[1]["content"], "[1, 2, 3]");
  EXPECT_EQ(back[2]["content"], blocks);

  // Ids may contain "/"; unknown ids give an empty list.
  ASSERT_FALSE(store->SaveMessage("a/b", "user", "slash", std::nullopt, nullptr));
  EXPECT_EQ(Body(Call("GET", "/threads/a/b/messages"))["messages"][0]["content"], "slash");
  EXPECT_EQ(Call("GET", "/threads/unknown/messages").body(), "{\"messages\":[]}\n");
}

TEST_F(RoutesTest, BadRequestsAndMethods) {
  // "/threads//messages" has a place for the id that is empty, whereas "/threads/messages" has no
  // such place, and so the two get different messages.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/threads", 405, "Method not allowed\n"},
      {"DELETE", "/threads/x/messages", 405, "Method not allowed\n"},
      {"DELETE", "/threads/whatever", 405, "Method not allowed\n"},  // method before path
      {"GET", "/threads/", 400, "Invalid path. Use /threads/{threadId}/messages\n"},
      {"GET", "/threads/abc", 400, "Invalid path. Use /threads/{threadId}/messages\n"},
      {"GET", "/threads//messages", 400, "Thread ID required\n"},
      {"GET", "/threads/messages", 400, "Invalid path. Use /threads/{threadId}/messages\n"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    http::RecordingWriter w;
    // Straight to the handlers: the router would clean "//" first.
    (c.path == "/threads" ? ThreadsHandler(db_) : ThreadMessagesHandler(db_))(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
  }
}

TEST_F(RoutesTest, UnreadableRowIsAScanError) {
  // One row with unreadable times fails the whole list with a 500; it is neither skipped nor shown
  // with a made-up time.
  ASSERT_TRUE(db_->Exec("INSERT INTO threads (id, created_at, updated_at) VALUES ('x', 'garbage', 'garbage')").ok());
  auto w = Call("GET", "/threads");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body(), "Database scan error\n");
}

}  // namespace
}  // namespace tolvex::threads
