// The route table, middleware and small routes over real HTTP: start-up runs
// in-process with a temporary data directory and configuration file, and the
// server's handler is served on 127.0.0.1:0.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <re2/re2.h>
#include <thread>
#include <string>
#include <vector>

#include "agents/tracker.h"
#include "config/config.h"
#include "live_server.h"
#include "migrations/schema.h"
#include "observability/section/section.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "server/routes.h"
#include "server/startup.h"
#include "server_test_util.h"
#include "services/services.h"
#include "support/route_table.h"

namespace tolvex::server {
namespace {

// The health route answers any method alike. The uptime is checked here just for the characters it
// may hold; UptimeFormat checks the order of its parts. The pattern has to match the whole body,
// closing newline included.
TEST(ServerRoutes, HealthAnyMethod) {
  for (const char* m : {"GET", "POST", "DELETE"}) {
    auto r = Call(m, "/health");
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_TRUE(RE2::FullMatch(r.body, R"(\{"status":"healthy","uptime":"[0-9hms.µn]+","version":"[^"]*"\}\n)"))
        << r.body;
  }
}

TEST(ServerRoutes, UptimeFormat) {
  std::string u = Uptime();
  // The hours and minutes may be missing, the last number with its unit may not: "1m30s" matches
  // as "1m", "30", "s", while "1m" alone would fail.
  EXPECT_TRUE(RE2::FullMatch(u, R"((\d+h)?(\d+m)?\d+(\.\d+)?(s|ms|µs|ns))")) << u;
}

TEST(ServerRoutes, AuthenticationOverRealRoutes) {
  // The key is read from the environment, which stays as it is while the
  // server runs: a server of its own starts with it.
  OwnServer own;
  // Set after `own` and before the Server() call below, because the key has to be in place when
  // the server starts.
  g_api_key = "k-123";
  Server();
  {
    EXPECT_EQ(Call("GET", "/health").status, 200);
    EXPECT_EQ(Call("GET", "/").status, 200);
    EXPECT_EQ(Call("GET", "/.well-known/agent.json").status, 200);
    // What /chat makes of an empty object does not matter here, just that the request got past the
    // key check.
    EXPECT_NE(Call("POST", "/chat", "{}").status, 401);
    auto refused = Call("GET", "/config");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error": "Unauthorized", "message": "Invalid or missing API key"})");
    EXPECT_EQ(Call("GET", "/nope").status, 401);  // 401 before it could be 404
    EXPECT_EQ(Call("GET", "/config", "", {{"X-API-Key", "k-123"}}).status, 200);
    EXPECT_EQ(Call("GET", "/config", "", {{"X-Agent-Key", "k-123"}}).status, 200);
    EXPECT_EQ(Call("GET", "/config?api_key=k-123").status, 200);
    // A wrong X-API-Key is not made good by a right X-Agent-Key: once the first header is given,
    // it decides.
    EXPECT_EQ(Call("GET", "/config", "", {{"X-API-Key", "bad"}, {"X-Agent-Key", "k-123"}}).status, 401);
    EXPECT_EQ(Call("POST", "/reset").status, 401);
  }
  // The path that gave 401 without a key now gets as far as the router, which knows no such route.
  auto open = Call("GET", "/nope", "", {{"X-API-Key", "k-123"}});
  EXPECT_EQ(open.status, 404);
  EXPECT_EQ(open.body, "404 page not found\n");
}

// The key-free routes are those the route table registers so, in its order
// (the server's own, then the capabilities' in list order); those of a
// capability not named here are left out.
TEST(ServerRoutes, KeyFreeRoutesAsRegistered) {
  // An entry is the method, a space and the path, so one that begins with a space is a route
  // registered without a method.
  const std::vector<std::string> named = {
      " /health", " /chat", " /web/", "GET /files/", "POST /requests/", " /.well-known/agent.json", " /debug", " /"};
  std::vector<std::string> routes;
  for (const auto& r : Server().prepared->router.KeyFreeRoutes()) {
    const std::string listed = r.method + " " + r.path;
    // The filter keeps the router's own order and any repeats, so the comparison below fails on a
    // missing route, a wrong order or a route listed twice.
    if (std::find(named.begin(), named.end(), listed) != named.end()) routes.push_back(listed);
  }
  EXPECT_EQ(routes, named);
}

TEST(ServerRoutes, RequestCancelPaths) {
  Server();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // A path is taken apart strictly: a missing action, another action and a trailing slash all get
  // the same 400. An id that is well formed but unknown gets a 404 with a JSON body instead of
  // plain text.
  const Case cases[] = {
      {"GET", "/requests/abc/cancel", 405, "Method not allowed\n"},
      {"POST", "/requests/abc", 400, "Invalid path. Use /requests/{id}/cancel\n"},
      {"POST", "/requests/abc/cancel/", 400, "Invalid path. Use /requests/{id}/cancel\n"},
      {"POST", "/requests/abc/stop", 400, "Invalid path. Use /requests/{id}/cancel\n"},
      {"POST", "/requests/unknown-id/cancel", 404,
       "{\"success\":false,\"request_id\":\"unknown-id\",\"cancelled\":false,\"error\":\"request unknown-id not "
       "found\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }

  // An empty id reaches the handlers through the router, unredirected.
  {
    // If the router folded the double slash into one, the path would become /requests/cancel and
    // this reply about the missing id could not come.
    auto empty = Call("POST", "/requests//cancel");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "Request ID is required\n");
    auto thread = Call("GET", "/threads//messages");
    EXPECT_EQ(thread.status, 400);
    EXPECT_EQ(thread.body, "Thread ID required\n");
  }

  // The request is registered with the tracker directly, which gives the route something to cancel
  // without a chat that would have to be caught while running.
  auto tracker = agents::GetRequestTracker();
  ASSERT_NE(tracker, nullptr);
  std::string id = ids::GenerateRequestID();
  auto reg = tracker->RegisterWithParentContext(Context::Background(), id, "t1");
  ASSERT_TRUE(reg.ok());
  auto first = Call("POST", "/requests/" + id + "/cancel");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"success\":true,\"request_id\":\"" + id + "\",\"cancelled\":true}\n");
  // The route has to end the context the request's work runs under, not just answer that it did.
  EXPECT_TRUE(reg->ctx.Done());
  // The tracker still knows the id after the cancel, so the 404 gives the status as its reason
  // rather than "not found" as for the unknown id above.
  auto second = Call("POST", "/requests/" + id + "/cancel");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.Json()["error"], "request " + id + " is not processing (status: cancelled)");

  // Without a tracker the route answers 503.
  agents::SetRequestTracker(nullptr);
  // The tracker is global to the process. It is put back straight after this call, ahead of the
  // checks, so that later requests find it again.
  auto none = Call("POST", "/requests/x/cancel");
  agents::SetRequestTracker(tracker);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body,
            "{\"success\":false,\"request_id\":\"x\",\"cancelled\":false,\"error\":\"Request tracker not "
            "initialized\"}\n");
}

// Counts the rows of `table`, which goes into the SQL as it is and so has to be a plain table
// name. A failed query or a missing row gives -1, which no expected count equals.
int64_t Count(const std::string& table) {
  auto row = Server().prepared->state->db->QueryRow("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(row.ok());
  return row.ok() && *row ? (*row)->Int(0) : -1;
}

TEST(ServerRoutes, ResetEmptiesSevenTablesAndKeepsFiles) {
  Server();
  auto db = Server().prepared->state->db;
  // The server may already hold rows from earlier tests, and the counts in the reply further down
  // are exact.
  ASSERT_EQ(Call("POST", "/reset").status, 200);  // start from empty tables
  ASSERT_TRUE(db->Exec("INSERT INTO threads (id, title) VALUES ('th1','a'),('th2','b')").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO messages (id, thread_id, role, content) VALUES "
                       "('m1','th1','user','hi'),('m2','th1','assistant','yo'),('m3','th2','user','x')")
                  .ok());
  ASSERT_TRUE(db->Exec("INSERT INTO tasks (id, title) VALUES ('task_1','t')").ok());
  // The blob x'41' is one byte, in line with the size_bytes of 1. This row is there to show that a
  // reset leaves files alone.
  auto f = db->Exec(
      "INSERT INTO files (id, filename, mime_type, file_type, size_bytes, data) VALUES "
      "('f1','a.txt','text/plain','document',1,x'41')");
  ASSERT_TRUE(f.ok()) << f.error().message();

  // Wrong method removes nothing.
  auto get = Call("GET", "/reset");
  EXPECT_EQ(get.status, 405);
  // Both threads inserted above are still there, so the method is checked before anything is
  // deleted.
  EXPECT_EQ(Count("threads"), 2);

  auto r = Call("POST", "/reset");
  ASSERT_EQ(r.status, 200) << r.body;
  // One task, three messages and two threads are the rows inserted above. Events, spans and traces
  // are matched as any number, since the test does not insert those itself.
  EXPECT_TRUE(RE2::FullMatch(
      r.body,
      R"(\{"message":"Database cleared successfully - removed 0 memories, 1 tasks, 3 messages, 2 threads, \d+ events, \d+ spans, \d+ traces","status":"completed"\}\n)"))
      << r.body;
  EXPECT_EQ(Count("threads"), 0);
  EXPECT_EQ(Count("messages"), 0);
  EXPECT_EQ(Count("tasks"), 0);
  EXPECT_EQ(Count("spans"), 0);
  EXPECT_EQ(Count("traces"), 0);
  // The file row outlives the reset and stays in the server's database after this test.
  EXPECT_EQ(Count("files"), 1);

  // A second reset of the emptied tables counts zero rows.
  auto again = Call("POST", "/reset");
  EXPECT_NE(again.body.find("removed 0 memories, 0 tasks, 0 messages, 0 threads"), std::string::npos) << again.body;
}

// A fake /chat that records what the server's own self-calls send.
struct FakeChat {
  // Guards `calls`, which the handler fills on the server's side while the test waits or reads.
  // Lock it before looking at `calls` directly.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<http::Headers, std::string>> calls;
  // The status of every reply. It is read without the lock, so set it before the first request can
  // come in.
  int status = 200;
  // Declared last because its handler uses the members above: they exist before the server is
  // built, and the server is destroyed before they are.
  http::Server server{[this](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Method, path and body are joined into one string, as in "POST /chat {...}", and recorded
      // before the reply is written. A caller that has its answer is therefore already in `calls`.
      calls.emplace_back(r.headers, r.method + " " + r.path + " " + r.body);
    }
    cv.notify_all();
    w.WriteHeader(status);
    w.Write("{}");
  }};
  FakeChat() {
    // Port 0 lets the system pick a free port, which the tests read back through Port(). Listen
    // gives an error that is false on success, and a constructor cannot use ASSERT, hence EXPECT.
    EXPECT_FALSE(server.Listen("127.0.0.1:0"));
    server.Start();
  }
  ~FakeChat() { server.Stop(); }
  // Waits until at least `n` calls have been recorded and gives false after ten seconds. The
  // condition is looked at under the lock first, so a call that came before the wait counts too.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
};

// The webhook tests start a server of their own with its own calls going to
// the fake: the environment those calls read stays as it is while the
// server runs.
TEST(ServerRoutes, WebhookIntakePostsToOwnChat) {
  // Declared before `own` and so destroyed after it: the fake outlasts the test's own server,
  // whose calls go to it.
  FakeChat chat;
  OwnServer own;
  g_self_call_port = chat.server.Port();
  g_api_key = "hook-key";
  Server();
  LogCapture logs;
  auto r = Call("POST", "/webhook/receive",
                R"({"server":"git<hub>","event_type":"push","data":{"b":1,"a":"x"},"prompt":"Check it"})",
                {{"X-API-Key", "hook-key"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["message"], "webhook received and processing");
  EXPECT_EQ(j["success"], true);
  std::string tid = j["thread_id"];
  // The thread id keeps "<" and ">" as they are; it is the JSON reply that writes them as escapes,
  // which is why the raw body is searched below.
  EXPECT_TRUE(RE2::FullMatch(tid, R"(webhook_git<hub>_\d+)")) << tid;
  EXPECT_NE(r.body.find("git\\u003chub\\u003e"), std::string::npos) << r.body;  // HTML-escaped JSON

  // The webhook is answered while its chat is still to come, so the call has to be waited for. The
  // lock is taken afterwards because WaitFor locks the same mutex.
  ASSERT_TRUE(chat.WaitFor(1));
  std::lock_guard<std::mutex> lk(chat.mu);
  EXPECT_EQ(chat.calls[0].first.Get("X-API-Key"), "hook-key");
  EXPECT_EQ(chat.calls[0].first.Get("Content-Type"), "application/json");
  const std::string& sent = chat.calls[0].second;
  // rfind with position 0 can match at the very start alone, so this is a test for a prefix.
  ASSERT_EQ(sent.rfind("POST /chat {", 0), 0u) << sent;
  json::OrderedJson body;
  // "POST /chat " is 11 characters long, so the rest begins at the opening brace. OrderedJson
  // keeps the keys in the order they were sent, which the next check relies on.
  ASSERT_TRUE(json::Parse(sent.substr(11), &body));
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "stream", "thread_id"}));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["thread_id"], tid);
  // The prompt comes first, then a blank line and the event. The data was sent with "b" before "a"
  // and comes out with its keys sorted and indented by two spaces.
  EXPECT_EQ(body["message"],
            "Check it\n\nWebhook event received from git<hub>:\nEvent type: push\n\nEvent data:\n{\n  \"a\": \"x\",\n  "
            "\"b\": 1\n}");
}

TEST(ServerRoutes, WebhookSelfCallWithoutKeyAndFailureIsLogged) {
  FakeChat chat;
  OwnServer own;
  // Set before the server starts, so the webhook's call is sure to get the 500.
  chat.status = 500;
  g_self_call_port = chat.server.Port();
  Server();
  LogCapture logs;
  auto r = Call("POST", "/webhook/receive", "{}");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(chat.WaitFor(1));
  {
    std::lock_guard<std::mutex> lk(chat.mu);
    // Without a configured key the header has to be absent altogether, not sent empty; Has tells
    // the two apart.
    EXPECT_FALSE(chat.calls[0].first.Has("X-API-Key"));
  }
  std::string tid = r.Json()["thread_id"];
  // The payload names no server, so nothing stands between the two underscores.
  EXPECT_EQ(tid.rfind("webhook__", 0), 0u);
  // The line can be logged only once the fake has replied, which is later than the moment WaitFor
  // sees. It is polled for up to five seconds, 100 times 50 ms. The "{}" at its end is the fake's
  // reply body.
  for (int i = 0; i < 100 && !logs.Contains("⚠️ Webhook processing returned 500: {}"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logs.Contains("⚠️ Webhook processing returned 500: {}")) << logs.Text();
}

TEST(ServerRoutes, WebhookBadInput) {
  Server();
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* reply;
  };
  // JSON that parses but is not an object, such as a list or a string, is refused like broken JSON
  // and like an empty body. An empty object is accepted, as the test above shows.
  const Case cases[] = {
      {"POST", "[1,2]", 400, "{\"error\":\"invalid JSON payload\"}\n"},
      {"POST", "{not json", 400, "{\"error\":\"invalid JSON payload\"}\n"},
      {"POST", "\"text\"", 400, "{\"error\":\"invalid JSON payload\"}\n"},
      {"POST", "", 400, "{\"error\":\"invalid JSON payload\"}\n"},
      {"GET", "", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, "/webhook/receive", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
}

// Whatever `server` holds, the event's thread is one /chat accepts: the
// self-call to the real /chat stores the event's message in it.
TEST(ServerRoutes, WebhookThreadIsAcceptedByChat) {
  Server();
  auto db = Server().prepared->state->db;
  // Well over the 1024 bytes a thread id may have, so the name has to be cut.
  const std::string long_server(2000, 'x');
  const struct {
    std::string server, prefix;
  } cases[] = {
      {"git\nhub\t\x7f", "webhook_git%0Ahub%09%7F_"},
      {long_server, "webhook_xxxx"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/webhook/receive", json::Json{{"server", c.server}, {"event_type", "push"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string tid = r.Json()["thread_id"];
    // Control characters appear percent-escaped in the id: the newline as %0A, the tab as %09 and
    // the byte 7F as %7F.
    EXPECT_EQ(tid.rfind(c.prefix, 0), 0u) << tid;
    EXPECT_LE(tid.size(), 1024u);
    int64_t stored = 0;
    // The chat runs after the webhook's reply, so its message is polled for up to ten seconds, 200
    // times 50 ms.
    for (int i = 0; i < 200 && stored == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto row = db->QueryRow("SELECT COUNT(*) FROM messages WHERE thread_id = ? AND role = 'user'", {tid});
      // A query that fails counts as nothing stored yet, and the loop tries again.
      stored = row.ok() && *row ? (*row)->Int(0) : 0;
    }
    // The loop ends at the first count above zero, and that count has to be one: the event's
    // message is not stored twice. The id is cut to 60 characters to keep a failure readable.
    EXPECT_EQ(stored, 1) << "the event's chat never reached thread " << tid.substr(0, 60);
  }
}

TEST(Webhook, ThreadIDForm) {
  const std::string suffix = "_1700000000000000000";
  // The longest name that fits whole: "webhook_" takes 8 characters and the suffix 20, which
  // leaves 996 of 1024. The last three cases each come to 997 once escaped. They lose the "b",
  // both bytes of the two-byte character, or all of "%0A", giving ids of 1024, 1023 and 1022
  // bytes.
  const std::string most(1024 - 8 - suffix.size(), 'a');
  struct Case {
    std::string server, id;
  } cases[] = {
      {"", "webhook_" + suffix},
      {"git<hub>", "webhook_git<hub>" + suffix},
      {"a\r\nb", "webhook_a%0D%0Ab" + suffix},
      {most + "b", "webhook_" + most + suffix},                             // cut to the limit
      {most.substr(1) + "\xc3\xa9", "webhook_" + most.substr(1) + suffix},  // never inside a character
      {most.substr(2) + "\n", "webhook_" + most.substr(2) + suffix},        // nor inside an escape
  };
  for (const auto& c : cases) {
    std::string id = WebhookThreadID(c.server, 1700000000000000000);
    // A failure shows the length of the name, which tells the long cases apart without printing a
    // thousand characters.
    EXPECT_EQ(id, c.id) << c.server.size();
    EXPECT_LE(id.size(), 1024u);
  }
}

TEST(Webhook, MessageText) {
  json::Json text = "hello";
  json::Json obj = json::Json::parse(R"({"z":[1,2],"a":{"k":"<&>"}})");
  // A JSON null, as opposed to the null pointer passed below; both come out as "(no data)".
  json::Json null;
  // An empty prompt leaves no blank lines before the heading, and an empty server or event type
  // leaves its label in place.
  EXPECT_EQ(FormatWebhookMessage("", "", nullptr, ""),
            "Webhook event received from :\nEvent type: \n\nEvent data:\n(no data)");
  EXPECT_EQ(FormatEventData(&null), "(no data)");
  EXPECT_EQ(FormatEventData(&text), "\"hello\"");
  // The angle brackets and the ampersand are escaped inside the text as well, and the keys come
  // out sorted although "z" was given first.
  EXPECT_EQ(FormatEventData(&obj),
            "{\n  \"a\": {\n    \"k\": \"\\u003c\\u0026\\u003e\"\n  },\n  \"z\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(FormatWebhookMessage("s", "e", &text, "P"),
            "P\n\nWebhook event received from s:\nEvent type: e\n\nEvent data:\n\"hello\"");
}

TEST(ServerRoutes, SmallRoutesAndStandIns) {
  Server();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;  // exact when not empty
  };
  // Status routes of a part that is not running answer 200 with zero values, while a route that
  // needs the part refuses. The method is checked first: GET /scheduler/trigger is 405, and POST,
  // the right method, gets as far as the 503.
  const std::vector<Case> cases = {
      {"GET", "/discovery/agents", 200,
       "{\"agents\":[],\"enabled\":false,\"group\":\"\",\"mode\":\"\",\"running\":false}\n"},
      {"POST", "/discovery/agents", 405, "Method not allowed\n"},
      {"POST", "/tools/custom", 405, "Method not allowed\n"},
      {"GET", "/scheduler/status", 200,
       "{\"running\":false,\"uptime\":\"0s\",\"tick_count\":0,\"last_tick\":\"0001-01-01T00:00:00Z\","
       "\"start_time\":\"0001-01-01T00:00:00Z\"}\n"},
      {"POST", "/scheduler/trigger", 503, "Scheduler not initialized\n"},
      {"GET", "/scheduler/trigger", 405, "Method not allowed\n"},
      {"GET", "/reflection/status", 200,
       "{\"enabled\":false,\"running\":false,\"conversation_count\":0,\"config\":null}\n"},
      {"GET", "/mcp/tools", 200, "{\"count\":0,\"success\":true,\"tools\":null}\n"},
      {"GET", "/mcp/external/servers", 200, "{\"count\":0,\"servers\":[],\"success\":true}\n"},
      {"POST", "/mcp/status", 405, "Method not allowed\n"},
      {"GET", "/memories", 200, "{\"config_enabled\":false,\"count\":0,\"enabled\":false,\"memories\":[]}\n"},
      {"DELETE", "/memories/abc", 400, "Memory system not enabled\n"},
      {"POST", "/memories", 405, "Method not allowed\n"},
      {"GET", "/realtime/sessions", 200, "[]\n"},
      // The default configuration has an operator section that is off.
      {"GET", "/operator/status", 200,
       "{\"browser_provider\":\"quillmont\",\"display_height\":768,\"display_width\":1024,\"enabled\":false,"
       "\"provider_ready\":false}\n"},
      {"GET", "/events/", 404, "404 page not found\n"},
      // The default configuration has a file-store section that is off: the
      // file routes exist and answer as a disabled store.
      {"GET", "/files", 400, "{\"error\":\"Filesystem is disabled\",\"success\":false}\n"},
      {"GET", "/files/abc", 400, "{\"error\":\"Filesystem is disabled\",\"success\":false}\n"},
      {"DELETE", "/files/abc", 400, "{\"error\":\"Filesystem is disabled\",\"success\":false}\n"},
      {"GET", "/files/abc/download", 400, "Filesystem is disabled\n"},
      {"POST", "/files/abc/download", 400, "Filesystem is disabled\n"},  // any method downloads
      {"PUT", "/files/abc", 405, "Method not allowed\n"},
      {"GET", "/files/stats", 400, ""},
      {"GET", "/files/cleanup", 405, "Method not allowed\n"},
      {"POST", "/", 200, ""},
      {"GET", "/threads", 200, ""},
      {"GET", "/events/stats", 200, ""},
      {"GET", "/skills", 200, ""},
      {"GET", "/traces", 200, ""},
      {"POST", "/config", 400, "Invalid JSON\n"},
      {"PUT", "/config", 405, "Method not allowed\n"},
      {"GET", "/voice", 503, "Realtime voice is not enabled\n"},
  };
  for (const auto& c : cases) {
    // All cases are sent with an empty body, which is why POST /config answers "Invalid JSON".
    auto r = Call(c.method, c.path, "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
  }
}

TEST(ServerRoutes, CustomToolsSortedWithDisplayNames) {
  auto r = Call("GET", "/tools/custom");
  ASSERT_EQ(r.status, 200);
  auto j = r.Json();
  EXPECT_EQ(j["success"], true);
  ASSERT_TRUE(j["tools"].is_array());
  EXPECT_EQ(j["count"], j["tools"].size());
  std::vector<std::string> names;
  for (const auto& t : j["tools"]) {
    names.push_back(t["name"]);
    EXPECT_TRUE(t.contains("display_name"));
    EXPECT_TRUE(t.contains("input_schema"));
  }
  // The order goes by `name`, the identifier of the tool, and not by the display name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "config_set"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "wait"), names.end());
  // Record field order.
  EXPECT_NE(r.body.find("{\"name\":\"" + names[0] + "\",\"display_name\":"), std::string::npos);
}

TEST(ServerRoutes, DebugPageMissing) {
  Server();
  TempDir empty;
  // The server runs in this process, so changing the working directory changes where it finds
  // web/. The server is started above, before the change. `cwd` is declared after `empty` and so
  // goes first, before the folder does.
  ScopedCwd cwd(empty.path());
  auto r = Call("GET", "/debug");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            "{\"error\":\"Debug interface not available\",\"hint\":\"Use the chat interface at / "
            "instead\",\"message\":\"The debug interface is only available in development mode\"}\n");
  // The page is looked for at each request: one written after the 404 is served without a restart.
  empty.Write("web/index.html", "<html>dbg</html>");
  auto ok = Call("GET", "/debug");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "<html>dbg</html>");
  empty.Write("web/app.js", "js!");
  EXPECT_EQ(Call("GET", "/web/app.js").body, "js!");
  // /web is redirected to /web/, whose index is the page.
  EXPECT_EQ(Call("GET", "/web").body, "<html>dbg</html>");
  // The folder holds no voice.html, and the index page is not served in its place.
  EXPECT_EQ(Call("GET", "/voice.html").status, 404);
}

TEST(ServerRoutes, WebRedirectDropsTheKey) {
  // Through the server's own handler: curl would follow the redirect.
  OwnServer own;
  g_api_key = "k-9";
  // Wraps the running server's router, so the key check runs before the redirect just as it does
  // over a connection.
  auto handler = BuildServerHandler(Server().prepared->router);
  struct Case {
    const char* query;
    int status;
    const char* location;
  };
  // What is left of the query keeps its order, and the "?" goes when nothing is left. %5F is an
  // underscore, so the fourth query gives api_key twice: the first value, the right one, lets the
  // request in, and both are removed. Without a key there is no redirect at all.
  const Case cases[] = {
      {"api_key=k-9", 301, "/web/"},
      {"api_key=k-9&tab=2", 301, "/web/?tab=2"},
      {"a=1&api_key=k-9&b=2", 301, "/web/?a=1&b=2"},
      {"api%5Fkey=k-9&api_key=x", 301, "/web/"},
      {"tab=2", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r;
    r.method = "GET";
    r.path = "/web";
    r.raw_query = c.query;
    http::RecordingWriter w;
    handler(w, r);
    EXPECT_EQ(w.Status(), c.status);
    // Get gives an empty string for a header that is not set, which is what the refused case
    // expects.
    EXPECT_EQ(w.headers().Get("Location"), c.location);
  }
}

TEST(ServerRoutes, ConfigSecretsAndFailedSaves) {
  Server();
  // A copy of the whole stored record, not a view of it, so that the end of the test can put
  // everything back.
  const auto stored = *config::GetConfig().Stored();
  // A key is stored but never shown; sent back as shown, it stays.
  auto set = Call("POST", "/config", R"({"telemetry":{"api_key":"tk-secret-1"}})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body.find("tk-secret-1"), std::string::npos);
  EXPECT_EQ(Call("GET", "/config").body.find("tk-secret-1"), std::string::npos);
  EXPECT_EQ(Call("GET", "/config").Json()["telemetry"]["api_key"], "********");
  ASSERT_EQ(Call("POST", "/config", R"({"telemetry":{"api_key":"********"}})").status, 200);
  // The mask sent back was taken as "unchanged". Had it been stored as it came, the key would now
  // be eight asterisks.
  EXPECT_EQ(config::GetConfig().Stored()->section<observability::TelemetryConfig>()->api_key, "tk-secret-1");

  // A save that fails leaves the running configuration as it was.
  {
    // A folder where the file goes makes the save fail (the environment
    // stays as the running server read it).
    const std::string file = Server().dir.path() + "/agent-config.json";
    std::filesystem::remove(file);
    // The folder gets a child so that it is not empty and cannot be quietly removed or replaced by
    // the file.
    std::filesystem::create_directories(file + "/in-the-way");
    auto failed = Call("POST", "/config", R"({"name":"Never Saved"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.rfind("Failed to save config: ", 0), 0u) << failed.body;
    std::filesystem::remove_all(file);
  }
  // Checked both in the running configuration and through the route, because a change applied
  // before the save would show up in either.
  EXPECT_NE(config::GetConfig().Snapshot()->name, "Never Saved");
  EXPECT_NE(Call("GET", "/config").Json()["name"], "Never Saved");

  // Derived tool names are not written back into the stored record.
  EXPECT_EQ(config::GetConfig().Stored()->llm.tools, stored.llm.tools);
  // Puts the stored record back for the tests that share this server; a false result means no
  // error. The file itself was removed above along with the folder.
  EXPECT_FALSE(config::GetConfig().Update(stored));
}

TEST(ServerRoutes, ConfigReadAndChange) {
  Server();
  auto before = Call("GET", "/config").Json();
  ASSERT_TRUE(before.contains("llm"));
  // Kept so that the end of the test can restore it, since the change is made on a server other
  // tests use.
  std::string old_name = before.value("name", "");
  auto r = Call("POST", "/config", R"({"name":"Changed Agent"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["message"], "Configuration updated successfully");
  EXPECT_EQ(j["config"]["name"], "Changed Agent");
  EXPECT_EQ(Call("GET", "/config").Json()["name"], "Changed Agent");
  EXPECT_EQ(config::GetConfig().Snapshot()->name, "Changed Agent");
  // null counts as an empty change.
  EXPECT_EQ(Call("POST", "/config", "null").status, 200);
  // A list is valid JSON but no set of changes, so it is refused, unlike null.
  EXPECT_EQ(Call("POST", "/config", "[1]").status, 400);
  json::Json restore = {{"name", old_name}};
  EXPECT_EQ(Call("POST", "/config", restore.dump()).status, 200);
}

// A body that is not UTF-8 is not JSON: each route that reads one refuses
// it, and nothing of it is stored.
TEST(ServerRoutes, BodiesThatAreNotUTF8AreRefused) {
  Server();
  // The name and the number of threads are taken before the bad bodies are sent and compared after
  // them, to show that /config and /chat kept nothing.
  const std::string name = config::GetConfig().Stored()->name;
  const size_t threads = Call("GET", "/threads").Json()["threads"].size();
  // Stray bytes, an overlong "/" and an escaped surrogate without its pair.
  const std::string texts[] = {"a\xFF\xFEz", "\xC0\xAF", "\\ud800"};
  struct Route {
    const char* path;
    const char* key;
    int status;
    const char* reply;  // what it says
  } routes[] = {
      {"/config", "name", 400, "Invalid JSON\n"},
      {"/chat", "message", 400, "Invalid JSON\n"},
      {"/webhook/receive", "prompt", 400, "{\"error\":\"invalid JSON payload\"}\n"},
      {"/skills", "name", 400, "{\"error\":\"Invalid JSON: "},
      // JSON-RPC answers a body that does not parse as its parse error.
      {"/a2a", "method", 200, "{\"code\":-32700,\"message\":\"Parse error: "},
  };
  for (const auto& route : routes) {
    for (const auto& text : texts) {
      // Joined by hand, because the JSON library will not write out text that is not valid UTF-8.
      // The surrogate goes in as the six characters of its escape, so there the bytes are fine and
      // the escape is what has to be refused.
      const std::string body = std::string("{\"") + route.key + "\":\"" + text + "\"}";
      auto r = Call("POST", route.path, body);
      EXPECT_EQ(r.status, route.status) << route.path << " " << body;
      // Searched for rather than compared whole: /skills and /a2a add the parser's own words after
      // the part given here.
      EXPECT_NE(r.body.find(route.reply), std::string::npos) << route.path << " " << body << "\n" << r.body;
    }
  }
  EXPECT_EQ(config::GetConfig().Stored()->name, name);
  EXPECT_EQ(Call("GET", "/threads").Json()["threads"].size(), threads);
  // The same body in UTF-8 is taken.
  auto taken = Call("POST", "/config", json::Json{{"name", "a\xC3\xA9z"}}.dump());
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(Call("POST", "/config", json::Json{{"name", name}}.dump()).status, 200);
}

TEST(ServerRoutes, EveryPatternOfTheTableIsRegistered) {
  const auto& router = Server().prepared->router;
  // Match gives back the pattern that would serve a path, so a pattern that is registered has to
  // find itself and not a shorter one.
  for (const char* p : test_support::kServerRoutePatterns) EXPECT_EQ(router.Match(p), p) << p;
  // Longest match wins for the nested patterns.
  EXPECT_EQ(router.Match("/providers/openai/models"), "/providers/");
  EXPECT_EQ(router.Match("/files/abc/download"), "/files/");
  // No pattern takes this path with its trailing slash, so it falls to "/", which is why GET
  // /events/ is a 404 in the small routes above.
  EXPECT_EQ(router.Match("/events/"), "/");
  EXPECT_EQ(router.Match("/anything/else"), "/");
}

TEST(ServerRoutes, AgentCard) {
  auto r = Call("GET", "/.well-known/agent.json");
  ASSERT_EQ(r.status, 200);
  auto j = r.Json();
  // The address carries the port the server really listens on, which differs from run to run.
  EXPECT_EQ(j["url"], "http://127.0.0.1:" + std::to_string(Server().port) + "/a2a");
  EXPECT_EQ(j["skills"][0]["id"], "general");
  EXPECT_EQ(j["security"], json::Json::parse(R"([{"apiKey":[]}])"));
  // The route is registered without a method, so a POST gets this far and is refused by the route
  // itself.
  EXPECT_EQ(Call("POST", "/.well-known/agent.json").status, 405);
}

}  // namespace
}  // namespace tolvex::server
