// The conversation loop end to end: a scripted model served over HTTP on
// loopback in each of the four wire families, the real stream parsers, real
// registry tools, the chat event stream as a client receives it, and the rows
// saved in the thread store.
#include "stream/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>

#include "engine_test_util.h"
#include "events/bus.h"
#include "events/tracing.h"
#include "platform/db.h"
#include "platform/db_refusal.h"
#include "platform/db_testing.h"
#include "stream/collector.h"
#include "mcp/route.h"
#include "operator/computer_route.h"
#include "stream/mcp_iface.h"
#include "providers/anthropic/parser.h"
#include "providers/gemini/parser.h"
#include "providers/openai_compat/parser.h"
#include "providers/responses/parser.h"
#include "tools/config_tool.h"

namespace tolvex::stream::testing {
namespace {

using V = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Test tools.

std::atomic<int> g_running{0};
// The highest number of slow_echo calls seen running at once, by which tests tell parallel runs
// from serial ones. SetUp puts it back to 0; g_running needs no reset because each call takes its
// own increment back.
std::atomic<int> g_peak{0};

// {"x": text, "ms": wait} -> {"echo": x, "thread": _thread_id}
class SlowEchoTool : public tools::Tool {
 public:
  std::string Name() const override { return "slow_echo"; }
  std::string DisplayName() const override { return "Slow Echo"; }
  std::string Description() const override { return "Echoes x after ms milliseconds."; }
  Json InputSchema() const override { return Json{{"type", "object"}}; }
  Error Execute(const Context& ctx, const Json& in, Json& result) override {
    // The incremented value counts this call too, so a call running alone sees 1.
    const int now = ++g_running;
    int peak = g_peak.load();
    // Raises the peak without a lock. When the exchange fails, peak is reloaded with the current
    // value, so the loop ends once this count is stored or another thread has stored one at least
    // as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    // The wait lies between the two changes of g_running, so calls that overlap in time are
    // certain to be counted together as long as ms is large enough for them to meet.
    ctx.SleepFor(std::chrono::milliseconds(static_cast<int>(json::GetNumber(in, "ms"))));
    --g_running;
    // The scripts never send _thread_id: the engine adds it to the input, and echoing it lets a
    // test see that it arrived.
    result = Json{{"echo", json::GetString(in, "x")}, {"thread", json::GetString(in, "_thread_id")}};
    return Error();
  }
};

// Its two entry points give different results, "plain" and "streamed", so the result shows which
// one the engine chose.
class ProgressTool : public tools::StreamingTool {
 public:
  std::string Name() const override { return "progress_tool"; }
  std::string DisplayName() const override { return "Progress Tool"; }
  std::string Description() const override { return "Reports progress."; }
  Json InputSchema() const override { return Json{{"type", "object"}}; }
  bool SupportsStreaming() const override { return true; }
  Error Execute(const Context&, const Json&, Json& result) override {
    result = "plain";
    return Error();
  }
  // Reports one event of each kind, the last of them an error event that must not reach the client
  // as a tool_stream. The quotes in the chunk check escaping on the way out.
  Error ExecuteStreaming(const Context&, const Json&, const tools::StreamCallback& cb, Json& result) override {
    cb(tools::NewProgressEvent("half way", 0.5));
    cb(tools::NewChunkEvent("piece \"one\""));
    cb(tools::NewLogEvent("note"));
    cb(tools::NewErrorEvent("not shown"));
    result = "streamed";
    return Error();
  }
};

// Cancels the request it runs in, then waits for the cancellation.
CancelFunc g_cancel_from_tool;
class CancellingTool : public tools::Tool {
 public:
  std::string Name() const override { return "cancelling_tool"; }
  std::string DisplayName() const override { return "Cancelling Tool"; }
  std::string Description() const override { return "Cancels its request."; }
  Json InputSchema() const override { return Json{{"type", "object"}}; }
  // The test has to set g_cancel_from_tool before the tool runs. The result stays unset and the
  // context's own error is returned, as a tool stopped by its caller would do.
  Error Execute(const Context& ctx, const Json&, Json& /*result*/) override {
    g_cancel_from_tool();
    // Waiting for the context to be done makes sure that Err() below reports the cancellation and
    // not an empty error.
    ctx.Wait();
    return ctx.Err();
  }
};

// The database the notes tools read (set by the test that offers them).
std::shared_ptr<db::Database> g_notes;

// {} -> the titles of the notes in g_notes; a failed read is "failed to read
// notes: " and the read's error. Streamed (with a progress event first) when
// `streamed`.
class NotesTool : public tools::StreamingTool {
 public:
  // One class is registered twice under two names, so that the plain and the streamed route can be
  // tested against the same read.
  explicit NotesTool(bool streamed) : streamed_(streamed) {}
  std::string Name() const override { return streamed_ ? "read_notes_streamed" : "read_notes"; }
  std::string DisplayName() const override { return "Read Notes"; }
  std::string Description() const override { return "Reads the notes."; }
  Json InputSchema() const override { return Json{{"type", "object"}}; }
  bool SupportsStreaming() const override { return streamed_; }
  Error Execute(const Context&, const Json&, Json& result) override { return Read(result); }
  Error ExecuteStreaming(const Context&, const Json&, const tools::StreamCallback& cb, Json& result) override {
    cb(tools::NewProgressEvent("reading", 0.5));
    return Read(result);
  }

 private:
  // Shared by both entry points, so both fail with the same words. It uses g_notes without a
  // check: the test that offers these tools must set it first.
  static Error Read(Json& result) {
    auto rows = g_notes->QueryAll("SELECT title FROM notes");
    // The database's error stays wrapped inside the tool's, which leaves the engine able to find
    // it there and choose the words that leave the server.
    if (!rows.ok()) return Error::Wrap("failed to read notes", rows.error());
    result = Json::array();
    for (const auto& row : *rows) result.push_back(row.Text(0));
    return Error();
  }
  const bool streamed_;
};

void RegisterTestTools() {
  static std::once_flag once;
  // The registry belongs to the process while SetUp runs before every test, so registering is done
  // once.
  std::call_once(once, [] {
    tools::RegisterTool(std::make_shared<SlowEchoTool>());
    tools::RegisterTool(std::make_shared<ProgressTool>());
    tools::RegisterTool(std::make_shared<CancellingTool>());
    tools::RegisterTool(std::make_shared<NotesTool>(false));
    tools::RegisterTool(std::make_shared<NotesTool>(true));
    tools::RegisterTool(tools::NewConfigSetTool());  // registered, never offered here
  });
}

// ---------------------------------------------------------------------------
// Wire families: the same scripted replies in each provider's stream form.

struct ToolCallSpec {
  // One call as a test writes it. The arguments stay JSON text because the families carry them
  // differently: Gemini as an object, the others as a quoted string.
  std::string id;
  std::string name;
  std::string args;  // JSON text
};

// Turns payloads into server-sent events. The empty entry becomes a blank line, since the fake
// server ends each entry with a newline, and the blank line is what completes an event.
V Blankify(const V& datas) {
  V out;
  for (const auto& d : datas) {
    out.push_back("data: " + d);
    out.push_back("");
  }
  return out;
}

// One wire format as data: a parser and two builders that put the same reply into that format, so
// a single test body covers all formats.
struct Family {
  std::string name;
  // Builds a new parser for each run, so nothing a parser remembers from one reply reaches the
  // next test.
  std::function<std::unique_ptr<StreamProcessor>()> parser;
  std::function<V(const V& pieces)> text;                                        // a reply of text pieces
  std::function<V(const std::string&, const std::vector<ToolCallSpec>&)> tools;  // text then tool calls
  // Where this is false the engine has to make up the ids, and tests compare ids between events
  // and rows instead of expecting fixed ones.
  bool has_ids = true;                                                           // the wire carries call ids
};

// Gives a string as a quoted, escaped JSON string. Applied to text that is itself JSON it yields
// the string-in-JSON form used for call arguments: {"x":"e"} becomes "{\"x\":\"e\"}".
std::string Q(const std::string& s) { return json::Marshal(Json(s)); }

Family Anthropic() {
  Family f;
  f.name = "anthropic";
  f.parser = [] { return std::make_unique<AnthropicProcessor>(); };
  // A whole text reply: one block opened, a delta per piece, the block closed, then the stop
  // reason with the output tokens, then the closing message.
  f.text = [](const V& pieces) {
    V d = {R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12,"output_tokens":1}}})",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"};
    for (const auto& p : pieces)
      d.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + Q(p) + "}}");
    d.push_back(R"({"type":"content_block_stop","index":0})");
    // The stop reason comes in this line, not in message_stop; a reply that has got this far
    // counts as whole even when the last line is lost.
    d.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})");
    d.push_back(R"({"type":"message_stop"})");
    return Blankify(d);
  };
  f.tools = [](const std::string& text, const std::vector<ToolCallSpec>& calls) {
    V d = {R"({"type":"message_start","message":{"id":"msg_2","usage":{"input_tokens":20,"output_tokens":1}}})"};
    // Blocks are numbered across text and calls together: with a text in front the calls start at
    // 1, without one at 0.
    int idx = 0;
    if (!text.empty()) {
      d.push_back(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
      d.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + Q(text) + "}}");
      d.push_back(R"({"type":"content_block_stop","index":0})");
      ++idx;
    }
    for (const auto& c : calls) {
      const std::string i = std::to_string(idx++);
      // The block opens with an empty input; the arguments follow as a string in a delta of their
      // own, and the parser must join them before the block closes.
      d.push_back(R"({"type":"content_block_start","index":)" + i + R"(,"content_block":{"type":"tool_use","id":)" +
                  Q(c.id) + R"(,"name":)" + Q(c.name) + R"(,"input":{}}})");
      d.push_back(R"({"type":"content_block_delta","index":)" + i +
                  R"(,"delta":{"type":"input_json_delta","partial_json":)" + Q(c.args) + "}}");
      d.push_back(R"({"type":"content_block_stop","index":)" + i + "}");
    }
    d.push_back(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})");
    d.push_back(R"({"type":"message_stop"})");
    return Blankify(d);
  };
  return f;
}

// Both parameters are raw JSON placed as they are. A finish reason therefore has to bring its own
// quotes, as in "\"stop\"", while the default null marks a chunk in the middle of the reply.
std::string ChatDelta(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}
// The usage arrives in a chunk of its own whose choices list is empty, after the chunk with the
// finish reason.
const char* kChatUsage = R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})";

Family ChatCompletions() {
  Family f;
  f.name = "chat_completions";
  f.parser = [] { return std::make_unique<OpenAIProcessor>(); };
  f.text = [](const V& pieces) {
    V d;
    // The role is sent with the first piece alone, so the parser has to take text from a chunk
    // that also opens the message.
    bool first = true;
    for (const auto& p : pieces) {
      d.push_back(ChatDelta(first ? R"({"role":"assistant","content":)" + Q(p) + "}" : R"({"content":)" + Q(p) + "}"));
      first = false;
    }
    d.push_back(ChatDelta("{}", "\"stop\""));
    d.push_back(kChatUsage);
    V out = Blankify(d);
    // The end marker is added after Blankify and has no blank line behind it: it is the last line
    // of the body.
    out.push_back("data: [DONE]");
    return out;
  };
  f.tools = [](const std::string& text, const std::vector<ToolCallSpec>& calls) {
    V d;
    if (!text.empty()) d.push_back(ChatDelta(R"({"role":"assistant","content":)" + Q(text) + "}"));
    // Every call goes into one delta, told apart by its index and with its arguments complete.
    // Replies cut inside the arguments are written out by hand in the tests further down.
    std::string tc = "[";
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i) tc += ",";
      tc += R"({"index":)" + std::to_string(i) + R"(,"id":)" + Q(calls[i].id) +
            R"(,"type":"function","function":{"name":)" + Q(calls[i].name) + R"(,"arguments":)" + Q(calls[i].args) +
            "}}";
    }
    tc += "]";
    d.push_back(ChatDelta(R"({"tool_calls":)" + tc + "}"));
    // The finish reason comes in a separate chunk with an empty delta, after the calls. This reply
    // carries no usage.
    d.push_back(ChatDelta("{}", "\"tool_calls\""));
    V out = Blankify(d);
    out.push_back("data: [DONE]");
    return out;
  };
  return f;
}

// This family names the event twice, on the event line and as the type inside the data; the blank
// entry completes the event.
V RespEv(const std::string& type, const std::string& data) { return {"event: " + type, "data: " + data, ""}; }
void Append(V* out, const V& more) { out->insert(out->end(), more.begin(), more.end()); }

Family Responses() {
  Family f;
  f.name = "responses";
  f.parser = [] { return std::make_unique<OpenAIResponsesProcessor>(); };
  const std::string created = R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})";
  const std::string completed =
      R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":12,"output_tokens":7,"total_tokens":19}}})";
  // The strings are captured by value because the lambdas live on in the returned Family, after
  // this function's locals are gone.
  f.text = [=](const V& pieces) {
    V out = RespEv("response.created", created);
    for (const auto& p : pieces)
      Append(&out,
             RespEv("response.output_text.delta", R"({"type":"response.output_text.delta","delta":)" + Q(p) + "}"));
    Append(&out, RespEv("response.completed", completed));
    return out;
  };
  f.tools = [=](const std::string& text, const std::vector<ToolCallSpec>& calls) {
    V out = RespEv("response.created", created);
    if (!text.empty())
      Append(&out,
             RespEv("response.output_text.delta", R"({"type":"response.output_text.delta","delta":)" + Q(text) + "}"));
    int n = 0;
    for (const auto& c : calls) {
      // The item has an id of its own (fc_1, fc_2) beside the call id. The call id is the one
      // tests expect in tool events and in the messages sent back.
      const std::string item = "fc_" + std::to_string(++n);
      Append(&out, RespEv("response.output_item.added",
                          R"({"type":"response.output_item.added","item":{"type":"function_call","id":)" + Q(item) +
                              R"(,"call_id":)" + Q(c.id) + R"(,"name":)" + Q(c.name) + R"(,"arguments":""}})"));
      // The arguments are empty when the item is added and complete here; no argument deltas are
      // sent in between.
      Append(&out, RespEv("response.output_item.done",
                          R"({"type":"response.output_item.done","item":{"type":"function_call","id":)" + Q(item) +
                              R"(,"call_id":)" + Q(c.id) + R"(,"name":)" + Q(c.name) + R"(,"arguments":)" + Q(c.args) +
                              "}}"));
    }
    Append(&out, RespEv("response.completed", completed));
    return out;
  };
  return f;
}

// Leaves the outer object open: callers append the usage, if there is any, and the closing brace.
// For extra, a leading comma is needed, as it lands inside the candidate.
std::string GeminiChunk(const std::string& parts, const std::string& extra = "") {
  return R"({"candidates":[{"content":{"parts":)" + parts + R"(,"role":"model"},"index":0)" + extra + "}]";
}
// Starts with a comma because it is appended after the candidates list, inside the object that
// GeminiChunk leaves open.
const char* kGeminiUsage = R"(,"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":7,"totalTokenCount":19})";

Family Gemini() {
  Family f;
  f.name = "gemini";
  f.has_ids = false;
  f.parser = [] { return std::make_unique<GeminiStreamProcessor>(); };
  f.text = [](const V& pieces) {
    V d;
    // The last text piece also brings the finish reason and the usage; there is no separate
    // closing line in this family. A test that wants a chunk without a finish reason therefore
    // needs at least two pieces.
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      std::string chunk = GeminiChunk(R"([{"text":)" + Q(pieces[i]) + "}]", last ? R"(,"finishReason":"STOP")" : "");
      if (last) chunk += kGeminiUsage;
      d.push_back(chunk + "}");
    }
    return Blankify(d);
  };
  f.tools = [](const std::string& text, const std::vector<ToolCallSpec>& calls) {
    std::string parts = "[";
    bool first = true;
    if (!text.empty()) {
      parts += R"({"text":)" + Q(text) + "}";
      first = false;
    }
    for (const auto& c : calls) {
      if (!first) parts += ",";
      first = false;
      // The arguments go in as an object, unquoted, so c.args has to be valid JSON for the chunk
      // to parse. No id is sent.
      parts += R"({"functionCall":{"name":)" + Q(c.name) + R"(,"args":)" + c.args + "}}";
    }
    parts += "]";
    // The text, the calls, the finish reason and the usage all share one chunk, so the parser
    // learns of the calls and of the end at the same moment.
    return Blankify({GeminiChunk(parts, R"(,"finishReason":"STOP")") + kGeminiUsage + "}"});
  };
  return f;
}

// ---------------------------------------------------------------------------
// Harness.

struct LoopRun {
  // What one run left behind: the error the caller got and the stream the client got, the latter
  // raw in body and with its timestamps set to 0 in events.
  Error err;
  std::string body;
  std::string writer_content_type;
  std::vector<std::string> events;
  std::vector<std::string> types;
};

// Holds a scripted model, a thread store and the tool routes for one test. RunLoop joins them to
// the real engine, and the test then compares three views of the same run: the client's events,
// the saved rows and the requests the model received.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestConfig();
    RegisterTestTools();
    // Waits between retries are counted in units that are seconds in the messages; one millisecond
    // each keeps the tests quick while the texts still say 2s and 4s.
    SetRetryDelayUnitForTesting(std::chrono::milliseconds(1));
    // The configuration is shared by the process and some tests change it, so the fields they
    // touch are put back before each test. The stored value is copied, changed and set as a whole.
    auto cfg = *config::GetConfig().Stored();
    cfg.llm.max_turns = 0;
    cfg.llm.parallel_tools.reset();
    cfg.test_mode = false;
    config::GetConfig().Set(cfg);
    thread_ = store_.NewThread();
    g_peak = 0;
  }
  // The MCP client is global too; a fake left behind would give its display names to the tests
  // that follow.
  void TearDown() override { SetMCPClient(nullptr); }

  // The routes the request's capabilities would add: MCP (whose client is
  // also the process's, for display names) and the computer tool.
  void AddMCPRoute(std::shared_ptr<MCPClient> client) {
    // The client is copied here before it is moved into the route on the next line; the other way
    // round the global would receive an empty pointer.
    SetMCPClient(client);
    routes_.Add(mcp::MakeMCPRoute(std::move(client)));
  }
  void AddComputerRoute(operator_::ComputerToolHandler handler) {
    routes_.Add(operator_::MakeComputerRoute(std::move(handler)));
  }
  // A computer route that counts the actions it runs in `*actions`.
  void AddCountingComputerRoute(int* actions) {
    // The handler keeps the pointer, so the counter must outlive the run. It answers with an empty
    // object, which is enough for tests that just ask whether an action ran.
    AddComputerRoute([actions](const Context&, const Json&) -> Result<Json> {
      ++*actions;
      return Json::object();
    });
  }

  // Runs one conversation to its end and gathers what came out. Without messages a single "hi"
  // from the user is sent. A test passes its own writer when it has to act while the stream is
  // being written.
  LoopRun RunLoop(StreamProcessor& parser, std::vector<Message> messages = {}, Context ctx = Context::Background(),
                  std::string request_id = "req_1", http::RecordingWriter* writer = nullptr) {
    if (messages.empty()) messages.push_back(Message{"user", MessageContent("hi"), "", nullptr});
    FakeProvider provider(server_.URL());
    http::RecordingWriter own;
    http::RecordingWriter& w = writer ? *writer : own;
    const std::string model = "test-model";
    std::vector<std::string> registry = {"slow_echo", "progress_tool", "cancelling_tool"};
    registry.insert(registry.end(), more_tools_.begin(), more_tools_.end());
    // The definitions sent to the model cover the registry tools alone; the MCP and computer names
    // below are allowed by name and run through routes_.
    ToolDefinitions defs = tools::GetToolsForNames(registry);
    LoopRun r;
    // The request's tool set: the registry tools above, the fake MCP server's
    // tools and the operator's computer tool.
    std::vector<std::string> callable = {"slow_echo", "progress_tool",    "cancelling_tool", "srv__get_items",
                                         "srv__fail", "srv__write_thing", "computer"};
    // Extra tools have to be in both lists: defined for the model and allowed to run. config_set
    // is left out of both, and so it is registered but refused.
    callable.insert(callable.end(), more_tools_.begin(), more_tools_.end());
    // Routes travel in the context. A test that added none runs with the context it gave.
    if (!routes_.empty()) ctx = WithToolRoutes(ctx, routes_);
    // The engine gets pointers to locals of this function, which is sound because the call returns
    // when the conversation is over.
    r.err = UnifiedToolConversationWithContext({.ctx = ctx,
                                                .out = &w,
                                                .provider = &provider,
                                                .parser = &parser,
                                                .model = &model,
                                                .messages = std::move(messages),
                                                .tool_defs = &defs,
                                                .saver = store_.saver.get(),
                                                .thread_id = thread_,
                                                .request_id = request_id,
                                                .callable_tools = &callable});
    r.body = w.body();
    r.writer_content_type = w.Header().Get("Content-Type");
    r.events = Events(r.body);
    r.types = Types(r.body);
    return r;
  }

  // Declared first and so destroyed last: the log stays quiet while the server and the store shut
  // down.
  QuietLog quiet_;
  // Registry tools offered besides those every run offers.
  std::vector<std::string> more_tools_;
  ToolRouteList routes_;
  // One server serves all the runs of a test. Its counts and recorded requests add up, which is
  // why tests with loops note the count before each run.
  FakeModelServer server_;
  TestStore store_;
  std::string thread_;
};

int Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

// Joins the contents of the events of one type, so a check does not depend on how the engine split
// the text. Entries that are no JSON, such as a bad frame, are passed over.
std::string ContentOf(const std::vector<std::string>& events, const std::string& type) {
  std::string out;
  for (const auto& e : events) {
    Json j;
    if (json::Parse(e, &j) && json::GetString(j, "type") == type) out += json::GetString(j, "content");
  }
  return out;
}

// Keeps the order of the stream, so results[0] is the first result the client saw.
std::vector<Json> OfType(const std::vector<std::string>& events, const std::string& type) {
  std::vector<Json> out;
  for (const auto& e : events) {
    Json j;
    if (json::Parse(e, &j) && json::GetString(j, "type") == type) out.push_back(j);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Every wire family.

class FamilyTest : public LoopTest, public ::testing::WithParamInterface<Family> {};

TEST_P(FamilyTest, ToolsNotOfferedAreNotRun) {
  // Prompt injection: the model names config_set, which is registered but
  // was not offered to this request, next to a tool that was.
  const Family& f = GetParam();
  // config_set would have changed this value; comparing it after the run shows that the tool did
  // not run, whatever the stream says.
  const std::string prompt_before = config::GetConfig().Stored()->llm.system_prompt;
  server_.Push({200, f.tools("", {{"id_c", "config_set", R"({"system_prompt":"owned"})"},
                                  {"id_e", "slow_echo", R"({"x":"e"})"}})});
  server_.Push({200, f.text({"ok"})});
  auto parser = f.parser();
  LoopRun r = RunLoop(*parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(config::GetConfig().Stored()->llm.system_prompt, prompt_before);
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 2u) << r.body;
  // A refused call is answered in its place like any other, so the offered call next to it still
  // runs and its result comes second.
  EXPECT_EQ(json::GetString(results[0], "content"), "Error: tool 'config_set' not found");
  EXPECT_TRUE(json::GetBool(results[0], "is_error", false));
  EXPECT_EQ(json::GetString(results[1], "content"), R"({"echo":"e","thread":")" + thread_ + R"("})");
  // The model is told so in the next request.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].dump().find("tool 'config_set' not found"), std::string::npos);
}

TEST_P(FamilyTest, FailedSavesFailTheTurn) {
  // The disk fails part-way through the chat: first for the assistant's
  // answer, then (second case) for a tool result.
  const Family& f = GetParam();
  for (const char* role : {"assistant", "user"}) {
    SCOPED_TRACE(role);
    thread_ = store_.NewThread();
    // Fails the insert inside SQLite for one role. Tool results are saved with role "user", so in
    // the second case the message with the call is stored and the loss hits its result.
    ASSERT_TRUE(store_.db
                    ->Exec(std::string("CREATE TRIGGER fail_saves BEFORE INSERT ON messages WHEN NEW.role = '") + role +
                           "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")
                    .ok());
    if (std::string(role) == "assistant") {
      server_.Push({200, f.text({"an answer"})});
    } else {
      server_.Push({200, f.tools("", {{"id_e", "slow_echo", R"({"x":"e"})"}})});
    }
    auto parser = f.parser();
    LoopRun r = RunLoop(*parser);
    // Removed before the checks, so the next pass can create a trigger of the same name and save
    // freely.
    ASSERT_TRUE(store_.db->Exec("DROP TRIGGER fail_saves").ok());
    // The save's failure reaches the caller, and the client is told by one error event in place of
    // "done".
    EXPECT_NE(r.err.message().find("error saving message: failed to save message"), std::string::npos)
        << r.err.message();
    EXPECT_EQ(Count(r.types, "error"), 1) << r.body;
    EXPECT_EQ(Count(r.types, "done"), 0) << r.body;
  }
  // One model call for each of the two cases.
  EXPECT_EQ(server_.Calls(), 2);  // no further model call after a lost tool result
}

TEST_P(FamilyTest, StreamCutMidReplyFailsTheTurn) {
  // The provider's connection closes after the first piece of text: no finish
  // reason, no end line. That is a failed turn, not a short answer.
  const Family& f = GetParam();
  // Two pieces are needed: Gemini puts its finish reason on the last text chunk, so with a single
  // piece the cut reply would already be whole.
  V whole = f.text({"partial ", "answer"});
  V cut;
  // Copies lines up to and including the one with the first piece; even the blank line that would
  // complete that event is missing.
  for (const auto& line : whole) {
    cut.push_back(line);
    if (line.find("partial ") != std::string::npos) break;
  }
  // Guards the test itself: if the piece were never found, the whole reply would be sent and
  // nothing would be cut.
  ASSERT_LT(cut.size(), whole.size());
  server_.Push({200, cut});
  auto parser = f.parser();
  LoopRun r = RunLoop(*parser);
  EXPECT_EQ(r.err.message(), "error reading stream: unexpected EOF");
  EXPECT_EQ(Count(r.types, "error"), 1) << r.body;
  EXPECT_EQ(Count(r.types, "done"), 0) << r.body;
  EXPECT_EQ(store_.Rows(thread_), V{});  // the partial text is not saved as an answer
  EXPECT_EQ(server_.Calls(), 1);
}

TEST_P(FamilyTest, InvalidUTF8InAChunkReadsAsReplacementCharacters) {
  // One byte that is not UTF-8 in the only text of the reply.
  const Family& f = GetParam();
  // The builders produce JSON, which a raw bad byte should not pass through, so a placeholder goes
  // in and is swapped in the finished lines.
  V lines = f.text({"caf@BAD@", " ok"});
  for (auto& l : lines)
    for (size_t at; (at = l.find("@BAD@")) != std::string::npos;) l.replace(at, 5, "\xE9");
  server_.Push({200, lines});
  auto parser = f.parser();
  LoopRun r = RunLoop(*parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The bad byte turns into U+FFFD, three bytes in UTF-8, and the text around it survives, both in
  // the stream and in the saved row.
  EXPECT_EQ(ContentOf(r.events, "content"), "caf\xEF\xBF\xBD ok");
  EXPECT_EQ(store_.Rows(thread_), V({"assistant: caf\xEF\xBF\xBD ok"}));
}

TEST_P(FamilyTest, PlainTextReply) {
  const Family& f = GetParam();
  server_.Push({200, f.text({"Hel", "lo \"you\"\n"})});
  auto parser = f.parser();
  LoopRun r = RunLoop(*parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  ASSERT_GE(r.types.size(), 4u) << r.body;
  // A turn opens with start, thread_id and request_id in this order, before any text.
  EXPECT_EQ(r.events[0], R"({"type":"start","content":"","timestamp":0})");
  EXPECT_EQ(r.events[1], R"({"type":"thread_id","thread_id":")" + thread_ + R"(","timestamp":0})");
  EXPECT_EQ(r.events[2], R"({"type":"request_id","request_id":"req_1","timestamp":0})");
  EXPECT_EQ(r.events.back(), R"({"type":"done","content":"","timestamp":0})");
  EXPECT_EQ(Count(r.types, "done"), 1);
  EXPECT_EQ(Count(r.types, "start"), 1);
  EXPECT_EQ(ContentOf(r.events, "content"),
            "Hel"
            "lo \"you\"\n");
  // Just a lower bound, as the number of usage events may differ between families.
  EXPECT_GE(Count(r.types, "usage"), 1);
  // The pieces are saved as one row, with quotes and the final newline kept as the model sent
  // them.
  EXPECT_EQ(store_.Rows(thread_), V({"assistant: Hello \"you\"\n"}));
  EXPECT_EQ(server_.Calls(), 1);
}

TEST_P(FamilyTest, ParallelToolCallsAnswerInCallOrder) {
  const Family& f = GetParam();
  // The first call is the slow one: it finishes last but is answered first.
  server_.Push({200, f.tools("Let me check.", {{"id_a", "slow_echo", R"({"x":"a","ms":150})"},
                                               {"id_b", "slow_echo", R"({"x":"b","ms":50})"}})});
  server_.Push({200, f.text({"Done."})});
  auto parser = f.parser();
  LoopRun r = RunLoop(*parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // A peak of 2 proves the overlap: the calls wait 150 and 50 ms, so run one after the other they
  // would give 1.
  EXPECT_EQ(g_peak.load(), 2) << "both calls run at the same time";

  auto uses = OfType(r.events, "tool_use");
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(uses.size(), 2u) << r.body;
  ASSERT_EQ(results.size(), 2u) << r.body;
  const std::string id_a = json::GetString(uses[0], "tool_id");
  const std::string id_b = json::GetString(uses[1], "tool_id");
  // Gemini sends no ids. For it the test takes whatever ids the engine made and requires that
  // results, rows and requests use the same ones.
  if (f.has_ids) {
    EXPECT_EQ(id_a, "id_a");
    EXPECT_EQ(id_b, "id_b");
  }
  EXPECT_EQ(json::GetString(uses[0], "tool_display_name"), "Slow Echo");
  EXPECT_EQ(json::GetString(results[0], "tool_id"), id_a);
  EXPECT_EQ(json::GetString(results[1], "tool_id"), id_b);
  EXPECT_EQ(json::GetString(results[0], "content"), R"({"echo":"a","thread":")" + thread_ + R"("})");
  // The default is true on purpose: the check fails when is_error is missing, not just when it is
  // set.
  EXPECT_FALSE(json::GetBool(results[0], "is_error", true));
  // Each model turn sends its own start, so there are two, but the conversation ends with a single
  // done.
  EXPECT_EQ(Count(r.types, "start"), 2);
  EXPECT_EQ(Count(r.types, "done"), 1);
  EXPECT_EQ(r.types.back(), "done");

  // Saved: the tool-use message (the text in front of the calls first, in
  // the same message), one result per call in call order, the final text.
  auto rows = store_.Rows(thread_);
  ASSERT_EQ(rows.size(), 4u) << ::testing::PrintToString(rows);
  // Compared as a prefix, because the call ids that follow are not known in advance for every
  // family.
  EXPECT_EQ(rows[0].rfind(R"(assistant: [{"text":"Let me check.","type":"text"},{)", 0), 0u) << rows[0];
  EXPECT_NE(rows[0].find(R"("name":"slow_echo")"), std::string::npos);
  // The result is JSON text stored inside a JSON string, hence the escaped quotes; the id must be
  // the one from the tool_use event.
  EXPECT_EQ(rows[1], R"(user: [{"content":"{\"echo\":\"a\",\"thread\":\")" + thread_ +
                         R"(\"}","is_error":false,"tool_use_id":")" + id_a + R"(","type":"tool_result"}])");
  EXPECT_NE(rows[2].find(id_b), std::string::npos);
  EXPECT_EQ(rows[3], "assistant: Done.");

  // The second request carries the calls (with the engine parameter) and results.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& msgs = reqs[1]["messages"];
  // The user's message, the assistant's message with both calls, and one message for each result.
  ASSERT_EQ(msgs.size(), 4u) << msgs.dump();
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["content"][0]["text"], "Let me check.");
  // The engine adds _thread_id to the input before it runs the call, and the history sent back
  // shows the input with it.
  EXPECT_EQ(msgs[1]["content"].back()["input"]["_thread_id"], thread_);
  EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], id_a);
  EXPECT_EQ(msgs[3]["content"][0]["tool_use_id"], id_b);
}

TEST_P(FamilyTest, CallOfAProviderToolNotOfferedGetsAnErrorResult) {
  // The model calls web_search, which this request did not offer: no
  // provider runs it, so it is answered as any unknown tool is, and the
  // conversation goes on (a tool_use without its result would make the
  // provider refuse the next request).
  const Family& f = GetParam();
  server_.Push({200, f.tools("", {{"id_w", "web_search", R"({"query":"news"})"}})});
  server_.Push({200, f.text({"ok"})});
  auto parser = f.parser();
  LoopRun r = RunLoop(*parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 1u) << r.body;
  EXPECT_EQ(json::GetString(results[0], "content"), "Error: tool 'web_search' not found");
  EXPECT_TRUE(json::GetBool(results[0], "is_error", false));
  // The second call shows that the refused tool did not end the conversation.
  EXPECT_EQ(server_.Calls(), 2);
  EXPECT_EQ(r.types.back(), "done");
  auto rows = store_.Rows(thread_);
  // The call itself is saved as well, then its error result, then the final text, so a reloaded
  // thread has no call without an answer.
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  EXPECT_NE(rows[1].find("tool 'web_search' not found"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2], "assistant: ok");
}

// The family's name becomes part of the test name, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Wire, FamilyTest, ::testing::Values(Anthropic(), ChatCompletions(), Responses(), Gemini()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Replies as the services document their streams, and how each ends: whole
// (the reply shown, "done" and the reply saved), cut by the token limit (the
// text saved and marked cut, a "stop" naming the reason, calls whose
// arguments were cut not run), or stopped by the provider (its reason in
// words, the conversation failed; no invented "unexpected EOF").

struct Shape {
  // Names the case in SCOPED_TRACE, so a failure in the long table can be traced to its entry.
  std::string name;
  std::function<std::unique_ptr<StreamProcessor>()> parser;
  V lines;
  std::string text;          // the reply shown
  int64_t input_tokens = 0;  // of the last usage event, when one is sent
  // The chat events after the turn's opening ones (see EndSequence); empty:
  // only the last is checked, "done".
  V events = {};
  // The saved rows with their metadata; empty: the reply alone, unmarked.
  V rows = {};
  std::string error = {};  // the conversation's error; empty: none
};

// The event types after "start", "thread_id" and "request_id"; a "stop"
// that names a reason as "stop:<reason>", a failed tool result as
// "tool_result:error".
V EndSequence(const std::vector<std::string>& events) {
  // Reduces a stream to the part that differs between endings. A reply cut by the token limit
  // gives, for example, content, content, usage, stop:max_tokens, done.
  V out;
  for (const auto& e : events) {
    Json j;
    if (!json::Parse(e, &j)) {
      // An entry that does not parse, such as one marked BAD FRAME, is kept whole so that it
      // breaks the comparison and shows in its output.
      out.push_back(e);
      continue;
    }
    std::string type = json::GetString(j, "type");
    if (type == "start" || type == "thread_id" || type == "request_id") continue;
    // A stop without a reason stays plain "stop": the reply ended normally and nothing needs
    // telling.
    if (type == "stop" && !json::GetString(j, "reason").empty()) type += ":" + json::GetString(j, "reason");
    if (type == "tool_result" && json::GetBool(j, "is_error", false)) type += ":error";
    out.push_back(std::move(type));
  }
  return out;
}

// Adds the end marker with its blank line, unlike ChatCompletions(), whose body stops right after
// the marker.
V WithDone(V lines) {
  lines.push_back("data: [DONE]");
  lines.push_back("");
  return lines;
}

// The table of replies, one entry per way of ending. The helpers below build the parts the entries
// share: each produces "Hello world" in two pieces with 25 input tokens, so most entries state the
// same text and count and differ in the ending.
std::vector<Shape> DocumentedShapes() {
  auto anthropic = [] { return std::make_unique<AnthropicProcessor>(); };
  auto chat = [] { return std::make_unique<OpenAIProcessor>(); };
  auto responses = [] { return std::make_unique<OpenAIResponsesProcessor>(); };
  auto gemini = [] { return std::make_unique<GeminiStreamProcessor>(); };
  const std::string msg_start =
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"stop_reason":null,"usage":{"input_tokens":25,"output_tokens":1}}})";
  const std::string block_start =
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  auto text_delta = [](const std::string& t) {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + Q(t) + "}}";
  };
  // Everything from the closing of the block to the last line, with the stop reason as the one
  // variable part.
  auto anthropic_end = [&](const std::string& reason) {
    return V{R"({"type":"content_block_stop","index":0})",
             R"({"type":"message_delta","delta":{"stop_reason":")" + reason +
                 R"(","stop_sequence":null},"usage":{"output_tokens":15}})",
             R"({"type":"message_stop"})"};
  };
  auto anthropic_reply = [&](const std::string& reason) {
    // A ping stands between the block's start and its text; it must produce no event and must not
    // disturb the reply.
    V d = {msg_start, block_start, R"({"type": "ping"})", text_delta("Hello"), text_delta(" world")};
    for (auto& l : anthropic_end(reason)) d.push_back(l);
    return Blankify(d);
  };
  const std::string chat_usage =
      R"({"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":25,"completion_tokens":2,"total_tokens":27}})";
  // The usage can be left out, because a server may send none; the reply must then still end
  // whole, with no usage event expected.
  auto chat_reply = [&](const std::string& finish, bool include_usage) {
    V d = {ChatDelta(R"({"role":"assistant","content":""})"), ChatDelta(R"({"content":"Hello"})"),
           ChatDelta(R"({"content":" world"})"), ChatDelta("{}", Q(finish))};
    if (include_usage) d.push_back(chat_usage);
    return WithDone(Blankify(d));
  };
  // A full event sequence in which the text comes three times: in the deltas, in output_text.done
  // and in output_item.done. The expected text is "Hello world" once, so the later copies must not
  // be shown again.
  auto resp_reply = [&](const std::string& end_type, const std::string& status) {
    V out =
        RespEv("response.created", R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})");
    Append(&out, RespEv("response.in_progress",
                        R"({"type":"response.in_progress","response":{"id":"resp_1","status":"in_progress"}})"));
    Append(
        &out,
        RespEv(
            "response.output_item.added",
            R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1","type":"message","status":"in_progress","content":[],"role":"assistant"}})"));
    for (const char* piece : {"Hello", " world"})
      Append(
          &out,
          RespEv(
              "response.output_text.delta",
              R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":)" +
                  Q(piece) + "}"));
    Append(&out, RespEv("response.output_text.done",
                        R"({"type":"response.output_text.done","item_id":"msg_1","text":"Hello world"})"));
    Append(
        &out,
        RespEv(
            "response.output_item.done",
            R"({"type":"response.output_item.done","output_index":0,"item":{"id":"msg_1","type":"message","status":"completed","content":[{"type":"output_text","text":"Hello world"}],"role":"assistant"}})"));
    Append(&out, RespEv(end_type, R"({"type":")" + end_type + R"(","response":{"id":"resp_1","status":")" + status +
                                      R"(","usage":{"input_tokens":25,"output_tokens":2,"total_tokens":27}}})"));
    return out;
  };
  // Drops the closing line but leaves its blank line. What remains ends after the stop reason, as
  // when a connection closes a little early.
  auto without_message_stop = [](V lines) {
    V out;
    for (const auto& l : lines)
      if (l.find("message_stop") == std::string::npos) out.push_back(l);
    return out;
  };
  // The ending of a reply that ran into the token limit: the status says incomplete and the reason
  // is one level deeper, in incomplete_details.
  const std::string resp_incomplete =
      R"({"type":"response.incomplete","response":{"id":"resp_1","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":25,"output_tokens":2,"total_tokens":27}}})";
  // Has neither a leading comma nor a closing brace, unlike kGeminiUsage, so the entries that use
  // it write both themselves.
  const std::string gemini_usage =
      R"("usageMetadata":{"promptTokenCount":25,"candidatesTokenCount":2,"totalTokenCount":27})";
  // A complete chunk without a finish reason, for text in the middle of a reply.
  auto gemini_text = [](const std::string& t) {
    return R"({"candidates":[{"content":{"parts":[{"text":)" + Q(t) + R"(}],"role":"model"},"index":0}]})";
  };
  return {
      {"anthropic end_turn with pings", anthropic, anthropic_reply("end_turn"), "Hello world", 25},
      {"anthropic max_tokens", anthropic, anthropic_reply("max_tokens"), "Hello world", 25,
       V{"content", "content", "usage", "stop:max_tokens", "done"},
       V{R"(assistant: Hello world meta: {"reply_end":"cut","stop_reason":"max_tokens"})"}},
      {"anthropic max_tokens inside a tool call's input", anthropic,
       Blankify(
           {msg_start,
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"slow_echo","input":{}}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"x"}})",
            R"({"type":"content_block_stop","index":0})",
            R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"output_tokens":15}})",
            R"({"type":"message_stop"})"}),
       "", 25, V{"tool_call", "tool_input_delta", "tool_use", "usage", "stop:max_tokens", "tool_result:error", "done"},
       V{R"(assistant: [{"display_name":"Slow Echo","id":"toolu_1","incomplete_input":"{\"x","input":{},"name":"slow_echo","type":"tool_use"}] meta: {"reply_end":"cut","stop_reason":"max_tokens"})",
         R"(user: [{"content":"Error: not run: the reply was cut off (max_tokens) before the arguments of this call were complete","is_error":true,"tool_use_id":"toolu_1","type":"tool_result"}])"}},
      {"anthropic refusal", anthropic, anthropic_reply("refusal"), "Hello world", 25,
       V{"content", "content", "usage", "stop:refusal", "error"},
       V{R"(assistant: Hello world meta: {"reply_end":"blocked","stop_reason":"refusal"})"},
       "The model declined to answer (refusal)."},
      {"anthropic stop_sequence", anthropic, anthropic_reply("stop_sequence"), "Hello world", 25},
      {"chat stop, then a usage-only chunk", chat, chat_reply("stop", true), "Hello world", 25,
       V{"content", "content", "usage", "stop", "done"}},
      {"chat finish and usage, then the body ends without [DONE]", chat,
       Blankify({ChatDelta(R"({"role":"assistant","content":""})"), ChatDelta(R"({"content":"Hello"})"),
                 ChatDelta(R"({"content":" world"})"), ChatDelta("{}", Q("stop")), chat_usage}),
       "Hello world", 25, V{"content", "content", "usage", "stop", "done"}},
      {"chat length inside a tool call's arguments", chat,
       WithDone(Blankify(
           {ChatDelta(R"({"role":"assistant","content":null})"),
            ChatDelta(
                R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"slow_echo","arguments":""}}]})"),
            ChatDelta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x"}}]})"), ChatDelta("{}", Q("length")),
            chat_usage})),
       "", 25, V{"tool_call", "tool_input_delta", "tool_use", "usage", "stop:length", "tool_result:error", "done"},
       V{R"(assistant: [{"display_name":"Slow Echo","id":"call_1","incomplete_input":"{\"x","input":{},"name":"slow_echo","type":"tool_use"}] meta: {"reply_end":"cut","stop_reason":"length"})",
         R"(user: [{"content":"Error: not run: the reply was cut off (length) before the arguments of this call were complete","is_error":true,"tool_use_id":"call_1","type":"tool_result"}])"}},
      {"chat stop without usage", chat, chat_reply("stop", false), "Hello world"},
      {"chat length, then a usage-only chunk", chat, chat_reply("length", true), "Hello world", 25,
       V{"content", "content", "usage", "stop:length", "done"},
       V{R"(assistant: Hello world meta: {"reply_end":"cut","stop_reason":"length"})"}},
      {"chat content_filter", chat, chat_reply("content_filter", true), "Hello world", 25,
       V{"content", "content", "usage", "stop:content_filter", "error"},
       V{R"(assistant: Hello world meta: {"reply_end":"blocked","stop_reason":"content_filter"})"},
       "The provider's content filter stopped the reply (content_filter)."},
      {"chat finish and usage in one chunk", chat,
       WithDone(Blankify(
           {ChatDelta(R"({"role":"assistant","content":"Hello"})"), ChatDelta(R"({"content":" world"})"),
            R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":25,"completion_tokens":2,"total_tokens":27}})"})),
       "Hello world", 25},
      {"responses completed", responses, resp_reply("response.completed", "completed"), "Hello world", 25},
      {"chat refusal", chat,
       WithDone(Blankify({ChatDelta(R"({"role":"assistant","content":null,"refusal":""})"),
                          ChatDelta(R"({"refusal":"I can't"})"), ChatDelta(R"({"refusal":" help."})"),
                          ChatDelta("{}", Q("stop")), chat_usage})),
       "I can't help.", 25},
      {"responses refusal", responses,
       [&] {
         // Refusal text arrives in events of its own kind. It is shown and saved like normal text,
         // and the done event that repeats it whole must not double it.
         V out = RespEv("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
         for (const char* piece : {"I can't", " help."})
           Append(&out, RespEv("response.refusal.delta",
                               R"({"type":"response.refusal.delta","item_id":"msg_1","delta":)" + Q(piece) + "}"));
         Append(&out, RespEv("response.refusal.done",
                             R"({"type":"response.refusal.done","item_id":"msg_1","refusal":"I can't help."})"));
         Append(
             &out,
             RespEv(
                 "response.completed",
                 R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":25,"output_tokens":2,"total_tokens":27}}})"));
         return out;
       }(),
       "I can't help.", 25},
      {"responses incomplete at the token limit", responses,
       [&] {
         V out = resp_reply("response.incomplete", "incomplete");
         // Rewrites the one event with this status: the details are inserted right behind it. The
         // other events say in_progress or completed and do not match.
         for (auto& l : out) {
           const std::string from = R"("status":"incomplete",)";
           if (auto at = l.find(from); at != std::string::npos)
             l.insert(at + from.size(), R"("incomplete_details":{"reason":"max_output_tokens"},)");
         }
         return out;
       }(),
       "Hello world", 25, V{"content", "content", "stop:max_output_tokens", "usage", "done"},
       V{R"(assistant: Hello world meta: {"reply_end":"cut","stop_reason":"max_output_tokens"})"}},
      {"responses data lines without event lines", responses,
       [&] {
         // Without the event lines the parser has just the type inside the data to go by.
         V out;
         for (const auto& l : resp_reply("response.completed", "completed"))
           if (l.rfind("event: ", 0) != 0) out.push_back(l);
         return out;
       }(),
       "Hello world", 25},
      {"gemini finish with the last text", gemini,
       Blankify(
           {gemini_text("Hello"),
            R"({"candidates":[{"content":{"parts":[{"text":" world"}],"role":"model"},"finishReason":"STOP","index":0}],)" +
                gemini_usage + "}"}),
       "Hello world", 25, V{"content", "content", "usage", "stop", "done"}},
      {"gemini prompt blocked", gemini,
       Blankify(
           {R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","probability":"HIGH"}]},)" +
            gemini_usage + "}"}),
       "", 25, V{"usage", "stop:SAFETY", "error"}, V{"none"}, "The provider blocked the request (SAFETY)."},
      {"gemini finish SAFETY without text", gemini,
       Blankify(
           {R"({"candidates":[{"finishReason":"SAFETY","index":0,"safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT","probability":"HIGH","blocked":true}]}],)" +
            gemini_usage + "}"}),
       "", 25, V{"usage", "stop:SAFETY", "error"}, V{"none"},
       "The provider stopped the reply for safety reasons (SAFETY)."},
      {"gemini textless final chunk", gemini,
       Blankify({gemini_text("Hello"), gemini_text(" world"),
                 R"({"candidates":[{"finishReason":"STOP","index":0}],)" + gemini_usage + "}"}),
       "Hello world", 25},
      {"gemini final chunk with an empty text", gemini,
       Blankify(
           {gemini_text("Hello"), gemini_text(" world"),
            R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP","index":0}],)" +
                gemini_usage + "}"}),
       "Hello world", 25},
      {"gemini final chunk without parts, body ends at once", gemini,
       V{"data: " + gemini_text("Hello world"), "",
         R"(data: {"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS","index":0}],)" + gemini_usage +
             "}"},
       "Hello world", 25, V{"content", "usage", "stop:MAX_TOKENS", "done"},
       V{R"(assistant: Hello world meta: {"reply_end":"cut","stop_reason":"MAX_TOKENS"})"}},
      // A stop reason that arrived makes the reply whole, whatever becomes of
      // the body after it.
      {"anthropic end_turn, then the body ends without message_stop", anthropic,
       without_message_stop(anthropic_reply("end_turn")), "Hello world", 25,
       V{"content", "content", "usage", "stop", "done"}},
      {"anthropic max_tokens inside a tool call's input, no message_stop", anthropic,
       Blankify(
           {msg_start,
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"slow_echo","input":{}}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"x"}})",
            R"({"type":"content_block_stop","index":0})",
            R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"output_tokens":15}})"}),
       "", 25, V{"tool_call", "tool_input_delta", "tool_use", "usage", "stop:max_tokens", "tool_result:error", "done"},
       V{R"(assistant: [{"display_name":"Slow Echo","id":"toolu_1","incomplete_input":"{\"x","input":{},"name":"slow_echo","type":"tool_use"}] meta: {"reply_end":"cut","stop_reason":"max_tokens"})",
         R"(user: [{"content":"Error: not run: the reply was cut off (max_tokens) before the arguments of this call were complete","is_error":true,"tool_use_id":"toolu_1","type":"tool_result"}])"}},
      {"anthropic end_turn, then a line over the cap", anthropic,
       [&] {
         V out = without_message_stop(anthropic_reply("end_turn"));
         // 3 << 20 is 3145728 bytes in a single line that is not JSON either. Reading it fails,
         // but the stop reason came before, so the reply must stay whole.
         out.push_back("data: " + std::string(3u << 20, 'x'));
         return out;
       }(),
       "Hello world", 25, V{"content", "content", "usage", "stop", "done"}},
      {"chat finish, then a line over the cap", chat,
       [&] {
         // The same with the chat format: finish chunk and usage have both arrived before the long
         // line, and no end marker follows.
         V out = Blankify({ChatDelta(R"({"role":"assistant","content":"Hello"})"), ChatDelta(R"({"content":" world"})"),
                           ChatDelta("{}", Q("stop")), chat_usage});
         out.push_back("data: " + std::string(3u << 20, 'x'));
         return out;
       }(),
       "Hello world", 25, V{"content", "content", "usage", "stop", "done"}},
      // The first chunk's text is the reply's text even when nothing follows.
      {"chat body ends inside the role chunk", chat,
       V{"data: " + ChatDelta(R"({"role":"assistant","content":"Hello"})")}, "Hello", 0, V{"content", "error"},
       V{"none"}, "error reading stream: unexpected EOF"},
      // A call cut by the token limit is answered as not run (and so the page
      // sees its end), saved, and told to the model.
      {"responses max_output_tokens inside a function call's arguments", responses,
       [&] {
         V out = RespEv("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
         Append(
             &out,
             RespEv(
                 "response.output_item.added",
                 R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","status":"in_progress","arguments":"","call_id":"call_1","name":"slow_echo"}})"));
         // The arguments stop after {"x and no output_item.done follows, so the call is still open
         // when the reply is declared incomplete.
         Append(
             &out,
             RespEv(
                 "response.function_call_arguments.delta",
                 R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{\"x"})"));
         // The end of the whole reply is what closes the open call. Its fragment is saved as
         // incomplete_input beside an empty input, so the saved call remains valid JSON.
         Append(&out, RespEv("response.incomplete", resp_incomplete));
         return out;
       }(),
       "", 25,
       V{"tool_call", "tool_input_delta", "tool_use", "stop:max_output_tokens", "tool_result:error", "usage", "done"},
       V{R"(assistant: [{"display_name":"Slow Echo","id":"call_1","incomplete_input":"{\"x","input":{},"name":"slow_echo","type":"tool_use"}] meta: {"reply_end":"cut","stop_reason":"max_output_tokens"})",
         R"(user: [{"content":"Error: not run: the reply was cut off (max_output_tokens) before the arguments of this call were complete","is_error":true,"tool_use_id":"call_1","type":"tool_result"}])"}},
      {"responses function call done as incomplete", responses,
       [&] {
         V out = RespEv("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
         Append(
             &out,
             RespEv(
                 "response.output_item.added",
                 R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","status":"in_progress","arguments":"","call_id":"call_1","name":"slow_echo"}})"));
         // Here the arguments would parse, {"x":"a"}, but the item's own status says incomplete.
         // The status decides: the call is not run and the text is saved as incomplete_input.
         Append(
             &out,
             RespEv(
                 "response.output_item.done",
                 R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fc_1","type":"function_call","status":"incomplete","arguments":"{\"x\":\"a\"}","call_id":"call_1","name":"slow_echo"}})"));
         Append(&out, RespEv("response.incomplete", resp_incomplete));
         return out;
       }(),
       "", 25, V{"tool_call", "tool_use", "stop:max_output_tokens", "tool_result:error", "usage", "done"},
       V{
           R"(assistant: [{"display_name":"Slow Echo","id":"call_1","incomplete_input":"{\"x\":\"a\"}","input":{},"name":"slow_echo","type":"tool_use"}] meta: {"reply_end":"cut","stop_reason":"max_output_tokens"})",
           R"(user: [{"content":"Error: not run: the reply was cut off (max_output_tokens) before the arguments of this call were complete","is_error":true,"tool_use_id":"call_1","type":"tool_result"}])",
       }},
  };
}

TEST_F(LoopTest, DocumentedStreamShapesEndInASavedReply) {
  for (const Shape& shape : DocumentedShapes()) {
    SCOPED_TRACE(shape.name);
    // A new thread for each entry keeps its rows apart from those of the entries before.
    thread_ = store_.NewThread();
    server_.Push({200, shape.lines});
    // Counts the requests served so far, not the scripts waiting, so taking it after Push is fine.
    const int calls_before = server_.Calls();
    auto parser = shape.parser();
    LoopRun r = RunLoop(*parser);
    // Entries that expect success leave error empty, which compares equal to the message of an
    // empty Error.
    EXPECT_EQ(r.err.message(), shape.error);
    EXPECT_EQ(ContentOf(r.events, "content"), shape.text);
    if (shape.events.empty()) {
      EXPECT_EQ(Count(r.types, "error"), 0) << r.body;
      EXPECT_EQ(r.types.back(), "done") << r.body;
    } else {
      EXPECT_EQ(EndSequence(r.events), shape.events) << r.body;
    }
    if (shape.rows.empty()) {
      EXPECT_EQ(store_.RowsWithMetadata(thread_), V({"assistant: " + shape.text}));
    } else if (shape.rows == V{"none"}) {
      // The single word "none" stands for no saved row at all, since an empty list already asks
      // for the default check.
      EXPECT_EQ(store_.RowsWithMetadata(thread_), V{});
    } else {
      EXPECT_EQ(store_.RowsWithMetadata(thread_), shape.rows);
    }
    // A stop the reply ended with says in words what happened.
    for (const auto& stop : OfType(r.events, "stop")) {
      // A stop without a reason may have empty content; one that names a reason must also explain
      // it to the reader.
      if (!json::GetString(stop, "reason").empty()) {
        EXPECT_FALSE(json::GetString(stop, "content").empty());
      }
    }
    // No call whose arguments were cut reaches a tool or the model again.
    EXPECT_EQ(server_.Calls(), calls_before + 1);
    if (shape.input_tokens) {
      auto usage = OfType(r.events, "usage");
      EXPECT_FALSE(usage.empty()) << r.body;
      if (!usage.empty()) {
        // Several usage events may come during a reply; the last one carries the final counts.
        EXPECT_EQ(json::GetInt(usage.back(), "input_tokens"), shape.input_tokens);
      }
    }
  }
}

// A reply cut inside its second tool call: the first call runs, the second
// does not, the client sees both end, and the model hears of both in the
// next request; in every family whose calls can be cut.
TEST_F(LoopTest, CutCallIsNotRunAndTheModelIsToldWhenTheLoopGoesOn) {
  // One family's cut reply, the reason its provider gives for the cut, and the reply to the
  // request that follows.
  struct Cut {
    std::string name;
    std::function<std::unique_ptr<StreamProcessor>()> parser;
    V lines;
    std::string reason;
    V next;  // the model's answer after the results
  };
  // Two calls in one chunk: the first has complete arguments, the second stops after {"x":"b with
  // its string and object still open.
  const std::string chat_calls =
      R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"slow_echo","arguments":"{\"x\":\"a\",\"ms\":0}"}},)"
      R"({"index":1,"id":"call_2","type":"function","function":{"name":"slow_echo","arguments":"{\"x\":\"b"}}]})";
  // The finish reason "length" is what tells the parser that the open arguments are a cut and not
  // a broken reply.
  V chat = Blankify({ChatDelta(R"({"role":"assistant","content":null})"), ChatDelta(chat_calls),
                     ChatDelta("{}", Q("length")), kChatUsage});
  chat.push_back("data: [DONE]");
  // The second block is closed properly although its input is not, so a block's end alone does not
  // make a call complete; the arguments and the stop reason have to be looked at.
  V anthropic = Blankify(
      {R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12,"output_tokens":1}}})",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"call_1","name":"slow_echo","input":{}}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"x\":\"a\",\"ms\":0}"}})",
       R"({"type":"content_block_stop","index":0})",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_2","name":"slow_echo","input":{}}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\":\"b"}})",
       R"({"type":"content_block_stop","index":1})",
       R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})",
       R"({"type":"message_stop"})"});
  V responses = RespEv("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
  Append(&responses, RespEv("response.output_item.added",
                            R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1",)"
                            R"("call_id":"call_1","name":"slow_echo","arguments":""}})"));
  // The first item is finished with status completed and whole arguments, which makes it the one
  // that may run.
  Append(
      &responses,
      RespEv("response.output_item.done",
             R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_1","status":"completed",)"
             R"("call_id":"call_1","name":"slow_echo","arguments":"{\"x\":\"a\",\"ms\":0}"}})"));
  Append(&responses, RespEv("response.output_item.added",
                            R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_2",)"
                            R"("call_id":"call_2","name":"slow_echo","arguments":""}})"));
  // The second item gets a part of its arguments and no done event before the reply ends.
  Append(&responses,
         RespEv("response.function_call_arguments.delta",
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","delta":"{\"x\":\"b"})"));
  Append(
      &responses,
      RespEv(
          "response.incomplete",
          R"({"type":"response.incomplete","response":{"id":"resp_1","status":"incomplete",)"
          R"("incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":12,"output_tokens":7,"total_tokens":19}}})"));
  const std::vector<Cut> cuts = {
      {"chat_completions", ChatCompletions().parser, chat, "length", ChatCompletions().text({"ok"})},
      {"anthropic", Anthropic().parser, anthropic, "max_tokens", Anthropic().text({"ok"})},
      {"responses", Responses().parser, responses, "max_output_tokens", Responses().text({"ok"})},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    thread_ = store_.NewThread();
    // The three families share one server, so call counts are compared with the count before the
    // run.
    const int before = server_.Calls();
    server_.Push({200, c.lines});
    // Scripts are answered in the order pushed: the cut reply first, then the answer to its
    // results.
    server_.Push({200, c.next});
    auto parser = c.parser();
    LoopRun r = RunLoop(*parser);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    // In contrast to a reply with just a cut call, the loop goes on here, because one call did run
    // and its result has to reach the model.
    EXPECT_EQ(server_.Calls(), before + 2);
    std::map<std::string, Json> results;
    // Looked up by id, which leaves open the order in which the client sees the two results; the
    // saved rows and the next request below fix the order.
    for (auto& e : OfType(r.events, "tool_result")) results[json::GetString(e, "tool_id")] = e;
    ASSERT_EQ(results.size(), 2u) << r.body;
    // The complete call really ran: its echo and the thread id come from the tool.
    EXPECT_EQ(json::GetString(results["call_1"], "content"), R"({"echo":"a","thread":")" + thread_ + R"("})");
    EXPECT_FALSE(json::GetBool(results["call_1"], "is_error", true));
    const std::string not_run =
        "Error: not run: the reply was cut off (" + c.reason + ") before the arguments of this call were complete";
    EXPECT_EQ(json::GetString(results["call_2"], "content"), not_run);
    EXPECT_TRUE(json::GetBool(results["call_2"], "is_error", false));
    // Saved: the calls in one message, then both answers.
    auto rows = store_.Rows(thread_);
    ASSERT_EQ(rows.size(), 4u) << ::testing::PrintToString(rows);
    EXPECT_NE(rows[0].find(R"("id":"call_1")"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(R"("id":"call_2")"), std::string::npos) << rows[0];
    // The fragment is kept as text with its quotes escaped, since it could not be stored as an
    // input object.
    EXPECT_NE(rows[0].find(R"("incomplete_input":"{\"x\":\"b")"), std::string::npos) << rows[0];
    EXPECT_NE(rows[1].find(R"("tool_use_id":"call_1")"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find(not_run), std::string::npos) << rows[2];
    EXPECT_EQ(rows[3], "assistant: ok");
    // The next request answers both calls.
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(before + 2));
    // The last recorded request, as earlier families' requests are still in the list.
    const Json& msgs = reqs.back()["messages"];
    ASSERT_EQ(msgs.size(), 4u) << msgs.dump();
    EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], "call_1");
    EXPECT_EQ(msgs[3]["content"][0]["tool_use_id"], "call_2");
    // The model reads the same words as the client, so it can send the call again with shorter
    // arguments.
    EXPECT_EQ(msgs[3]["content"][0]["content"], not_run);
    EXPECT_EQ(r.types.back(), "done");
  }
}

// A tool turn whose stop reason came and whose closing line (message_stop,
// [DONE]) never did: the reply is whole, its call runs, and the model gets
// the result in the next request.
TEST_F(LoopTest, ToolTurnWithoutItsClosingLineGoesOn) {
  // The two families whose tool replies end in a separate closing line that can be lost after the
  // stop reason.
  for (const Family& f : {Anthropic(), ChatCompletions()}) {
    SCOPED_TRACE(f.name);
    thread_ = store_.NewThread();
    const int before = server_.Calls();
    V lines;
    // Builds the normal reply and leaves out the closing line, whichever of the two forms it has.
    for (const auto& l : f.tools("Checking.", {{"id_e", "slow_echo", R"({"x":"e"})"}}))
      if (l.find("message_stop") == std::string::npos && l.find("[DONE]") == std::string::npos) lines.push_back(l);
    server_.Push({200, lines});
    server_.Push({200, f.text({"Echoed."})});
    auto parser = f.parser();
    LoopRun r = RunLoop(*parser);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    // Two calls prove that the missing line was not taken for a broken stream.
    EXPECT_EQ(server_.Calls(), before + 2);
    auto rows = store_.Rows(thread_);
    ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
    // The text in front of the call is saved in the same message as the call, as in a reply that
    // ended properly.
    EXPECT_EQ(rows[0].rfind(R"(assistant: [{"text":"Checking.","type":"text"},{)", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1], R"(user: [{"content":"{\"echo\":\"e\",\"thread\":\")" + thread_ +
                           R"(\"}","is_error":false,"tool_use_id":"id_e","type":"tool_result"}])");
    EXPECT_EQ(rows[2], "assistant: Echoed.");
    auto reqs = server_.Requests();
    const Json& msgs = reqs.back()["messages"];
    // The user's message, the assistant's text with its call, and the result.
    ASSERT_EQ(msgs.size(), 3u) << msgs.dump();
    EXPECT_EQ(msgs[1]["content"][0]["text"], "Checking.");
    EXPECT_EQ(msgs[1]["content"][1]["id"], "id_e");
    EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], "id_e");
    EXPECT_EQ(r.types.back(), "done");
  }
}

// ---------------------------------------------------------------------------
// Exact stream of one plain Anthropic turn.

TEST_F(LoopTest, AnthropicTextStreamExactly) {
  server_.Push({200, Anthropic().text({"Hi", " there"})});
  AnthropicProcessor parser;
  // The request id is empty, and then no request_id event is sent: the text follows right after
  // thread_id.
  LoopRun r = RunLoop(parser, {}, Context::Background(), "");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  std::vector<std::string> want = {
      R"({"type":"start","content":"","timestamp":0})",
      R"({"type":"thread_id","thread_id":")" + thread_ + R"(","timestamp":0})",
      R"({"type":"content","content":"Hi","timestamp":0})",
      R"({"type":"content","content":" there","timestamp":0})",
  };
  ASSERT_GE(r.events.size(), want.size());
  // Compares the beginning alone; how many usage events come between the text and the end is left
  // open.
  EXPECT_EQ(std::vector<std::string>(r.events.begin(), r.events.begin() + static_cast<long>(want.size())), want);
  auto usage = OfType(r.events, "usage");
  ASSERT_FALSE(usage.empty());
  // The reply ended normally, so its stop names no reason.
  EXPECT_EQ(r.events[r.events.size() - 2], R"({"type":"stop","content":"","timestamp":0})");
  EXPECT_EQ(r.events.back(), R"({"type":"done","content":"","timestamp":0})");
  // Checked on the raw body, before Events has touched it, so the framing itself is covered.
  EXPECT_EQ(r.body.rfind("data: {\"type\":\"start\"", 0), 0u);
}

TEST_F(LoopTest, StreamingToolProgressIsRelayed) {
  auto f = Anthropic();
  server_.Push({200, f.tools("", {{"id_p", "progress_tool", "{}"}})});
  server_.Push({200, f.text({"ok"})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  auto streams = OfType(r.events, "tool_stream");
  std::vector<std::string> got;
  for (const auto& e : r.events)
    if (e.find("\"tool_stream\"") != std::string::npos) got.push_back(e);
  // Three of the tool's four events arrive, in the order reported; the error event is held back.
  // Progress 0.5 is shown as 0.50 and kinds without progress leave the field out.
  EXPECT_EQ(
      got,
      V({R"({"type":"tool_stream","event":"progress","tool_id":"id_p","content":"half way","progress":0.50,"timestamp":0})",
         R"({"type":"tool_stream","event":"chunk","tool_id":"id_p","content":"piece \"one\"","timestamp":0})",
         R"({"type":"tool_stream","event":"log","tool_id":"id_p","content":"note","timestamp":0})"}));
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  // The result is sent as JSON text, so a plain string keeps its quotes. The word also shows that
  // the streaming entry point was used, as Execute would give "plain".
  EXPECT_EQ(json::GetString(results[0], "content"), "\"streamed\"");
}

TEST_F(LoopTest, TransientProviderErrorsAreRetried) {
  // Two refusals that may pass, then a good reply; the third attempt must succeed within the limit
  // of four.
  server_.Push({503, {R"({"error":"overloaded"})"}});
  server_.Push({503, {R"({"error":"overloaded"})"}});
  server_.Push({200, Anthropic().text({"finally"})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(server_.Calls(), 3);
  EXPECT_EQ(ContentOf(r.events, "content"), "finally");
  EXPECT_EQ(Count(r.types, "start"), 1) << "failed attempts start no turn";
  // The wait doubles from 2 to 4. The text names seconds, although SetUp has shortened the unit to
  // a millisecond.
  EXPECT_TRUE(quiet_.Contains("🔄 Retrying provider request (attempt 2/4) after 2s: Test API error: 503 - "));
  EXPECT_TRUE(quiet_.Contains("🔄 Retrying provider request (attempt 3/4) after 4s: "));
  // The client hears of each wait before it, with the provider's words.
  const std::string who = config::GetConfig().Stored()->llm.provider;
  // Stops the test here if events are missing, as the lines below index up to r.events[2].
  ASSERT_GE(r.events.size(), 3u) << r.body;
  // Progress is the share of attempts used up: one of four gives 0.25, two give 0.50. The raw
  // strings use an x delimiter because the text contains a closing bracket followed by a quote,
  // which would end a plain one.
  EXPECT_EQ(r.events[0],
            R"({"type":"tool_stream","event":"progress","tool_id":"","content":")" + who +
                R"x( answered 503: overloaded; trying again in 2s (attempt 2 of 4)","progress":0.25,"timestamp":0})x");
  EXPECT_EQ(r.events[1],
            R"({"type":"tool_stream","event":"progress","tool_id":"","content":")" + who +
                R"x( answered 503: overloaded; trying again in 4s (attempt 3 of 4)","progress":0.50,"timestamp":0})x");
  // The turn opens only when an attempt has succeeded, after both notices.
  EXPECT_EQ(r.types[2], "start");
}

TEST_F(LoopTest, PersistentTransientErrorGivesUpAfterFourAttempts) {
  // Four scripts for four attempts; one request more would get the server's default 500 and change
  // the final error.
  for (int i = 0; i < 4; ++i) server_.Push({429, {"slow down"}});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  EXPECT_EQ(server_.Calls(), 4);
  // The newline at the end belongs to the body, since the fake server ends each line with one. The
  // caller's error keeps it, while the text for the client below is trimmed.
  EXPECT_EQ(r.err.message(), "error getting stream: Test API error: 429 - slow down\n");
  const std::string who = config::GetConfig().Stored()->llm.provider;
  // Four attempts have three waits between them, so three notices come before the error, and no
  // start is sent.
  EXPECT_EQ(r.types, V({"tool_stream", "tool_stream", "tool_stream", "error"})) << r.body;
  EXPECT_EQ(ContentOf(r.events, "error"), who + " answered 429: slow down");
}

TEST_F(LoopTest, ProviderRefusalIsNotRetriedAndReachesTheClient) {
  // A wrong model name: the client sees the provider's status and words.
  server_.Push({400, {R"({"error":{"message":"model 'x' not found","type":"invalid_request_error"}})"}});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  // A 400 would be the same on the next try, so there is a single call.
  EXPECT_EQ(server_.Calls(), 1);
  EXPECT_EQ(r.err.message(),
            "error getting stream: Test API error: 400 - "
            "{\"error\":{\"message\":\"model 'x' not found\",\"type\":\"invalid_request_error\"}}\n");
  const std::string who = config::GetConfig().Stored()->llm.provider;
  // The client gets the message from inside the provider's JSON, not the JSON itself, and the
  // error is its only event.
  EXPECT_EQ(r.events,
            V({R"({"type":"error","content":")" + who + R"( answered 400: model 'x' not found","timestamp":0})"}));
  // Even a failure before any turn is sent as an event stream, so the client can read it the usual
  // way.
  EXPECT_EQ(r.writer_content_type, "text/event-stream");
  EXPECT_TRUE(store_.Rows(thread_).empty());
}

TEST_F(LoopTest, InStreamErrorFailsTheConversation) {
  // The provider answers 200 and fails later, inside the stream, after some text has already
  // reached the client.
  V lines = Blankify({R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})",
                      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Part"}})",
                      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"});
  server_.Push({200, lines});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_FALSE(r.err.ok());
  EXPECT_NE(r.err.message().find("overloaded_error"), std::string::npos) << r.err.message();
  EXPECT_EQ(Count(r.types, "error"), 1) << r.body;
  // The text already shown cannot be taken back, but the stream ends with the error and without
  // done.
  EXPECT_EQ(Count(r.types, "done"), 0);
  EXPECT_TRUE(store_.Rows(thread_).empty()) << "a failed reply's text is not saved";
}

// A client that goes away (cancels the request) once it has seen a text.
class CancelOnTextWriter : public http::RecordingWriter {
 public:
  CancelOnTextWriter(std::string needle, CancelFunc cancel) : needle_(std::move(needle)), cancel_(std::move(cancel)) {}
  // Records the event first and cancels afterwards, so the text that set off the cancellation is
  // still part of the body. The call comes from inside the engine's own write, which must cope
  // with a context that ends at that point.
  bool Write(std::string_view data) override {
    bool ok = RecordingWriter::Write(data);
    if (data.find(needle_) != std::string_view::npos) cancel_();
    return ok;
  }

 private:
  std::string needle_;
  CancelFunc cancel_;
};

TEST_F(LoopTest, CancellationMidStreamStopsReadingAndClosesTheBody) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  V lines = Blankify({R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})",
                      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})"});
  // The reply stays open after its lines, so nothing but the cancellation can end the reading;
  // without it the body's end would come first and the test would see an EOF.
  server_.Push({200, lines, nullptr, /*hang=*/true});
  AnthropicProcessor parser;
  // The needle includes the quotes, so it matches the text as a JSON value in a content event.
  CancelOnTextWriter w("\"partial\"", cancel);
  // The writer is the test's own, but RunLoop still fills body and events from it.
  LoopRun r = RunLoop(parser, {}, ctx, "req_1", &w);
  // A cancelled conversation is no reply: the caller gets the cancellation.
  EXPECT_TRUE(r.err.Is(ErrCanceled())) << r.err.message();
  EXPECT_EQ(r.events.back(), R"({"type":"cancelled","reason":"request_cancelled","timestamp":0})");
  EXPECT_EQ(Count(r.types, "cancelled"), 1);
  EXPECT_EQ(Count(r.types, "done"), 0);
  EXPECT_EQ(ContentOf(r.events, "content"), "partial");
  EXPECT_TRUE(store_.Rows(thread_).empty()) << "partial text is not saved";
  // The server finds out that the client is gone while sending its keep-alive bytes, a moment
  // after the loop has returned. The test polls for up to 500 * 10 ms, five seconds.
  for (int i = 0; i < 500 && !server_.SawDisconnect(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server_.SawDisconnect()) << "the provider request was aborted";
}

TEST_F(LoopTest, CancellationMidToolSavesFailedResultAndEndsWithCancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The tool reads this global when it runs, so it has to be set before the loop starts.
  g_cancel_from_tool = cancel;
  server_.Push({200, Anthropic().tools("Working.", {{"id_c", "cancelling_tool", "{}"}})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser, {}, ctx);
  EXPECT_TRUE(r.err.Is(ErrCanceled())) << r.err.message();
  // After the cancelled tool there is no request with its result, although the model's reply asked
  // for one.
  EXPECT_EQ(server_.Calls(), 1);
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 1u) << r.body;
  // The interrupted call is still answered as failed before the stream ends, so the client does
  // not keep showing it as running.
  EXPECT_TRUE(json::GetBool(results[0], "is_error"));
  EXPECT_EQ(r.types.back(), "cancelled");
  EXPECT_EQ(Count(r.types, "done"), 0);
  auto rows = store_.Rows(thread_);
  // Both rows are written although the context is already cancelled: a stored call without its
  // result would make a provider refuse the thread later.
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
  EXPECT_NE(rows[0].find(R"("name":"cancelling_tool")"), std::string::npos);
  EXPECT_NE(rows[1].find(R"("is_error":true)"), std::string::npos) << rows[1];
}

TEST_F(LoopTest, CancelledBeforeTheFirstTurn) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the loop begins, so it must notice before it opens a turn or asks the
  // provider.
  cancel();
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser, {}, ctx);
  EXPECT_TRUE(r.err.Is(ErrCanceled()));
  // The cancellation is the whole stream: not even a start goes out.
  EXPECT_EQ(r.events, V({R"({"type":"cancelled","reason":"request_cancelled","timestamp":0})"}));
  EXPECT_EQ(server_.Calls(), 0);
}

TEST_F(LoopTest, DrainPhaseRunsToolsOfAStreamWithoutStop) {
  // A Gemini body whose last chunk carries a call, the usage and the finish
  // reason: the parser hands the call over in the drain phase.
  server_.Push({200, Blankify({GeminiChunk(R"([{"functionCall":{"name":"slow_echo","args":{"x":"d"}}}])",
                                           R"(,"finishReason":"STOP")") +
                               kGeminiUsage + "}"})});
  server_.Push({200, Gemini().text({"after drain"})});
  GeminiStreamProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  auto uses = OfType(r.events, "tool_use");
  ASSERT_EQ(uses.size(), 1u) << r.body;
  EXPECT_EQ(json::GetString(uses[0], "content"), "");
  // The wire carried no id, so the engine made one; the rows below must use the same id for the
  // call and for its result.
  const std::string id = json::GetString(uses[0], "tool_id");
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(json::GetString(results[0], "content"), R"({"echo":"d","thread":")" + thread_ + R"("})");
  auto rows = store_.Rows(thread_);
  // The call, its result and the answer of the second turn.
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  EXPECT_NE(rows[0].find(R"("id":")" + id + "\""), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find(R"("tool_use_id":")" + id + "\""), std::string::npos);
  EXPECT_EQ(rows[2], "assistant: after drain");
}

TEST_F(LoopTest, BackgroundResultsAreInjectedButNotSaved) {
  SubThreadResult res;
  res.task_id = "task_1";
  res.title = "Fetch news";
  res.status = "completed";
  res.response = "3 articles";
  // Results wait in a collector that belongs to the thread. Adding one before the run stands for a
  // background task that finished while the thread was idle.
  GetOrCreateCollector(thread_)->Add(res);
  server_.Push({200, Anthropic().text({"noted"})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& msgs = reqs[0]["messages"];
  // The user's "hi" and, behind it, the collected results as one more user message.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["role"], "user");
  EXPECT_EQ(msgs[1]["content"].get<std::string>(),
            "[Background Task Results]\nThe following tasks you started in the background have completed:\n\n"
            "1. \"Fetch news\" (task task_1): COMPLETED — 3 articles\n\n"
            "Acknowledge these results and decide on next steps.");
  // The model saw the results but the thread keeps just its answer, so they will not be sent again
  // from the history.
  EXPECT_EQ(store_.Rows(thread_), V({"assistant: noted"}));
  EXPECT_FALSE(IsThreadActive(thread_)) << "the thread is idle again after the loop";
}

TEST_F(LoopTest, TurnLimitStopsAfterToolsRan) {
  auto cfg = *config::GetConfig().Stored();
  // SetUp sets this to 0, with which other tests run two turns; 1 allows a single model call.
  cfg.llm.max_turns = 1;
  config::GetConfig().Set(cfg);
  server_.Push({200, Anthropic().tools("", {{"id_1", "slow_echo", R"({"x":"1"})"}})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok());
  // The tool ran and its result exists, but the limit stops the loop before it is sent to the
  // model.
  EXPECT_EQ(server_.Calls(), 1);
  // Reaching the limit ends the stream normally, with done and no error.
  EXPECT_EQ(r.types.back(), "done");
  // The message with the call and the result; both are kept, so the thread can go on from there.
  EXPECT_EQ(store_.Rows(thread_).size(), 2u);
}

TEST_F(LoopTest, UnknownToolAnswersAnErrorResult) {
  server_.Push({200, Anthropic().tools("", {{"id_x", "no_such_tool", "{}"}})});
  server_.Push({200, Anthropic().text({"sorry"})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok());
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(json::GetBool(results[0], "is_error"));
  // Just the prefix is checked here; the tests over all families pin the full text.
  EXPECT_EQ(json::GetString(results[0], "content").rfind("Error: ", 0), 0u);
}

// A database of notes whose table's first page another program overwrote
// after a checkpoint put it in the file: the next read of the table is the
// first to meet the damage. "" once made, else what failed.
std::string MakeDamagedNotes(const std::string& path, std::shared_ptr<db::Database>* out) {
  auto opened = db::Database::Open(path);
  if (!opened.ok()) return opened.error().message();
  db::Database& d = **opened;
  // The table other exists so that there is something to write to after the damage without
  // touching the pages of notes.
  for (const char* sql : {"CREATE TABLE notes (title TEXT)", "CREATE TABLE other (x INTEGER)",
                          "INSERT INTO notes VALUES ('first'), ('second')"}) {
    if (auto r = d.Exec(sql); !r.ok()) return r.error().message();
  }
  // New pages may still be in the write-ahead log, from which reads would be served; only after
  // the checkpoint does the file itself matter.
  db::CheckpointForTesting(d);
  // SQLite keeps the first page of each table in its schema, and its number gives the place in the
  // file.
  auto root = d.QueryRow("SELECT rootpage FROM sqlite_schema WHERE name = 'notes'");
  auto page = d.QueryRow("PRAGMA page_size");
  if (!root.ok() || !root->has_value() || !page.ok() || !page->has_value()) return "no root page";
  {
    // Opened for reading and writing so that the rest of the file stays as it is. The block closes
    // the stream before the next statement runs on the database.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1, so page n starts at (n - 1) times the page size: page 2 with
    // pages of 4096 bytes starts at 4096.
    f.seekp(((**root).Int(0) - 1) * (**page).Int(0));
    // Eight bytes of 0xff cover the start of the page header, whose first byte is the page type;
    // 0xff is no valid type.
    const std::string ones(8, '\xff');
    f.write(ones.data(), static_cast<std::streamsize>(ones.size()));
    if (!f.good()) return "the page could not be overwritten";
  }
  // A write elsewhere makes the readers read the file anew.
  if (auto r = d.Exec("INSERT INTO other VALUES (1)"); !r.ok()) return r.error().message();
  *out = *opened;
  return "";
}

// A registry tool whose read is the first to meet a damaged page fails with
// the database's refusal, whose words name the file: the text the model is
// told, the client's tool_result, the saved result and the bus's tool_error
// give the reason in their place, after the tool's own words, and name no
// path of the server's disk; the log keeps the path. Plain and streamed.
TEST_F(LoopTest, AToolsReadOfADamagedFileNamesNoPath) {
  // Offered in both lists of RunLoop, so the model may call them and the engine will run them.
  more_tools_ = {"read_notes", "read_notes_streamed"};
  for (const std::string tool : {"read_notes", "read_notes_streamed"}) {
    SCOPED_TRACE(tool);
    // Declared before the database handle and so destroyed after it: the file is closed before its
    // directory is removed.
    test_support::TempDir dir;
    std::shared_ptr<db::Database> notes;
    const std::string made = MakeDamagedNotes(dir.File("notes.db"), &notes);
    ASSERT_EQ(made, "");
    // The tools find the damaged database through this global, so it is set before the run.
    g_notes = notes;
    thread_ = store_.NewThread();
    const int asked = server_.Calls();
    // A different id for each tool, by which the bus events of this pass are picked out further
    // down.
    const std::string id = "id_" + tool;
    server_.Push({200, Anthropic().tools("", {{id, tool, "{}"}})});
    server_.Push({200, Anthropic().text({"sorry"})});
    AnthropicProcessor parser;
    LoopRun r = RunLoop(parser);
    // Let go before the checks, so that an early return from an ASSERT does not leave a handle in
    // the global after the directory is gone.
    g_notes.reset();
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    // The read itself put the database into the state of refusing; the test takes the reason from
    // there instead of writing it out.
    const Error refusal = notes->WriteRefusal();
    ASSERT_TRUE(refusal.Is(db::ErrFileDamaged())) << refusal.message();
    // The tool's own words followed by the reason without the file's name: this is the text
    // expected wherever it leaves the server.
    const std::string said = "failed to read notes: " + db::WritesRefusedReason(refusal);

    auto results = OfType(r.events, "tool_result");
    ASSERT_EQ(results.size(), 1u) << r.body;
    EXPECT_TRUE(json::GetBool(results[0], "is_error")) << r.body;
    EXPECT_EQ(json::GetString(results[0], "content"), "Error: " + said) << r.body;
    // Searches the whole stream and not just the result, as the path must not show up in any other
    // event either.
    EXPECT_EQ(r.body.find(dir.path()), std::string::npos) << r.body;
    // What the model is told in its next call, and what the thread keeps.
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(asked + 2));
    const std::string told = requests.back().dump();
    // The text is searched in its quoted JSON form, since the request is JSON and might escape
    // characters of it.
    EXPECT_NE(told.find(json::Marshal(Json("Error: " + said))), std::string::npos) << told;
    EXPECT_EQ(told.find(dir.path()), std::string::npos) << told;
    const auto rows = store_.Rows(thread_);
    ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
    EXPECT_NE(rows[1].find(json::Marshal(Json("Error: " + said))), std::string::npos) << rows[1];
    EXPECT_EQ(rows[1].find(dir.path()), std::string::npos) << rows[1];
    // The bus's tool_error of this call.
    events::SubscriptionFilters f;
    // The bus is shared by the process, so type, thread and finally the call id narrow the recent
    // events down to this pass.
    f.types = {std::string(events::kTypeToolError)};
    f.thread_id = thread_;
    std::vector<std::string> errors;
    for (const auto& ev : events::GetEventBus().GetRecentEvents(100, f)) {
      if (json::GetString(ev->data.get(), "tool_id") == id) errors.push_back(ev->error);
    }
    // Exactly one event, and without the "Error: " in front that the client and the model get.
    EXPECT_EQ(errors, std::vector<std::string>{said});
    // The server's own log names the file.
    EXPECT_TRUE(quiet_.Contains("❌ Error executing " + std::string(tool == "read_notes" ? "" : "streaming ") + "tool " +
                                tool + ": failed to read notes: sql: SQLite found the database file " +
                                dir.File("notes.db")));
  }
}

TEST_F(LoopTest, WriterThatCannotFlushGetsNothing) {
  server_.Push({200, Anthropic().text({"x"})});
  AnthropicProcessor parser;
  FakeProvider provider(server_.URL());
  // The one writer here that reports it cannot flush; streaming over it would leave the client
  // waiting, so the loop refuses at the start.
  http::RecordingWriter w(/*can_flush=*/false);
  // Calls the engine directly and leaves out the fields that do not matter, as the run has to end
  // before they are used.
  Error err = UnifiedToolConversationWithContext({.out = &w,
                                                  .provider = &provider,
                                                  .parser = &parser,
                                                  .messages = {Message{"user", MessageContent("hi"), "", nullptr}},
                                                  .saver = store_.saver.get(),
                                                  .thread_id = thread_});
  EXPECT_EQ(err.message(), "streaming not supported");
  // Nothing at all is written, which leaves the caller free to answer in another way.
  EXPECT_TRUE(w.body().empty());
}

// ---------------------------------------------------------------------------
// MCP and operator routes with fakes.

class FakeMCP : public MCPClient {
 public:
  // The prefix alone decides, so srv__hidden counts as an MCP tool although no test offers it.
  bool IsMCPTool(const std::string& name) const override { return name.rfind("srv__", 0) == 0; }
  std::string GetToolDisplayName(const std::string& name) const override { return IsMCPTool(name) ? "Srv Tool" : ""; }
  // Reports two events first and then either fails or answers, so a failing call has progress to
  // relay too. The arguments are returned in the answer, which lets a test see what reached the
  // server.
  Result<Json> ExecuteToolStreaming(const Context&, const std::string& name, const Json& args, const std::string&,
                                    const MCPProgressCallback& progress) override {
    ++calls;
    // The 0.25 is passed on as progress 0.25; for the log event below the client sees no progress
    // field.
    progress("progress", "working", "info", 0.25, 4);
    progress("log", "[srv] note", "info", 0, 0);
    if (name == "srv__fail") return Error::New("server said no");
    return Json{{"items", Json::array({1, 2})}, {"args", args}};
  }
  // Counted so that a test can tell a call that reached the server from one that was blocked,
  // refused or simulated.
  std::atomic<int> calls{0};
};

TEST_F(LoopTest, MCPAndOperatorCallsRunInlineAndSaveAfterTheToolUseMessage) {
  auto mcp = std::make_shared<FakeMCP>();
  AddMCPRoute(mcp);
  std::vector<Json> actions;
  // The handler records each action and returns an image for all of them, so the last one, the
  // screenshot, provides the picture for the result.
  AddComputerRoute([&](const Context&, const Json& a) -> Result<Json> {
    actions.push_back(a);
    return Json{{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgoAA"}}}};
  });
  server_.Push({200, Anthropic().tools("Looking.", {{"id_m", "srv__get_items", R"({"q":1})"},
                                                    {"id_f", "srv__fail", "{}"},
                                                    {"id_s", "computer", R"({"actions":[{"action":"click"},7]})"}})});
  server_.Push({200, Anthropic().text({"ok"})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(mcp->calls.load(), 2);
  // The list in the call holds a click and the number 7. The 7 is no action and never reaches the
  // handler; the engine itself adds the screenshot that is actions[1].
  ASSERT_EQ(actions.size(), 2u) << "one action, then the final screenshot";
  EXPECT_EQ(actions[1], (Json{{"action", "screenshot"}}));

  std::vector<std::string> tool_events;
  // Keeps tool_use, tool_stream and tool_result, and drops the tool_call and tool_input events
  // that come while the arguments are still being read.
  for (const auto& e : r.events)
    if (e.find("\"type\":\"tool_call") == std::string::npos && e.find("\"type\":\"tool_input") == std::string::npos &&
        e.find("\"type\":\"tool_") != std::string::npos)
      tool_events.push_back(e);
  std::vector<std::string> want = {
      R"({"type":"tool_use","tool_name":"srv__get_items","tool_display_name":"Srv Tool","tool_id":"id_m","content":"","timestamp":0})",
      R"({"type":"tool_stream","event":"progress","tool_id":"id_m","content":"working","progress":0.25,"timestamp":0})",
      R"({"type":"tool_stream","event":"log","tool_id":"id_m","content":"[srv] note","timestamp":0})",
      R"({"type":"tool_result","tool_id":"id_m","content":"{\"args\":{\"q\":1},\"items\":[1,2]}","is_error":false,"timestamp":0})",
      R"({"type":"tool_use","tool_name":"srv__fail","tool_display_name":"Srv Tool","tool_id":"id_f","content":"","timestamp":0})",
      R"({"type":"tool_stream","event":"progress","tool_id":"id_f","content":"working","progress":0.25,"timestamp":0})",
      R"({"type":"tool_stream","event":"log","tool_id":"id_f","content":"[srv] note","timestamp":0})",
      R"({"type":"tool_result","tool_id":"id_f","content":"Error: server said no","is_error":true,"timestamp":0})",
      R"({"type":"tool_use","tool_name":"computer","tool_display_name":"Computer","tool_id":"id_s","content":"","timestamp":0})",
      R"({"type":"tool_result","tool_id":"id_s","content":"Executed 2 batched actions + screenshot","is_error":false,"timestamp":0})",
  };
  // The order shows that these calls run one by one: use, progress and result of a call are
  // complete before the next call's use. A failure in the second does not stop the third.
  EXPECT_EQ(tool_events, want);

  auto rows = store_.Rows(thread_);
  // One message with the calls, three results and the final text. The results exist before that
  // message can be saved, so their rows have to wait for it.
  ASSERT_EQ(rows.size(), 5u) << ::testing::PrintToString(rows);
  EXPECT_NE(rows[0].find(R"("text":"Looking.")"), std::string::npos) << "the tool-use message comes first";
  EXPECT_NE(rows[1].find(R"("tool_use_id":"id_m")"), std::string::npos);
  EXPECT_NE(rows[2].find(R"("is_error":true)"), std::string::npos);
  EXPECT_NE(rows[3].find(R"("text":"Screenshot captured")"), std::string::npos) << rows[3];
  EXPECT_EQ(rows[4], "assistant: ok");
  EXPECT_TRUE(quiet_.Contains("📦 Deferred MCP tool result save"));

  // The operator's blocks reach the model as the result content.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& msgs = reqs[1]["messages"];
  // The model gets the blocks themselves, a text and then the image, while the client's event has
  // just a short sentence.
  EXPECT_EQ(msgs.back()["content"][0]["content"][1]["type"], "image");
}

TEST_F(LoopTest, TestModeSimulatesMCPWrites) {
  auto mcp = std::make_shared<FakeMCP>();
  AddMCPRoute(mcp);
  server_.Push({200, Anthropic().tools("", {{"id_w", "srv__write_thing", "{}"}, {"id_r", "srv__get_items", "{}"}})});
  server_.Push({200, Anthropic().text({"ok"})});
  AnthropicProcessor parser;
  // Test mode is set in the context of this one request; the configuration's test_mode stays false
  // from SetUp.
  LoopRun r = RunLoop(parser, {}, tools::WithTestMode(Context::Background()));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(mcp->calls.load(), 1) << "only the read-only tool reaches the server";
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 2u);
  // The simulated answer is marked as such but counts as a success, so the model carries on as
  // after a real write. The J delimiter is needed because the text contains a closing bracket
  // followed by a quote.
  EXPECT_EQ(
      json::GetString(results[0], "content"),
      R"J({"test_mode":true,"success":true,"tool":"srv__write_thing","message":"[TEST] MCP tool 'srv__write_thing' write blocked in test mode (simulated)"})J");
  EXPECT_FALSE(json::GetBool(results[0], "is_error", true));
}

TEST_F(LoopTest, CapabilityRoutesRunOnlyOfferedTools) {
  // "srv__hidden" is an MCP tool and "browser" an operator tool, but neither
  // was offered to this request: neither route runs them; the registry,
  // the last route, answers them as unknown tools.
  auto mcp = std::make_shared<FakeMCP>();
  AddMCPRoute(mcp);
  // Counts what the computer route runs; it must stay 0, since "browser" is not among the names
  // RunLoop allows.
  int actions = 0;
  AddCountingComputerRoute(&actions);
  server_.Push({200, Anthropic().tools("", {{"id_h", "srv__hidden", "{}"},
                                            {"id_b", "browser", R"({"action":"screenshot"})"},
                                            {"id_g", "srv__get_items", "{}"}})});
  server_.Push({200, Anthropic().text({"ok"})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(mcp->calls.load(), 1) << "only the offered MCP tool reaches the server";
  EXPECT_EQ(actions, 0);
  // Keyed by id, because the offered call and the two refused ones take different routes and the
  // test does not fix the order of their results.
  std::map<std::string, std::string> by_id;
  for (const auto& e : OfType(r.events, "tool_result"))
    by_id[json::GetString(e, "tool_id")] = json::GetString(e, "content");
  EXPECT_EQ(by_id["id_h"], "Error: tool 'srv__hidden' not found");
  EXPECT_EQ(by_id["id_b"], "Error: tool 'browser' not found");
  // The offered call between refused ones is served normally, with its empty arguments returned.
  EXPECT_EQ(by_id["id_g"], R"({"args":{},"items":[1,2]})");
}

TEST_F(LoopTest, CallsOfTheChunkThatEndsTheReplyTakeTheMainRoutes) {
  // A Gemini body whose only chunk carries the calls and the finish reason
  // (the usual shape of a Gemini tool turn): the calls are part of the
  // reply, so the MCP write is blocked in test mode and the computer action
  // runs, as for calls anywhere else in a reply.
  auto mcp = std::make_shared<FakeMCP>();
  AddMCPRoute(mcp);
  int actions = 0;
  AddCountingComputerRoute(&actions);
  // Both calls stand in one parts list, with the finish reason and the usage in the same chunk, so
  // no later line gives the parser a chance to hand them over.
  server_.Push({200, Blankify({GeminiChunk(R"([{"functionCall":{"name":"srv__write_thing","args":{"k":1}}},)"
                                           R"({"functionCall":{"name":"computer","args":{"action":"screenshot"}}}])",
                                           R"(,"finishReason":"STOP")") +
                               kGeminiUsage + "}"})});
  server_.Push({200, Gemini().text({"done"})});
  GeminiStreamProcessor parser;
  LoopRun r = RunLoop(parser, {}, tools::WithTestMode(Context::Background()));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(mcp->calls.load(), 0);
  // The action is already a screenshot, so it runs once and no further one is added.
  EXPECT_EQ(actions, 1);
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 2u) << r.body;
  // The simulated write is answered first, in call order, and the computer's result follows.
  EXPECT_NE(json::GetString(results[0], "content").find("write blocked in test mode"), std::string::npos);
  EXPECT_NE(json::GetString(results[1], "content").find("Screenshot captured"), std::string::npos);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The model hears that the write was blocked, in the request after the results.
  EXPECT_NE(reqs[1].dump().find("write blocked in test mode"), std::string::npos);
}

TEST_F(LoopTest, DrainedCallsTakeTheDrainRoutes) {
  // A chat-completions body that ends right after its finish chunk (no
  // blank line, no [DONE]); that chunk's text comes first and its calls are
  // still held when the body ends: they arrive in the drain phase. There
  // the MCP write runs for real even in test mode and answers without
  // is_error; "computer" cannot be run and is answered with an error text.
  auto mcp = std::make_shared<FakeMCP>();
  AddMCPRoute(mcp);
  int actions = 0;
  AddCountingComputerRoute(&actions);
  // The calls come complete in the second chunk, but nothing in it says that the reply is over, so
  // the parser still holds them.
  V lines = Blankify(
      {ChatDelta(R"({"role":"assistant","content":null})"),
       ChatDelta(
           R"({"tool_calls":[{"index":0,"id":"call_w","type":"function","function":{"name":"srv__write_thing","arguments":"{\"k\":1}"}},)"
           R"({"index":1,"id":"call_c","type":"function","function":{"name":"computer","arguments":"{\"action\":\"screenshot\"}"}}]})")});
  // The last line has text and finish reason together and no blank line behind it. The body ends
  // while the parser still has the text to deliver, which leaves the calls for the drain phase.
  lines.push_back("data: " + ChatDelta(R"({"content":"On it."})", Q("tool_calls")));
  server_.Push({200, lines});
  server_.Push({200, ChatCompletions().text({"done"})});
  OpenAIProcessor parser;
  LoopRun r = RunLoop(parser, {}, tools::WithTestMode(Context::Background()));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // Contrast this with the test above, where the same call in test mode never reached the server.
  EXPECT_EQ(mcp->calls.load(), 1);
  EXPECT_EQ(actions, 0);
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 2u) << r.body;
  EXPECT_EQ(json::GetString(results[0], "content"), R"({"args":{"k":1},"items":[1,2]})");
  // Asks for the field itself: a false value would not do here, it has to be absent.
  EXPECT_FALSE(results[0].contains("is_error"));
  EXPECT_EQ(json::GetString(results[1], "content"), "Error: Unknown tool type for computer");
  EXPECT_FALSE(results[1].contains("is_error"));
  // Saved after the tool-use message (with the text in front of the calls),
  // in call order, without is_error.
  auto rows = store_.Rows(thread_);
  // The text that came after the calls on the wire is still saved in front of them, in the same
  // message.
  ASSERT_EQ(rows.size(), 4u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[0].rfind(R"(assistant: [{"text":"On it.","type":"text"},)", 0), 0u) << rows[0];
  EXPECT_NE(rows[1].find(R"(\"items\":[1,2])"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[1].find("is_error"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("Unknown tool type for computer"), std::string::npos) << rows[2];
  // Both results go back to the model.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The error text for "computer" goes to the model as its result, so that call is answered as
  // well.
  EXPECT_NE(reqs[1].dump().find("Unknown tool type for computer"), std::string::npos);
}

TEST_F(LoopTest, OneSpanPerModelCall) {
  // The trace writes to the test's own database, from which the spans are read back below.
  auto trace = events::NewTrace("chat", thread_, store_.db);
  auto root = trace->StartSpan("chat_request", events::kSpanKindServer);
  // The loop finds trace and parent span in the context; without them it would have nothing to
  // attach its spans to.
  Context ctx = events::WithTraceAndSpan(Context::Background(), trace, root);
  server_.Push({200, Anthropic().tools("", {{"id_1", "slow_echo", R"({"x":"1"})"}})});
  server_.Push({200, Anthropic().text({"ok"})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser, {}, ctx);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  auto spans = events::GetSpansForTrace(*store_.db, trace->id());
  ASSERT_TRUE(spans.ok());
  std::vector<std::string> names;
  // Other kinds, such as the root span started above, are left out of the list of names.
  for (const auto& s : *spans)
    if (s.kind == "llm") {
      names.push_back(s.name);
      EXPECT_EQ(s.status, "ok");
      EXPECT_TRUE(s.end_time.has_value());
      EXPECT_EQ(s.thread_id, thread_);
    }
  // One span for each request to the model, numbered from 0: the turn with the tool call and the
  // turn with the answer.
  EXPECT_EQ(names, V({"llm_call_0", "llm_call_1"}));
  // Index 0 is the root span, so the first model call is at 1.
  const auto& first = (*spans)[1];
  EXPECT_EQ((*first.attributes)["iteration"], 0);
  EXPECT_EQ((*first.attributes)["tool_calls"], 1);
  EXPECT_TRUE((*first.attributes)["token_attribution"].contains("estimated_total"));
  // The 20 input tokens are those of message_start in the Anthropic tool reply.
  EXPECT_EQ(first.token_usage_input, 20);
}

TEST_F(LoopTest, MaxConcurrentOneRunsCallsOneAfterTheOther) {
  auto cfg = *config::GetConfig().Stored();
  // Parallel running stays switched on, with room for one call at a time.
  cfg.llm.parallel_tools = config::ParallelToolsConfig{true, 1};
  config::GetConfig().Set(cfg);
  // The third call has no wait: if it did not queue behind the others, it would overlap the first
  // and raise the peak.
  server_.Push({200, Anthropic().tools("", {{"id_1", "slow_echo", R"({"x":"1","ms":60})"},
                                            {"id_2", "slow_echo", R"({"x":"2","ms":60})"},
                                            {"id_3", "slow_echo", R"({"x":"3","ms":0})"}})});
  server_.Push({200, Anthropic().text({"ok"})});
  AnthropicProcessor parser;
  LoopRun r = RunLoop(parser);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(g_peak.load(), 1);
  auto results = OfType(r.events, "tool_result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(json::GetString(results[2], "tool_id"), "id_3");
}

// A file store that records what the engine hands it.
class FakeFiles : public FileProcessor {
 public:
  // Stands for reading a stored file back: every file source becomes inline data with a
  // recognisable text.
  Result<std::vector<ContentBlock>> ExpandFileReferences(const std::vector<ContentBlock>& blocks) override {
    auto out = blocks;
    for (auto& b : out)
      if (b.source && b.source->type == "file") b.source = ContentSource{"base64", "image/png", "EXPANDED", "", ""};
    return out;
  }
  // Reports success and extracts nothing, as the test here does not go this way.
  Error ExtractImagesFromToolResult(const JsonPtr&, const std::string&, const std::string&, JsonPtr*,
                                    std::vector<std::string>*) override {
    return Error();
  }
  bool IsEnabled() const override { return true; }
  // Stands for storing: it notes what it was called with and swaps inline data for a reference to
  // file f1.
  Result<std::vector<ContentBlock>> ProcessContentBlocks(const std::vector<ContentBlock>& blocks,
                                                         const std::string& /*thread*/, const std::string& second,
                                                         const std::string& source) override {
    seen_source = source;
    seen_second = second;
    auto out = blocks;
    for (auto& b : out)
      if (b.source) b.source = ContentSource{"file", "image/png", "", "/files/f1/download", "f1"};
    return out;
  }
  // Starts as "unset" because an empty string is an expected value for the second argument; the
  // check would otherwise pass without any call.
  std::string seen_source = "unset", seen_second = "unset";
};

TEST(ToolResultContent, MediaGoesThroughTheFileStore) {
  QuietLog q;
  FakeFiles files;
  StreamEvent rec;
  rec.tool_name = "shot";
  // A text, an inline image and a bare number, which is no block and is missing from the result
  // when a file store is used.
  rec.content_blocks =
      MakeJson(Json::array({Json{{"type", "text"}, {"text", "see"}},
                            Json{{"type", "image"}, {"source", {{"type", "base64"}, {"data", "RAW"}}}}, 5}));
  // The image takes two steps: RAW is stored and becomes a reference to f1, and the reference is
  // expanded to EXPANDED. Seeing EXPANDED in the output proves that both ran, in this order.
  JsonPtr out = ToolResultContentForModel(rec, &files, "t1");
  EXPECT_EQ(files.seen_source, "tool_result");
  EXPECT_EQ(files.seen_second, "");
  EXPECT_EQ(
      json::Marshal(*out),
      R"([{"text":"see","type":"text"},{"source":{"data":"EXPANDED","file_id":"","media_type":"image/png","type":"base64","url":""},"type":"image"}])");
  // Without a file store the blocks go unchanged; a plain text stays text.
  EXPECT_EQ(ToolResultContentForModel(rec, nullptr, "t1"), rec.content_blocks);
  // An event without blocks, so its text is the content, even with a file store at hand.
  StreamEvent text;
  text.content = "plain";
  EXPECT_EQ(*ToolResultContentForModel(text, &files, "t1"), Json("plain"));
}

}  // namespace
}  // namespace tolvex::stream::testing
