// Tool-call utilities, media in tool results, the background result
// collector, compaction, the summarizer and the system prompt.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_test_util.h"
#include "mcp/route.h"
#include "operator/computer_route.h"
#include "stream/collector.h"
#include "stream/compaction.h"
#include "stream/mcp_iface.h"
#include "stream/media.h"
#include "stream/prompt.h"
#include "stream/summarizer.h"
#include "stream/tool_utils.h"
#include "support/scoped_env.h"

namespace tolvex::stream::testing {
namespace {

// ---------------------------------------------------------------------------
// Tool-call utilities.

// The tool routes a request's capabilities add.

class NamedRoute : public ToolRoute {
 public:
  // The tag tells apart two routes that share a name, so a test can see which instance a list
  // holds after a replacement.
  NamedRoute(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
  std::string Name() const override { return name_; }
  // No route here is ever dispatched to. The tests only look at which routes a context carries, so
  // claiming nothing and running nothing is enough.
  bool Claims(const std::string&, ToolPhase) const override { return false; }
  void Run(const RouteCall&, ToolSink&) override {}
  std::string tag() const { return tag_; }

 private:
  std::string name_, tag_;
};

// The routes a context carries, as name/tag.
std::vector<std::string> RouteTags(const Context& ctx) {
  // Routes that are not a NamedRoute fail the cast and are left out, so the result lists this
  // test's own routes in the order the context holds them.
  std::vector<std::string> out;
  for (const auto& r : ToolRoutesOf(ctx))
    if (auto* n = dynamic_cast<NamedRoute*>(r.get())) out.push_back(n->Name() + "/" + n->tag());
  return out;
}

TEST(ToolRoutes, AddedInOrderReplacedInPlaceRemovedByName) {
  ToolRouteList list;
  list.Add(std::make_shared<NamedRoute>("t_a", "1"));
  list.Add(std::make_shared<NamedRoute>("t_b", "1"));
  EXPECT_EQ(RouteTags(WithToolRoutes(Context::Background(), list)), (std::vector<std::string>{"t_a/1", "t_b/1"}));
  // Adding a name that is already present swaps the route at its old position. Had it been removed
  // and appended, the result would read t_b/1, t_a/2; had it merely been appended, t_a would
  // appear twice.
  list.Add(std::make_shared<NamedRoute>("t_a", "2"));
  EXPECT_EQ(RouteTags(WithToolRoutes(Context::Background(), list)), (std::vector<std::string>{"t_a/2", "t_b/1"}));
  list.Remove("t_b");
  EXPECT_EQ(RouteTags(WithToolRoutes(Context::Background(), list)), (std::vector<std::string>{"t_a/2"}));
  // A context without a list carries no routes.
  EXPECT_TRUE(RouteTags(Context::Background()).empty());
}

// A client that answers for two names. It accepts "plain" on purpose, so the test can show that
// the name rule is applied in addition to the client's own answer. ExecuteToolStreaming echoes its
// arguments, which lets a caller check that they arrived unchanged.
class NamesMCP : public MCPClient {
 public:
  bool IsMCPTool(const std::string& name) const override { return name == "srv__t" || name == "plain"; }
  std::string GetToolDisplayName(const std::string& name) const override { return name == "srv__t" ? "T" : ""; }
  Result<Json> ExecuteToolStreaming(const Context&, const std::string&, const Json& args, const std::string&,
                                    const MCPProgressCallback&) override {
    return args;
  }
};

TEST(ToolRoutes, MCPLookupsGoThroughTheProcessClient) {
  // These checks need a process without a client, so they must come before SetMCPClient. With none
  // set the lookups answer false or empty, and only execution reports an error.
  EXPECT_EQ(GetMCPClient(), nullptr);
  EXPECT_FALSE(MCPIsTool("srv__t"));
  EXPECT_EQ(MCPToolDisplayName("srv__t"), "");
  auto none = MCPExecuteToolStreaming(Context::Background(), "srv__t", Json::object(), "", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "MCP executor not available");

  auto client = std::make_shared<NamesMCP>();
  SetMCPClient(client);
  // The client is process-wide state. Clearing it from a destructor also covers the early return
  // of a failed ASSERT, so later tests do not inherit this client.
  struct Unset {
    ~Unset() { SetMCPClient(nullptr); }
  } unset;
  EXPECT_EQ(GetMCPClient(), client);
  EXPECT_TRUE(MCPIsTool("srv__t"));
  EXPECT_FALSE(MCPIsTool("plain")) << "a name without two underscores is never an MCP tool";
  EXPECT_TRUE(IsMCPToolName("srv__t"));
  EXPECT_EQ(GetToolDisplayName("srv__t"), "T");
  auto ran = MCPExecuteToolStreaming(Context::Background(), "srv__t", Json{{"a", 1}}, "", nullptr);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(*ran, (Json{{"a", 1}}));
  // The route gets the client directly instead of through the process-wide setting, yet it turns
  // down "plain" as well, although the client itself accepts that name. MCP names are claimed in
  // the drain phase too, unlike those of the computer route.
  auto route = mcp::MakeMCPRoute(client);
  EXPECT_TRUE(route->Claims("srv__t", ToolPhase::kDrain));
  EXPECT_FALSE(route->Claims("plain", ToolPhase::kMain));
}

TEST(ToolRoutes, ComputerRouteClaimsItsNamesInTheMainPhaseOnly) {
  // Only Claims is exercised, and it decides from the name and the phase, so no operator is needed
  // behind the route.
  auto route = operator_::MakeComputerRoute(nullptr);
  for (const char* name : {"computer", "browser"}) {
    EXPECT_TRUE(route->Claims(name, ToolPhase::kMain)) << name;
    EXPECT_FALSE(route->Claims(name, ToolPhase::kDrain)) << name;
  }
  EXPECT_FALSE(route->Claims("web_search", ToolPhase::kMain));
}

TEST(ToolUtils, TransientErrors) {
  // A status counts when a colon and a space precede it, as in "x: 503 y"; the bare "status 429"
  // does not. The connection phrases match in either case, as the upper-case CONNECTION RESET and
  // the mixed "i/o Timeout" show.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"Anthropic API error: 529 - {\"type\":\"overloaded\"}", true},
      {"OpenAI API error: 429 - slow", true},
      {"x: 503 y", true},
      {"status 429 without framing", false},
      {"Anthropic API error: 400 - bad", false},
      {"read: CONNECTION RESET by peer", true},
      {"unexpected EOF", true},
      {"dial tcp: connection refused", true},
      {"i/o Timeout", true},
      {"something else", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTransientError(Error::New(c.text)), c.want) << c.text;
  // A default-constructed Error holds no failure, so there is nothing to retry.
  EXPECT_FALSE(IsTransientError(Error()));
}

TEST(ToolUtils, RefusalsAreJudgedByTheirStatusBeforeTheirWords) {
  // A provider's refusal carries its status; its words describe the request
  // and never make a permanent refusal worth another attempt. Words decide
  // only for failures without a status (the connection).
  const std::vector<std::string> words = {
      "invalid value for request_timeout",
      "unexpected EOF in the prompt field",
      "connection refused by policy",
      "connection reset parameter is not supported",
      "plain words",
  };
  struct Row {
    int status;
    bool transient;
  };
  // Of the 4xx statuses in the table only 408, 409 and 429 are worth another attempt. Of the 5xx
  // ones, 500 and 502 are treated as permanent while 503, 504 and 529 are retried, so a rule such
  // as "retry all 5xx" would fail here.
  const Row rows[] = {{400, false}, {401, false}, {403, false}, {404, false}, {408, true}, {409, true}, {413, false},
                      {422, false}, {429, true},  {500, false}, {502, false}, {503, true}, {504, true}, {529, true}};
  // The full cross product: 4 prefixes, 14 statuses and 5 wordings give 280 texts, each checked
  // bare and wrapped. A prefix or phrase that overrode the status would show up as a failure in
  // one of the pairs.
  for (const char* api :
       {"Anthropic API error", "OPENAI_API_KEY API error", "OpenAI Responses API error", "Gemini API error"}) {
    for (const Row& row : rows) {
      for (const auto& w : words) {
        // The wording sits inside a JSON body, where a provider's message would be. Four of the
        // five contain a phrase that resembles a connection failure, so a 400 carrying one of them
        // must still come out as permanent.
        const std::string body = R"({"error":{"message":")" + w + R"("}})";
        const std::string text = std::string(api) + ": " + std::to_string(row.status) + " - " + body;
        EXPECT_EQ(IsTransientError(Error::New(text)), row.transient) << text;
        // As the loop sees it, wrapped.
        EXPECT_EQ(IsTransientError(Error::Wrap("error getting stream", Error::New(text))), row.transient) << text;
      }
    }
  }
  // Without a status the words are all there is.
  struct Bare {
    // Numbers in these texts must not be taken for a status: the port in ":443: i/o timeout" would
    // otherwise make the first case a permanent refusal. The certificate failure matches no
    // connection phrase and is not retried.
    const char* text;
    bool transient;
  } bare[] = {
      {"error calling Gemini API: read tcp 10.0.0.1:443: i/o timeout", true},
      {"error calling Anthropic API: unexpected EOF", true},
      {"error calling OpenAI Responses API: dial tcp 127.0.0.1:1: connection refused", true},
      {"error calling GROQ_API_KEY API: tls: bad certificate", false},
  };
  for (const auto& b : bare) EXPECT_EQ(IsTransientError(Error::New(b.text)), b.transient) << b.text;
}

TEST(ToolUtils, ProviderErrorsInTheProvidersWords) {
  // The name in the output comes from the second argument, not from the error's prefix. The
  // message is found under error.message, inside an array, as a plain error string or under
  // detail. A body that is not JSON is quoted with its trailing newline removed, and an empty body
  // drops the colon. Without a status, a failed call reads as "could not be reached", while
  // another error is only prefixed with the name.
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error::New(R"(OLLAMA_BASE_URL API error: 400 - {"error":{"message":"model 'x' not found"}})"),
       "ollama answered 400: model 'x' not found"},
      {Error::New(
           R"(Anthropic API error: 401 - {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       "ollama answered 401: invalid x-api-key"},
      {Error::New(
           R"(Gemini API error: 400 - [{"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}}])"),
       "ollama answered 400: API key not valid."},
      {Error::New(R"(GROQ_API_KEY API error: 404 - {"error":"no such model"})"), "ollama answered 404: no such model"},
      {Error::New(R"(X API error: 422 - {"detail":"bad field"})"), "ollama answered 422: bad field"},
      {Error::New("X API error: 502 - <html>Bad gateway</html>\n"), "ollama answered 502: <html>Bad gateway</html>"},
      {Error::New("X API error: 503 - "), "ollama answered 503"},
      {Error::Wrap("error calling OLLAMA_BASE_URL API", Error::New("Couldn't connect to server")),
       "ollama could not be reached: error calling OLLAMA_BASE_URL API: Couldn't connect to server"},
      {Error::New("ANTHROPIC_API_KEY not set"), "ollama: ANTHROPIC_API_KEY not set"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeProviderError(c.err, "ollama"), c.want) << c.err.message();
  // A long body is cut, and stays valid UTF-8.
  const std::string body = std::string(499, 'a') + "\xC3\xA9" + std::string(600, 'b');
  // The two-byte character occupies bytes 499 and 500 of the body, so a cut at 500 bytes would
  // split it. The whole character is dropped instead, leaving 499 letters followed by a three-byte
  // ellipsis.
  const std::string got = DescribeProviderError(Error::New("X API error: 500 - " + body), "p");
  EXPECT_EQ(got, "p answered 500: " + std::string(499, 'a') + "\xE2\x80\xA6");
  // An empty provider name gets a generic subject, so the sentence still reads properly.
  EXPECT_EQ(DescribeProviderError(Error::New("X API error: 500 - e"), ""), "the model provider answered 500: e");
}

TEST(ToolUtils, ReadableNamesAndMediaTypes) {
  // Underscores and hyphens each become one space and the character after them is upper-cased.
  // Runs are not collapsed and the ends are not trimmed: "a__b" keeps two spaces and "_x-1abc"
  // keeps its leading one. The "a" after the digit stays lower case because no separator precedes
  // it.
  EXPECT_EQ(ReadableToolName("get_time"), "Get Time");
  EXPECT_EQ(ReadableToolName("a__b"), "A  B");
  EXPECT_EQ(ReadableToolName("_x-1abc"), " X 1abc");
  EXPECT_EQ(ReadableToolName("getTime"), "GetTime");
  // With no registered display name, the lookup falls back to the readable form of the raw name.
  EXPECT_EQ(GetToolDisplayName("unregistered_tool_name"), "Unregistered Tool Name");
  // The type is judged from the opening characters of the base64 text, so nothing has to be
  // decoded. "/9j" is one character short of the JPEG prefix and falls to the PNG default, as the
  // empty string does.
  EXPECT_EQ(DetectImageMediaType("iVBORw0KGgoAAA"), "image/png");
  EXPECT_EQ(DetectImageMediaType("/9j/4AAQ"), "image/jpeg");
  EXPECT_EQ(DetectImageMediaType("R0lGODlh"), "image/gif");
  EXPECT_EQ(DetectImageMediaType("UklGRxx"), "image/webp");
  EXPECT_EQ(DetectImageMediaType("/9j"), "image/png");
  EXPECT_EQ(DetectImageMediaType(""), "image/png");
}

TEST(ToolUtils, SanitizeValue) {
  // Exactly 1000 bytes pass untouched; one more byte triggers a cut. What replaces the string then
  // depends on whether its start looks like base64.
  EXPECT_EQ(SanitizeValue(Json(std::string(1000, 'x'))), Json(std::string(1000, 'x')));
  EXPECT_EQ(SanitizeValue(Json(std::string(1001, 'A'))), Json("[base64 data truncated, 1001 bytes]"));
  // 90 alphabet characters in the first 100 bytes: cut, 91: marker.
  std::string ninety = std::string(90, 'A') + std::string(911, ' ');
  // The string is 90 + 911 = 1001 bytes long. With 90 base64 characters in the first 100 it still
  // counts as text, so its first 500 bytes survive, followed by the original size.
  EXPECT_EQ(SanitizeValue(Json(ninety)).get<std::string>(),
            ninety.substr(0, 500) + "... [truncated, 1001 bytes total]");
  std::string ninety_one = std::string(91, 'A') + std::string(910, ' ');
  EXPECT_EQ(SanitizeValue(Json(ninety_one)), Json("[base64 data truncated, 1001 bytes]"));
  Json deep = 7;
  // Each pass adds one array level. Under 11 levels the innermost value is replaced by the marker,
  // while under 10 levels the 7 survives. The walk through p goes down the same 11 levels to reach
  // the spot.
  for (int i = 0; i < 11; ++i) deep = Json::array({deep});
  Json s = SanitizeValue(deep);
  const Json* p = &s;
  for (int i = 0; i < 11; ++i) p = &(*p)[0];
  EXPECT_EQ(*p, Json("[max depth reached]"));
  Json ten = 7;
  for (int i = 0; i < 10; ++i) ten = Json::array({ten});
  EXPECT_EQ(SanitizeValue(ten), ten);
}

TEST(ToolUtils, FormatScreenshotResult) {
  QuietLog q;
  // The source declares no media_type, which is why the log line shows an empty declared value.
  // The type found in the data is written into the block, and unrelated keys such as "extra" are
  // carried over.
  Json block{{"type", "image"}, {"source", {{"type", "base64"}, {"data", "/9j/abc"}}}, {"extra", 1}};
  Json out = FormatScreenshotResult(block);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Json{{"type", "text"}, {"text", "Screenshot captured"}}));
  EXPECT_EQ(out[1]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(out[1]["extra"], 1);
  EXPECT_TRUE(q.Contains("⚠️  Fixing media type mismatch: declared=, actual=image/jpeg"));

  // The older result shape holds a data URL. Its header says JPEG but the data starts like a PNG,
  // and the data wins over the header.
  Json legacy{{"data", {{"result", {{"screenshot_url", "data:image/jpeg;base64,iVBORw0KGgoXYZ"}}}}}};
  out = FormatScreenshotResult(legacy);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], (Json{{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgoXYZ"}}}}));
  EXPECT_TRUE(q.Contains("⚠️  Fixing legacy media type mismatch: declared=image/jpeg, actual=image/png"));

  // An ordinary web URL holds no inline data. The result is then a single text block reporting the
  // failure, so callers cannot count on a second, image block.
  Json bad{{"data", {{"result", {{"screenshot_url", "http://x/y.png"}}}}}};
  EXPECT_EQ(FormatScreenshotResult(bad),
            Json::array({Json{{"type", "text"}, {"text", "Screenshot captured but failed to extract image data"}}}));
}

// ---------------------------------------------------------------------------
// Media in tool results.

std::string B64(size_t n) { return std::string(n, 'Q'); }

TEST(Media, ExtractionRules) {
  // Data must be longer than 100 characters to count as media: 100 is refused and 101 accepted. In
  // the second case mimeType is not an image type, so the media_type key supplies it.
  EXPECT_FALSE(ExtractMediaData(Json{{"data", B64(100)}, {"mimeType", "image/png"}}));
  auto m = ExtractMediaData(Json{{"data", B64(101)}, {"mimeType", "text/plain"}, {"media_type", "image/jpeg"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mime_type, "image/jpeg");
  // The data URL is classed as an image here even though it declares text/plain, and that declared
  // type is passed on unchanged in mime_type.
  m = ExtractMediaData(Json{{"url", "data:text/plain;base64," + B64(200)}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "image");
  EXPECT_EQ(m->mime_type, "text/plain");
  // The key alone makes this a document; no type is given beside it. Below, a number under "data"
  // is ignored without an error.
  m = ExtractMediaData(Json{{"pdf_data", B64(200)}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "document");
  EXPECT_FALSE(ExtractMediaData(Json{{"data", 12345}}));
}

TEST(Media, ProcessResultWithVision) {
  QuietLog q;
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", "see"}},
                                       Json{{"type", "image"}, {"data", B64(150)}, {"mimeType", "image/jpeg"}}})}};
  // The two flags enable images and documents, in that order. The text is the result with the
  // image data swapped for a marker giving its size. With images enabled, content becomes an
  // array: that same text first, then the image block with the full 150 characters.
  auto out = ProcessMCPToolResult(result, true, false, nullptr, "t", "shot");
  EXPECT_EQ(
      out.text,
      R"({"content":[{"text":"see","type":"text"},{"message":"[image/jpeg removed, 150 bytes base64]","type":"image_removed"}]})");
  ASSERT_TRUE(out.content->is_array());
  ASSERT_EQ(out.content->size(), 2u);
  EXPECT_EQ((*out.content)[0]["text"], out.text);
  EXPECT_EQ((*out.content)[1]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ((*out.content)[1]["source"]["data"], B64(150));

  auto no_vision = ProcessMCPToolResult(result, false, true, nullptr, "t", "shot");
  EXPECT_TRUE(no_vision.content->is_string()) << "images only, documents on: the stripped text alone";
  EXPECT_EQ(no_vision.content->get<std::string>(), out.text);

  // A result without media keeps its content as a plain string holding the same JSON as the text,
  // even with both flags on.
  auto plain = ProcessMCPToolResult(Json{{"a", 1}}, true, true, nullptr, "t", "x");
  EXPECT_EQ(plain.text, R"({"a":1})");
  EXPECT_EQ(*plain.content, Json(R"({"a":1})"));
}

// ---------------------------------------------------------------------------
// Background result collector.

TEST(Collector, FormatPendingResults) {
  // The response is one byte over the 500 limit, so it is cut and marked. The failed entry has
  // neither a response nor an error text, which leaves nothing after its dash.
  SubThreadResult ok;
  ok.task_id = "task_a";
  ok.title = "A";
  ok.status = "completed";
  ok.response = std::string(501, 'r');
  SubThreadResult failed;
  failed.task_id = "task_b";
  failed.title = "B";
  failed.status = "failed";
  EXPECT_EQ(FormatPendingResults({ok, failed}),
            "[Background Task Results]\nThe following tasks you started in the background have completed:\n\n"
            "1. \"A\" (task task_a): COMPLETED — " +
                std::string(500, 'r') +
                "... (truncated)\n"
                "2. \"B\" (task task_b): FAILED — \n\nAcknowledge these results and decide on next steps.");
  // An empty list still produces the heading and the closing sentence. The function does not
  // suppress an empty notice by itself.
  EXPECT_EQ(FormatPendingResults({}),
            "[Background Task Results]\nThe following tasks you started in the background have completed:\n\n\n"
            "Acknowledge these results and decide on next steps.");
}

TEST(Collector, QueueDrainAndExpiry) {
  QuietLog q;
  // Collectors live in a process-wide registry, so it is emptied first. GetCollector only looks up
  // and may return null; GetOrCreateCollector is the call that adds an entry.
  ResetCollectorsForTesting();
  EXPECT_EQ(GetCollector("p1"), nullptr);
  auto c = GetOrCreateCollector("p1");
  const auto created = c->LastActivity();
  EXPECT_TRUE(c->Drain().empty());
  // Since expiry is counted from the last activity, polling a collector with nothing in it does
  // not extend its life.
  EXPECT_EQ(c->LastActivity(), created) << "an empty drain changes nothing";
  SubThreadResult r1, r2;
  r1.task_id = "1";
  r2.task_id = "2";
  c->Add(r1);
  c->Add(r2);
  // Fetching the collector again by thread id shows that the registry hands out the same instance,
  // results included. They come out in the order they were added.
  auto drained = GetCollector("p1")->Drain();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].task_id, "1");
  EXPECT_TRUE(q.Contains("📬 Collector[p1]: drained 2 results"));
  const auto last = c->LastActivity();
  // The sweep takes the current time as an argument, so the boundary can be tested without
  // waiting. Age must exceed one hour: at exactly 1 h nothing is removed, one second later the
  // collector is gone.
  EXPECT_EQ(SweepCollectors(last + std::chrono::hours(1)), 0u) << "exactly one hour does not expire";
  EXPECT_EQ(SweepCollectors(last + std::chrono::hours(1) + std::chrono::seconds(1)), 1u);
  EXPECT_EQ(GetCollector("p1"), nullptr);
  // Activity is a flag and not a count: two marks are undone by a single MarkThreadIdle.
  MarkThreadActive("p2");
  MarkThreadActive("p2");
  EXPECT_TRUE(IsThreadActive("p2"));
  MarkThreadIdle("p2");
  EXPECT_FALSE(IsThreadActive("p2"));
}

// ---------------------------------------------------------------------------
// Compaction.

// The scripted model as the Anthropic Messages endpoint: "- summary" unless
// a test queues another reply.
struct FakeAnthropic : test_support::ModelServer {
  FakeAnthropic()
      : ModelServer([](const test_support::ModelRequest&) { return test_support::Reply::Say("- summary"); }) {}
  std::string Base() const { return URL(); }
};

// Roles alternate, starting with the user. Each message repeats one letter chosen by its index, so
// up to 26 messages have distinct texts and a test can tell which of them were kept.
std::vector<Message> History(int n, size_t bytes = 40) {
  std::vector<Message> m;
  for (int i = 0; i < n; ++i)
    m.push_back(Message{i % 2 ? "assistant" : "user", MessageContent(std::string(bytes, 'a' + i % 26)), "", nullptr});
  return m;
}

config::CompactionConfig Enabled() {
  config::CompactionConfig c;
  c.enabled = true;
  return c;
}

TEST(Compaction, ShouldCompactThresholds) {
  QuietLog q;
  // A default configuration has compaction off, and a context window of 0 turns it off as well,
  // however large the history: 100 messages at 40000 bytes are about a million tokens.
  EXPECT_FALSE(Compactor(config::CompactionConfig{}, 100000, nullptr, "k").ShouldCompact(History(100, 40000)));
  EXPECT_FALSE(Compactor(Enabled(), 0, nullptr, "k").ShouldCompact(History(100, 40000)));
  // These 25 messages come to 25 * (1000 + 4) = 25100 tokens, far above the threshold for a window
  // of 100, so the message count alone holds compaction back. One more message is enough to allow
  // it.
  EXPECT_FALSE(Compactor(Enabled(), 100, nullptr, "k").ShouldCompact(History(25, 4000)));
  EXPECT_TRUE(Compactor(Enabled(), 100, nullptr, "k").ShouldCompact(History(26, 4000)));
  // 26 messages of 10764 bytes: 26 * (2691 + 4) = 70070 tokens; 70000 is the threshold.
  auto exactly = History(26, 4 * 2688);                                                   // 26 * 2692 = 69992
  exactly.push_back(Message{"user", MessageContent(std::string(28, 'z')), "", nullptr});  // + 11 = 70003
  // The threshold is 70 percent of the 100000 window. This history and the one below differ only
  // in the text of their last message, whose 28 bytes are worth 7 tokens and carry the total past
  // 70000.
  EXPECT_TRUE(Compactor(Enabled(), 100000, nullptr, "k").ShouldCompact(exactly));
  auto below = History(26, 4 * 2688);
  below.push_back(Message{"user", MessageContent(std::string(0, 'z')), "", nullptr});  // + 4 = 69996
  EXPECT_FALSE(Compactor(Enabled(), 100000, nullptr, "k").ShouldCompact(below));
  // Negative settings are not rejected; the constructor replaces them, so the rest of the
  // compactor works with usable values.
  config::CompactionConfig bad = Enabled();
  bad.keep_recent = -5;
  bad.summary_max_tokens = -1;
  Compactor fixed(bad, 100, nullptr, "k");
  EXPECT_EQ(fixed.settings().keep_recent, 20) << "a negative keep_recent takes the default";
  EXPECT_EQ(fixed.settings().summary_max_tokens, 1500);
}

TEST(Compaction, CompactStoresThroughTheThreadStore) {
  QuietLog q;
  FakeAnthropic fake;
  // The override applies to the whole process. It has to be set before Compact makes its request.
  SetAnthropicBaseURLForTesting(fake.Base());
  TestStore store;
  const std::string thread = store.NewThread();
  // A key that compaction does not own is stored beforehand, to show that the compaction record is
  // merged into the metadata and does not overwrite it.
  ASSERT_TRUE(store.saver->MergeThreadMetadata(thread, Json{{"task_id", "task_9"}}).ok());
  auto history = History(26);
  // Index 1 lies in the part that gets summarized, so the transcript must cope with a message that
  // has no text.
  ContentBlock img;
  img.type = "image";
  history[1] = Message{"assistant", MessageContent(std::vector<ContentBlock>{img}), "", nullptr};
  Compactor c(Enabled(), 1000, store.db, "key-1");
  auto out = c.Compact(thread, history);
  // Restored before the assertions on the outcome, so a failure there cannot leave later tests
  // pointed at this server.
  SetAnthropicBaseURLForTesting("");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.summary, "- summary");
  // Of 26 messages the default keep_recent of 20 stays, so indices 0 to 5 are summarized and index
  // 6 is the first one kept.
  ASSERT_EQ(out.kept.size(), 20u);
  EXPECT_EQ(out.kept[0].content.Text(), history[6].content.Text());

  ASSERT_EQ(fake.Requests().size(), 1u);
  const Json req = fake.Requests()[0].body;
  EXPECT_EQ(req["model"], "claude-haiku-4-5");
  EXPECT_EQ(req["max_tokens"], 1500);
  // Only model, max_tokens and messages are sent; the instructions travel inside the user message,
  // not in a separate system field.
  EXPECT_EQ(req.size(), 3u);
  const std::string prompt = req["messages"][0]["content"].get<std::string>();
  EXPECT_NE(prompt.find("- Keep under 1500 tokens\n\nCONVERSATION TO SUMMARIZE:\n[USER]: "), std::string::npos);
  EXPECT_EQ(prompt.find("[ASSISTANT]: \n"), std::string::npos) << "an image-only message leaves no line";
  EXPECT_EQ(fake.Requests()[0].headers.Get("x-api-key"), "key-1");
  EXPECT_EQ(fake.Requests()[0].headers.Get("anthropic-version"), "2023-06-01");

  // Reads the column itself, so the check covers what was stored and not just what Compact
  // returned.
  auto row = store.db->QueryRow("SELECT metadata FROM threads WHERE id = ?", {thread});
  Json meta;
  ASSERT_TRUE(json::Parse((**row).Text(0), &meta));
  EXPECT_EQ(meta["task_id"], "task_9") << "other metadata keys survive";
  EXPECT_EQ(meta["compaction"]["messages_compacted"], 6);
  // These messages carry no id of their own; the stored ids are built from their positions in the
  // history.
  EXPECT_EQ(meta["compaction"]["first_compacted_message_id"], "msg_0");
  EXPECT_EQ(meta["compaction"]["last_compacted_message_id"], "msg_5");
  // "- summary" has 9 characters, and 9 / 4 rounds down to 2. The 4 tokens added per message when
  // sizing a history are not counted here.
  EXPECT_EQ(meta["compaction"]["summary_tokens"], 2);

  auto existing = c.GetExistingCompaction(thread);
  ASSERT_TRUE(existing.ok());
  ASSERT_TRUE(existing->has_value());
  EXPECT_EQ((*existing)->summary, "- summary");
  EXPECT_EQ((*existing)->messages_compacted, 6);
  EXPECT_FALSE((*existing)->compacted_at.IsZero());
  // A thread that does not exist gives a successful, empty result. Callers tell "no compaction"
  // from a failed read by checking ok() before has_value().
  auto missing = c.GetExistingCompaction("no-such-thread");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(Compaction, FailuresStoreNothing) {
  QuietLog q;
  FakeAnthropic fake;
  // A queued reply takes precedence over the default one. This turn has no text, and an empty
  // summary must be an error: storing it would stand in for six messages with nothing.
  fake.Push(test_support::Reply::Of(test_support::Turn{}));
  SetAnthropicBaseURLForTesting(fake.Base());
  TestStore store;
  const std::string thread = store.NewThread();
  Compactor c(Enabled(), 1000, store.db, "k");
  // At 14 tokens each, this history totals 364, below 70 percent of the 1000 window, yet a summary
  // is still requested. Compact does not apply the ShouldCompact test; that decision belongs to
  // the caller.
  auto out = c.Compact(thread, History(26));
  EXPECT_EQ(out.error.message(), "failed to generate summary: empty response from Anthropic");
  // On failure the whole history comes back in kept, so the caller can carry on uncompacted.
  EXPECT_EQ(out.kept.size(), 26u);
  fake.Push(test_support::Reply::Raw(500, "down"));
  out = c.Compact(thread, History(26));
  EXPECT_EQ(out.error.message(), "failed to generate summary: Anthropic API error 500: down");
  Compactor nokey(Enabled(), 1000, store.db, "");
  EXPECT_EQ(nokey.Compact(thread, History(26)).error.message(),
            "failed to generate summary: no Anthropic API key configured");
  // Checked after three failed attempts on the same thread: an empty reply, an HTTP error and an
  // absent key. None of them left a record behind.
  auto existing = c.GetExistingCompaction(thread);
  ASSERT_TRUE(existing.ok());
  EXPECT_FALSE(existing->has_value());
  config::CompactionConfig keep30 = Enabled();
  // Keeping 30 of 26 messages leaves nothing to summarize. This is not an error: the summary is
  // empty and all messages are kept, so callers must look at the summary as well as the error.
  keep30.keep_recent = 30;
  auto none = Compactor(keep30, 1000, store.db, "k").Compact(thread, History(26));
  EXPECT_TRUE(none.error.ok());
  EXPECT_TRUE(none.summary.empty());
  EXPECT_EQ(none.kept.size(), 26u);
  SetAnthropicBaseURLForTesting("");
}

TEST(Compaction, TranscriptCutsLongToolResults) {
  ContentBlock r;
  r.type = "tool_result";
  // Tool result text is cut at 500 characters and followed by dots. A tool call with no input
  // prints null, and the blocks of one message are joined by a single space.
  r.content = MakeJson(Json(std::string(600, 'x')));
  ContentBlock u;
  u.type = "tool_use";
  u.name = "t";
  Message m{"user", MessageContent(std::vector<ContentBlock>{u, r}), "", nullptr};
  EXPECT_EQ(Compactor::Transcript(m), "[Tool: t, Input: null] [Tool Result: " + std::string(500, 'x') + "...]");
}

// ---------------------------------------------------------------------------
// Summarizer.

TEST(Summarizer, ReplyCleaning) {
  // A closed think block is removed, and one that never closes takes everything after it along; a
  // closing tag with no opening before it is left alone. Code fences are stripped even when the
  // closing one is absent, and an object is cut out of surrounding prose. Text without JSON is
  // returned as it is, so the caller must still handle a parse failure.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<think>plan</think>{\"title\":\"a\"}", "{\"title\":\"a\"}"},
      {"before<think>never closed", "before"},
      {"</think> stays <think>x</think>y", "</think> stays y"},
      {"```json\n{\"title\":\"t\"}\n```", "{\"title\":\"t\"}"},
      {"```\n{\"a\":1}\nmore", "{\"a\":1}\nmore"},
      {"Sure! {\"title\":\"x\",\"activity\":\"y\"} hope it helps", "{\"title\":\"x\",\"activity\":\"y\"}"},
      {"no json here", "no json here"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractJSON(c.in), c.want) << c.in;
}

TEST(Summarizer, PromptWindow) {
  std::vector<Message> m;
  for (int i = 1; i <= 7; ++i)
    m.push_back(Message{i % 2 ? "user" : "assistant", MessageContent("m" + std::to_string(i)), "", nullptr});
  // This empties message #4. It is skipped in the prompt, but the others keep their numbers, so #5
  // follows directly on #3.
  m[3].content = MessageContent("");
  const std::string chat = Summarizer::BuildPrompt("abc", m);
  // An ordinary thread shows only its last six messages, #2 to #7, while the total line still
  // counts all seven.
  EXPECT_EQ(chat.find("#1 [USER]"), std::string::npos);
  EXPECT_NE(chat.find("#2 [ASSISTANT]: m2\n#3 [USER]: m3\n#5 [USER]: m5\n"), std::string::npos) << chat;
  EXPECT_NE(chat.find("\n(Total messages: 7. Message #7 is the MOST RECENT.)\n"), std::string::npos);
  EXPECT_EQ(chat.rfind("CONVERSATION:\n", 0), 0u);
  // The "scheduler_" prefix of the thread id selects the task form, which has its own heading and
  // also includes the first message.
  const std::string task = Summarizer::BuildPrompt("scheduler_1", m);
  EXPECT_NE(task.find("#1 [USER]: m1"), std::string::npos);
  EXPECT_EQ(task.rfind("TASK EXECUTION THREAD:\n", 0), 0u);
}

TEST(Summarizer, CallsTheChosenProvider) {
  QuietLog q;
  EnsureTestConfig();
  FakeAnthropic fake;
  fake.Push(
      test_support::Reply::Say("<think>x</think>```json\n{\"title\":\"Weather\",\"activity\":\"Asked rain\"}\n```"));
  // This override is the complete endpoint with its path, unlike the Anthropic one, which is a
  // base URL. The same scripted server answers both.
  SetSummarizerEndpointForTesting(fake.Base() + "/v1/chat/completions");
  test_support::ScopedEnv keys;
  // All known provider keys are cleared first; otherwise a key set on the host machine could
  // decide which provider is chosen.
  for (const auto& [name, var] : config::APIKeyEnvVars()) keys.Set(var.c_str(), std::nullopt);
  keys.Set("FIREWORKS_API_KEY", "fw-key");
  // The preferred provider is ollama, but the only key present belongs to Fireworks, and the
  // summarizer settles on the provider it has a key for.
  Summarizer s("ollama");
  EXPECT_EQ(s.provider(), "fireworks");
  auto r = s.GenerateThreadSummary("t", {Message{"user", MessageContent("rain?"), "", nullptr}});
  SetSummarizerEndpointForTesting("");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The scripted reply wraps its JSON in a think block and a code fence, so this also shows that
  // replies are cleaned before they are parsed.
  EXPECT_EQ(r->title, "Weather");
  EXPECT_EQ(r->activity, "Asked rain");
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].body["reasoning_effort"], "none");
  EXPECT_EQ(fake.Requests()[0].body["max_tokens"], 2000);
  EXPECT_EQ(fake.Requests()[0].headers.Get("Authorization"), "Bearer fw-key");
  keys.Set("FIREWORKS_API_KEY", std::nullopt);
  // Construction succeeds without a usable provider; the error appears only when a summary is
  // requested.
  Summarizer none("ollama");
  EXPECT_EQ(none.GenerateThreadSummary("t", {}).error().message(), "no provider/API key configured for summarization");
}

// ---------------------------------------------------------------------------
// System prompt.

TEST(Prompt, Sections) {
  EnsureTestConfig();
  config::LLMConfig llm;
  PromptParts parts;
  // The parts bring their own leading blank lines. The builder inserts them as they are, so a part
  // without them would run into the preceding text.
  parts.identity = "\n\n[identity]";
  parts.sections = "\n\n[credentials]\n\n[tasks]";
  // Entries that are not strings are skipped: the 2 leaves no line between "one" and "two".
  Json extra = Json::array({"one", 2, "two"});
  const std::string p = BuildSystemPrompt("Agent", "Desc", llm, parts, &extra);
  EXPECT_EQ(p.rfind("You are a helpful AI assistant.\n\nAgent name: Agent\nAgent description: Desc\n\nImportant "
                    "instructions:\n1. ",
                    0),
            0u);
  // The identity right after the standing instructions, the other sections
  // before the additional context.
  EXPECT_NE(p.find("you MUST provide a text response to the user.\n\n[identity]"), std::string::npos) << p;
  EXPECT_NE(p.find("\n\n[credentials]\n\n[tasks]\n\nAdditional Context:\n- one\n- two\n\nCurrent date and time: "),
            std::string::npos)
      << p;
  EXPECT_EQ(p.find("Your Identity"), std::string::npos);

  std::vector<Message> with_system = {Message{"system", MessageContent("old"), "", nullptr},
                                      Message{"user", MessageContent("hi"), "", nullptr}};
  // An existing system message is replaced, not stacked, so the count stays at two and the old
  // text is gone. Without one, as in the next call, the prompt is put in front.
  auto prepared = PrepareMessagesWithPrompt(with_system, "A", "D", llm, {}, nullptr);
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_NE(prepared[0].content.Text(), "old");
  auto added =
      PrepareMessagesWithPrompt({Message{"user", MessageContent("hi"), "", nullptr}}, "A", "D", llm, {}, nullptr);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].role, "system");
}

TEST(Prompt, DateLineIsCutToTheHour) {
  std::string zone;
  std::string s;
  {
    // Formatting uses the local time zone, so it is pinned to make the expected text independent
    // of the machine.
    test_support::ScopedTZ utc("UTC");
    // 2026-12-14 14:59:30 UTC
    s = FormatPromptDateTime(Time::FromUnixMillis(1797260370000LL), &zone);
  }
  // Minutes are dropped, not rounded: 14:59:30 gives 2:00 PM, not 3:00. The line therefore stays
  // the same for a whole hour.
  EXPECT_EQ(s, "Monday, December 14, 2026 2:00 PM");
  EXPECT_EQ(zone, "UTC");
}

}  // namespace
}  // namespace tolvex::stream::testing
