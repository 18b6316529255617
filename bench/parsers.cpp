// Stream parsers: lines per second on typical replies; request building for a
// 100-message conversation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/log.h"
#include "providers/anthropic/client.h"
#include "providers/gemini/client.h"
#include "providers/openai_compat/client.h"
#include "providers/responses/client.h"
#include "providers/anthropic/parser.h"
#include "providers/gemini/parser.h"
#include "providers/openai_compat/parser.h"
#include "providers/responses/parser.h"

namespace {

using namespace tolvex;
using J = nlohmann::json;

// Runs during static initialization, before main starts the benchmarks, so a provider built in a
// benchmark body already finds this CONFIG_PATH. The last argument 1 replaces a value inherited
// from the shell.
const bool kSetup = [] {
  setenv("CONFIG_PATH", "/tmp/tolvex_bench_parsers_config.json", 1);
  return true;
}();

// The pieces are spliced raw into JSON strings below, so a new one must need no escaping (no
// quotes, backslashes or line breaks). The builders index with i % 10, so the list must keep at
// least ten entries.
const char* kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};

// A reply of `chunks` text pieces in each wire format.
std::vector<std::string> AnthropicStream(int chunks) {
  // Each element is one line of a server-sent event stream without its line break; the empty
  // strings are the blank lines that end an event. With 200 chunks this gives 6 + 3 * 200 + 9 =
  // 615 lines.
  std::vector<std::string> l = {
      "event: message_start",
      R"(data: {"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"usage":{"input_tokens":1200,"output_tokens":1}}})",
      "",
      "event: content_block_start",
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      ""};
  for (int i = 0; i < chunks; ++i) {
    l.push_back("event: content_block_delta");
    l.push_back(std::string(R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
                kWords[i % 10] + R"("}})");
    l.push_back("");
  }
  for (const char* s :
       {"event: content_block_stop", R"(data: {"type":"content_block_stop","index":0})", "", "event: message_delta",
        R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":300}})", "",
        "event: message_stop", R"(data: {"type":"message_stop"})", ""}) {
    l.push_back(s);
  }
  return l;
}

std::vector<std::string> OpenAIStream(int chunks) {
  // No event lines in this format, so a piece costs two lines instead of three: 2 + 2 * 200 + 6 =
  // 408 for 200 chunks. The opening chunk carries the role with empty content.
  std::vector<std::string> l = {
      R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1730000000,"model":"llama-3.3-70b","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
      ""};
  for (int i = 0; i < chunks; ++i) {
    l.push_back(
        std::string(
            R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1730000000,"model":"llama-3.3-70b","choices":[{"index":0,"delta":{"content":")") +
        kWords[i % 10] + R"("},"finish_reason":null}]})");
    l.push_back("");
  }
  // The finish reason comes first, then a chunk with an empty choices array that brings the usage,
  // then the literal [DONE], which is not JSON.
  for (
      const char* s :
      {R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1730000000,"model":"llama-3.3-70b","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
       "",
       R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":300,"total_tokens":1500}})",
       "", "data: [DONE]", ""}) {
    l.push_back(s);
  }
  return l;
}

std::vector<std::string> ResponsesStream(int chunks) {
  std::vector<std::string> l = {
      "event: response.created",
      R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","status":"in_progress"}})",
      ""};
  for (int i = 0; i < chunks; ++i) {
    l.push_back("event: response.output_text.delta");
    // Numbers start at i + 1 because response.created above took 0: the piece with i = 4 is sent
    // as sequence number 5.
    l.push_back(std::string(R"(data: {"type":"response.output_text.delta","sequence_number":)") +
                std::to_string(i + 1) + R"(,"item_id":"msg_1","output_index":0,"content_index":0,"delta":")" +
                kWords[i % 10] + R"("})");
    l.push_back("");
  }
  l.push_back("event: response.completed");
  l.push_back(
      R"(data: {"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":1200,"output_tokens":300,"total_tokens":1500}}})");
  l.push_back("");
  return l;
}

std::vector<std::string> GeminiStream(int chunks) {
  std::vector<std::string> l;
  for (int i = 0; i < chunks; ++i) {
    // Usage rides on every piece as a running count: at i = 5 the line reports 5 candidate and
    // 1205 total tokens. The parser thus meets usage data 200 times before the final 300 and 1500.
    l.push_back(std::string(R"(data: {"candidates":[{"content":{"parts":[{"text":")") + kWords[i % 10] +
                R"("}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":1200,"candidatesTokenCount":)" +
                std::to_string(i) + R"(,"totalTokenCount":)" + std::to_string(1200 + i) +
                R"(},"modelVersion":"gemini-2.5-flash"})");
    l.push_back("");
  }
  l.push_back(
      R"(data: {"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":1200,"candidatesTokenCount":300,"totalTokenCount":1500}})");
  l.push_back("");
  return l;
}

// Log lines are written to standard error unless TOLVEX_BENCH_QUIET_LOG is set.
void QuietLogIfAsked() {
  // Only the presence of the variable counts, so even an empty value silences the log. The sink is
  // not put back afterwards: it stays for benchmarks that run later in this process.
  if (getenv("TOLVEX_BENCH_QUIET_LOG")) log::SetSinkForTesting([](std::string_view) {});
}

// Feeds a whole canned reply, line by line, to a processor of type P in each iteration. The caller
// builds the lines before the timed loop, so making them is not measured.
template <class P>
void RunParser(benchmark::State& state, const std::vector<std::string>& lines) {
  QuietLogIfAsked();
  int64_t n = 0;
  for (auto _ : state) {
    // A new processor per iteration, since the previous one has already seen the end of its stream
    // and state it kept could leak into the next reply.
    P p;
    for (const auto& line : lines) {
      auto r = p.ProcessLine(line);
      benchmark::DoNotOptimize(r);
    }
    n += static_cast<int64_t>(lines.size());
  }
  state.SetItemsProcessed(n);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// The same 200 pieces make 615, 408, 606 and 402 lines in these four formats, so lines per second
// do not rank the formats by time per reply; compare the time per iteration for that.
void BM_ParserAnthropic(benchmark::State& s) { RunParser<stream::AnthropicProcessor>(s, AnthropicStream(200)); }
void BM_ParserOpenAIChat(benchmark::State& s) { RunParser<stream::OpenAIProcessor>(s, OpenAIStream(200)); }
void BM_ParserResponses(benchmark::State& s) { RunParser<stream::OpenAIResponsesProcessor>(s, ResponsesStream(200)); }
void BM_ParserGemini(benchmark::State& s) { RunParser<stream::GeminiStreamProcessor>(s, GeminiStream(200)); }
BENCHMARK(BM_ParserAnthropic);
BENCHMARK(BM_ParserOpenAIChat);
BENCHMARK(BM_ParserResponses);
BENCHMARK(BM_ParserGemini);

// A 100-message conversation: questions, answers, tool calls and results.
std::vector<stream::Message> Conversation100() {
  std::vector<stream::Message> msgs;
  msgs.push_back(
      {"system", stream::MessageContent("You are a helpful AI assistant. Be concise and accurate."), "", nullptr});
  // One system message plus four per round: 24 rounds give 97, still under 100, so a 25th runs and
  // leaves 101.
  for (int i = 0; msgs.size() < 100; ++i) {
    msgs.push_back({"user",
                    stream::MessageContent("Question number " + std::to_string(i) +
                                           ": what is the weather like in Paris today, and should I take an umbrella?"),
                    "", nullptr});
    stream::ContentBlock text;
    text.type = "text";
    text.text = "Let me check the forecast for you.";
    stream::ContentBlock call;
    call.type = "tool_use";
    // The result block below copies this id, which ties each tool result to its call; the number
    // keeps ids distinct between rounds.
    call.id = "toolu_" + std::to_string(i);
    call.name = "get_weather";
    call.input = stream::MakeJson(J{{"city", "Paris"}, {"units", "metric"}});
    msgs.push_back({"assistant", stream::MessageContent(std::vector<stream::ContentBlock>{text, call}), "", nullptr});
    stream::ContentBlock result;
    result.type = "tool_result";
    result.tool_use_id = call.id;
    result.content =
        stream::MakeJson(J(R"({"temperature":14,"conditions":"light rain","precipitation_probability":0.8})"));
    msgs.push_back({"user", stream::MessageContent(std::vector<stream::ContentBlock>{result}), "", nullptr});
    msgs.push_back(
        {"assistant", stream::MessageContent("It is 14 °C with light rain; yes, take an umbrella."), "", nullptr});
  }
  // Cuts 101 to 100 by dropping the last answer, so the conversation ends with the tool result of
  // i = 24, where a model would be asked to go on.
  msgs.resize(100);
  return msgs;
}

std::vector<tools::ToolDefinition> Tools() {
  std::vector<tools::ToolDefinition> t;
  for (int i = 0; i < 10; ++i) {
    // In nlohmann::json a braced list becomes an object only if every element is a two-element
    // list starting with a string. The properties therefore become objects, while the enum values
    // and the one-name required list stay arrays.
    t.push_back(tools::ToolDefinition::Make("tool_" + std::to_string(i), "",
                                            "A tool that does thing number " + std::to_string(i),
                                            J{{"type", "object"},
                                              {"properties",
                                               {{"city", {{"type", "string"}, {"description", "City"}}},
                                                {"units", {{"type", "string"}, {"enum", {"metric", "imperial"}}}}}},
                                              {"required", {"city"}}}));
  }
  return t;
}

void BM_BuildRequestAnthropic(benchmark::State& state) {
  providers::AnthropicProvider p("k");
  QuietLogIfAsked();
  auto tools = Tools();
  for (auto _ : state) {
    // Built inside the timed loop, so this figure includes making the 100 messages; the other
    // three request benchmarks build them once beforehand and are not directly comparable with it.
    auto msgs = Conversation100();
    auto r = p.BuildRequest(msgs, tools, {});
    benchmark::DoNotOptimize(r);
  }
}
void BM_BuildRequestOpenAIChat(benchmark::State& state) {
  providers::OpenAICompatibleProvider p("k", "https://api.groq.com/openai/v1", "GROQ_API_KEY");
  QuietLogIfAsked();
  auto tools = Tools();
  const auto msgs = Conversation100();
  for (auto _ : state) {
    auto r = p.BuildRequest("https://api.groq.com/openai/v1", msgs, tools, {});
    benchmark::DoNotOptimize(r);
  }
}
void BM_BuildRequestResponses(benchmark::State& state) {
  providers::OpenAIResponsesProvider p("k");
  QuietLogIfAsked();
  auto tools = Tools();
  const auto msgs = Conversation100();
  for (auto _ : state) {
    auto r = p.BuildRequest(msgs, tools, {});
    benchmark::DoNotOptimize(r);
  }
}
void BM_BuildRequestGemini(benchmark::State& state) {
  providers::GeminiProvider p("k");
  QuietLogIfAsked();
  auto tools = Tools();
  const auto msgs = Conversation100();
  for (auto _ : state) {
    auto r = p.BuildRequest(msgs, tools);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildRequestAnthropic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRequestOpenAIChat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRequestResponses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRequestGemini)->Unit(benchmark::kMicrosecond);

}  // namespace
