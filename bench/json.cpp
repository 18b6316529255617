// Encoding costs of the two shapes the chat road writes most: one chat event
// (declared key order) and a stored conversation of 100 messages.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "platform/json.h"

namespace {

using tolvex::json::Json;
using tolvex::json::OrderedJson;

// Keys are encoded in the order assigned here, so moving a line changes the measured output. The
// content string carries quotes, angle brackets and an ampersand, so that escaping is part of the
// cost.
OrderedJson ChatEvent() {
  OrderedJson e;
  e["type"] = "tool_result";
  e["tool_use_id"] = "toolu_01A09q90qw90lq917835lq9";
  e["name"] = "get_weather";
  e["content"] = "{\"temperature\": 21.5, \"unit\": \"celsius\", \"summary\": \"Partly cloudy <b>mild</b> & dry\"}";
  e["is_error"] = false;
  e["duration_ms"] = 137;
  e["timestamp"] = 1721044800123LL;
  return e;
}

// Depends only on n, so the encode, dump and parse benchmarks below all work on the same 100
// messages.
Json Conversation(int n) {
  Json messages = Json::array();
  for (int i = 0; i < n; ++i) {
    Json m;
    // Starting from 100000000000 keeps the last group at twelve digits, so each id has the same
    // length.
    m["id"] = "3f0c9a2e-5b7d-4c1e-9a8f-" + std::to_string(100000000000 + i);
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    // Picks i = 3, 8, 13 and so on: 20 of 100 messages hold content blocks, the other 80 a plain
    // string. As roles go by parity, block messages fall to both roles (3 is assistant, 8 is
    // user).
    if (i % 5 == 3) {
      m["content"] = Json::array({
          {{"type", "text"}, {"text", "Let me check that for you."}},
          {{"type", "tool_use"},
           {"id", "toolu_" + std::to_string(i)},
           {"name", "search"},
           {"input", {{"query", "weather in Paris"}, {"limit", 5}, {"score", 0.75}}}},
      });
    } else {
      m["content"] = "Message " + std::to_string(i) +
                     ": a typical paragraph of conversation text, with some punctuation, \"quotes\", a newline\n"
                     "and a few non-ASCII letters (\xC3\xA9\xC3\xA8\xC3\xA0) to keep the encoder honest.";
    }
    m["created_at"] = "2024-07-15T12:00:00.123456+02:00";
    m["metadata"] = {{"tokens", 57 + i}, {"model", "claude-sonnet"}};
    messages.push_back(std::move(m));
  }
  return Json{{"thread_id", "thread-1"}, {"messages", std::move(messages)}, {"success", true}};
}

void BM_MarshalChatEvent(benchmark::State& state) {
  OrderedJson e = ChatEvent();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = tolvex::json::Marshal(e);
    // Summed over the passes because SetBytesProcessed takes the total for the whole run, not the
    // size of one pass.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalChatEvent);

void BM_MarshalConversation100(benchmark::State& state) {
  Json c = Conversation(100);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = tolvex::json::Marshal(c);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalConversation100);

// nlohmann's own dump, for comparison (no Go escaping rules).
void BM_DumpConversation100(benchmark::State& state) {
  // Same document as BM_MarshalConversation100, but no byte count is set, so compare the two by
  // time per pass.
  Json c = Conversation(100);
  for (auto _ : state) {
    std::string s = c.dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DumpConversation100);

void BM_ParseConversation100(benchmark::State& state) {
  std::string text = tolvex::json::Marshal(Conversation(100));
  for (auto _ : state) {
    // Declared inside the loop, so each parse starts from an empty value and freeing the parsed
    // tree is timed too.
    Json j;
    bool ok = tolvex::json::Parse(text, &j);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseConversation100);

}  // namespace
