// Every key of the configuration reaches its user. The walk is driven from
// the configuration's own list of keys (config::KeyPaths), so a key without
// a row fails it. A row either changes its key on the running server through
// POST /config and checks that the next request, the next session or the
// running loop uses the new value, or names the one place that reads the key
// at each use (or, for the few keys nothing reads, says so).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "events/bus.h"
#include "events/event.h"
#include "mcp/manager.h"
#include "mcp/mcp_test_util.h"
#include "operator/operator.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "services/services.h"
#include "settings/key_values.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/server/live_server.h"
#include "support/temp_dir.h"

namespace tolvex::settings {
namespace {

using json::Json;
using test_support::ModelRequest;
using test_support::ModelServer;
using test_support::Reply;

// A peer that answers every request with 500 and records what it got (a
// telemetry collector, a browser service).
Reply Refuse(const ModelRequest&) { return Reply::Raw(500, R"({"error":"refused"})", "application/json"); }
// The peer for both telemetry collectors: it answers 200 with an empty object, so a forwarded
// batch counts as delivered. The four browser peers use Refuse instead, because their rows need
// only the request and not a session.
Reply Accept(const ModelRequest&) { return Reply::Raw(200, "{}", "application/json"); }

// Polls `done` until it holds, for at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  // The limit bounds the polling, not each call of `done`: one that makes an HTTP request can run
  // past the end time before the loop looks at the clock again.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final 20 ms sleep
  // still counts, and `done` runs at least once even with a limit of zero.
  return done();
}

// The one running server, the scripted peers it talks to and the helpers the rows share. Members
// are built in the order they are declared, so the peers exist before the constructor body writes
// their addresses and starts the server. Nothing is reset between rows: settings and recorded
// requests carry over, which is why each row first posts the settings it depends on and looks for
// a fresh mark, a grown count or the latest request.
struct World {
  test_support::TempDir dir{"tolvex-walk"};
  ModelServer model;
  ModelServer collector_a{Accept}, collector_b{Accept};
  ModelServer quill_a{Refuse}, quill_b{Refuse}, steel_a{Refuse}, steel_b{Refuse};
  // Stays null when the node peers are not installed. WebConnected tests for that before any row
  // uses the pointer.
  std::unique_ptr<mcp::testing::HTTPPeer> web;
  test_support::ScopedEnv env;  // what the server was started with
  test_support::RunningServer running;
  // Numbers the chat texts ("walk chat 1", "walk chat 2" and so on), so the model's recorded
  // request for one chat can be told from those of earlier rows.
  int chats = 0;
  int marks = 0;

  World() {
    if (mcp::testing::PeersInstalled()) web = mcp::testing::StartFixtureHTTP();
    // Everything a capability starts is off: each row switches on what it
    // walks.
    Json cfg = {{"agent",
                 {{"id", "walk-agent"},
                  {"name", "Walk"},
                  {"llm", {{"provider", "ollama"}, {"model", "m"}, {"tools", Json::array()}}},
                  {"mcp", {{"enabled", false}}},
                  {"filesystem", {{"enabled", false}}},
                  {"telemetry", {{"enabled", false}}}}}};
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the server below reads the directory.
    std::ofstream(dir.File("agent-config.json")) << cfg.dump(2);
    test_support::UseDataDir(env, dir.path());
    // The environment has to be complete before StartServerOrAbort at the end of the constructor:
    // this address makes the server's Ollama provider talk to the scripted model, whose recorded
    // requests OfferedTools and SystemPrompt read.
    env.Set("OLLAMA_BASE_URL", model.URL());
    env.Set("AGENT_API_KEY", std::nullopt);
    // The Gemini embedding service is made (never called) in a memory row.
    env.Set("GEMINI_API_KEY", "walk-key");
    // Both manager timings are shortened before the server starts, so connecting and retrying the
    // fixture server fits well within the 15 seconds WaitFor allows by default.
    mcp::GetExternalServerManager().SetHandshakeDelay(std::chrono::milliseconds(0));
    mcp::GetExternalServerManager().SetRetryInterval(std::chrono::milliseconds(200));
    running = test_support::StartServerOrAbort(dir.path());
  }

  // The server runs in this process, so a row can look at its live objects. MemoryRemadeBy uses
  // this to compare the memory manager before and after a change.
  services::Services& state() { return *running.prepared->state; }

  // Sends one request to the running server. A transport failure is recorded as a test failure and
  // gives back a default response, so the caller goes on and fails on its own check instead of
  // stopping the whole walk.
  http::SimpleResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(running.port) + target;
    req.body = body;
    req.timeout = std::chrono::seconds(60);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : http::SimpleResponse{};
  }
  // A change through the configuration API; true when it was taken.
  bool Post(const Json& body) {
    // The body may hold just the keys to change, since the server merges it into what it has
    // stored; most rows rely on that to change a single key. A refusal is recorded here, so rows
    // can ignore the result and still fail the test.
    auto r = Call("POST", "/config", body.dump());
    EXPECT_EQ(r.status, 200) << body.dump() << "\n" << r.body;
    return r.status == 200;
  }
  // The tool names the model is offered in the next chat.
  std::set<std::string> OfferedTools() {
    // Works by asking the server for a chat and then reading what the server sent to the scripted
    // model. With "stream" false the reply comes back whole, so by then the model has recorded the
    // request.
    const std::string text = "walk chat " + std::to_string(++chats);
    auto r = Call("POST", "/chat", Json{{"message", text}, {"stream", false}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> names;
    // A request with no tools array gives an empty set, the same answer as a chat that offers no
    // tools.
    Json body = model.RequestFor(text);
    if (body.is_object() && body.contains("tools") && body["tools"].is_array()) {
      for (const auto& t : body["tools"]) names.insert(t["function"].value("name", ""));
    }
    return names;
  }
  std::string SystemPrompt() {
    // Goes the same way as OfferedTools, through a chat with a text of its own, but takes the
    // system text of the recorded request. The chat's status is not checked here; a failed chat
    // shows as a prompt that lacks the text the row looks for.
    const std::string text = "walk chat " + std::to_string(++chats);
    Call("POST", "/chat", Json{{"message", text}, {"stream", false}}.dump());
    return model.SystemFor(text);
  }
  // Publishes an event of `category` that carries a fresh mark, and hands
  // back the mark.
  std::string Publish(const std::string& category = "SYSTEM") {
    // The mark travels as the event's thread id, so it ends up in the text of the forwarded batch,
    // where Received finds it. A batch left over from an earlier row cannot match.
    const std::string mark = "walk-mark-" + std::to_string(++marks);
    auto ev = events::NewEvent(category, "walk", "info");
    ev.thread_id = mark;
    EXPECT_FALSE(events::GetEventBus().Publish(std::move(ev)));
    return mark;
  }
  // The request of `peer` whose body holds `text` (waits for it).
  std::optional<ModelRequest> Received(ModelServer& peer, const std::string& text) {
    // Searches the raw request, so the mark may stand anywhere in it. The match is copied out and
    // stays valid after the peer records more. When nothing arrives within WaitFor's default limit
    // the result is empty, which the rows turn into a failure.
    std::optional<ModelRequest> found;
    WaitFor([&] {
      for (auto& r : peer.Requests()) {
        if (r.raw.find(text) != std::string::npos) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The external tools /mcp/external/tools lists for a server.
  size_t ListedTools(const std::string& server) {
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
    // object, so it counts as 0 tools.
    Json j = Json::parse(Call("GET", "/mcp/external/tools").body, nullptr, false);
    size_t n = 0;
    if (j.is_object() && j.contains("tools") && j["tools"].is_array()) {
      // The comparison gives a bool that is added as 0 or 1: two tools of "web" and one of another
      // server make 2 for "web".
      for (const auto& t : j["tools"]) n += t.value("server_name", "") == server;
    }
    return n;
  }
  // Asks the browser provider in force for a session (it may fail: the
  // services answer 500); what counts is where the request went.
  void NewSession() { (void)operator_::CreateSessionWithData("walk-agent", "about:blank", false, ""); }
  // The session requests a browser service got so far.
  static size_t SessionPosts(ModelServer& peer) {
    // The peers keep their requests from row to row, so a bare count proves nothing. Callers take
    // it just before the change and check that it has grown after NewSession.
    size_t n = 0;
    for (auto& r : peer.Requests()) n += r.method == "POST" && r.path.find("sessions") != std::string::npos;
    return n;
  }
};

// Built at the first call, which the test makes after checking the table, and shared from then on.
// The object is never deleted, so neither the server nor its peers are torn down during static
// destruction.
World& W() {
  static World* w = new World();  // lives as long as the program (its server may still run)
  return *w;
}

// ---- the live rows ----------------------------------------------------------------------
// Each sets up its capability as it needs it, changes its key once it runs,
// and answers whether the running server then uses the new value.

// Telemetry forwarding to collector A with these settings, started by the
// switch.
void TelemetryRunning(World& w, Json settings) {
  // Stores the full settings while switched off, then turns on with a body that holds the switch
  // alone; the merge keeps the rest. Going through off stops whatever an earlier row left running,
  // so the forwarder starts from exactly these settings.
  Json off = settings;
  off["enabled"] = false;
  w.Post({{"telemetry", off}});
  w.Post({{"telemetry", {{"enabled", true}}}});
}
// With the default batch size of 1 a single event fills a batch and is sent without waiting for
// the flush interval. The empty category list filters nothing: the rows that use it expect a
// SYSTEM event to arrive. Rows about batching raise the size to 1000, which one event cannot fill.
Json Telemetry(const std::string& endpoint, int batch_size = 1, int flush_interval = 3600,
               Json categories = Json::array()) {
  return {{"endpoint", endpoint},
          {"api_key", "key-1"},
          {"batch_size", batch_size},
          {"flush_interval", flush_interval},
          {"categories", categories}};
}

bool TelemetryEnabled(World& w) {
  TelemetryRunning(w, Telemetry(w.collector_a.URL() + "/collect"));
  return w.Received(w.collector_a, w.Publish()).has_value();
}

bool TelemetryEndpoint(World& w) {
  // Switched on without an endpoint, it starts once given one.
  w.Post({{"telemetry", {{"enabled", false}}}});
  // Here telemetry is on but has nowhere to send. The next post gives the endpoint alone, so a
  // delivery shows that forwarding starts without the switch being touched again.
  Json empty = Telemetry("");
  empty["enabled"] = true;
  w.Post({{"telemetry", empty}});
  w.Post({{"telemetry", {{"endpoint", w.collector_a.URL() + "/collect"}}}});
  const bool started = w.Received(w.collector_a, w.Publish()).has_value();
  EXPECT_TRUE(started) << "an endpoint given to telemetry that is on starts no forwarding";
  // A new endpoint while it runs takes the next batch.
  w.Post({{"telemetry", {{"endpoint", w.collector_b.URL() + "/collect"}}}});
  // The mark is looked for at collector B only. An event still sent to A would leave this empty
  // and fail the row.
  const bool moved = w.Received(w.collector_b, w.Publish()).has_value();
  EXPECT_TRUE(moved) << "the next batch did not go to the new endpoint";
  return started && moved;
}

bool TelemetryApiKey(World& w) {
  TelemetryRunning(w, Telemetry(w.collector_b.URL() + "/collect"));
  w.Post({{"telemetry", {{"api_key", "key-2"}}}});
  // Only the request that carries the new mark is examined, so a batch sent earlier with "key-1"
  // cannot decide the result. The null test comes first because nothing may have arrived.
  auto got = w.Received(w.collector_b, w.Publish());
  return got && got->headers.Get("X-API-Key") == "key-2";
}

bool TelemetryBatchSize(World& w) {
  // With a size of 1000 and the long default interval, one event would stay in the buffer. It
  // reaches the collector in time only if the running forwarder takes the new size of 1.
  TelemetryRunning(w, Telemetry(w.collector_b.URL() + "/collect", 1000));
  w.Post({{"telemetry", {{"batch_size", 1}}}});
  return w.Received(w.collector_b, w.Publish()).has_value();
}

bool TelemetryFlushInterval(World& w) {
  // The batch size stays at 1000, so one event never fills a batch. Only the flush timer can send
  // it, and only once the interval has dropped from 3600 to 1.
  TelemetryRunning(w, Telemetry(w.collector_b.URL() + "/collect", 1000, 3600));
  w.Post({{"telemetry", {{"flush_interval", 1}}}});
  return w.Received(w.collector_b, w.Publish()).has_value();
}

bool TelemetryCategories(World& w) {
  // The braces around "SYSTEM" make a JSON array of one string. The event published below is of
  // category CHAT, which this first list leaves out, so its arrival shows that the new list is in
  // force.
  TelemetryRunning(w, Telemetry(w.collector_b.URL() + "/collect", 1, 3600, {"SYSTEM"}));
  w.Post({{"telemetry", {{"categories", {"CHAT"}}}}});
  return w.Received(w.collector_b, w.Publish("CHAT")).has_value();
}

// The browser operator on the Quillmont service A.
void QuillmontAt(World& w, const std::string& base_url, const std::string& key) {
  w.Post({{"operator",
           {{"enabled", true},
            {"browser_provider", "quillmont"},
            {"quillmont", {{"api_key", key}, {"base_url", base_url}}}}}});
}

bool QuillmontBaseURL(World& w) {
  QuillmontAt(w, w.quill_a.URL() + "/api", "qm-1");
  // Taken after the operator was pointed at service A and before the change, so any growth at B
  // comes from the session opened below. B answers 500 and the session fails, but the request has
  // been recorded by then.
  const size_t at_b = World::SessionPosts(w.quill_b);
  w.Post({{"operator", {{"quillmont", {{"base_url", w.quill_b.URL() + "/api"}}}}}});
  w.NewSession();
  return World::SessionPosts(w.quill_b) > at_b;
}

bool QuillmontKey(World& w) {
  QuillmontAt(w, w.quill_a.URL() + "/api", "qm-1");
  w.Post({{"operator", {{"quillmont", {{"api_key", "qm-2"}}}}}});
  w.NewSession();
  // The last request is the one that counts, since service A may also hold requests sent with
  // "qm-1". The check for an empty list has to come before back(), which needs at least one
  // element.
  auto reqs = w.quill_a.Requests();
  return !reqs.empty() && reqs.back().headers.Get("X-API-Key") == "qm-2";
}

// The counterpart of QuillmontAt for Steel: it names the provider, key and address together, so
// the rows that use it do not depend on what an earlier row left in the section.
void SteelAt(World& w, const std::string& base_url, const std::string& key) {
  w.Post({{"operator",
           {{"enabled", true}, {"browser_provider", "steel"}, {"steel", {{"api_key", key}, {"base_url", base_url}}}}}});
}

bool SteelBaseURL(World& w) {
  SteelAt(w, w.steel_a.URL(), "st-1");
  const size_t at_b = World::SessionPosts(w.steel_b);
  w.Post({{"operator", {{"steel", {{"base_url", w.steel_b.URL()}}}}}});
  w.NewSession();
  return World::SessionPosts(w.steel_b) > at_b;
}

bool SteelKey(World& w) {
  SteelAt(w, w.steel_a.URL(), "st-1");
  w.Post({{"operator", {{"steel", {{"api_key", "st-2"}}}}}});
  w.NewSession();
  auto reqs = w.steel_a.Requests();
  // Steel's key is looked for in its own header, Steel-Api-Key, where the Quillmont row reads
  // X-API-Key.
  return !reqs.empty() && reqs.back().headers.Get("Steel-Api-Key") == "st-2";
}

bool BrowserProvider(World& w) {
  SteelAt(w, w.steel_a.URL(), "st-1");
  w.Post({{"operator", {{"quillmont", {{"api_key", "qm-1"}, {"base_url", w.quill_a.URL() + "/api"}}}}}});
  // The Quillmont settings are already stored, but Steel is still the provider in force. Counting
  // at this point leaves the change of browser_provider as the only thing that can send the next
  // session to Quillmont.
  const size_t at_a = World::SessionPosts(w.quill_a);
  w.Post({{"operator", {{"browser_provider", "quillmont"}}}});
  w.NewSession();
  return World::SessionPosts(w.quill_a) > at_a;
}

// A provider that is not reached over the network here: the provider in
// force is made afresh from the changed section.
bool ProviderRemadeBy(World& w, const Json& setup, const Json& change) {
  // Posts the setup, remembers the provider, posts the change and compares the two by identity,
  // not by content. No provider before or after the change gives false, so a setup that makes none
  // cannot pass as a change.
  w.Post({{"operator", setup}});
  auto before = operator_::getProvider();
  if (!before) return false;
  w.Post({{"operator", change}});
  auto after = operator_::getProvider();
  return after && after != before;
}

bool BrowserbaseKey(World& w) {
  return ProviderRemadeBy(
      w, {{"enabled", true}, {"browser_provider", "browserbase"}, {"browserbase", {{"api_key", "bb-1"}}}},
      {{"browserbase", {{"api_key", "bb-2"}}}});
}
// The change names project_id alone. The merge has to keep the api_key of the setup, so the
// provider is made again from both.
bool BrowserbaseProject(World& w) {
  return ProviderRemadeBy(w,
                          {{"enabled", true},
                           {"browser_provider", "browserbase"},
                           {"browserbase", {{"api_key", "bb-1"}, {"project_id", "project-1"}}}},
                          {{"browserbase", {{"project_id", "project-2"}}}});
}
bool CDPURL(World& w) {
  return ProviderRemadeBy(w, {{"enabled", true}, {"browser_provider", "cdp"}, {"cdp", {{"url", "http://127.0.0.1:1"}}}},
                          {{"cdp", {{"url", "http://127.0.0.1:2"}}}});
}

// Looks at the tools offered to the model on both sides of the switch, so a tool that is offered
// regardless of the setting fails the row. It ends with the operator off and therefore stands last
// among the operator's live rows.
bool OperatorEnabled(World& w) {
  w.Post({{"operator", {{"enabled", false}}}});
  const bool off = !w.OfferedTools().count("create_operator_session");
  w.Post({{"operator", {{"enabled", true}}}});
  const bool on = w.OfferedTools().count("create_operator_session") > 0;
  w.Post({{"operator", {{"enabled", false}}}});
  return off && on;
}

// MCP with the fixture server "web" connected over HTTP.
bool WebConnected(World& w, Json server = Json::object()) {
  if (!w.web) {
    ADD_FAILURE() << "node peers not installed (npm ci): the MCP rows cannot run";
    return false;
  }
  // Fields passed in `server` overwrite those of this entry, and new ones are added; the rows here
  // all pass none. Posting the full entry also undoes what the row before did to "web", such as a
  // dead address or enabled set to false.
  Json entry = {{"name", "web"}, {"url", w.web->URL()}, {"enabled", true}};
  entry.update(server);
  w.Post({{"mcp", {{"enabled", true}, {"servers", {entry}}}}});
  // The post can return before the server is connected, so its tools are waited for. The rows
  // check this result first: without a working connection, a later count of 0 would prove nothing.
  return WaitFor([&] { return w.ListedTools("web") > 0; });
}

bool MCPServersEmptied(World& w) {
  if (!WebConnected(w)) return false;
  w.Post({{"mcp", {{"servers", Json::array()}}}});
  const bool unlisted = WaitFor([&] { return w.ListedTools("web") == 0; });
  EXPECT_TRUE(unlisted) << "the servers of an emptied list stay listed";
  const auto offered = w.OfferedTools();
  bool none = true;
  // rfind with position 0 tests for a prefix: "web__echo" matches, "my_web__echo" does not. The
  // tools of an external server are offered under its name followed by two underscores.
  for (const auto& n : offered) none = none && n.rfind("web__", 0) != 0;
  EXPECT_TRUE(none) << "the tools of an emptied list are still offered";
  return unlisted && none;
}

bool MCPServerURL(World& w) {
  if (!WebConnected(w)) return false;
  // The name stays and only the address changes, to a port where no server is expected. The list
  // goes empty only if the manager drops the old connection instead of keeping it because the name
  // is known.
  w.Post({{"mcp", {{"servers", {{{"name", "web"}, {"url", "http://127.0.0.1:1/mcp"}, {"enabled", true}}}}}}});
  return WaitFor([&] { return w.ListedTools("web") == 0; });
}

bool MCPServerEnabled(World& w) {
  if (!WebConnected(w)) return false;
  w.Post({{"mcp", {{"servers", {{{"name", "web"}, {"url", w.web->URL()}, {"enabled", false}}}}}}});
  return WaitFor([&] { return w.ListedTools("web") == 0; });
}

bool MCPServerHeaders(World& w) {
  if (!WebConnected(w)) return false;
  // Capturing starts once the server is connected, so the disconnect found below belongs to the
  // change of headers and not to the setup.
  test_support::LogCapture log;
  w.Post(
      {{"mcp",
        {{"servers", {{{"name", "web"}, {"url", w.web->URL()}, {"enabled", true}, {"headers", {{"X-Walk", "2"}}}}}}}}});
  // Connected afresh: the old connection goes, a new one lists the tools.
  return WaitFor([&] { return log.Contains("🔌 MCP External [web]: Disconnected"); }) &&
         WaitFor([&] { return w.ListedTools("web") > 0; });
}

bool MCPEnabled(World& w) {
  if (!WebConnected(w)) return false;
  w.Post({{"mcp", {{"enabled", false}}}});
  const bool unlisted = WaitFor([&] { return w.ListedTools("web") == 0; });
  EXPECT_TRUE(unlisted) << "MCP switched off still lists its tools";
  // The listing alone could be empty while the manager still tries to connect. So the manager
  // itself, reachable because the server runs in this process, must hold no server names and have
  // ended its retry loop.
  auto& manager = mcp::GetExternalServerManager();
  const bool stopped = WaitFor([&] { return manager.GetServerNames().empty() && !manager.RetryLoopRunning(); });
  EXPECT_TRUE(stopped) << "MCP switched off still holds or retries its servers";
  return unlisted && stopped;
}

bool MCPWebhooks(World& w) {
  w.Post({{"mcp", {{"enabled", true}, {"webhooks", {"stripe"}}, {"servers", Json::array()}}}});
  const bool offered = w.OfferedTools().count("subscribe") > 0;
  // The answer was taken before this post, which empties the list again so that "subscribe" is not
  // tied to a leftover webhook in later chats.
  w.Post({{"mcp", {{"webhooks", Json::array()}}}});
  return offered;
}

bool MCPCredential(World& w) {
  // MCP is switched on again here because the mcp.enabled row, which runs before this one, leaves
  // it off. The second post then changes the id under the same map key, "gh", and the next chat's
  // prompt must show the new one.
  w.Post({{"mcp", {{"enabled", true}, {"credentials", {{"gh", {{"credential_id", "cred-walk-1"}}}}}}}});
  w.Post({{"mcp", {{"credentials", {{"gh", {{"credential_id", "cred-walk-2"}}}}}}}});
  return w.SystemPrompt().find("ID cred-walk-2") != std::string::npos;
}

bool FilesEnabled(World& w) {
  w.Post({{"filesystem", {{"enabled", true}}}});
  const auto offered = w.OfferedTools();
  // Each name is checked even after one is missing, so a single run reports all the missing tools.
  bool all = true;
  for (const char* name : {"list_files", "get_file", "delete_file", "search_files"}) {
    const bool has = offered.count(name) > 0;
    EXPECT_TRUE(has) << name << " is not offered while the file store is on";
    all = all && has;
  }
  return all;
}

// Memory on with the Ollama embedding service of the scripted model; the
// change of `key` makes the manager (and its embedding service) afresh.
bool MemoryRemadeBy(World& w, const Json& change) {
  // Posts the whole baseline at each call, which undoes the change of the row before. The first
  // memory row leaves the model at "embed-2"; here it goes back to "embed-1", so the next row
  // again differs from the baseline in one key only.
  w.Post({{"memory",
           {{"enabled", true},
            {"embedding_provider", "ollama"},
            {"ollama_url", w.model.URL()},
            {"embedding_model", "embed-1"},
            {"embedding_dimensions", 0}}}});
  auto before = w.state().memory.Get();
  if (!before) return false;
  w.Post({{"memory", change}});
  auto after = w.state().memory.Get();
  // A manager that merely took over new settings would be the same object and fail this. The keys
  // listed under UpdateSettings in the table are the ones that do not need a new manager.
  return after && after != before;
}

bool SkillInstructions(World& w) {
  w.Post({{"skills",
           {{"enabled", true},
            {"definitions", {{{"name", "walker"}, {"instructions", "WALK-STEP-1"}, {"enabled", true}}}}}}});
  // Gives the name and the new text but leaves out "enabled". The row therefore also needs the
  // skill to stay on when an entry is posted without that field.
  w.Post({{"skills", {{"definitions", {{{"name", "walker"}, {"instructions", "WALK-STEP-2"}}}}}}});
  return w.SystemPrompt().find("WALK-STEP-2") != std::string::npos;
}

bool PeerList(World& w) {
  // Joins the ids with a comma after each, so the comparisons below are exact: "peer-1," means
  // that one agent is listed and no other. A reply that cannot be parsed gives the empty string.
  auto peers = [&]() {
    Json j = Json::parse(w.Call("GET", "/discovery/agents").body, nullptr, false);
    std::string ids;
    if (j.is_object() && j.contains("agents") && j["agents"].is_array()) {
      for (const auto& a : j["agents"]) ids += a.value("id", "") + ",";
    }
    return ids;
  };
  w.Post({{"agents",
           {{"enabled", true},
            {"discovery_method", "manual"},
            {"available_agents", {{{"id", "peer-1"}, {"url", "http://127.0.0.1:1"}, {"enabled", true}}}}}}});
  if (!WaitFor([&] { return peers() == "peer-1,"; })) return false;
  w.Post({{"agents", {{"available_agents", {{{"id", "peer-2"}, {"url", "http://127.0.0.1:1"}, {"enabled", true}}}}}}});
  // The result is taken before the agent network is switched off, since that switch may change the
  // list as well.
  const bool moved = WaitFor([&] { return peers() == "peer-2,"; });
  w.Post({{"agents", {{"enabled", false}}}});
  return moved;
}

// ---- the table --------------------------------------------------------------------------

struct Row {
  // The path as config::KeyPaths writes it: "[]" stands for the entries of a list and "{}" for
  // those of a map, as in mcp.servers[].url and mcp.credentials{}.name. It has to match exactly,
  // or the test reports both a key without a row and a row without a key.
  std::string key;
  // A live check, or the one place that reads the key at each use, or why
  // nothing reads it.
  std::function<bool(World&)> live;
  std::string reader;
  bool unread = false;
};

// Collects the rows in the order they are added, which is also the order in which the test runs
// the live ones. Live rows carry a check and no text; the others carry a text and an empty
// function, and the test tells them apart by that.
struct Table {
  std::vector<Row> rows;
  void Live(const std::string& key, std::function<bool(World&)> check) {
    rows.push_back({key, std::move(check), "", false});
  }
  void Reads(const std::string& where, std::initializer_list<const char*> keys) {
    // Each key gets a row of its own with the same text, so a key named twice, in one list or in
    // two, is counted twice and fails the test.
    for (const char* k : keys) rows.push_back({k, nullptr, where, false});
  }
  void Unread(const std::string& why, std::initializer_list<const char*> keys) {
    for (const char* k : keys) rows.push_back({k, nullptr, why, true});
  }
};

// The live rows run in this order on one server, so moving one can change what it starts from. A
// key added to the configuration needs exactly one entry here, and a key removed from it must go
// from here too.
Table Rows() {
  Table t;
  // Telemetry: the forwarder is made from the section.
  t.Live("telemetry.enabled", TelemetryEnabled);
  t.Live("telemetry.endpoint", TelemetryEndpoint);
  t.Live("telemetry.api_key", TelemetryApiKey);
  t.Live("telemetry.batch_size", TelemetryBatchSize);
  t.Live("telemetry.flush_interval", TelemetryFlushInterval);
  t.Live("telemetry.categories", TelemetryCategories);

  // The browser operator: the provider is made from the section.
  t.Live("operator.quillmont.base_url", QuillmontBaseURL);
  t.Live("operator.quillmont.api_key", QuillmontKey);
  t.Live("operator.steel.base_url", SteelBaseURL);
  t.Live("operator.steel.api_key", SteelKey);
  t.Live("operator.browser_provider", BrowserProvider);
  t.Live("operator.browserbase.api_key", BrowserbaseKey);
  t.Live("operator.browserbase.project_id", BrowserbaseProject);
  t.Live("operator.cdp.url", CDPURL);
  t.Live("operator.enabled", OperatorEnabled);
  // Rows of this kind are not exercised. The test checks only that the key exists, that it has one
  // row and that the text is not empty, so the text has to be corrected by hand when the reader of
  // a key moves.
  t.Reads("each session's creation (operator CreateSessionWithData, CreateOperatorSession)",
          {"operator.test_mode", "operator.display_width", "operator.display_height", "operator.proxy",
           "operator.proxy_country"});
  t.Unread("kept in the record and the file; no navigation is checked against them",
           {"operator.allowed_domains", "operator.blocked_domains"});

  // MCP: the servers are connected from the section.
  t.Live("mcp.webhooks", MCPWebhooks);
  // The row for the name takes the only named server out of the list, which must end both its
  // listing and the offer of its tools.
  t.Live("mcp.servers[].name", MCPServersEmptied);
  t.Live("mcp.servers[].url", MCPServerURL);
  t.Live("mcp.servers[].enabled", MCPServerEnabled);
  t.Live("mcp.servers[].headers", MCPServerHeaders);
  t.Live("mcp.enabled", MCPEnabled);
  t.Live("mcp.credentials{}.credential_id", MCPCredential);
  t.Reads("each chat's system prompt (mcp CredentialsSection)",
          {"mcp.credentials{}.provider", "mcp.credentials{}.name"});
  t.Reads("each call of the subscription service (mcp subscriptions: a fresh copy per call)",
          {"mcp.base_url", "mcp.api_key", "mcp.test_mode"});
  t.Reads("each connection of a server (mcp Manager::ConnectServer); set in the configuration file only",
          {"mcp.servers[].type", "mcp.servers[].command", "mcp.servers[].args", "mcp.servers[].env"});
  t.Unread("kept for config_set; every connected server's tools are offered", {"mcp.tools"});

  // The file store.
  t.Live("filesystem.enabled", FilesEnabled);
  t.Reads("each use of the file manager (FileManager::Section, a fresh copy)",
          {"filesystem.max_file_size", "filesystem.max_total_size", "filesystem.auto_extract",
           "filesystem.min_extract_size", "filesystem.deduplication", "filesystem.auto_cleanup",
           "filesystem.retention_days", "filesystem.allowed_types"});
  t.Unread("there is no removal of orphaned files", {"filesystem.cleanup_orphans"});

  // Memory: the embedding service is made with the manager.
  t.Live("memory.embedding_model", [](World& w) { return MemoryRemadeBy(w, {{"embedding_model", "embed-2"}}); });
  // The added slash makes the address a different text that still leads to the same scripted
  // model, so the setting changes without pointing the embedding service elsewhere.
  t.Live("memory.ollama_url", [](World& w) { return MemoryRemadeBy(w, {{"ollama_url", w.model.URL() + "/"}}); });
  t.Live("memory.embedding_dimensions", [](World& w) { return MemoryRemadeBy(w, {{"embedding_dimensions", 8}}); });
  t.Live("memory.embedding_provider", [](World& w) {
    // Making the Gemini service relies on the key World put in the environment. The result is kept
    // first and memory is then switched off, so the later chats of the walk do not call that
    // service.
    const bool remade = MemoryRemadeBy(w, {{"embedding_provider", "gemini"}});
    w.Post({{"memory", {{"enabled", false}}}});
    return remade;
  });
  t.Reads("the running manager's settings, replaced at every saved change (MemoryManager::UpdateSettings)",
          {"memory.enabled", "memory.decision_model", "memory.max_memories_per_query", "memory.min_importance",
           "memory.min_similarity", "memory.auto_prune", "memory.max_memories", "memory.decision_provider",
           "memory.decision_mode", "memory.novelty_threshold", "memory.min_sentence_words", "memory.skip_questions",
           "memory.auto_extract_memories", "memory.auto_ingest_files", "memory.ingest_types", "memory.chunk_size",
           "memory.chunk_overlap", "memory.document_importance"});

  // Skills: the manager is initialised from the section at every saved
  // change.
  t.Live("skills.definitions[].instructions", SkillInstructions);
  t.Reads("the skills manager, initialised from the section at every saved change (skills Reconfigure)",
          {"skills.enabled", "skills.definitions[].name", "skills.definitions[].description",
           "skills.definitions[].icon", "skills.definitions[].category", "skills.definitions[].tags",
           "skills.definitions[].tools", "skills.definitions[].enabled"});

  // The agent network: discovery and the client are made afresh from the
  // section when it changes (agents Reconfigure).
  t.Live("agents.available_agents[].id", PeerList);
  t.Reads("discovery and the agent client, made afresh when the section changes (agents Reconfigure)",
          {"agents.enabled",
           "agents.mode",
           "agents.group",
           "agents.discovery_method",
           "agents.file_registry_path",
           "agents.gossip_seed",
           "agents.gossip_port",
           "agents.refresh_interval",
           "agents.available_agents[].name",
           "agents.available_agents[].description",
           "agents.available_agents[].url",
           "agents.available_agents[].api_key",
           "agents.available_agents[].capabilities",
           "agents.available_agents[].mcp_servers",
           "agents.available_agents[].tags",
           "agents.available_agents[].enabled",
           "agents.available_agents[].timeout",
           "agents.available_agents[].features",
           "agents.available_agents[].skills[].id",
           "agents.available_agents[].skills[].name",
           "agents.available_agents[].skills[].description",
           "agents.available_agents[].skills[].tags",
           "agents.available_agents[].skills[].examples",
           "agents.available_agents[].a2a_capabilities.streaming",
           "agents.available_agents[].a2a_capabilities.push_notifications",
           "agents.available_agents[].a2a_capabilities.input_modes",
           "agents.available_agents[].a2a_capabilities.output_modes",
           "agents.settings.default_timeout",
           "agents.settings.retry_count",
           "agents.settings.retry_delay",
           "agents.settings.allow_recursive_calls",
           "agents.settings.max_call_depth",
           "agents.settings.track_call_chain",
           "agents.settings.call_ttl",
           "agents.settings.circuit_breaker.enabled",
           "agents.settings.circuit_breaker.failure_threshold",
           "agents.settings.circuit_breaker.reset_after",
           "agents.settings.circuit_breaker.open_duration"});
  t.Reads("each chat's peer section (IsAgentInjectionEnabled)", {"agents.inject_into_prompt"});
  t.Unread("not read by any subsystem", {"agents.settings.max_context_messages"});

  // Tasks, the scheduler and reflection.
  t.Reads(
      "each chat's tool set and each task tool call (derived tool names; the task tools' copy per call)",
      {"tasks.enabled", "tasks.allow_scheduling", "tasks.allow_recurring", "tasks.max_tasks", "tasks.auto_execute"});
  t.Reads("the scheduler, restarted with the section when it changes or is given (autonomy Reconfigure)",
          {"scheduler.enabled", "scheduler.interval", "scheduler.max_tasks"});
  t.Reads("the reflection cycle, restarted with the section when it changes or is given (autonomy Reconfigure)",
          {"reflection.enabled", "reflection.interval", "reflection.prompt", "reflection.after_task",
           "reflection.conversation_min", "reflection.lookback_hours"});

  // The chat road: a fresh copy per request and per turn.
  t.Reads("each chat (the configuration copy of the request; GetLLMConfig per turn)",
          {"id",
           "name",
           "description",
           "test_mode",
           "setup_mode",
           "public_url",
           "llm.provider",
           "llm.model",
           "llm.base_url",
           "llm.max_tokens",
           "llm.max_turns",
           "llm.temperature",
           "llm.system_prompt",
           "llm.tools",
           "llm.builtin_tools[].type",
           "llm.builtin_tools[].name",
           "llm.builtin_tools[].max_uses",
           "llm.builtin_tools[].allowed_domains",
           "llm.builtin_tools[].blocked_domains",
           "llm.builtin_tools[].user_location.type",
           "llm.builtin_tools[].user_location.city",
           "llm.builtin_tools[].user_location.region",
           "llm.builtin_tools[].user_location.country",
           "llm.builtin_tools[].user_location.timezone",
           "llm.builtin_tools[].citations.enabled",
           "llm.builtin_tools[].max_content_tokens",
           "llm.builtin_tools[].display_width_px",
           "llm.builtin_tools[].display_height_px",
           "llm.builtin_tools[].display_number",
           "llm.vision.enabled",
           "llm.vision.max_images",
           "llm.vision.max_image_size",
           "llm.vision.allowed_types",
           "llm.vision.resize_images",
           "llm.vision.max_dimension",
           "llm.vision.pdf.enabled",
           "llm.vision.pdf.max_file_size",
           "llm.vision.pdf.max_pages",
           "llm.vision.pdf.allow_urls",
           "llm.parallel_tools.enabled",
           "llm.parallel_tools.max_concurrent",
           "llm.tool_loading.mode",
           "llm.tool_loading.strategy",
           "llm.tool_loading.always_load",
           "llm.tool_loading.max_tools",
           "llm.tool_loading.regex.rules[].pattern",
           "llm.tool_loading.regex.rules[].tools",
           "llm.tool_loading.bm25.top_k",
           "llm.tool_loading.bm25.threshold",
           "llm.tool_loading.keyword.rules[].keywords",
           "llm.tool_loading.keyword.rules[].tools",
           "context.max_messages",
           "context.max_tokens",
           "context.keep_images",
           "context.compaction.enabled",
           "context.compaction.trigger_ratio",
           "context.compaction.keep_recent",
           "context.compaction.summary_max_tokens",
           "context.compaction.model",
           "context.summary_model",
           "version"});
  t.Reads("each voice connection (the voice server's copy per session)",
          {"realtime.enabled", "realtime.provider", "realtime.model", "realtime.gemini_model", "realtime.voice",
           "realtime.gemini_voice", "realtime.vad_type", "realtime.google_search", "realtime.stt.provider",
           "realtime.stt.model", "realtime.stt.language", "realtime.stt.base_url", "realtime.tts.provider",
           "realtime.tts.voice", "realtime.tts.model", "realtime.tts.speed", "realtime.tts.sample_rate",
           "realtime.tts.stability", "realtime.tts.similarity"});
  t.Reads("each agent card and A2A request (a2a card and server, a copy per request)",
          {"a2a.enabled", "a2a.push_notifications"});
  return t;
}

// The stored texts of every key the field tables mark as a secret (a map of
// secrets gives each of its values), by path.
std::map<std::string, std::vector<std::string>> StoredSecrets() {
  // Encodes the stored configuration as the file holds it, with the real values where GET would
  // show placeholders. The "agent" part is copied into a value on purpose: a reference would point
  // into the parsed temporary, which is gone after this line.
  const Json stored = Json::parse(config::EncodeFile(*config::GetConfig().Stored()))["agent"];
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& path : config::SecretKeyPaths()) {
    for (const auto& [place, v] : testing::ValuesAt(stored, path)) {
      // An empty string means that no secret is set and is left out. An object adds each of its
      // values under the one path, so {"X-Walk": "2"} adds "2".
      if (v->is_string() && !v->get<std::string>().empty()) out[path].push_back(v->get<std::string>());
      if (v->is_object()) {
        for (const auto& m : *v) out[path].push_back(m.get<std::string>());
      }
    }
  }
  return out;
}

// Every secret the walk stored reads back as the placeholder, wherever it
// stands, and what GET shows, posted back, keeps each of them: both follow
// from the mark in the field tables (config::SecretKeyPaths).
void SecretsAreHiddenAndKept(World& w) {
  // Has to run after the live rows, since it is their keys that are compared here. The function
  // returns void because the ASSERT macros need that; a failed one leaves this function only.
  const auto before = StoredSecrets();
  // Without any stored secret the comparison at the end would hold between two empty maps and show
  // nothing.
  EXPECT_FALSE(before.empty()) << "the walk stored no secret to look for";
  auto got = w.Call("GET", "/config");
  ASSERT_EQ(got.status, 200);
  const Json shown = Json::parse(got.body);
  for (const auto& path : config::SecretKeyPaths()) {
    for (const auto& [place, v] : testing::ValuesAt(shown, path)) {
      if (v->is_object()) {
        for (const auto& m : *v) EXPECT_EQ(m, config::kSecretPlaceholder) << path;
      } else {
        // A single secret may also read as the empty string, which is how an unset one looks.
        // Within a map each value must be the placeholder.
        EXPECT_TRUE(*v == "" || *v == config::kSecretPlaceholder) << path << ": " << v->dump();
      }
    }
  }
  ASSERT_TRUE(w.Post(shown));
  // Compares the whole map of paths and values, so a secret that was lost, changed or overwritten
  // by the placeholder itself shows up as a difference.
  EXPECT_EQ(StoredSecrets(), before);
}

// First compares the table with the configuration's own keys in both directions, then runs the
// live rows on the shared server, and last checks the secrets those rows left behind. Apart from
// an empty key list, mismatches are recorded without stopping, so one run reports all of them.
TEST(ConfigEveryKey, EachKeyReachesItsUser) {
  const Table table = Rows();
  const std::vector<std::string> keys = config::KeyPaths();
  ASSERT_FALSE(keys.empty());

  // Every key of the configuration has exactly one row, and every row a key.
  std::map<std::string, int> rows;
  for (const auto& r : table.rows) ++rows[r.key];
  const std::set<std::string> known(keys.begin(), keys.end());
  for (const auto& k : keys) {
    // Looking up a key without a row inserts it with a count of 0, so the message reads "has 0
    // rows". The loop below then visits that key too, but finds it among the known ones.
    EXPECT_EQ(rows[k], 1) << "the key " << k << " has " << rows[k] << " rows: each key needs exactly one";
  }
  for (const auto& [k, n] : rows) {
    EXPECT_TRUE(known.count(k)) << "a row for " << k << ", which the configuration does not have";
  }

  // The live rows, in order, on one running server.
  World& w = W();
  std::vector<std::string> failed;
  for (const auto& r : table.rows) {
    if (!r.live) {
      EXPECT_FALSE(r.reader.empty()) << r.key;
      continue;
    }
    // Adds the key to each failure recorded while its row runs, including those from shared
    // helpers such as Post and Call, which do not know which row called them.
    SCOPED_TRACE(r.key);
    const bool ok = r.live(w);
    EXPECT_TRUE(ok) << "a live change of " << r.key << " did not reach its user";
    // Lists only the rows that returned false. A row that returns true after a failed expectation
    // in a helper still fails the test, but is named by the trace and not in this list.
    if (!ok) failed.push_back(r.key);
  }
  std::string list;
  for (const auto& k : failed) list += (list.empty() ? "" : ", ") + k;
  EXPECT_TRUE(failed.empty()) << "keys whose live change did not reach their user: " << list;

  SecretsAreHiddenAndKept(w);
}

}  // namespace
}  // namespace tolvex::settings
