// The A2A server over HTTP, with a scripted /chat behind it.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "a2a/a2a_env.h"
#include "support/scoped_env.h"

namespace tolvex::testenv {
namespace {

// Drives the A2A server with real HTTP requests and compares three views of each step: the
// JSON-RPC reply or event stream, the row left in the tasks table, and the request that the
// scripted chat received. The message text steers the chat, for instance "fail", "notjson",
// "pieces:a|b" or "hang:...", so a test picks the chat's behaviour by what it sends. Task ids
// taken from a reply lead to the row. Tests of states that a finished send cannot leave behind
// insert their rows with SQL first.
class A2AServerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so rows and recorded chat requests do
  // not carry over. Exact counts, such as zero rows in ErrorTable, rely on that.
  A2AServer s;
};

TEST_F(A2AServerTest, MethodsVersionHeaderAndCard) {
  http::ClientRequest req;
  req.url = s.Base() + "/a2a";
  auto r = http::Fetch(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "Method not allowed\n");
  // The refusal of a wrong HTTP method comes without the version header; the JSON-RPC replies
  // further down carry it, even when they report an error.
  EXPECT_FALSE(r->headers.Has("A2A-Version"));

  req.url = s.Base() + "/.well-known/agent.json";
  req.method = "POST";
  r = http::Fetch(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 405);

  req.method = "GET";
  r = http::Fetch(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  // Built from the caller's Host header: no shared cache may keep it.
  EXPECT_EQ(r->headers.Get("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
  Json card = Json::parse(r->body);
  // Without a public URL the card names the address the caller used.
  if (config::GetConfig().Snapshot()->public_url.empty()) {
    EXPECT_EQ(card["url"], s.Base() + "/a2a");
  }

  http::Headers h;
  http::Headers reply;
  // An unknown method is enough here: the version is answered independently of whether the call
  // succeeds. Without a version in the request the reply says 0.3, and a request for 1.0 gets 1.0
  // back.
  s.RPC(R"({"jsonrpc":"2.0","id":1,"method":"nope"})", h, &reply);
  EXPECT_EQ(reply.Get("A2A-Version"), "0.3");
  h.Set("A2A-Version", "1.0");
  s.RPC(R"({"jsonrpc":"2.0","id":1,"method":"nope"})", h, &reply);
  EXPECT_EQ(reply.Get("A2A-Version"), "1.0");
}

// Checks the order in which the card's address is chosen: the configured public URL, then
// AGENT_URL, then the request's Host. The cache header follows the choice: "public" for a
// configured address, "private" for one taken from the request.
TEST_F(A2AServerTest, CardFromTheConfiguredAddress) {
  // The configuration is shared by the whole process, so the old value is kept here and put back
  // after the loop.
  const std::string saved_public = config::GetConfig().Snapshot()->public_url;
  // Sends a Host that differs from the address really connected to, so a card built from the Host
  // can be told from one built from configuration.
  auto card_for_host = [&](const std::string& host, std::string* cache) {
    http::ClientRequest req;
    req.url = s.Base() + "/.well-known/agent.json";
    req.headers.Set("Host", host);
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok());
    // ASSERT_TRUE cannot be used in a lambda that returns a value, so the failure is recorded
    // above and an empty Json is returned by hand; reading the reply would not be possible.
    if (!r.ok()) return Json();
    *cache = r->headers.Get("Cache-Control");
    return Json::parse(r->body);
  };
  auto set_public = [](const std::string& url) {
    // Edits a copy of the whole configuration and sets it back, which leaves the other fields as
    // they were.
    auto cfg = config::GetConfig().Get();
    cfg.public_url = url;
    config::GetConfig().Set(cfg);
  };
  struct Case {
    const char* public_url;
    const char* agent_url;  // nullptr: unset
    const char* card_url;   // "" : the Host's
    const char* cache;
  };
  const Case cases[] = {
      {"https://pub.example", "https://env.example", "https://pub.example/a2a", "public, max-age=300"},
      {"", "https://env.example/", "https://env.example/a2a", "public, max-age=300"},
      {"", nullptr, "http://evil.example/a2a", "private, max-age=300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card_url);
    set_public(c.public_url);
    test_support::ScopedEnv agent_url("AGENT_URL", c.agent_url);
    std::string cache;
    Json card = card_for_host("evil.example", &cache);
    EXPECT_EQ(card["url"], c.card_url);
    EXPECT_EQ(cache, c.cache);
  }
  // The loop compares with EXPECT rather than ASSERT, so a mismatch in one case does not skip this
  // restore.
  set_public(saved_public);
}

// Sends each body as it stands and checks the whole error envelope: version, echoed id, no
// "result", code and message. Bodies are written as text because some of them are not valid
// requests and one is not even JSON.
TEST_F(A2AServerTest, ErrorTable) {
  struct Case {
    std::string body;
    // The id the reply must echo, with its type kept: "x" stays a string and 7 a number. It is
    // null where the body could not be parsed and no id is known.
    Json id;
    int code;
    // Empty where the rest of the message is the parser's own wording; then just the prefix that
    // belongs to the code is compared.
    std::string message;
  } cases[] = {
      {"not json", nullptr, -32700, ""},
      {R"({"jsonrpc":"1.0","id":"x","method":"tasks/get"})", "x", -32600, "Invalid request: jsonrpc must be \"2.0\""},
      {R"({"jsonrpc":"2.0","id":7,"method":"tasks/resubscribe"})", 7, -32601, "Method not found: tasks/resubscribe"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/pushNotificationConfig/set"})", 1, -32603,
       "push notifications not yet implemented"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/pushNotificationConfig/list"})", 1, -32603,
       "push notifications not yet implemented"},
      {R"({"jsonrpc":"2.0","id":2,"method":"message/send"})", 2, -32602, ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"message/send","params":{"message":"x"}})", 2, -32602, ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"message/send","params":{"message":{"role":"user","parts":[{"kind":"file","file":{"uri":"u"}}]}}})",
       3, -32602, "Message must contain at least one text part"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tasks/get","params":{}})", 4, -32602, "Task ID is required"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tasks/cancel","params":{"id":""}})", 4, -32602, "Task ID is required"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tasks/get","params":{"id":"missing"}})", 5, -32000,
       "Task not found: missing"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tasks/cancel","params":{"id":"missing"}})", 5, -32000,
       "Task not found: missing"},
  };
  for (const auto& c : cases) {
    Json j = s.RPC(c.body);
    EXPECT_EQ(j["jsonrpc"], "2.0") << c.body;
    EXPECT_EQ(j["id"], c.id) << c.body;
    EXPECT_FALSE(j.contains("result")) << c.body;
    EXPECT_EQ(j["error"]["code"], c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(j["error"]["message"], c.message) << c.body;
    } else if (c.code == -32700) {
      // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
      // The same idiom is used for prefixes throughout these tests.
      EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
    } else {
      EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("Invalid params: ", 0), 0u) << j.dump();
    }
  }
  // Counted after the loop, so the refused message/send calls are covered too: parameters have to
  // be checked before a task is inserted.
  auto count = s.db->QueryRow("SELECT COUNT(*) FROM tasks");
  EXPECT_EQ((**count).Int(0), 0);  // no row for any of them
}

TEST_F(A2AServerTest, SendMakesATaskAndContinuesItsContext) {
  Json j = s.Call("message/send", MessageParams("hello"));
  ASSERT_TRUE(j.contains("result")) << j.dump();
  const Json& t = j["result"];
  EXPECT_EQ(t["kind"], "task");
  const std::string task_id = t["id"];
  const std::string ctx = t["contextId"];
  EXPECT_EQ(task_id.rfind("task_a2a_", 0), 0u);
  // The prefix "task_a2a_" has 9 characters and the generated rest 8, together 17.
  EXPECT_EQ(task_id.size(), 17u);
  EXPECT_EQ(ctx.rfind("ctx_", 0), 0u);
  EXPECT_EQ(t["status"]["state"], "completed");
  EXPECT_EQ(t["status"]["message"]["role"], "agent");
  EXPECT_EQ(t["status"]["message"]["parts"][0]["text"], "echo: hello");
  ASSERT_EQ(t["history"].size(), 2u);
  EXPECT_EQ(t["history"][0]["messageId"], "m1");
  EXPECT_EQ(t["history"][1]["parts"][0]["text"], "echo: hello");
  // The answer appears both in the history and in the status, but as two messages with ids of
  // their own.
  EXPECT_NE(t["history"][1]["messageId"], t["status"]["message"]["messageId"]);
  ASSERT_EQ(t["artifacts"].size(), 1u);
  EXPECT_EQ(t["artifacts"][0]["name"], "response");
  EXPECT_TRUE(t["artifacts"][0]["lastChunk"].get<bool>());
  EXPECT_EQ(t["artifacts"][0]["artifactId"].get<std::string>().rfind("artifact_", 0), 0u);

  // Read from the table rather than through the server, so this checks what was stored, not what
  // was replied. Columns come as strings, hence "5" for the priority.
  auto row = s.Row(task_id);
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["source"], "a2a");
  EXPECT_EQ(row["type"], "once");
  EXPECT_EQ(row["priority"], "5");
  EXPECT_EQ(row["title"], "hello");
  EXPECT_EQ(row["context_id"], ctx);
  // Artifacts and history are kept as JSON text in their columns and have to be parsed before they
  // can be compared.
  EXPECT_EQ(Json::parse(row["artifacts"])[0]["parts"][0]["text"], "echo: hello");
  EXPECT_EQ(Json::parse(row["history"]).size(), 2u);

  // The same context id continues the same chat thread.
  Json again = s.Call("message/send", MessageParams("more", ctx));
  EXPECT_EQ(again["result"]["contextId"], ctx);
  auto seen = s.chat.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Compares the whole body, so an extra or missing key fails too. The A2A context id is handed to
  // the chat as its thread id, which is what lets a later message continue the conversation.
  EXPECT_EQ(seen[0].body, (Json{{"message", "hello"}, {"source", "a2a"}, {"stream", false}, {"thread_id", ctx}}));
  EXPECT_EQ(seen[1].body["thread_id"], ctx);

  // A long text makes a shortened title.
  Json long_one = s.Call("message/send", MessageParams(std::string(150, 'x')));
  // 150 characters are cut to the first 100 and "..." is added, 103 in all.
  EXPECT_EQ(s.Row(long_one["result"]["id"])["title"], std::string(100, 'x') + "...");
}

// Separates a chat that answered with a failure (-32000, with its own message if it gave one) from
// a chat whose answer could not be used or never came (-32603). In the table cases the task row
// must end as "failed".
TEST_F(A2AServerTest, SendFailures) {
  struct Case {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {"fail", -32000, "Chat processing failed"},
      {"fail-msg:model down", -32000, "model down"},
      {"notjson", -32603, "Invalid chat response"},
  };
  for (const auto& c : cases) {
    // An error reply names no task, so the test chooses the id itself to find the row. The first
    // four letters make "task_fixed_fail" for the first two cases and "task_fixed_notj" for the
    // third; the second case therefore sends again to a task that has already failed.
    Json j = s.Call("message/send", MessageParams(c.text, "", "task_fixed_" + c.text.substr(0, 4)));
    EXPECT_EQ(j["error"]["code"], c.code) << c.text;
    EXPECT_EQ(j["error"]["message"], c.message) << c.text;
    EXPECT_EQ(s.Row("task_fixed_" + c.text.substr(0, 4))["status"], "failed") << c.text;
  }
  // No chat at all: a transport failure.
  s.handler->SetChatURLForTesting("http://127.0.0.1:1/chat");
  Json j = s.Call("message/send", MessageParams("hi"));
  EXPECT_EQ(j["error"]["code"], -32603);
  // What follows the prefix is the transport's own text, so it is not compared.
  EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("Chat request failed: ", 0), 0u);
}

// The server calls its own chat over HTTP, and the caller's identity, call chain and test mode
// have to survive that hop. X-Other stands for headers that must not be passed on.
TEST_F(A2AServerTest, ForwardsCallHeadersToTheSelfCall) {
  http::Headers h;
  h.Set("X-API-Key", "k1");
  h.Set("X-Agent-Call-Chain", R"(["a"])");
  h.Set("X-Agent-Call-Depth", "1");
  h.Set("X-Agent-Caller-ID", "a");
  h.Set("X-Test-Mode", "true");
  h.Set("X-Other", "no");
  s.RPC(json::Marshal(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "message/send"}, {"params", MessageParams("x")}}),
        h);
  auto seen = s.chat.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("X-API-Key"), "k1");
  // The chain travels as JSON text and arrives unchanged; this hop adds no agent to it.
  EXPECT_EQ(seen[0].headers.Get("X-Agent-Call-Chain"), R"(["a"])");
  EXPECT_EQ(seen[0].headers.Get("X-Agent-Call-Depth"), "1");
  EXPECT_EQ(seen[0].headers.Get("X-Agent-Caller-ID"), "a");
  EXPECT_EQ(seen[0].headers.Get("X-Test-Mode"), "true");
  EXPECT_FALSE(seen[0].headers.Has("X-Other"));
}

TEST_F(A2AServerTest, OwnersSelfCallPresentsTheKey) {
  // A caller that passed the key check (say with ?api_key=, which is not
  // handed on) starts an owner's chat: the self-call carries the key.
  {
    test_support::ScopedEnv key("AGENT_API_KEY", "k-own");
    // The request carries no X-API-Key, so the "k-own" seen by the chat can come from the
    // environment alone.
    s.RPC(
        json::Marshal(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "message/send"}, {"params", MessageParams("x")}}),
        http::Headers());
  }
  auto seen = s.chat.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("X-API-Key"), "k-own");
}

TEST_F(A2AServerTest, OwnTasksAreAnsweredButNotTakenOver) {
  // A task of the agent's own (made by its task tools, say), pending: a
  // peer reads it and cancels it as it would an A2A task, but cannot
  // continue it as its own.
  ASSERT_TRUE(s.db->Exec("INSERT INTO tasks (id, title, status, source, created_at, updated_at) "
                         "VALUES ('own', 'mine', 'pending', 'user', '2026-01-02 03:04:05', '2026-01-02 03:04:06')")
                  .ok());
  // Refused as invalid parameters before anything happens: the title is still "mine" and the chat
  // was not called.
  Json j = s.Call("message/send", MessageParams("take over", "", "own"));
  EXPECT_EQ(j["error"]["code"], -32602);
  EXPECT_EQ(s.Row("own")["title"], "mine");
  EXPECT_TRUE(s.chat.seen().empty());

  Json got = s.Call("tasks/get", Json{{"id", "own"}});
  ASSERT_TRUE(got.contains("result")) << got.dump();
  EXPECT_EQ(got["result"]["id"], "own");
  EXPECT_EQ(got["result"]["status"]["state"], "submitted");
  // The status time comes from updated_at and the metadata from created_at; the row has them one
  // second apart so that a mix-up would show. "2026-01-02 03:04:06" is answered as
  // "2026-01-02T03:04:06Z".
  EXPECT_EQ(got["result"]["status"]["timestamp"], "2026-01-02T03:04:06Z");
  EXPECT_EQ(got["result"]["metadata"], (Json{{"title", "mine"}, {"created_at", "2026-01-02T03:04:05Z"}}));
  // The inserted row has neither a context nor a history, and such fields are left out rather than
  // sent empty.
  EXPECT_FALSE(got["result"].contains("contextId"));
  EXPECT_FALSE(got["result"].contains("history"));

  Json c = s.Call("tasks/cancel", Json{{"id", "own"}});
  ASSERT_TRUE(c.contains("result")) << c.dump();
  EXPECT_EQ(c["result"]["status"]["state"], "canceled");
  EXPECT_EQ(s.Row("own")["status"], "cancelled");
  EXPECT_EQ(s.Call("tasks/get", Json{{"id", "own"}})["result"]["status"]["state"], "canceled");
  // A second cancel is an error, not a silent success. The message uses the protocol's "canceled"
  // although the row says "cancelled".
  EXPECT_EQ(s.Call("tasks/cancel", Json{{"id", "own"}})["error"]["message"],
            "Task cannot be cancelled in state: canceled");

  // A caller may continue its own A2A task id.
  Json first = s.Call("message/send", MessageParams("one", "", "mine_a2a"));
  ASSERT_TRUE(first.contains("result")) << first.dump();
  Json second = s.Call("message/send", MessageParams("two", "", "mine_a2a"));
  ASSERT_TRUE(second.contains("result")) << second.dump();
  // The second message continues the same row: it does not replace the title taken from the first.
  EXPECT_EQ(s.Row("mine_a2a")["title"], "one");
}

TEST_F(A2AServerTest, GetAndCancel) {
  Json sent = s.Call("message/send", MessageParams("hello"));
  const std::string id = sent["result"]["id"];
  Json got = s.Call("tasks/get", Json{{"id", id}});
  const Json& t = got["result"];
  EXPECT_EQ(t["status"]["state"], "completed");
  // message/send replies with the answer in the status too; tasks/get leaves it out and gives it
  // in history and artifacts.
  EXPECT_FALSE(t["status"].contains("message"));
  EXPECT_EQ(t["status"]["timestamp"].get<std::string>().back(), 'Z');
  EXPECT_EQ(t["metadata"]["title"], "hello");
  EXPECT_TRUE(t["metadata"].contains("created_at"));
  EXPECT_EQ(t["history"].size(), 2u);
  EXPECT_EQ(t["artifacts"], sent["result"]["artifacts"]);

  Json one = s.Call("tasks/get", Json{{"id", id}, {"historyLength", 1}});
  ASSERT_EQ(one["result"]["history"].size(), 1u);
  // A limit keeps the newest entries: of user and agent, the agent's answer remains.
  EXPECT_EQ(one["result"]["history"][0]["role"], "agent");
  // Zero means no limit, so both entries come back.
  EXPECT_EQ(s.Call("tasks/get", Json{{"id", id}, {"historyLength", 0}})["result"]["history"].size(), 2u);

  Json c = s.Call("tasks/cancel", Json{{"id", id}});
  EXPECT_EQ(c["error"]["code"], -32000);
  EXPECT_EQ(c["error"]["message"], "Task cannot be cancelled in state: completed");

  // A sent task is already completed when its reply arrives, so a task that can still be cancelled
  // has to be inserted.
  ASSERT_TRUE(s.db->Exec("INSERT INTO tasks (id, title, status, source) VALUES ('sub', 't', 'pending', 'a2a')").ok());
  Json ok = s.Call("tasks/cancel", Json{{"id", "sub"}});
  EXPECT_EQ(ok["result"]["status"]["state"], "canceled");
  EXPECT_FALSE(ok["result"]["status"].contains("message"));
  EXPECT_EQ(s.Row("sub")["status"], "cancelled");
}

// A cancellation that could not be stored is no cancellation: the task
// would still run when it comes due, so the caller is told it stays as it
// was.
TEST_F(A2AServerTest, CancelThatIsNotStoredSaysTheTaskStays) {
  ASSERT_TRUE(s.db->Exec("INSERT INTO tasks (id, title, status, source) VALUES ('kept', 't', 'pending', 'a2a')").ok());
  // The trigger rejects just those updates that would store "cancelled", with a text that can be
  // recognised in the reply. Other statements on the table still work.
  ASSERT_TRUE(s.db->Exec("CREATE TRIGGER no_cancel BEFORE UPDATE ON tasks WHEN NEW.status = 'cancelled' "
                         "BEGIN SELECT RAISE(ABORT, 'cancellations are off'); END")
                  .ok());
  Json c = s.Call("tasks/cancel", Json{{"id", "kept"}});
  ASSERT_TRUE(s.db->Exec("DROP TRIGGER no_cancel").ok());
  EXPECT_FALSE(c.contains("result")) << c.dump();
  EXPECT_EQ(c["error"]["code"], -32603) << c.dump();
  const std::string said = c["error"].value("message", "");
  // The state is given in protocol terms: the row's "pending" is "submitted" to the caller.
  EXPECT_EQ(said.rfind("Task kept was not cancelled and stays submitted: ", 0), 0u) << said;
  EXPECT_NE(said.find("cancellations are off"), std::string::npos) << said;
  EXPECT_EQ(s.Row("kept")["status"], "pending");
}

TEST_F(A2AServerTest, StreamSendsPiecesThenCompletes) {
  auto evs = s.Stream(MessageParams("pieces:Hel|lo| world"));
  // Submitted, working, three pieces, the closing chunk and completed: 2 + 3 + 1 + 1 = 7.
  ASSERT_EQ(evs.size(), 7u);
  EXPECT_EQ(evs[0]["kind"], "status-update");
  EXPECT_EQ(evs[0]["status"]["state"], "submitted");
  EXPECT_FALSE(evs[0]["final"].get<bool>());
  EXPECT_EQ(evs[1]["status"]["state"], "working");
  const std::string task = evs[0]["taskId"];
  for (int i = 0; i < 3; ++i) {
    const Json& a = evs[2 + i]["artifact"];
    EXPECT_EQ(evs[2 + i]["kind"], "artifact-update");
    // The artifact id is derived from the task id, so the chunks belong to one artifact that the
    // receiver can put together.
    EXPECT_EQ(a["artifactId"], "artifact_" + task);
    // The default of 0 accepts a first chunk that leaves out its index. "append" must be missing
    // on that chunk and present on the later ones.
    EXPECT_EQ(a.value("index", 0), i);
    EXPECT_EQ(a.contains("append"), i > 0);
    EXPECT_FALSE(a.contains("lastChunk"));
    EXPECT_FALSE(evs[2 + i].contains("contextId"));
  }
  EXPECT_EQ(evs[2]["artifact"]["parts"][0]["text"], "Hel");
  const Json& closing = evs[5]["artifact"];
  EXPECT_EQ(closing["index"], 3);
  EXPECT_TRUE(closing["append"].get<bool>());
  EXPECT_TRUE(closing["lastChunk"].get<bool>());
  // The closing chunk ends the artifact without repeating text, so its part has no "text" key.
  // Readers must cope with that.
  EXPECT_EQ(closing["parts"], Json::parse(R"([{"kind":"text"}])"));
  EXPECT_EQ(evs[6]["status"]["state"], "completed");
  EXPECT_TRUE(evs[6]["final"].get<bool>());
  EXPECT_EQ(evs[6]["status"]["message"]["parts"][0]["text"], "Hello world");

  auto row = s.Row(task);
  EXPECT_EQ(row["status"], "completed");
  Json art = Json::parse(row["artifacts"]);
  EXPECT_EQ(art[0]["artifactId"], "artifact_" + task);
  // The pieces are stored as one artifact with the joined text, not as the chunks that were sent.
  EXPECT_EQ(art[0]["parts"][0]["text"], "Hello world");
  EXPECT_EQ(s.chat.seen()[0].body["stream"], true);
}

TEST_F(A2AServerTest, StreamWithoutContentAndWithTools) {
  auto evs = s.Stream(MessageParams("none"));
  ASSERT_EQ(evs.size(), 3u);  // submitted, working, completed: no closing chunk
  EXPECT_EQ(evs[2]["status"]["state"], "completed");
  Json art = Json::parse(s.Row(evs[0]["taskId"])["artifacts"]);
  // A chat without content still stores an artifact, whose single part has no text.
  EXPECT_EQ(art[0]["parts"], Json::parse(R"([{"kind":"text"}])"));

  evs = s.Stream(MessageParams("tool"));
  ASSERT_GE(evs.size(), 5u);
  EXPECT_EQ(evs[2]["status"]["state"], "working");
  EXPECT_EQ(evs[2]["status"]["message"]["parts"][0]["text"], "Using tool: get_time");
  // The tool's end is a plain "working" status without a message, which follows the one that named
  // the tool.
  EXPECT_EQ(evs[3]["status"]["state"], "working");
  EXPECT_FALSE(evs[3]["status"].contains("message"));
}

// A chat that fails mid-stream ends the task "failed", keeping what arrived.
TEST_F(A2AServerTest, StreamEndsFailedWhenTheChatFails) {
  auto evs = s.Stream(MessageParams("error-after:partial"));
  ASSERT_FALSE(evs.empty());
  const Json& last = evs.back();
  EXPECT_EQ(last["status"]["state"], "failed");
  EXPECT_TRUE(last["final"].get<bool>());
  EXPECT_EQ(last["status"]["message"]["parts"][0]["text"], "boom");
  auto row = s.Row(evs[0]["taskId"]);
  EXPECT_EQ(row["status"], "failed");
  // The piece that came before the error is stored although the task failed.
  EXPECT_EQ(Json::parse(row["artifacts"])[0]["parts"][0]["text"], "partial");

  // No chat at all.
  s.handler->SetChatURLForTesting("http://127.0.0.1:1/chat");
  evs = s.Stream(MessageParams("x"));
  // Submitted, working, failed: the first two are sent before the chat is reached, so a dead chat
  // shows up as the third event rather than as a JSON-RPC error.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2]["status"]["state"], "failed");
  EXPECT_EQ(evs[2]["status"]["message"]["parts"][0]["text"].get<std::string>().rfind("Chat request failed: ", 0), 0u);
  EXPECT_EQ(s.Row(evs[0]["taskId"])["status"], "failed");
}

// A caller that goes away ends the task "canceled", keeping what arrived.
TEST_F(A2AServerTest, StreamEndsCanceledWhenTheCallerLeaves) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  http::ClientRequest req;
  req.method = "POST";
  req.url = s.Base() + "/a2a";
  req.body = json::Marshal(
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "message/stream"}, {"params", MessageParams("hang:so far")}});
  // Do hands over the open body to be read line by line; this stream hangs, so waiting for the
  // whole reply would not end.
  auto r = http::Do(ctx, req);
  ASSERT_TRUE(r.ok());
  std::string task;
  std::string line;
  // Reads up to the first artifact event before leaving, so the text "so far" has surely passed
  // through the server. The task id is picked up from the events on the way, with the 6 characters
  // of "data: " cut off.
  while (r->body->ReadLine(&line)) {
    if (line.rfind("data: ", 0) != 0) continue;
    Json ev = Json::parse(line.substr(6))["result"];
    task = ev["taskId"];
    if (ev["kind"] == "artifact-update") break;
  }
  cancel();
  r->body->Close();
  std::map<std::string, std::string> row;
  // The server notices the departure in its own time, so the row is polled: 200 rounds of 25 ms
  // allow about 5 seconds, and the loop ends as soon as the status is there.
  for (int i = 0; i < 200; ++i) {
    row = s.Row(task);
    if (row["status"] == "cancelled") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(row["status"], "cancelled");
  // Stops here if nothing was stored, because parsing an empty string would throw.
  ASSERT_FALSE(row["artifacts"].empty());
  EXPECT_EQ(Json::parse(row["artifacts"])[0]["parts"][0]["text"], "so far");
}

}  // namespace
}  // namespace tolvex::testenv
