// Request bodies built from conversations whose tool calls the providers
// cannot take as the conversation holds them: Gemini's answers to parallel
// calls, and tool names outside the Anthropic API's character set.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "env.h"
#include "platform/log.h"
#include "providers/anthropic/client.h"
#include "providers/common/common.h"
#include "providers/gemini/client.h"
#include "providers/openai_compat/client.h"
#include "providers/responses/client.h"

#include <functional>
#include <map>
#include <set>

#include <re2/re2.h>

namespace tolvex::providers {
namespace {

using testing::SetLLM;
using J = nlohmann::json;
using stream::ContentBlock;
using stream::Message;
using stream::MessageContent;

// The input repeats the id, so two calls of the same tool can be told apart in the body: c1 and c4
// both call alpha, with q set to c1 and c4.
ContentBlock CallBlock(const std::string& id, const std::string& name) {
  ContentBlock b;
  b.type = "tool_use";
  b.id = id;
  b.name = name;
  b.input = stream::MakeJson(J{{"q", id}});
  return b;
}

// A result names its call by id and does not hold the tool's name. A request that needs the name,
// as Gemini's does, has to find it through the call.
ContentBlock ResultBlock(const std::string& id, const std::string& text) {
  ContentBlock b;
  b.type = "tool_result";
  b.tool_use_id = id;
  b.content = stream::MakeJson(J(text));
  return b;
}

Message Msg(const std::string& role, std::vector<ContentBlock> blocks) {
  return Message{role, MessageContent(std::move(blocks)), "", nullptr};
}

TEST(GeminiRequest, AnswersToOneModelTurnShareOneEntryInCallOrder) {
  SetLLM("gemini-2.5-flash", 0, -1);
  // Nothing is sent to this address; the test stops at the built request.
  GeminiProvider p("key", "http://127.0.0.1:9");
  // Three parallel calls; their results were stored in another order (an
  // MCP result saved before the registry ones), one of them as a generic
  // list. A later turn with a single call keeps its own entry.
  std::vector<Message> msgs;
  msgs.push_back({"user", MessageContent("go"), "", nullptr});
  msgs.push_back(Msg("assistant", {CallBlock("c1", "alpha"), CallBlock("c2", "beta"), CallBlock("c3", "gamma")}));
  msgs.push_back(Msg("user", {ResultBlock("c2", "two")}));
  msgs.push_back({"user",
                  MessageContent::Generic(stream::MakeJson(
                      J::array({J{{"type", "tool_result"}, {"tool_use_id", "c3"}, {"content", "three"}}}))),
                  "", nullptr});
  msgs.push_back(Msg("user", {ResultBlock("c1", "one")}));
  // The name alpha is used a second time under a new id. Its result must go with this turn, which
  // matching by name alone could not ensure.
  msgs.push_back(Msg("assistant", {CallBlock("c4", "alpha")}));
  msgs.push_back(Msg("user", {ResultBlock("c4", "four")}));
  // Plain text after a result stays an entry of its own, although both have the role user.
  msgs.push_back({"user", MessageContent("thanks"), "", nullptr});
  // No tools are offered, so the names in the body come from the conversation itself.
  auto req = p.BuildRequest(msgs, {});
  ASSERT_TRUE(req.ok()) << req.error().message();
  // An ordered document keeps the keys as the client wrote them, so the expected text also pins
  // role before parts.
  auto body = nlohmann::ordered_json::parse(req->body);
  // Eight messages become six entries. The results were stored as c2, c3, c1, and are sent in one
  // entry as alpha, beta, gamma, the order of the calls.
  EXPECT_EQ(
      body["contents"].dump(),
      R"([{"role":"user","parts":[{"text":"go"}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"alpha","args":{"q":"c1"}}},)"
      R"({"functionCall":{"name":"beta","args":{"q":"c2"}}},{"functionCall":{"name":"gamma","args":{"q":"c3"}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"alpha","response":{"result":"one"}}},)"
      R"({"functionResponse":{"name":"beta","response":{"result":"two"}}},)"
      R"({"functionResponse":{"name":"gamma","response":{"result":"three"}}}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"alpha","args":{"q":"c4"}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"alpha","response":{"result":"four"}}}]},)"
      R"({"role":"user","parts":[{"text":"thanks"}]}])");
}

// The definitions differ in nothing but their names, with the same description and a bare object
// schema.
stream::ToolDefinitions Defs(const std::vector<std::string>& names) {
  stream::ToolDefinitions out;
  for (const auto& n : names) out.push_back(tools::ToolDefinition::Make(n, "", "d", J{{"type", "object"}}));
  return out;
}

TEST(ToolNames, SanitisedNamesMapBothWaysWithoutCollisions) {
  log::SetSinkForTesting([](std::string_view) {});
  // This name is 5 + 130 + 2 = 137 bytes. Cut to 128 it loses the dot and becomes exactly
  // long_plain, so the cut alone causes a collision.
  const std::string long_dotted = "srv__" + std::string(130, 'a') + ".x";
  const std::string long_plain = "srv__" + std::string(123, 'a');  // 128 bytes, valid as it is
  // Two names that need changing, fs__list.dir and long_dotted, come before the valid names they
  // collide with. The valid ones must still keep their names, so handing names out strictly in
  // this order would not do.
  auto m = MapSanitisedToolNames(
      Defs({"fs__read.file", "fs__list.dir", "fs__list_dir", "fs__list,dir", "get_time", long_dotted, long_plain}));
  log::SetSinkForTesting(nullptr);
  struct Row {
    std::string tool, wire;
  };
  // Suffixes follow the order in which the tools were offered: fs__list.dir comes before
  // fs__list,dir and gets _2, the other _3. For the long name 126 bytes plus the suffix make 128.
  const std::vector<Row> rows = {
      {"fs__read.file", "fs__read_file"},
      {"fs__list_dir", "fs__list_dir"},    // already valid: keeps its name, even behind a dotted twin
      {"fs__list.dir", "fs__list_dir_2"},  // both sanitise to fs__list_dir
      {"fs__list,dir", "fs__list_dir_3"},
      {"get_time", "get_time"},
      {long_plain, long_plain},
      {long_dotted, long_plain.substr(0, 126) + "_2"},  // cut to 128 bytes with its suffix
  };
  for (const auto& r : rows) {
    // Both directions are checked: the request needs the wire name, and a call coming back needs
    // the tool's own name.
    EXPECT_EQ(m.Wire(r.tool), r.wire) << r.tool;
    EXPECT_EQ(m.Tool(r.wire), r.tool) << r.wire;
    EXPECT_LE(r.wire.size(), 128u);
  }
  // Two tools with one wire name would share a key here and leave fewer entries than rows.
  EXPECT_EQ(m.from_wire.size(), rows.size()) << "one wire name per tool";
  // A name the map does not know has to come back as it is, so a call of a tool outside the
  // definitions keeps its name.
  EXPECT_EQ(m.Tool("web_search"), "web_search") << "names of no offered tool pass unchanged";
}

TEST(ToolNames, AnthropicOffersAndRecallsCallsUnderTheWireNames) {
  SetLLM("claude-sonnet-4-5", 100, -1);
  AnthropicProvider p("key", "http://127.0.0.1:9");
  std::vector<Message> msgs;
  msgs.push_back({"user", MessageContent("list"), "", nullptr});
  // The first two calls use offered tools whose names collide once sanitised. The third, old.tool,
  // is not among the definitions given below.
  msgs.push_back(Msg("assistant",
                     {CallBlock("t1", "fs__list.dir"), CallBlock("t2", "fs__list_dir"), CallBlock("t3", "old.tool")}));
  msgs.push_back(Msg("user", {ResultBlock("t1", "a")}));
  msgs.push_back(Msg("user", {ResultBlock("t2", "b")}));
  msgs.push_back(Msg("user", {ResultBlock("t3", "c")}));
  // The same calls held as generic objects (as stored rows read back).
  msgs.push_back({"assistant",
                  MessageContent::Generic(stream::MakeJson(J::array(
                      {J{{"type", "tool_use"}, {"id", "t4"}, {"name", "fs__list.dir"}, {"input", J::object()}}}))),
                  "", nullptr});
  msgs.push_back(Msg("user", {ResultBlock("t4", "d")}));
  log::SetSinkForTesting([](std::string_view) {});
  auto req = p.BuildRequest(msgs, Defs({"fs__list.dir", "fs__list_dir"}), {});
  log::SetSinkForTesting(nullptr);
  ASSERT_TRUE(req.ok()) << req.error().message();
  J body = J::parse(req->body);
  std::vector<std::string> offered;
  for (const auto& t : body["tools"]) offered.push_back(t["name"]);
  // The tools stay in the order offered. The dotted one comes first and still takes the suffix,
  // because the plain name belongs to the other tool.
  EXPECT_EQ(offered, (std::vector<std::string>{"fs__list_dir_2", "fs__list_dir"}));
  std::vector<std::string> called;
  // Messages whose content is no array are skipped, as they can hold no call blocks.
  for (const auto& m : body["messages"])
    if (m["content"].is_array())
      for (const auto& b : m["content"])
        if (b["type"] == "tool_use") called.push_back(b["name"]);
  // A tool no longer offered goes by its plain sanitised name.
  EXPECT_EQ(called, (std::vector<std::string>{"fs__list_dir_2", "fs__list_dir", "old_tool", "fs__list_dir_2"}));
  // The caller's conversation keeps the tools' own names.
  EXPECT_EQ(msgs[1].content.Blocks()[0].name, "fs__list.dir");
  // The loop's view of the same request.
  auto names = p.MapToolNames(Defs({"fs__list.dir", "fs__list_dir"}));
  // A reply that calls fs__list_dir_2 must run fs__list.dir. The map is made from the definitions
  // alone, so it has to agree with the names in the body built earlier.
  EXPECT_EQ(names.Tool("fs__list_dir_2"), "fs__list.dir");
}

// ---------------------------------------------------------------------------
// Tool names in each family's own form.

using Names = std::vector<std::string>;

// One wire family: the pattern its API documents for function names, a
// request of its client, and where that request names the offered tools and
// the conversation's earlier calls.
struct NameFamily {
  std::string name;
  std::string pattern;
  // The conversation is passed by reference, which lets the test look afterwards whether building
  // the request renamed anything in it.
  std::function<Result<PreparedRequest>(std::vector<Message>&, const stream::ToolDefinitions&)> build;
  // Made separately from the request, so the test can check that the two agree on each offered
  // name.
  std::function<stream::ToolNameMap(const stream::ToolDefinitions&)> map;
  std::function<Names(const J&)> offered;
  std::function<Names(const J&)> called;
  // Holds the offered tools. The call of gone/tool has no entry and is checked against the pattern
  // instead.
  std::map<std::string, std::string> expected;  // tool name -> name on the wire
};

// The length lies between the two limits used below: within Anthropic's 128 bytes, but over the 64
// of the other families.
const std::string kLong = "long_" + std::string(95, 'x');         // 100 bytes
const std::string kLong2 = "long_" + std::string(94, 'x') + "y";  // the same first 64 bytes

// The lambdas hold the provider by shared pointer, so it lives as long as the list returned here.
std::vector<NameFamily> NameFamilies() {
  std::vector<NameFamily> out;
  {
    auto p = std::make_shared<AnthropicProvider>("key", "http://127.0.0.1:9");
    NameFamily f;
    f.name = "anthropic";
    f.pattern = "^[a-zA-Z0-9_-]{1,128}$";
    f.build = [p](std::vector<Message>& m, const stream::ToolDefinitions& t) { return p->BuildRequest(m, t, {}); };
    f.map = [p](const stream::ToolDefinitions& t) { return p->MapToolNames(t); };
    f.offered = [](const J& b) {
      Names n;
      for (const auto& t : b["tools"]) n.push_back(t["name"]);
      return n;
    };
    f.called = [](const J& b) {
      Names n;
      for (const auto& m : b["messages"])
        if (m["content"].is_array())
          for (const auto& c : m["content"])
            if (c["type"] == "tool_use") n.push_back(c["name"]);
      return n;
    };
    // The names read.file and read_file meet after sanitising. The second is valid as it is and
    // keeps its name, so the first gets _2. Both long names fit and stay whole.
    f.expected = {
        {"read.file", "read_file_2"}, {"read_file", "read_file"}, {"a/b", "a_b"}, {kLong, kLong}, {kLong2, kLong2},
        {"9lives", "9lives"},         {"ns:tool", "ns_tool"}};
    out.push_back(std::move(f));
  }
  // Messages without calls do not have this key, and looking up an absent key in a const document
  // is not allowed, so it is tested first.
  auto chat_called = [](const J& b) {
    Names n;
    for (const auto& m : b["messages"])
      if (m.contains("tool_calls"))
        for (const auto& c : m["tool_calls"]) n.push_back(c["function"]["name"]);
    return n;
  };
  // Cut to 64 bytes, the two long names are equal. The one offered first takes the bare cut; the
  // second is cut to 62 bytes to leave room for _2.
  const std::map<std::string, std::string> openai_expected = {{"read.file", "read_file_2"},
                                                              {"read_file", "read_file"},
                                                              {"a/b", "a_b"},
                                                              {kLong, kLong.substr(0, 64)},
                                                              {kLong2, kLong2.substr(0, 62) + "_2"},
                                                              {"9lives", "9lives"},
                                                              {"ns:tool", "ns_tool"}};
  // The same client is built for two vendors, with the same names expected from both: the rule
  // must not depend on the vendor.
  for (const char* vendor : {"OPENAI_API_KEY", "GROQ_API_KEY"}) {
    auto p = MakeCompatProvider<OpenAIProvider>("key", "http://127.0.0.1:9/v1", vendor);
    NameFamily f;
    f.name = std::string("chat completions ") + vendor;
    f.pattern = "^[a-zA-Z0-9_-]{1,64}$";
    f.build = [p](std::vector<Message>& m, const stream::ToolDefinitions& t) {
      return p->BuildRequest(p->BaseURL(), m, t, {});
    };
    f.map = [p](const stream::ToolDefinitions& t) { return p->MapToolNames(t); };
    f.offered = [](const J& b) {
      Names n;
      for (const auto& t : b["tools"]) n.push_back(t["function"]["name"]);
      return n;
    };
    f.called = chat_called;
    f.expected = openai_expected;
    out.push_back(std::move(f));
  }
  {
    auto p = std::make_shared<OpenAIResponsesProvider>("key", "http://127.0.0.1:9/v1");
    NameFamily f;
    f.name = "responses";
    f.pattern = "^[a-zA-Z0-9_-]{1,64}$";
    f.build = [p](std::vector<Message>& m, const stream::ToolDefinitions& t) { return p->BuildRequest(m, t, {}); };
    f.map = [p](const stream::ToolDefinitions& t) { return p->MapToolNames(t); };
    f.offered = [](const J& b) {
      Names n;
      // Tools are flat in this format, with the name beside the type, where chat completions puts
      // it inside a function object.
      for (const auto& t : b["tools"])
        if (t["type"] == "function") n.push_back(t["name"]);
      return n;
    };
    f.called = [](const J& b) {
      Names n;
      // Calls are items of their own in the input list, not parts of a message, so they are picked
      // out by type.
      for (const auto& item : b["input"])
        if (item["type"] == "function_call") n.push_back(item["name"]);
      return n;
    };
    f.expected = openai_expected;
    out.push_back(std::move(f));
  }
  {
    auto p = std::make_shared<GeminiProvider>("key", "http://127.0.0.1:9");
    NameFamily f;
    f.name = "gemini";
    // A first character and up to 63 more give the limit of 64. The first may not be a digit, so
    // 9lives becomes _9lives. Dots and colons are allowed after it, so read.file and ns:tool stay
    // as they are, and a slash is not.
    f.pattern = "^[a-zA-Z_][a-zA-Z0-9_.:-]{0,63}$";
    f.build = [p](std::vector<Message>& m, const stream::ToolDefinitions& t) { return p->BuildRequest(m, t); };
    f.map = [p](const stream::ToolDefinitions& t) { return p->MapToolNames(t); };
    f.offered = [](const J& b) {
      Names n;
      // The declarations are read from the first tools entry, so the size check in the test also
      // pins that they are all in that one.
      for (const auto& t : b["tools"][0]["functionDeclarations"]) n.push_back(t["name"]);
      return n;
    };
    f.called = [](const J& b) {
      Names n;
      for (const auto& c : b["contents"])
        for (const auto& part : c["parts"]) {
          if (part.contains("functionCall")) n.push_back(part["functionCall"]["name"]);
          // Gemini's answers repeat the function's name, so the answer must use the wire name just
          // as the call does.
          if (part.contains("functionResponse")) n.push_back(part["functionResponse"]["name"]);
        }
      return n;
    };
    // Since read.file is valid here it does not collide with read_file, and neither needs a
    // suffix.
    f.expected = {{"read.file", "read.file"},
                  {"read_file", "read_file"},
                  {"a/b", "a_b"},
                  {kLong, kLong.substr(0, 64)},
                  {kLong2, kLong2.substr(0, 62) + "_2"},
                  {"9lives", "_9lives"},
                  {"ns:tool", "ns:tool"}};
    out.push_back(std::move(f));
  }
  return out;
}

TEST(ToolNames, EachFamilyOffersAndRecallsToolsUnderItsOwnPattern) {
  SetLLM("test-model", 100, -1);
  log::SetSinkForTesting([](std::string_view) {});
  // The order matters: read.file comes before the name it collides with, and kLong before kLong2,
  // which decides who gets the suffix.
  const Names tools = {"read.file", "read_file", "a/b", kLong, kLong2, "9lives", "ns:tool"};
  const stream::ToolDefinitions defs = Defs(tools);
  for (const NameFamily& f : NameFamilies()) {
    SCOPED_TRACE(f.name);
    const RE2 pattern(f.pattern);
    // A conversation that called two of the tools and one no longer offered.
    std::vector<Message> msgs;
    msgs.push_back({"user", MessageContent("go"), "", nullptr});
    msgs.push_back(
        Msg("assistant", {CallBlock("c1", "a/b"), CallBlock("c2", "read.file"), CallBlock("c3", "gone/tool")}));
    // The results come in separate messages, one for each call, as in the tests above.
    msgs.push_back(Msg("user", {ResultBlock("c1", "one")}));
    msgs.push_back(Msg("user", {ResultBlock("c2", "two")}));
    msgs.push_back(Msg("user", {ResultBlock("c3", "three")}));
    auto req = f.build(msgs, defs);
    ASSERT_TRUE(req.ok()) << req.error().message();
    const J body = J::parse(req->body);

    const Names offered = f.offered(body);
    // Offered names are compared with the tools by position, so the counts must be equal before
    // the loop indexes them.
    ASSERT_EQ(offered.size(), tools.size()) << body.dump();
    const stream::ToolNameMap names = f.map(defs);
    for (size_t i = 0; i < tools.size(); ++i) {
      EXPECT_TRUE(RE2::FullMatch(offered[i], pattern)) << offered[i];
      EXPECT_EQ(offered[i], f.expected.at(tools[i])) << tools[i];
      // The way back: the name sent for a tool must lead to that same tool, even after a cut or a
      // suffix.
      EXPECT_EQ(names.Tool(offered[i]), tools[i]) << "a call under the wire name is the tool's call";
    }
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()).size(), offered.size()) << "one name per tool";

    const Names called = f.called(body);
    // An empty list would let the loop below pass without checking a name.
    ASSERT_FALSE(called.empty()) << body.dump();
    // This is the check that covers gone/tool: no longer offered, it must still be sent in a form
    // the API accepts.
    for (const auto& n : called) EXPECT_TRUE(RE2::FullMatch(n, pattern)) << n;
    EXPECT_NE(std::find(called.begin(), called.end(), f.expected.at("a/b")), called.end());
    // Where dots are not allowed the expected name is read_file_2. Sanitising the old call by
    // itself would give read_file, which is another tool, so earlier calls must use the same map
    // as the offered tools.
    EXPECT_NE(std::find(called.begin(), called.end(), f.expected.at("read.file")), called.end());
    EXPECT_EQ(msgs[1].content.Blocks()[0].name, "a/b") << "the caller's conversation keeps the tools' own names";
  }
  log::SetSinkForTesting(nullptr);
}

}  // namespace
}  // namespace tolvex::providers
