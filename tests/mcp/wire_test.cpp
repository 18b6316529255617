// Wire forms, notification parsing, result conversion and name helpers.
#include <gtest/gtest.h>

#include "mcp/executor.h"
#include "mcp/http_client.h"
#include "mcp/manager.h"
#include "mcp/section/section.h"
#include "mcp/wire.h"

namespace tolvex::mcp {
namespace {

// Throws on invalid JSON, so a typing error in a table fails the test at once.
Json J(const char* text) { return Json::parse(text); }

TEST(Wire, RequestsAndNotifications) {
  // Without params the key is left out rather than sent as null.
  EXPECT_EQ(EncodeRequest(1, "tools/list", std::nullopt), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // The encoded text is compared exactly, hence the ordered JSON type, which keeps keys in the
  // order they were inserted.
  OrderedJson cursor = OrderedJson::object();
  cursor["cursor"] = "abc";
  EXPECT_EQ(EncodeRequest(7, "tools/list", cursor),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"abc"}})");
  EXPECT_EQ(EncodeNotification("notifications/initialized", std::nullopt),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // The flag selects the stdio form, which adds the roots capability; the HTTP form announces
  // none. Both are checked by prefix, because the client version that follows may change.
  std::string http_init = json::Marshal(InitializeParams(false));
  std::string stdio_init = json::Marshal(InitializeParams(true));
  EXPECT_EQ(
      http_init.rfind(
          R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"tolvex-agent","version":")", 0),
      0u)
      << http_init;
  EXPECT_EQ(
      stdio_init.rfind(
          R"({"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"tolvex-agent",)",
          0),
      0u)
      << stdio_init;

  // Tool calls: arguments only when non-empty, _meta only when streaming.
  EXPECT_EQ(json::Marshal(ToolCallParams("echo", Json(), "")), R"({"name":"echo"})");
  // An empty object is treated like null arguments: the key is omitted.
  EXPECT_EQ(json::Marshal(ToolCallParams("echo", Json::object(), "")), R"({"name":"echo"})");
  EXPECT_EQ(json::Marshal(ToolCallParams("echo", J(R"({"text":"hi"})"), "tok")),
            R"({"name":"echo","arguments":{"text":"hi"},"_meta":{"progressToken":"tok"}})");
  std::string token = ProgressToken("echo");
  // "tool_echo_" is 10 characters long, so substr(10) below starts at the number that ends the
  // token.
  EXPECT_EQ(token.rfind("tool_echo_", 0), 0u);
  EXPECT_GT(std::stoll(token.substr(10)), 1700000000000LL);
}

TEST(Wire, ClassifiesIncomingMessages) {
  // An id together with a method is a request from the server, an id alone is a reply, and a
  // method alone is a notification. A null id counts as absent. A reply with a string id is
  // invalid, since our own requests carry integer ids.
  struct Case {
    const char* text;
    MessageKind kind;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", MessageKind::kResponse},
      {R"({"jsonrpc":"2.0","id":3,"method":"roots/list"})", MessageKind::kServerRequest},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/message"})", MessageKind::kNotification},
      {R"({"jsonrpc":"2.0"})", MessageKind::kOther},
      {R"({"jsonrpc":"2.0","id":"abc","result":{}})", MessageKind::kInvalid},
      {R"(plain text)", MessageKind::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyMessage(c.text).kind, c.kind) << c.text;
}

// The answer repeats the id found by ClassifyMessage and depends on the method: an empty roots
// list, an empty result for ping, and error -32601 for a method the client does not serve.
TEST(Wire, AnswersServerRequests) {
  EXPECT_EQ(AnswerServerRequest(ClassifyMessage(R"({"id":4,"method":"roots/list"})")),
            R"({"jsonrpc":"2.0","id":4,"result":{"roots":[]}})");
  EXPECT_EQ(AnswerServerRequest(ClassifyMessage(R"({"id":5,"method":"ping"})")),
            R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(AnswerServerRequest(ClassifyMessage(R"({"id":6,"method":"sampling/createMessage"})")),
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST(Wire, ParseNotification) {
  // With a total, progress becomes a fraction: 5 of 10 gives 0.5. Without one, the raw 5 is kept
  // and the total is 0. Log data that is not a string is written out as JSON, and a logger name
  // stands in for missing data. A method outside these two becomes a log entry showing its name in
  // brackets.
  struct Case {
    const char* method;
    const char* params;
    const char* kind;
    const char* message;
    const char* level;
    double progress, total;
  } cases[] = {
      {"notifications/progress", R"({"progressToken":"t","progress":5,"total":10})", "progress", "", "", 0.5, 10},
      {"notifications/progress", R"({"progress":5,"message":"half"})", "progress", "half", "", 5, 0},
      {"notifications/message", R"({"level":"info","data":{"a":1}})", "log", R"({"a":1})", "info", 0, 0},
      {"notifications/message", R"({"level":"debug","data":"plain"})", "log", "plain", "debug", 0, 0},
      {"notifications/message", R"({"logger":"db"})", "log", "[db]", "", 0, 0},
      {"notifications/message", "null", "log", "", "", 0, 0},
      {"notifications/resources/updated", R"({"uri":"x"})", "log", "[notifications/resources/updated]", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto n = ParseNotification(c.method, J(c.params));
    EXPECT_EQ(n.kind, c.kind) << c.params;
    EXPECT_EQ(n.message, c.message) << c.params;
    EXPECT_EQ(n.level, c.level) << c.params;
    // Compared with gtest's tolerance for doubles, since the value may be the result of a
    // division.
    EXPECT_DOUBLE_EQ(n.progress, c.progress) << c.params;
    EXPECT_DOUBLE_EQ(n.total, c.total) << c.params;
  }
}

TEST(Wire, ParsesSSEBodies) {
  // The body mixes CRLF and LF line ends, a comment, a data line without the space after the
  // colon, a blank data line, and an end without an empty line. Two messages must come out: the
  // blank one is skipped, and the second is not lost for lack of a closing line.
  auto msgs = HTTPClient::ParseSSEMessages(
      "event: message\r\ndata: {\"a\":1}\r\n\r\n: comment\ndata:{\"b\":2}\ndata:   \nid: 4\n");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], R"({"a":1})");
  EXPECT_EQ(msgs[1], R"({"b":2})");
}

TEST(Result, ProcessExternalToolResult) {
  // A single non-empty text is unwrapped, and becomes an object if it parses as a non-empty one.
  // "{}", "[]" and broken JSON stay strings. Several texts, or any other kind of item, keep the
  // content list. Images are reshaped into a base64 source, and a resource keeps its type with
  // empty fields.
  struct Case {
    const char* content;  // the result's content (JSON) or "absent"
    const char* want;     // the value as JSON
  } cases[] = {
      {R"([{"type":"text","text":"{\"items\":[1,2]}"}])", R"({"items":[1,2]})"},
      {R"([{"type":"text","text":"[]"}])", R"("[]")"},
      {R"([{"type":"text","text":"{}"}])", R"("{}")"},
      {R"([{"type":"text","text":"{not json"}])", R"("{not json")"},
      {R"([{"type":"text","text":"plain words"}])", R"("plain words")"},
      {R"([{"type":"text","text":""},{"type":"text","text":"only"}])", R"("only")"},
      {R"([{"type":"text","text":"{\"a\":1}"},{"type":"text","text":"{\"b\":2}"}])",
       R"({"content":[{"type":"text","text":"{\"a\":1}"},{"type":"text","text":"{\"b\":2}"}]})"},
      {R"([{"type":"text","text":"see"},{"type":"image","data":"QUJD","mimeType":"image/png"}])",
       R"({"content":[{"type":"text","text":"see"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}]})"},
      {R"([{"type":"resource","resource":{"uri":"file:///a","text":"x"}}])",
       R"({"content":[{"type":"resource","text":"","mimeType":"","data":""}]})"},
      {R"([])", R"({"content":[]})"},
      {"absent", R"({"content":null})"},
      {R"([{"type":"text","text":""}])", R"({"content":[{"type":"text"}]})"},
  };
  for (const auto& c : cases) {
    ToolCallResult r;
    // For "absent" the content keeps its initial null, which must come out as null and not as the
    // [] of an empty list.
    if (std::string(c.content) != "absent") r.content = J(c.content);
    auto v = ProcessExternalToolResult("s__t", r);
    ASSERT_TRUE(v.ok()) << c.content;
    // Compared as JSON values, so the order of keys does not matter.
    EXPECT_EQ(*v, J(c.want)) << c.content;
  }
}

TEST(Result, ErrorsFromIsError) {
  ToolCallResult r;
  r.is_error = true;
  // The message is the first non-empty text: the image and the empty text are passed over, giving
  // "bad input".
  r.content = J(
      R"([{"type":"image","data":"QQ==","mimeType":"image/png"},{"type":"text","text":""},{"type":"text","text":"bad input"}])");
  auto v = ProcessExternalToolResult("s__t", r);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "bad input");
  r.content = J(R"([{"type":"image","data":"QQ==","mimeType":"image/png"}])");
  // With no text at all, a fixed message is used, so the error is never blank.
  EXPECT_EQ(ProcessExternalToolResult("s__t", r).error().message(), "tool execution failed");
}

TEST(Names, CleanSanitizeTitle) {
  // A known service prefix is dropped, and so is the tail from "FOR" on in the first case. GOOGLE
  // goes but DRIVE stays. Dashes split words but capitals do not, so "getUser" becomes "Getuser".
  // A prefix with nothing after it is kept, and its underscore turns into a trailing space.
  struct Case {
    const char* in;
    const char* want;
  } clean[] = {
      {"GITHUB_LIST_REPOS_FOR_AUTHENTICATED_USER", "List Repos"},
      {"GOOGLE_DRIVE_UPLOAD", "Drive Upload"},
      {"search-web", "Search Web"},
      {"getUser", "Getuser"},
      {"GITHUB_", "Github "},
      {"", ""},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanToolName(c.in), c.want) << c.in;
  EXPECT_EQ(SanitizeToolName("files__read.file"), "files__read_file");
  // Replacement works byte by byte: this accented letter is two bytes in UTF-8, so it gives two
  // underscores.
  EXPECT_EQ(SanitizeToolName("a\xC3\xA9"), "a__");
  EXPECT_EQ(SanitizeToolName(""), "unnamed_tool");
  // Names are cut at 128 characters.
  EXPECT_EQ(SanitizeToolName(std::string(200, 'x')), std::string(128, 'x'));
}

}  // namespace
}  // namespace tolvex::mcp

namespace tolvex::mcp {
namespace {

// The executor is shared by the whole process, so it is reset at the start, to begin without one,
// and at the end, to leave none for later tests. Neither a missing configuration nor one with MCP
// off creates it.
TEST(Executor, ComesIntoBeingWithMCPOn) {
  ResetExecutorForTesting();
  EXPECT_EQ(ExecuteToolWithContext(Context::Background(), "a__b", Json::object(), std::nullopt, "").error().message(),
            "MCP executor not available");
  mcp::MCPConfig off;
  EXPECT_EQ(ExecuteToolStreamingWithContext(Context::Background(), "a__b", Json::object(), off, "", nullptr)
                .error()
                .message(),
            "MCP executor not available");
  mcp::MCPConfig on;
  on.enabled = true;
  // The changed error shows that the executor now exists: the call got as far as looking for the
  // tool.
  EXPECT_EQ(ExecuteToolWithContext(Context::Background(), "a__b", Json::object(), on, "").error().message(),
            "tool 'a__b' not found");
  // Once made, it serves every later call whatever configuration it gets.
  EXPECT_EQ(ExecuteToolWithContext(Context::Background(), "a__b", Json::object(), std::nullopt, "").error().message(),
            "tool 'a__b' not found");
  EXPECT_FALSE(IsMCPTool("plain_name"));
  // The double underscore alone is not enough; the name is also not a known tool here.
  EXPECT_FALSE(IsMCPTool("a__b"));
  ResetExecutorForTesting();
}

TEST(Executor, DefinitionsCarryFullNamesAndNoDisplayName) {
  // The fields are, in order, the full name, the tool's own name, the description, the schema and
  // the server.
  std::vector<MCPTool> list = {{"srv__create", "create", "Creates", Json{{"type", "object"}}, "srv"}};
  auto defs = ConvertMCPToolsToToolDefinitions(list);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "srv__create");
  EXPECT_EQ(defs[0].display_name, "");
  EXPECT_EQ(defs[0].description, "Creates");
  EXPECT_EQ(tools::SchemaOf(defs[0]), (Json{{"type", "object"}}));
  // The JSON form does carry the tool's own name as display_name, while the definition above
  // leaves it empty. The text comparison also pins the order of the keys.
  EXPECT_EQ(
      json::Marshal(list[0].ToJSON()),
      R"({"name":"srv__create","display_name":"create","description":"Creates","inputSchema":{"type":"object"},"server_name":"srv"})");
}

}  // namespace
}  // namespace tolvex::mcp
