// /chat end to end over real HTTP: the chat handler served on 127.0.0.1:0,
// talking to a scripted OpenAI-compatible provider ("ollama") that is itself
// a local HTTP server streaming chat-completions chunks.
#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/tracker.h"
#include "autonomy/capability.h"
#include "chat/handler.h"
#include "config/config.h"
#include "mcp/capability.h"
#include "mcp/section/section.h"
#include "memory/section/section.h"
#include "migrations/schema.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "providers/openai_compat/client.h"
#include "providers/registry.h"
#include "re2/re2.h"
#include "server/banner.h"
#include "server/capabilities.h"
#include "server/middleware.h"
#include "server/routes.h"
#include "services/chat.h"
#include "services/services.h"
#include "services/threads/store.h"
#include "stream/tool_route.h"
#include "support/model_server.h"
#include "support/model_stream.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolvex::chat {
namespace {

using json::Json;
using server::AuthMiddleware;
using test_support::MakeTempDir;
using EnvVar = test_support::ScopedEnv;

using test_support::Chunk;
using test_support::FinishChunk;
using test_support::kDone;
using test_support::TextChunk;
using test_support::ToolCallChunk;
using test_support::UsageChunk;

// The scripted model as these tests read it: each request as its body,
// with the path it was sent to under "_path". A pushed reply is a raw body,
// and optionally a stall after it until the caller goes away.
class FakeProvider : public test_support::ModelServer {
 public:
  std::string BaseURL() const { return URL(); }
  std::vector<Json> Requests() {
    std::vector<Json> out;
    for (const auto& r : ModelServer::Requests()) {
      Json body = r.body;
      body["_path"] = r.path;
      out.push_back(std::move(body));
    }
    return out;
  }
  bool WaitStalled(std::chrono::seconds limit) { return WaitHeld(limit); }
  // Called with each request's body before the reply is written.
  void OnRequest(std::function<void(const Json&)> f) {
    ModelServer::OnRequest([f = std::move(f)](const test_support::ModelRequest& r) { f(r.body); });
  }
};

// The store as the chat handler sees it, counting what reaches it: each
// SaveBatch is one durable commit.
class CountingSaver : public services::threads::MessageSaver {
 public:
  explicit CountingSaver(std::shared_ptr<services::threads::MessageSaver> store) : store_(std::move(store)) {}

  struct Batch {
    bool thread;
    std::vector<std::string> roles;
    bool operator==(const Batch& o) const { return thread == o.thread && roles == o.roles; }
  };
  std::vector<Batch> Batches() {
    std::lock_guard<std::mutex> lk(mu_);
    return batches_;
  }
  // Writes that are not batches (each its own commit), and reads.
  int SingleWrites() const { return single_writes_.load(); }
  int Reads() const { return reads_.load(); }
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    batches_.clear();
    single_writes_ = 0;
    reads_ = 0;
  }

  Result<std::string> CreateThread(const std::string& title) override {
    ++single_writes_;
    return store_->CreateThread(title);
  }
  Result<std::vector<services::threads::Message>> GetThreadMessages(const std::string& thread_id) override {
    ++reads_;
    return store_->GetThreadMessages(thread_id);
  }
  std::string GetThreadTaskID(const std::string& thread_id) override { return store_->GetThreadTaskID(thread_id); }
  Error MergeThreadMetadata(const std::string& thread_id, const Json& values) override {
    ++single_writes_;
    return store_->MergeThreadMetadata(thread_id, values);
  }
  Error SaveMessage(const std::string& thread_id, const std::string& role, const Json& content,
                    const std::optional<std::string>& model, const Json* metadata) override {
    ++single_writes_;
    return store_->SaveMessage(thread_id, role, content, model, metadata);
  }
  Error UpdateThreadActivity(const std::string& thread_id, const std::string& activity,
                             const std::optional<std::string>& title) override {
    ++single_writes_;
    return store_->UpdateThreadActivity(thread_id, activity, title);
  }
  Error UpdateThreadMetadata(const std::string& thread_id, const Json* metadata) override {
    ++single_writes_;
    return store_->UpdateThreadMetadata(thread_id, metadata);
  }
  Error SaveBatch(const std::optional<services::threads::NewThread>& thread,
                  const std::vector<services::threads::NewMessage>& messages, bool* thread_failed) override {
    Batch b{thread.has_value(), {}};
    for (const auto& m : messages) b.roles.push_back(m.role);
    {
      std::lock_guard<std::mutex> lk(mu_);
      batches_.push_back(std::move(b));
    }
    return store_->SaveBatch(thread, messages, thread_failed);
  }

 private:
  std::shared_ptr<services::threads::MessageSaver> store_;
  std::mutex mu_;
  std::vector<Batch> batches_;
  std::atomic<int> single_writes_{0};
  std::atomic<int> reads_{0};
};

// The tracker of the server, which also notes the id of every request it
// registers (a captured chat names its id only in its reply).
class IdRecordingTracker : public agents::RequestTracker {
 public:
  using agents::RequestTracker::RequestTracker;
  Result<Context> Track(const Context& parent, const std::string& request_id, const std::string& thread_id) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ids_.push_back(request_id);
    }
    return agents::RequestTracker::Track(parent, request_id, thread_id);
  }
  std::vector<std::string> IDs() {
    std::lock_guard<std::mutex> lk(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

class ChatHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir("tolvex-chat"));
    if (!std::getenv("CONFIG_PATH")) test_support::PrivateConfigDir("tolvex-chat");
    SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                    std::chrono::milliseconds(0));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override {
    env_.Set("AGENT_API_KEY", std::nullopt);
    static int n = 0;
    auto opened = migrations::InitDBAt(*dir_ + "/app" + std::to_string(++n) + ".db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = *opened;
    saver_ = services::threads::NewDatabaseMessageSaver(db_);
    agents::RequestTracker::Options opts;
    opts.start_cleanup_loop = false;
    tracker_ = std::make_shared<IdRecordingTracker>(opts);
    SetConfig([](config::AgentConfig&) {});

    counting_ = std::make_shared<CountingSaver>(saver_);
    ChatDeps deps;
    deps.db = db_;
    deps.saver = counting_;
    deps.tracker = tracker_;
    deps.follow_ups = &follow_ups_;
    deps.capabilities = capabilities_;
    providers::AddCompatible(
        deps.providers, "ollama",
        providers::MakeCompatProvider<providers::OllamaProvider>("", provider_.BaseURL() + "/v1", "OLLAMA_BASE_URL"),
        "OLLAMA_BASE_URL");
    providers::AddCompatible(deps.providers, "groq",
                             providers::MakeCompatProvider<providers::GroqProvider>("", "", "GROQ_API_KEY"),
                             "GROQ_API_KEY");
    // Behind the authentication layer, which marks guests, as in the server
    // (whose route table registers /chat key-free).
    chat_ = std::make_unique<http::Server>(
        AuthMiddleware(MakeChatHandler(std::move(deps)), {http::KeyFreeRoute{"", "/chat"}}));
    ASSERT_FALSE(chat_->Listen("127.0.0.1:0"));
    chat_->Start();
  }
  void TearDown() override {
    chat_->Stop();
    follow_ups_.WaitIdle();
    config::GetConfig().Set(config::DefaultAgentConfig());
  }

  // The test configuration: provider "ollama", no summaries possible.
  void SetConfig(const std::function<void(config::AgentConfig&)>& edit) {
    config::AgentConfig cfg = config::DefaultAgentConfig();
    cfg.name = "Tester";
    cfg.llm.provider = "ollama";
    cfg.llm.model = "test-model";
    cfg.llm.tools.clear();
    cfg.section<memory::MemoryConfig>().reset();
    cfg.context.reset();
    edit(cfg);
    config::GetConfig().Set(cfg);
  }

  http::SimpleResponse Post(const std::string& body, http::Headers headers = {}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = URL();
    req.headers = std::move(headers);
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    req.timeout = std::chrono::seconds(60);
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : http::SimpleResponse{};
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(chat_->Port()) + "/chat"; }

  std::vector<services::threads::Message> Messages(const std::string& thread_id) {
    auto m = saver_->GetThreadMessages(thread_id);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : std::vector<services::threads::Message>{};
  }
  std::string ThreadTitle(const std::string& thread_id) {
    auto row = db_->QueryRow("SELECT title FROM threads WHERE id = ?", {db::V(thread_id)});
    return row.ok() && row->has_value() ? (**row).Text(0) : "<none>";
  }
  int ThreadCount() {
    auto row = db_->QueryRow("SELECT COUNT(*) FROM threads");
    return row.ok() && row->has_value() ? static_cast<int>((**row).Int(0)) : -1;
  }

  static std::string* dir_;
  EnvVar env_;  // put back once the handler's server is down
  FakeProvider provider_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<services::threads::DatabaseMessageSaver> saver_;
  std::shared_ptr<CountingSaver> counting_;
  std::shared_ptr<IdRecordingTracker> tracker_;
  // The capabilities the handler asks (none unless a test sets them before
  // SetUp builds the handler).
  services::CapabilityList capabilities_;
  // The follow-up work of this test's chats, as the server owns its own.
  services::FollowUpWork follow_ups_;
  std::unique_ptr<http::Server> chat_;
};
std::string* ChatHandlerTest::dir_ = nullptr;

// The handler with the capabilities that own a request form or a source:
// MCP (webhook deliveries) and tasks (the reflection source).
class ChatOwnedFormsTest : public ChatHandlerTest {
 protected:
  void SetUp() override {
    capabilities_ = {autonomy::MakeAutonomyCapability(), mcp::MakeMCPCapability()};
    ChatHandlerTest::SetUp();
  }
};

// Event lines with their timestamps replaced by "T".
std::vector<std::string> EventLines(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) nl = body.size();
    std::string line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("data: ", 0) != 0) continue;
    RE2::GlobalReplace(&line, R"("timestamp":\d+)", "\"timestamp\":T");
    out.push_back(line);
  }
  return out;
}

TEST_F(ChatHandlerTest, RequestErrors) {
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"GET", "", 405, "Method not allowed\n"},
      {"PUT", "{}", 405, "Method not allowed\n"},
      {"POST", "{bad", 400, "Invalid JSON\n"},
      {"POST", "[1,2]", 400, "Invalid JSON\n"},
      {"POST", R"({"message":"hi","thread_id":5})", 400, "Invalid JSON\n"},
      {"POST", R"({"message":"hi","stream":"yes"})", 400, "Invalid JSON\n"},
      {"POST", R"({"message":5})", 400, "Message must be a string or array of content blocks\n"},
      {"POST", R"({"message":{"text":"x"}})", 400, "Message must be a string or array of content blocks\n"},
      {"POST", R"({"message":true})", 400, "Message must be a string or array of content blocks\n"},
      {"POST", R"({"message":[]})", 400, "At least one content block is required\n"},
      {"POST", R"({"message":["text"]})", 400, "Invalid content block format\n"},
      {"POST", R"({"message":[{"type":"text","text":5}]})", 400, "Invalid content block structure\n"},
      {"POST", R"({"message":[{"type":"tool_use","input":"x"}]})", 400, "Invalid content block structure\n"},
      {"POST", R"({"message":"hi","thread_id":"a\r\nSet-Cookie: x"})", 400, "Invalid thread_id\n"},
      {"POST", R"({"message":"hi","thread_id":"a\u001b[2Jb"})", 400, "Invalid thread_id\n"},
      {"POST", R"({"message":"hi","thread_id":")" + std::string(1025, 'a') + R"("})", 400, "Invalid thread_id\n"},
  };
  for (const auto& c : cases) {
    http::ClientRequest req;
    req.method = c.method;
    req.url = URL();
    req.body = c.body;
    auto r = http::Fetch(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.reply) << c.body;
    EXPECT_FALSE(r->headers.Has("X-Thread-ID")) << c.body;
  }
  // Nothing of the refused requests reached the provider or the threads.
  EXPECT_TRUE(provider_.Requests().empty());
  EXPECT_EQ(ThreadCount(), 0);
}

TEST_F(ChatHandlerTest, ProviderRefusals) {
  SetConfig([](config::AgentConfig& c) { c.llm.provider = "OpenAI"; });
  auto r = Post(R"({"message":"hello there"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Unsupported provider: OpenAI\n");

  SetConfig([](config::AgentConfig& c) { c.llm.provider = "groq"; });
  r = Post(R"({"message":"still saved"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "GROQ_API_KEY not set\n");
  // The user message stays saved in its new thread.
  const std::string thread_id = r.headers.Get("X-Thread-ID");
  ASSERT_FALSE(thread_id.empty());
  auto msgs = Messages(thread_id);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(*msgs[0].content, "still saved");
  EXPECT_TRUE(provider_.Requests().empty());
}

TEST_F(ChatHandlerTest, StreamedChatEventsAndRows) {
  provider_.Push({TextChunk("Hel") + TextChunk("lo!") + FinishChunk("stop") + UsageChunk(12, 3) + kDone});
  auto r = Post(R"({"message":"Say hello"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  const std::string thread_id = r.headers.Get("X-Thread-ID");
  const std::string request_id = r.headers.Get("X-Request-ID");
  const std::string trace_id = r.headers.Get("X-Trace-ID");
  ASSERT_FALSE(thread_id.empty());
  EXPECT_TRUE(RE2::FullMatch(request_id, R"(req_[A-Z2-7]{8}_[A-Z2-7]{6})")) << request_id;
  EXPECT_TRUE(RE2::FullMatch(trace_id, R"(trace_[0-9a-f-]{12})")) << trace_id;

  const std::vector<std::string> want{
      R"(data: {"type":"start","content":"","timestamp":T})",
      R"(data: {"type":"thread_id","thread_id":")" + thread_id + R"(","timestamp":T})",
      R"(data: {"type":"request_id","request_id":")" + request_id + R"(","timestamp":T})",
      R"(data: {"type":"content","content":"Hel","timestamp":T})",
      R"(data: {"type":"content","content":"lo!","timestamp":T})",
      R"(data: {"type":"usage","input_tokens":12,"output_tokens":3,"total_tokens":15,"timestamp":T})",
      R"(data: {"type":"stop","content":"","timestamp":T})",
      R"(data: {"type":"done","content":"","timestamp":T})",
  };
  EXPECT_EQ(EventLines(r.body), want) << r.body;

  // Thread, rows, trace.
  EXPECT_EQ(ThreadTitle(thread_id), "Say hello");
  auto msgs = Messages(thread_id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(*msgs[0].content, "Say hello");
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(*msgs[1].content, "Hello!");
  auto trace = db_->QueryRow("SELECT source, status, thread_id FROM traces WHERE id = ?", {db::V(trace_id)});
  ASSERT_TRUE(trace.ok() && trace->has_value());
  EXPECT_EQ((**trace).Text(0), "chat");
  EXPECT_EQ((**trace).Text(1), "ok");
  EXPECT_EQ((**trace).Text(2), thread_id);
  auto req = tracker_->Snapshot(request_id);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->status, agents::kStatusCompleted);

  // The provider got the system prompt first and the user's message last.
  auto sent = provider_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["_path"], "/v1/chat/completions");
  EXPECT_EQ(sent[0]["model"], "test-model");
  const auto& m = sent[0]["messages"];
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0]["role"], "system");
  EXPECT_EQ(m.back()["role"], "user");
  EXPECT_EQ(m.back()["content"], "Say hello");

  // A second request in the same thread carries the history and keeps the title.
  provider_.Push({TextChunk("Again") + FinishChunk("stop") + kDone});
  auto r2 = Post(Json{{"message", "Once more"}, {"thread_id", thread_id}}.dump());
  ASSERT_EQ(r2.status, 200);
  EXPECT_EQ(r2.headers.Get("X-Thread-ID"), thread_id);
  EXPECT_EQ(Messages(thread_id).size(), 4u);
  EXPECT_EQ(ThreadTitle(thread_id), "Say hello");
  sent = provider_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& m2 = sent[1]["messages"];
  ASSERT_EQ(m2.size(), 4u);  // system, user, assistant, user
  EXPECT_EQ(m2[2]["content"], "Hello!");
}

TEST_F(ChatHandlerTest, ToolRoundTrip) {
  SetConfig([](config::AgentConfig& c) { c.llm.tools = {"ping"}; });
  provider_.Push({ToolCallChunk("call_1", "ping", "{}") + FinishChunk("tool_calls") + kDone});
  provider_.Push({TextChunk("Got pong") + FinishChunk("stop") + kDone});
  auto r = Post(R"({"message":"ping it"})");
  ASSERT_EQ(r.status, 200);
  const std::string thread_id = r.headers.Get("X-Thread-ID");
  EXPECT_NE(r.body.find(R"("type":"tool_call")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("type":"tool_result")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("pong"), std::string::npos);
  EXPECT_EQ(EventLines(r.body).back(), R"(data: {"type":"done","content":"","timestamp":T})");

  // The tool was offered, and its result went back to the model.
  auto sent = provider_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].contains("tools"));
  EXPECT_EQ(sent[0]["tools"][0]["function"]["name"], "ping");
  const auto& m = sent[1]["messages"];
  bool saw_result = false;
  for (const auto& msg : m) {
    if (msg["role"] == "tool") {
      saw_result = true;
      EXPECT_EQ(msg["tool_call_id"], "call_1");
      EXPECT_NE(msg.dump().find("pong"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_result) << m.dump();

  // Stored shape: user, assistant with the tool use, tool result, final text.
  auto msgs = Messages(thread_id);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].role, "assistant");
  ASSERT_TRUE(msgs[1].content->is_array());
  EXPECT_EQ((*msgs[1].content).back()["type"], "tool_use");
  EXPECT_EQ(msgs[2].role, "user");
  EXPECT_EQ((*msgs[2].content)[0]["type"], "tool_result");
  EXPECT_EQ(*msgs[3].content, "Got pong");
}

// A capability as a new subsystem writes one: a prompt section, a tool, and
// the route that runs the tool, all through its contribution to each chat;
// an HTTP route that needs no key, a banner flag, its place in start-up, and
// its reaction to a saved configuration change, all declared by itself.
class AlmanacRoute : public stream::ToolRoute {
 public:
  std::string Name() const override { return "almanac"; }
  bool Claims(const std::string& tool, stream::ToolPhase phase) const override {
    return tool == "almanac_lookup" && phase == stream::ToolPhase::kMain;
  }
  void Run(const stream::RouteCall& call, stream::ToolSink& sink) override {
    ++runs;
    stream::ToolAnswer a;
    a.id = call.id;
    a.name = call.name;
    a.input = call.input;
    a.content = "full moon tonight";
    a.text = "full moon tonight";
    a.shown = "full moon tonight";
    a.is_error = false;
    a.signature = call.signature;
    a.label = "almanac";
    sink.Deliver(std::move(a));
  }
  std::atomic<int> runs{0};
};

class AlmanacCapability : public services::Capability {
 public:
  std::string Name() const override { return "almanac"; }
  void ContributeToChat(const services::ChatSetup&, services::ChatContribution& out) override {
    out.sections.push_back({services::PromptPlace::kAfterContext, false, [](const services::PromptReader&) {
                              return std::string("\n\n## Almanac\nAsk the almanac about the moon.");
                            }});
    out.tools.emplace_back(services::ToolGroup::kCapability, [](services::ChatTools& t) {
      tools::ToolDefinition d;
      d.name = "almanac_lookup";
      d.description = "Looks a date up in the almanac";
      d.input_schema = stream::MakeJson(Json{{"type", "object"}, {"properties", Json::object()}});
      t.defs.push_back(std::move(d));
    });
    out.routes.Add(route);
  }
  // After memory, before the file store (at a place no other capability
  // takes: the test finds one).
  services::Places Order() const override { return {.start = start_place}; }
  void Start(services::Services&) override { started = true; }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle(
        "/almanac/moon",
        [this](http::ResponseWriter& w, http::Request& r) {
          guest_asked = IsGuest(r.ctx);
          w.Write("full");
        },
        http::KeyFree("GET"));
    router.Handle("/almanac/edit", [](http::ResponseWriter& w, http::Request&) { w.Write("edited"); });
  }
  // In a section of its own, after every other flag.
  std::vector<services::BannerFlag> BannerFlags() const override { return {{"ALMANAC", banner_place, "Almanac"}}; }
  void Features(services::FeatureFlags& f, services::Services&) override { f.Set("Almanac", started); }
  void Reconfigure(const services::ConfigChange& change) override { renamed_to = change.after.name; }

  std::shared_ptr<AlmanacRoute> route = std::make_shared<AlmanacRoute>();
  int start_place = 25;
  int banner_place = 10;
  bool started = false;
  std::atomic<bool> guest_asked{false};
  std::string renamed_to;
};

class ChatCapabilityTest : public ChatHandlerTest {
 protected:
  void SetUp() override {
    capabilities_ = {almanac_};
    ChatHandlerTest::SetUp();
  }
  std::shared_ptr<AlmanacCapability> almanac_ = std::make_shared<AlmanacCapability>();
};

TEST_F(ChatCapabilityTest, ItsPromptSectionToolAndRouteReachTheChat) {
  provider_.Push({ToolCallChunk("call_1", "almanac_lookup", "{}") + FinishChunk("tool_calls") + kDone});
  provider_.Push({TextChunk("It is a full moon") + FinishChunk("stop") + kDone});
  auto r = Post(R"({"message":"what is the moon doing?","system":"Be brief."})");
  ASSERT_EQ(r.status, 200);
  auto sent = provider_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // The section follows the request's system text in the system prompt.
  const auto& system = sent[0]["messages"][0];
  EXPECT_EQ(system["role"], "system");
  EXPECT_NE(system["content"].get<std::string>().find("Be brief.\n\n## Almanac\nAsk the almanac about the moon."),
            std::string::npos)
      << system.dump();
  // The tool is offered, and its call ran through the capability's route,
  // its answer going back to the model.
  ASSERT_TRUE(sent[0].contains("tools"));
  bool offered = false;
  for (const auto& t : sent[0]["tools"]) offered |= t["function"]["name"] == "almanac_lookup";
  EXPECT_TRUE(offered) << sent[0]["tools"].dump();
  EXPECT_EQ(almanac_->route->runs.load(), 1);
  bool answered = false;
  for (const auto& msg : sent[1]["messages"]) {
    answered |= msg["role"] == "tool" && msg.dump().find("full moon tonight") != std::string::npos;
  }
  EXPECT_TRUE(answered) << sent[1]["messages"].dump();
}

// A start place between those of the capabilities `after` and `before`
// that no capability of `caps` takes; 0 when there is none.
int FreeStartPlaceBetween(const services::CapabilityList& caps, const std::string& after, const std::string& before) {
  int low = 0, high = 0;
  std::set<int> taken;
  for (const auto& cap : caps) {
    const int place = cap->Order().start;
    taken.insert(place);
    if (cap->Name() == after) low = place;
    if (cap->Name() == before) high = place;
  }
  for (int place = low + 1; place < high; ++place) {
    if (!taken.count(place)) return place;
  }
  return 0;
}

// The last banner place the flags of `caps` take.
int LastBannerPlace(const services::CapabilityList& caps) {
  int last = 0;
  for (const auto& cap : caps) {
    for (const auto& flag : cap->BannerFlags()) last = std::max(last, flag.place);
  }
  return last;
}

TEST_F(ChatCapabilityTest, ItsKeyFreeRouteBannerFlagStartPlaceAndConfigReaction) {
  // In the server's list, as its one line there would put it, at places no
  // other capability takes.
  services::Services svc;
  svc.capabilities = server::BuildCapabilities();
  almanac_->start_place = FreeStartPlaceBetween(svc.capabilities, "memory", "filesystem");
  ASSERT_GT(almanac_->start_place, 0) << "no free start place between memory and the file store";
  almanac_->banner_place = LastBannerPlace(svc.capabilities) + 1;
  svc.capabilities.push_back(almanac_);
  Error clash = services::CheckCapabilities(svc.capabilities);
  ASSERT_FALSE(clash) << clash.message();

  // Start-up starts it at its place: after memory, before the file store.
  std::vector<std::string> started;
  for (const auto& cap : services::InOrder(svc.capabilities, &services::Places::start)) {
    started.push_back(cap->Name());
  }
  auto at = [&](const std::string& name) { return std::find(started.begin(), started.end(), name) - started.begin(); };
  EXPECT_LT(at("memory"), at("almanac"));
  EXPECT_LT(at("almanac"), at("filesystem"));
  EXPECT_LT(at("filesystem"), static_cast<std::ptrdiff_t>(started.size()));
  almanac_->Start(svc);

  // Its route is served without the key (to a guest), the other one is not.
  EnvVar key("AGENT_API_KEY", "s3cret");
  http::Router router;
  almanac_->RegisterRoutes(router, svc);
  http::Server served(server::BuildServerHandler(router));
  ASSERT_FALSE(served.Listen("127.0.0.1:0"));
  served.Start();
  auto get = [&](const std::string& method, const std::string& path) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(served.Port()) + path;
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r->status : 0;
  };
  EXPECT_EQ(get("GET", "/almanac/moon"), 200);
  EXPECT_TRUE(almanac_->guest_asked.load());
  EXPECT_EQ(get("POST", "/almanac/moon"), 401);
  EXPECT_EQ(get("GET", "/almanac/edit"), 401);
  served.Stop();

  // Its flag lights in a section of its own under the others.
  services::FeatureFlags flags;
  for (const auto& cap : svc.capabilities) {
    if (cap == almanac_) cap->Features(flags, svc);
  }
  const std::string banner =
      server::FormatStartupBanner(":4015", "1.0.0", server::BannerStates(svc.capabilities, flags));
  const size_t communication = banner.find("COMMUNICATION");
  const size_t heading = banner.find("\033[1mALMANAC\033[0m");
  ASSERT_NE(heading, std::string::npos) << banner;
  EXPECT_GT(heading, communication);
  EXPECT_NE(banner.find("\033[32m●\033[0m \033[32mAlmanac\033[0m", heading), std::string::npos) << banner;

  // A saved change reaches it.
  config::AgentConfig before = config::DefaultAgentConfig();
  config::AgentConfig after = before;
  after.name = "Stargazer";
  services::Services just_it;
  just_it.capabilities = {almanac_};
  services::Reconfigure(just_it, {.before = before, .after = after});
  EXPECT_EQ(almanac_->renamed_to, "Stargazer");
}

TEST_F(ChatHandlerTest, CapturedReply) {
  provider_.Push({TextChunk("Hi ") + TextChunk("there") + FinishChunk("stop") + UsageChunk(10, 5) + kDone});
  auto r = Post(R"({"message":"Greet me","stream":false})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["response"], "Hi there");
  EXPECT_EQ(reply["content"], Json::parse(R"([{"type":"text","text":"Hi "},{"type":"text","text":"there"}])"));
  EXPECT_EQ(reply["usage"], Json::parse(R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})"));
  EXPECT_EQ(reply["model"], "test-model");
  EXPECT_EQ(reply["thread_id"], r.headers.Get("X-Thread-ID"));
  EXPECT_EQ(reply["request_id"], r.headers.Get("X-Request-ID"));
  EXPECT_EQ(reply["trace_id"], r.headers.Get("X-Trace-ID"));
  ASSERT_EQ(reply["messages"].size(), 2u);
  EXPECT_EQ(reply["messages"][1]["content"], "Hi there");
  // Keys in byte order, one line feed at the end.
  EXPECT_EQ(r.body.back(), '\n');
  json::OrderedJson ordered;
  ASSERT_TRUE(json::Parse(r.body, &ordered));
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "messages", "model", "request_id", "response", "success",
                                            "thread_id", "trace_id", "usage"}));
  // The stored messages keep their record order.
  std::vector<std::string> mkeys;
  for (auto it = ordered["messages"][0].begin(); it != ordered["messages"][0].end(); ++it) mkeys.push_back(it.key());
  EXPECT_EQ(mkeys, (std::vector<std::string>{"id", "thread_id", "role", "content", "model", "created_at", "metadata"}));
}

// A reply the token limit cut off is kept, and the captured reply says why
// it ends where it does; one the provider's filter stopped is a failure with
// the provider's reason.
TEST_F(ChatHandlerTest, CapturedCutAndFilteredReplies) {
  provider_.Push({TextChunk("Half of ") + TextChunk("it") + FinishChunk("length") + UsageChunk(10, 5) + kDone});
  auto r = Post(R"({"message":"Say a lot","stream":false})");
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["response"], "Half of it");
  EXPECT_EQ(reply["stop_reason"], "length");
  EXPECT_EQ(reply["stop_message"], "The reply was cut off: the model reached its output token limit (length).");
  ASSERT_EQ(reply["messages"].size(), 2u);
  EXPECT_EQ(reply["messages"][1]["content"], "Half of it");
  EXPECT_EQ(reply["messages"][1]["metadata"], Json::parse(R"({"reply_end":"cut","stop_reason":"length"})"));

  provider_.Push({TextChunk("Some") + FinishChunk("content_filter") + kDone});
  r = Post(R"({"message":"Say something else","stream":false})");
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"], "The provider's content filter stopped the reply (content_filter).");
}

// The stop fields describe the reply the captured answer ends with: a first
// reply cut inside one of its calls, whose other call ran so that the
// conversation went on to a whole answer, leaves no stop fields behind.
TEST_F(ChatHandlerTest, CapturedStopFieldsDescribeTheLastReply) {
  SetConfig([](config::AgentConfig& c) { c.llm.tools = {"ping"}; });
  Json calls = Json::array(
      {Json{
           {"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", "ping"}, {"arguments", "{}"}}}},
       Json{{"index", 1},
            {"id", "call_2"},
            {"type", "function"},
            {"function", {{"name", "ping"}, {"arguments", "{\"hos"}}}}});
  provider_.Push({Chunk(Json{{"id", "c1"},
                             {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"tool_calls", calls}}}}})}}) +
                  FinishChunk("length") + kDone});
  provider_.Push({TextChunk("All done.") + FinishChunk("stop") + kDone});
  auto r = Post(R"({"message":"ping twice","stream":false})");
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], true) << r.body;
  EXPECT_EQ(reply["response"], "All done.");
  EXPECT_FALSE(reply.contains("stop_reason")) << r.body;
  EXPECT_FALSE(reply.contains("stop_message")) << r.body;
  ASSERT_EQ(provider_.Requests().size(), 2u);
}

TEST_F(ChatHandlerTest, CapturedFailureIsSuccessFalse) {
  // An in-stream provider error ends the conversation with an error.
  provider_.Push({Chunk(Json{{"error", Json{{"message", "model exploded"}, {"type", "server_error"}}}}) + kDone});
  auto r = Post(R"({"message":"Break please","stream":false})");
  ASSERT_EQ(r.status, 200);
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], false);
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  EXPECT_EQ(reply["thread_id"], r.headers.Get("X-Thread-ID"));
  EXPECT_TRUE(reply.contains("request_id"));
  EXPECT_TRUE(reply.contains("trace_id"));
  EXPECT_FALSE(reply.contains("response"));
}

// The assistant's and tools' messages cannot be stored (the store fails every
// insert of a reply, as a disk error would at the chat's second commit): the
// caller is told, in the stream and in the captured reply alike.
TEST_F(ChatHandlerTest, UnstoredReplyIsAFailureTheCallerSees) {
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER fail_replies BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
                        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")
                  .ok());
  const std::string want_error = "error saving message: failed to save message: disk I/O error";

  // Streamed: an "error" event and no "done".
  provider_.Push({TextChunk("Hello") + FinishChunk("stop") + kDone});
  auto streamed = Post(R"({"message":"Say hello"})");
  auto lines = EventLines(streamed.body);
  ASSERT_FALSE(lines.empty()) << streamed.body;
  EXPECT_EQ(lines.back(), R"(data: {"type":"error","content":")" + want_error + R"(","timestamp":T})") << streamed.body;
  for (const auto& l : lines) EXPECT_EQ(l.find(R"("type":"done")"), std::string::npos) << l;
  // The stream stays well-formed to its end: no plain text after the error event.
  EXPECT_EQ(streamed.body.find("Error processing chat request"), std::string::npos) << streamed.body;
  EXPECT_TRUE(streamed.body.ends_with("\n\n")) << streamed.body;
  for (std::string_view rest = streamed.body; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    EXPECT_TRUE(line.empty() || line.starts_with("data: ")) << line;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  auto msgs = Messages(streamed.headers.Get("X-Thread-ID"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "user");

  // Captured, with a tool round trip: 500 and success false.
  SetConfig([](config::AgentConfig& c) { c.llm.tools = {"ping"}; });
  provider_.Push({ToolCallChunk("call_1", "ping", "{}") + FinishChunk("tool_calls") + kDone});
  provider_.Push({TextChunk("Got pong") + FinishChunk("stop") + kDone});
  auto captured = Post(R"({"message":"ping it","stream":false})");
  EXPECT_EQ(captured.status, 500);
  Json reply;
  ASSERT_TRUE(json::Parse(captured.body, &reply)) << captured.body;
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"], want_error);
  EXPECT_EQ(reply["thread_id"], captured.headers.Get("X-Thread-ID"));
  msgs = Messages(reply["thread_id"].get<std::string>());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "user");
}

// The database lost its write-ahead log under the server (another program
// removed it): a chat is refused with 503 and the reason rather than
// answered as stored, before the provider is asked, and so is every later one.
TEST_F(ChatHandlerTest, ChatsAreRefusedOnceTheDatabaseLostItsLog) {
  provider_.Push({TextChunk("kept") + FinishChunk("stop") + kDone});
  ASSERT_EQ(Post(R"({"message":"before","stream":false})").status, 200);
  const size_t asked = provider_.Requests().size();
  ASSERT_EQ(::unlink((db_->path() + "-wal").c_str()), 0);
  const std::string want =
      "the database refuses writes: its write-ahead log was deleted or replaced while the server ran; restart the "
      "server\n";
  for (const char* body : {R"({"message":"after","stream":false})", R"({"message":"and after"})"}) {
    auto r = Post(body);
    EXPECT_EQ(r.status, 503) << body;
    EXPECT_EQ(r.body, want) << body;
  }
  EXPECT_EQ(provider_.Requests().size(), asked);
}

// A user's text that happens to be JSON is stored and read back as text:
// the next turn of the thread gives the model the user's own words.
TEST_F(ChatHandlerTest, JsonLookingTextStaysTheUsersWords) {
  const std::string first = R"({"a": 1})";
  const std::string second = "[1, 2, 3]";
  provider_.Push({TextChunk("noted") + FinishChunk("stop") + kDone});
  auto r1 = Post(Json{{"message", first}, {"stream", false}}.dump());
  ASSERT_EQ(r1.status, 200) << r1.body;
  Json reply1;
  ASSERT_TRUE(json::Parse(r1.body, &reply1));
  const std::string thread_id = reply1["thread_id"];
  EXPECT_EQ(reply1["messages"][0]["content"], first);

  provider_.Push({TextChunk("noted again") + FinishChunk("stop") + kDone});
  auto r2 = Post(Json{{"message", second}, {"thread_id", thread_id}, {"stream", false}}.dump());
  ASSERT_EQ(r2.status, 200) << r2.body;
  auto sent = provider_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& m = sent[1]["messages"];
  ASSERT_EQ(m.size(), 4u) << m.dump();  // system, user, assistant, user
  EXPECT_EQ(m[1]["content"], first);
  EXPECT_EQ(m[3]["content"], second);
  auto msgs = Messages(thread_id);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(*msgs[0].content, first);
  EXPECT_EQ(*msgs[2].content, second);
}

TEST_F(ChatHandlerTest, BodiesWithoutMessage) {
  provider_.Push({TextChunk("Noted") + FinishChunk("stop") + kDone});
  auto r = Post("{}");
  ASSERT_EQ(r.status, 200);
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;  // streaming is off
  EXPECT_EQ(reply["response"], "Noted");
  const std::string thread_id = reply["thread_id"];
  EXPECT_EQ(ThreadTitle(thread_id), "Incoming data:\n{}");
  EXPECT_EQ(*Messages(thread_id)[0].content, "Incoming data:\n{}");

  // A long body: the title is cut to 50 bytes and "...".
  provider_.Push({TextChunk("ok") + FinishChunk("stop") + kDone});
  const std::string body = R"({"message":"","event":"order.created","payload":{"id":12345}})";
  r = Post(body);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(json::Parse(r.body, &reply));
  const std::string full = "Incoming data:\n" + body;
  EXPECT_EQ(ThreadTitle(reply["thread_id"]), full.substr(0, 50) + "...");
}

// An event that no capability takes (none manages subscriptions) is refused
// before a thread or a trace exists.
TEST_F(ChatHandlerTest, WebhookBodiesNoCapabilityTakes) {
  auto r = Post(R"({"type":"webhook","server":"gh","event":"push","data":{"ref":"main"},"prompt":"Summarise"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Webhook events are not accepted by this agent\",\"success\":false}\n");
  EXPECT_EQ(ThreadCount(), 0);
  auto traces = db_->QueryRow("SELECT COUNT(*) FROM traces");
  EXPECT_EQ((**traces).Int(0), 0);
}

TEST_F(ChatOwnedFormsTest, WebhookBodies) {
  const std::string hook =
      R"({"type":"webhook","server":"gh","event":"push","data":{"ref":"main"},"prompt":"Summarise"})";
  // MCP off: refused without a thread or a trace.
  SetConfig([](config::AgentConfig& c) { c.section<mcp::MCPConfig>().reset(); });
  auto r = Post(hook);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"MCP is not enabled in agent configuration\",\"success\":false}\n");
  SetConfig([](config::AgentConfig& c) {
    c.section<mcp::MCPConfig>() = mcp::MCPConfig{};
    c.section<mcp::MCPConfig>()->enabled = true;
  });
  r = Post(hook);
  EXPECT_EQ(r.body, "{\"message\":\"No webhook servers configured in agent\",\"success\":false}\n");
  SetConfig([](config::AgentConfig& c) {
    c.section<mcp::MCPConfig>() = mcp::MCPConfig{};
    c.section<mcp::MCPConfig>()->enabled = true;
    c.section<mcp::MCPConfig>()->webhooks = {"other"};
  });
  r = Post(hook);
  EXPECT_EQ(r.body, "{\"message\":\"Webhook server 'gh' is not in the allowed webhooks list\",\"success\":false}\n");
  EXPECT_EQ(ThreadCount(), 0);
  auto traces = db_->QueryRow("SELECT COUNT(*) FROM traces");
  EXPECT_EQ((**traces).Int(0), 0);

  SetConfig([](config::AgentConfig& c) {
    c.section<mcp::MCPConfig>() = mcp::MCPConfig{};
    c.section<mcp::MCPConfig>()->enabled = true;
    c.section<mcp::MCPConfig>()->webhooks = {"gh"};
  });
  provider_.Push({TextChunk("Summarised") + FinishChunk("stop") + kDone});
  r = Post(hook);
  ASSERT_EQ(r.status, 200);
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], true);
  const std::string thread_id = reply["thread_id"];
  EXPECT_EQ(*Messages(thread_id)[0].content,
            "[Webhook Event - gh]\nEvent: push\n\nData:\n{\n  \"ref\": \"main\"\n}\n\nInstructions:\nSummarise");
  auto meta = db_->QueryRow("SELECT metadata FROM threads WHERE id = ?", {db::V(thread_id)});
  Json m;
  ASSERT_TRUE(json::Parse((**meta).Text(0), &m));
  EXPECT_EQ(m["trigger"], Json::parse(R"({"type":"subscription","server":"gh","event":"push"})"));
  auto src = db_->QueryRow("SELECT source FROM traces WHERE id = ?", {db::V(reply["trace_id"].get<std::string>())});
  EXPECT_EQ((**src).Text(0), "webhook");
}

TEST_F(ChatHandlerTest, RawMode) {
  const std::string raw = TextChunk("raw") + FinishChunk("stop") + kDone;
  for (const char* stream : {"true", "false"}) {
    provider_.Push({raw});
    auto r = Post(std::string(R"({"message":"show wire","raw_mode":true,"stream":)") + stream + "}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
    const std::string head =
        "thread_id: " + r.headers.Get("X-Thread-ID") + "\nrequest_id: " + r.headers.Get("X-Request-ID") + "\n";
    ASSERT_EQ(r.body.rfind(head, 0), 0u) << r.body;
    EXPECT_EQ(r.body.substr(head.size()), raw);
    // No reply saved: the user message alone.
    EXPECT_EQ(Messages(r.headers.Get("X-Thread-ID")).size(), 1u);
  }
}

TEST_F(ChatHandlerTest, ContentBlocksAndPDFCheck) {
  provider_.Push({TextChunk("seen") + FinishChunk("stop") + kDone});
  auto r = Post(R"({"message":[{"type":"text","text":""},{"type":"text","text":"Block text"}],"stream":false})");
  ASSERT_EQ(r.status, 200);
  const std::string thread_id = r.headers.Get("X-Thread-ID");
  EXPECT_EQ(ThreadTitle(thread_id), "Block text");
  auto saved = *Messages(thread_id)[0].content;
  EXPECT_EQ(saved, Json::parse(R"([{"type":"text"},{"type":"text","text":"Block text"}])"));

  // An only-empty text block: "New conversation".
  provider_.Push({TextChunk("x") + FinishChunk("stop") + kDone});
  r = Post(R"({"message":[{"type":"text","text":""}],"stream":false})");
  EXPECT_EQ(ThreadTitle(r.headers.Get("X-Thread-ID")), "New conversation");

  SetConfig([](config::AgentConfig& c) {
    config::VisionConfig v;
    v.enabled = true;
    v.pdf = config::PDFConfig{true, 1000, 0, false};
    c.llm.vision = v;
  });
  const int threads_before = ThreadCount();
  r = Post(
      R"({"message":[{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"aGVsbG8="}}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "PDF processing error: invalid PDF format\n");
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST_F(ChatOwnedFormsTest, PrivilegedSourceNeedsKey) {
  auto offered_config_set = [&](const http::Headers& h) {
    provider_.Push({TextChunk("ok") + FinishChunk("stop") + kDone});
    auto r = Post(R"({"message":"reflect now","source":"reflection"})", h);
    EXPECT_EQ(r.status, 200);
    auto sent = provider_.Requests().back();
    return sent.contains("tools") && sent["tools"].dump().find("config_set") != std::string::npos;
  };
  {
    // No key configured: the source is honoured.
    EXPECT_TRUE(offered_config_set({}));
  }
  EnvVar key("AGENT_API_KEY", "s3cret");
  EXPECT_FALSE(offered_config_set({}));
  http::Headers wrong;
  wrong.Set("X-API-Key", "nope");
  EXPECT_FALSE(offered_config_set(wrong));
  http::Headers right;
  right.Set("X-API-Key", "s3cret");
  EXPECT_TRUE(offered_config_set(right));
}

TEST_F(ChatHandlerTest, GuestsContinueOnlyGuestThreads) {
  // Threads of every kind, as the background subsystems and owners make them.
  std::map<std::string, std::string> ids;
  for (const char* type : {"chat", "task", "scheduler", "reflection", "webhook"}) {
    auto id = saver_->CreateThread(type);
    ASSERT_TRUE(id.ok());
    if (std::string(type) != "chat") {
      ASSERT_TRUE(db_->Exec("UPDATE threads SET type = ? WHERE id = ?", {db::V(type), db::V(*id)}).ok());
    }
    ids[type] = *id;
  }
  ids["unknown"] = "0b7e3f6a-5d1c-4a8e-9f2b-7c6d5e4f3a21";
  EnvVar key("AGENT_API_KEY", "s3cret");
  http::Headers none, wrong, right;
  wrong.Set("X-API-Key", "nope");
  right.Set("X-Agent-Key", "s3cret");

  // A guest's new thread is marked as a guest's; an owner's is not.
  provider_.Push({TextChunk("ok") + FinishChunk("stop") + kDone});
  ids["guest"] = Post(R"({"message":"hello from a guest","stream":false})", none).headers.Get("X-Thread-ID");
  provider_.Push({TextChunk("ok") + FinishChunk("stop") + kDone});
  ids["owner"] = Post(R"({"message":"hello from an owner","stream":false})", right).headers.Get("X-Thread-ID");
  auto created_by = [&](const std::string& id) {
    auto row = db_->QueryRow("SELECT created_by FROM threads WHERE id = ?", {db::V(id)});
    return row.ok() && row->has_value() ? (**row).Text(0) : std::string("<none>");
  };
  EXPECT_EQ(created_by(ids["guest"]), "guest");
  EXPECT_EQ(created_by(ids["owner"]), "owner");
  EXPECT_EQ(created_by(ids["chat"]), "owner");

  struct Row {
    const char* thread;
    const http::Headers* key;
    int status;
  };
  const Row table[] = {
      {"guest", &none, 200},       {"guest", &wrong, 200},    {"owner", &none, 401},      {"chat", &none, 401},
      {"task", &none, 401},        {"scheduler", &none, 401}, {"reflection", &none, 401}, {"webhook", &none, 401},
      {"unknown", &none, 401},     {"owner", &wrong, 401},    {"task", &wrong, 401},      {"guest", &right, 200},
      {"owner", &right, 200},      {"chat", &right, 200},     {"task", &right, 200},      {"scheduler", &right, 200},
      {"reflection", &right, 200}, {"webhook", &right, 200},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.thread) + (row.key == &none ? " no key" : row.key == &wrong ? " wrong key" : " key"));
    const std::string id = ids[row.thread];
    ASSERT_FALSE(id.empty());
    const size_t before = Messages(id).size();
    if (row.status == 200) provider_.Push({TextChunk("ok") + FinishChunk("stop") + kDone});
    auto r = Post(R"({"message":"show me","stream":false,"thread_id":")" + id + R"("})", *row.key);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 401) {
      EXPECT_EQ(r.body, R"({"error": "Unauthorized", "message": "Invalid or missing API key"})");
      EXPECT_EQ(Messages(id).size(), before) << "nothing appended";
    } else {
      EXPECT_EQ(Messages(id).size(), before + 2);
    }
  }
  EXPECT_EQ(Messages(ids["unknown"]).size(), 0u);
}

TEST_F(ChatHandlerTest, CutProviderStreamIsAFailedReply) {
  // The provider's connection drops after some text: no finish reason, no [DONE].
  provider_.Push({TextChunk("half an ans")});
  auto r = Post(R"({"message":"Tell me everything","stream":false})");
  ASSERT_EQ(r.status, 200);
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"], "error reading stream: unexpected EOF");
  auto msgs = Messages(reply["thread_id"].get<std::string>());
  ASSERT_EQ(msgs.size(), 1u);  // the user's message only: the cut text is no answer
  EXPECT_EQ(msgs[0].role, "user");
}

TEST_F(ChatHandlerTest, TestModeHeaderAddsNote) {
  auto system_prompt = [&](const std::string& value) {
    provider_.Push({TextChunk("ok") + FinishChunk("stop") + kDone});
    http::Headers h;
    h.Set("X-Test-Mode", value);
    Post(R"({"message":"test me"})", h);
    return provider_.Requests().back()["messages"][0]["content"].get<std::string>();
  };
  EXPECT_NE(system_prompt("true").find("[TEST MODE ACTIVE] You are in test mode."), std::string::npos);
  EXPECT_EQ(system_prompt("True").find("[TEST MODE ACTIVE]"), std::string::npos);
  EXPECT_EQ(system_prompt("yes").find("[TEST MODE ACTIVE]"), std::string::npos);
}

TEST_F(ChatHandlerTest, DisconnectCancelsConversation) {
  provider_.Push({TextChunk("partial"), /*stall=*/true});
  http::ClientRequest req;
  req.method = "POST";
  req.url = URL();
  req.body = R"({"message":"long answer please"})";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto resp = http::Do(ctx, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  const std::string thread_id = resp->headers.Get("X-Thread-ID");
  const std::string request_id = resp->headers.Get("X-Request-ID");
  std::string line;
  bool saw_partial = false;
  while (resp->body->ReadLine(&line)) {
    if (line.find("partial") != std::string::npos) {
      saw_partial = true;
      break;
    }
  }
  ASSERT_TRUE(saw_partial);
  ASSERT_TRUE(provider_.WaitStalled(std::chrono::seconds(10)));
  // The client goes away.
  resp->body->Close();
  cancel();
  // The provider call is abandoned and the request is cancelled, as by the
  // cancel route.
  EXPECT_TRUE(provider_.WaitCallerGone(std::chrono::seconds(20)));
  bool done = false;
  for (int i = 0; i < 200 && !done; ++i) {
    auto snap = tracker_->Snapshot(request_id);
    done = snap && snap->status == agents::kStatusCancelled;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(done);
  // Only one provider call was made.
  EXPECT_EQ(provider_.Requests().size(), 1u);
  EXPECT_FALSE(thread_id.empty());
}

// Every worker of the follow-up work kept busy until Release (or the end of
// the test): the chats' follow-ups wait in the queue meanwhile, where the
// test counts them.
class HeldFollowUps {
 public:
  explicit HeldFollowUps(services::FollowUpWork& work) {
    for (size_t i = 0; i < services::kFollowUpWorkers; ++i) {
      work.Schedule(std::chrono::milliseconds(0), [this] {
        std::unique_lock lk(mu_);
        ++busy_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
      });
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return busy_ == services::kFollowUpWorkers; });
  }
  ~HeldFollowUps() { Release(); }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t busy_ = 0;
  bool released_ = false;
};

int CountRows(db::Database& db, const char* table) {
  auto row = db.QueryRow(std::string("SELECT COUNT(*) FROM ") + table);
  return row.ok() && row->has_value() ? static_cast<int>((**row).Int(0)) : -1;
}

// A captured chat whose provider stalls after "partial " is cancelled through
// the tracker, as POST /requests/<id>/cancel and the stop's drain do: the
// caller gets the failure form with the cancellation's words, not a
// successful partial reply, and no title or compaction work follows.
TEST_F(ChatHandlerTest, CancelledCapturedChatIsAFailure) {
  HeldFollowUps held(follow_ups_);
  SetConfig([](config::AgentConfig& c) {
    c.context = config::ContextConfig{};
    c.context->compaction = config::CompactionConfig{};
    c.context->compaction->enabled = true;
  });
  provider_.Push({TextChunk("partial "), /*stall=*/true});
  auto reply_future = std::async(std::launch::async, [&] { return Post(R"({"message":"stall","stream":false})"); });
  ASSERT_TRUE(provider_.WaitStalled(std::chrono::seconds(20)));
  auto ids = tracker_->IDs();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_FALSE(tracker_->Cancel(ids[0])) << "the chat was not running";
  auto r = reply_future.get();
  ASSERT_EQ(r.status, 200);
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], false) << r.body;
  EXPECT_EQ(reply["error"], "context canceled");
  EXPECT_EQ(reply["request_id"], ids[0]);
  EXPECT_FALSE(reply.contains("response"));
  // Nothing of the cut reply stands as an answer, and nothing follows it.
  auto msgs = Messages(reply["thread_id"].get<std::string>());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(follow_ups_.Pending(), 0u);

  // A chat that finishes schedules both (the control).
  provider_.Push({TextChunk("whole") + FinishChunk("stop") + kDone});
  r = Post(R"({"message":"finish","stream":false})");
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(follow_ups_.Pending(), 2u);
}

TEST_F(ChatHandlerTest, AChatCommitsTwiceAndFollowUpsStayOffItsPath) {
  HeldFollowUps held(follow_ups_);
  using Batch = CountingSaver::Batch;
  SetConfig([](config::AgentConfig& c) { c.llm.tools = {"ping"}; });
  // What is on disk each time the model is called.
  std::mutex mu;
  std::vector<std::pair<int, int>> at_call;  // threads, messages
  // The second model call waits until the test has counted the rows at the
  // tool result, so the turn cannot run ahead of the test's reading.
  std::promise<void> result_counted;
  auto counted = result_counted.get_future().share();
  provider_.OnRequest([&, counted](const Json&) {
    std::lock_guard<std::mutex> lk(mu);
    at_call.emplace_back(CountRows(*db_, "threads"), CountRows(*db_, "messages"));
    if (at_call.size() == 2) counted.wait_for(std::chrono::seconds(10));
  });
  provider_.Push({ToolCallChunk("call_1", "ping", "{}") + FinishChunk("tool_calls") + kDone});
  provider_.Push({TextChunk("Got pong") + FinishChunk("stop") + kDone});

  // A new thread, a tool round, streamed; the stream is read as it comes.
  http::ClientRequest req;
  req.method = "POST";
  req.url = URL();
  req.body = R"({"message":"ping it"})";
  auto resp = http::Do(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  const std::string thread_id = resp->headers.Get("X-Thread-ID");
  std::string line;
  int stored_at_result = -1, stored_at_done = -1;
  while (resp->body->ReadLine(&line)) {
    if (line.find(R"("type":"tool_result")") != std::string::npos) {
      if (stored_at_result < 0) {
        stored_at_result = CountRows(*db_, "messages");
        result_counted.set_value();
      }
    }
    if (line.find(R"("type":"done")") != std::string::npos) stored_at_done = CountRows(*db_, "messages");
  }
  resp->body->Close();
  // The thread and the user message were on disk before the model was called;
  // the turns' messages went down together, before "done".
  EXPECT_EQ(at_call, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}}));
  EXPECT_EQ(stored_at_result, 1);
  EXPECT_EQ(stored_at_done, 4);
  EXPECT_EQ(counting_->Batches(), (std::vector<Batch>{{true, {"user"}}, {false, {"assistant", "user", "assistant"}}}));

  // An existing thread, captured reply: the reply lists the second commit.
  counting_->Reset();
  provider_.Push({TextChunk("Again") + FinishChunk("stop") + kDone});
  auto r = Post(Json{{"message", "Once more"}, {"thread_id", thread_id}, {"stream", false}}.dump());
  ASSERT_EQ(r.status, 200);
  Json reply;
  ASSERT_TRUE(json::Parse(r.body, &reply)) << r.body;
  ASSERT_EQ(reply["messages"].size(), 6u);
  EXPECT_EQ(reply["messages"][5]["content"], "Again");
  EXPECT_EQ(counting_->Batches(), (std::vector<Batch>{{false, {"user"}}, {false, {"assistant"}}}));

  // Raw mode saves the user message alone.
  counting_->Reset();
  provider_.Push({TextChunk("raw") + FinishChunk("stop") + kDone});
  r = Post(R"({"message":"show wire","raw_mode":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(counting_->Batches(), (std::vector<Batch>{{true, {"user"}}}));

  // No other write was made on the way, and the two summaries wait in the
  // queue (raw mode starts none).
  EXPECT_EQ(counting_->SingleWrites(), 0);
  EXPECT_EQ(follow_ups_.Pending(), 2u);
}

TEST_F(ChatHandlerTest, ABurstOfChatsSharesTheBoundedFollowUpWorkers) {
  HeldFollowUps held(follow_ups_);
  SetConfig([](config::AgentConfig& c) {
    c.context = config::ContextConfig{};
    c.context->compaction = config::CompactionConfig{};
    c.context->compaction->enabled = true;
  });
  constexpr int kChats = 40;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kChats; ++i) {
    callers.emplace_back([&, i] {
      auto r = Post(Json{{"message", "burst " + std::to_string(i)}}.dump());
      if (r.status == 200 && r.body.find(R"("type":"done")") != std::string::npos) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(ok.load(), kChats);
  // A summary and a compaction check per chat, waiting in one queue on at
  // most the pool's workers.
  EXPECT_EQ(follow_ups_.Pending(), 2u * kChats);
  EXPECT_LE(follow_ups_.Threads(), services::kFollowUpWorkers);
  EXPECT_EQ(counting_->Reads(), kChats);  // each chat's history

  // Once the workers are free, every queued piece runs; each reads its
  // thread afresh.
  held.Release();
  follow_ups_.WaitIdle();
  EXPECT_EQ(counting_->Reads(), 3 * kChats);
  EXPECT_EQ(follow_ups_.Pending(), 0u);
}

// The server's orderly stop drops the follow-ups not yet started, waits for
// those that run (here for no longer than it is given), and takes no more.
TEST_F(ChatHandlerTest, TheStopDropsQueuedFollowUpsAndTakesNoMore) {
  HeldFollowUps held(follow_ups_);
  for (int i = 0; i < 3; ++i) {
    auto r = Post(R"({"message":"later"})");
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_EQ(follow_ups_.Pending(), 3u);
  EXPECT_FALSE(follow_ups_.Stop(std::chrono::milliseconds(0))) << "the held work still runs";
  EXPECT_EQ(follow_ups_.Pending(), 0u);
  // A reply after the stop leaves nothing to follow it.
  ASSERT_EQ(Post(R"({"message":"after the stop"})").status, 200);
  EXPECT_EQ(follow_ups_.Pending(), 0u);
  held.Release();
  follow_ups_.WaitIdle();
  EXPECT_EQ(counting_->Reads(), 4);  // each chat's history; the summaries never ran
  EXPECT_EQ(counting_->SingleWrites(), 0);
}

}  // namespace
}  // namespace tolvex::chat
