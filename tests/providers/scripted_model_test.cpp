// The suite's scripted model (support/model_server.h) read by the real
// clients and parsers: a turn it writes in each wire family reads back as
// the same text, tool call and usage.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "env.h"
#include "platform/log.h"
#include "providers/anthropic/client.h"
#include "providers/anthropic/parser.h"
#include "providers/gemini/client.h"
#include "providers/gemini/parser.h"
#include "providers/openai_compat/client.h"
#include "providers/openai_compat/parser.h"
#include "support/model_server.h"

namespace tolvex::stream {
// Declared by hand instead of through a header, so a change to the parameters at the definition
// shows up when linking, not here.
std::vector<std::string> DriveParser(StreamProcessor& p, const std::vector<std::string>& lines);
}

namespace tolvex::providers {
namespace {

using test_support::ModelServer;
using test_support::Reply;
using test_support::Turn;

// Pairs a client with the parser for the same wire format. Both are factories, so each turn is
// read by a new parser that holds nothing from the turn before.
struct Family {
  const char* name;
  std::function<std::shared_ptr<stream::Provider>(const std::string& root)> client;
  std::function<std::unique_ptr<stream::StreamProcessor>()> parser;
};

// What the parser made of the streamed reply, an event per line.
std::vector<std::string> ReadBack(const Family& f, ModelServer& model) {
  log::SetSinkForTesting([](std::string_view) {});
  auto client = f.client(model.URL());
  auto msgs = testing::Conversation();
  // The server answers with the next reply pushed to it, so the order of the ReadBack calls must
  // follow the order of the Push calls.
  auto body = client->GetRawStream(Context::Background(), msgs, testing::TimeTool(), {});
  EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error().message());
  std::vector<std::string> lines;
  if (body.ok()) {
    for (std::string line; (*body)->ReadLine(&line);) {
      // Lines may end in CRLF, and the parser is given them without the CR. Blank lines are kept,
      // because they separate events in a server-sent stream.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    (*body)->Close();
  }
  auto parser = f.parser();
  auto events = stream::DriveParser(*parser, lines);
  log::SetSinkForTesting(nullptr);
  return events;
}

bool Has(const std::vector<std::string>& events, const std::string& prefix) {
  for (const auto& e : events) {
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    if (e.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(ScriptedModel, TurnsReadBackThroughEveryClientFamily) {
  testing::SetLLM("m", 100, -1);
  const Family families[] = {
      {"anthropic", [](const std::string& root) { return std::make_shared<AnthropicProvider>("k", root); },
       [] { return std::make_unique<stream::AnthropicProcessor>(); }},
      {"gemini", [](const std::string& root) { return std::make_shared<GeminiProvider>("k", root); },
       [] { return std::make_unique<stream::GeminiStreamProcessor>(); }},
      {"ollama",
       [](const std::string& root) { return MakeCompatProvider<OllamaProvider>("", root + "/v1", "OLLAMA_BASE_URL"); },
       [] { return std::make_unique<stream::OpenAIProcessor>(); }},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    // A new server for each family keeps its replies and recorded chats apart, which the count of
    // two at the end relies on.
    ModelServer model;
    Turn said;
    // The text is sent in two pieces, so the test also covers joining what a stream splits: Hel
    // and lo must give Hello.
    said.text = {"Hel", "lo"};
    said.input_tokens = 5;
    said.output_tokens = 7;
    model.Push(Reply::Of(said));
    Turn called;
    called.calls = {{"get_time", R"({"zone":"UTC"})", "call_9"}};
    model.Push(Reply::Of(called));

    const auto text = ReadBack(f, model);
    std::string content;
    for (const auto& e : text) {
      // The prefix content: is 8 characters long, and what follows is the text of that event.
      if (e.rfind("content:", 0) == 0) content += e.substr(8);
    }
    EXPECT_EQ(content, "Hello") << ::testing::PrintToString(text);
    EXPECT_TRUE(Has(text, "usage:in=5 out=7")) << ::testing::PrintToString(text);
    EXPECT_FALSE(Has(text, "tool_use:")) << ::testing::PrintToString(text);
    EXPECT_FALSE(Has(text, "error:")) << ::testing::PrintToString(text);

    const auto call = ReadBack(f, model);
    // The prefix stops at the # sign, so whatever the family puts after it is not compared.
    EXPECT_TRUE(Has(call, "tool_use:get_time#")) << ::testing::PrintToString(call);
    // PrintToString escapes quotes, so the arguments are looked for with backslashes in front of
    // them.
    EXPECT_NE(::testing::PrintToString(call).find(R"({\"zone\":\"UTC\"})"), std::string::npos)
        << ::testing::PrintToString(call);
    EXPECT_FALSE(Has(call, "error:")) << ::testing::PrintToString(call);
    // One chat per ReadBack; a repeated request would make more. The check is fatal because the
    // next line reads the first entry.
    ASSERT_EQ(model.Chats().size(), 2u);
    EXPECT_TRUE(model.Chats()[0].Streams());
  }
}

}  // namespace
}  // namespace tolvex::providers
