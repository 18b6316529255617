/*
 * Checks that the Anthropic parser turns the lines of a server-sent event stream into the right
 * events in the right order, and that four parsers survive cut-off and foreign lines. DriveParser
 * pushes lines through a parser and DescribeEvent turns the events that come back into short
 * strings, which the tests compare with lists written by hand. Both functions have external
 * linkage because the Gemini and chat completions parser tests use them too. A parser keeps token
 * counts and queued events from line to line, so the order of lines, and of turns on one parser,
 * is part of what is tested.
 */
#include "providers/anthropic/parser.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/log.h"
#include "providers/gemini/parser.h"
#include "providers/openai_compat/parser.h"
#include "providers/responses/parser.h"

namespace tolvex::stream {

// Shared by the parser tests: drives a parser the way the streamed turn does
// (skip lines that fail, stop after "stop"/"error" or a complete line, then
// drain pending events) and renders each event as one short text.
std::string DescribeEvent(const StreamEvent& e);
// parser_gemini_test.cpp and parser_openai_test.cpp repeat these two declarations instead of
// including a header. Changing a parameter type here without changing it there still compiles and
// fails at link time.
std::vector<std::string> DriveParser(StreamProcessor& p, const std::vector<std::string>& lines);

// The strings made here are the vocabulary of the expected lists in three test files, so a change
// of format means editing all those tables. Fields left out, such as reply_end and stop_reason,
// are invisible to the table tests and have to be checked on the event itself.
std::string DescribeEvent(const StreamEvent& e) {
  // Absent input prints as "null", which keeps it distinct from an empty object printed as "{}".
  // The Gemini table relies on this: a call without args expects "null", a call with empty args
  // expects "{}".
  auto input = [&]() { return e.tool_input ? json::Marshal(*e.tool_input) : std::string("null"); };
  if (e.type == kEventStart || e.type == kEventStop) return e.type;
  if (e.type == kEventContent || e.type == kEventThinking || e.type == kEventError) return e.type + ":" + e.content;
  if (e.type == kEventToolCall) return "tool_call:" + e.tool_name + "#" + e.tool_id;
  if (e.type == kEventToolInputDelta) return "delta#" + e.tool_id + ":" + e.content;
  if (e.type == kEventToolUse) {
    std::string s = "tool_use:" + e.tool_name + "#" + e.tool_id + " " + input();
    // The signature is appended only when there is one, so expectations for calls without a
    // signature need no suffix. With "c2ln" the text ends in " sig=c2ln".
    if (!e.thought_signature.empty()) s += " sig=" + e.thought_signature;
    return s;
  }
  if (e.type == kEventToolResult) {
    // Shows both the readable summary and the structured result, so a test notices when either of
    // them changes. Keys in the raw part come out sorted: the expected text has "title" before
    // "type" although the input line has them the other way round.
    return "tool_result:" + e.tool_name + "#" + e.tool_id + ":" + e.content +
           " raw=" + (e.tool_result ? json::Marshal(*e.tool_result) : std::string("null"));
  }
  if (e.type == kEventUsage) {
    // The short labels are cc for tokens written to the cache, cr for tokens read from it and r
    // for reasoning tokens. All six numbers are printed, zeros included, so a count that leaks in
    // from an earlier turn shows up as a mismatch.
    return fmt::format("usage:in={} out={} total={} cc={} cr={} r={}", e.input_tokens, e.output_tokens, e.total_tokens,
                       e.cache_creation_tokens, e.cache_read_tokens, e.reasoning_tokens);
  }
  // A type not handled above still produces text, so an unexpected event appears in the comparison
  // instead of vanishing.
  return e.type + ":" + e.content;
}

// The parser belongs to the caller and keeps its state after the call. The multi-turn tests depend
// on that: they drive the same object several times and look at what carries over.
std::vector<std::string> DriveParser(StreamProcessor& p, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // One call hands back at most one event. When a line produces several, the rest wait in the
    // parser and come out on later calls, for which a blank line is enough.
    LineResult r = p.ProcessLine(line);
    // A line that fails adds nothing to the output and is not checked for completeness either, so
    // a damaged line cannot end the drive.
    if (r.error) continue;
    if (r.event) {
      out.push_back(DescribeEvent(*r.event));
      // Lines after the end are not read. The first Anthropic case checks this with a text delta
      // placed after message_stop, whose "after" must not appear in the output.
      if (r.event->type == kEventStop || r.event->type == kEventError) break;
      // A usage or start event keeps the loop going even if its line satisfies IsComplete. A
      // Gemini chunk can hold both the finish reason and the usage; ending on it would leave the
      // following lines unread, while reading on lets the next blank line fetch the queued stop.
      if (r.event->type == kEventUsage || r.event->type == kEventStart) continue;
    }
    // Lines that gave no event get here as well. In the chat completions tests "data: [DONE]" ends
    // the drive this way when it yields no stop.
    if (p.IsComplete(line)) break;
  }
  // The cast gives null for a parser that does not implement PendingEventChecker, and the drain is
  // then skipped. For the others it collects what was still queued when the lines ran out or the
  // loop broke off.
  if (auto* pending = dynamic_cast<PendingEventChecker*>(&p)) {
    while (pending->HasPendingEvents()) {
      LineResult r = p.ProcessLine("");
      // Leaves the loop when the parser claims pending events but hands none over; without this
      // the drain could spin forever.
      if (r.error || !r.event) break;
      out.push_back(DescribeEvent(*r.event));
    }
  }
  return out;
}

namespace {

using V = std::vector<std::string>;

// Puts a space after the colon. The case that checks "data:" without the space therefore writes
// its line out in full, and expects no event from it.
std::string D(const std::string& json_text) { return "data: " + json_text; }

// One row of the table. The other parser tests define a Case in the same namespace too, one of
// them with more fields, so the unnamed namespace is needed to keep these types apart when the
// files are linked together.
struct Case {
  const char* name;
  V lines;
  V want;
};

class AnthropicFixture : public ::testing::TestWithParam<Case> {};

// Each row gets a new parser, so no counts or open blocks pass from one row to the next.
TEST_P(AnthropicFixture, Events) {
  log::SetSinkForTesting([](std::string_view) {});
  AnthropicProcessor p;
  // Compares the complete list, so an extra, missing or misplaced event fails just as a wrong text
  // does. EXPECT_EQ does not leave the function on a mismatch, so the sink is still reset below.
  EXPECT_EQ(DriveParser(p, GetParam().lines), GetParam().want);
  log::SetSinkForTesting(nullptr);
}

// Opens a reply and supplies the counts that a later message_delta may leave out. In the first
// case message_delta brings only 15 output tokens, so the usage is in=100 out=15, total 100 + 15 =
// 115; the cache counts 3 and 40 are reported but not added to the total. The tool case sends
// input_tokens 7, which replaces the 100 and gives 7 + 2 = 9, while its cache_read_input_tokens of
// 0 leaves the 40 in place.
const char* kStart =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","usage":{"input_tokens":100,"cache_creation_input_tokens":3,"cache_read_input_tokens":40,"output_tokens":1}}})";

// In the tool case each input_json_delta is passed on as it arrives and also collected;
// content_block_stop then decodes the whole. The fragments {"a" and : 1} become {"a":1}. Block 2
// has no fragments and block 3 has broken ones, and both end as {}. The stop for index 4, which no
// start opened, yields nothing. For web results the tool name follows from the block type, so
// srvtoolu_2 is reported as web_search although no call with that id came before.
INSTANTIATE_TEST_SUITE_P(
    Table, AnthropicFixture,
    ::testing::Values(
        Case{"text reply with usage fallback",
             {"event: message_start", D(kStart), "", "event: content_block_start",
              D(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"), "",
              D(R"({"type":"ping"})"),
              D(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
              D(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo <b>"}})"),
              D(R"({"type":"content_block_stop","index":0})"),
              D(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})"),
              "event: message_stop", D(R"({"type":"message_stop"})"),
              D(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"after"}})")},
             {"start", "content:Hel", "content:lo <b>", "usage:in=100 out=15 total=115 cc=3 cr=40 r=0", "stop"}},
        Case{
            "tool call assembled from fragments",
            {D(kStart),
             D(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_time","input":{}}})"),
             D(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})"),
             D(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":": 1}"}})"),
             D(R"({"type":"content_block_stop","index":1})"),
             D(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_2","name":"ping","input":{}}})"),
             D(R"({"type":"content_block_stop","index":2})"),
             D(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_3","name":"bad","input":{}}})"),
             D(R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{oops"}})"),
             D(R"({"type":"content_block_stop","index":3})"), D(R"({"type":"content_block_stop","index":4})"),
             D(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"input_tokens":7,"output_tokens":2,"cache_read_input_tokens":0}})"),
             D(R"({"type":"message_stop"})")},
            {"start", "tool_call:get_time#toolu_1", "delta#toolu_1:{\"a\"", "delta#toolu_1:: 1}",
             "tool_use:get_time#toolu_1 {\"a\":1}", "tool_call:ping#toolu_2", "tool_use:ping#toolu_2 {}",
             "tool_call:bad#toolu_3", "delta#toolu_3:{oops", "tool_use:bad#toolu_3 {}",
             "usage:in=7 out=2 total=9 cc=3 cr=40 r=0", "stop"}},
        Case{"thinking, signature deltas and undecodable lines are skipped",
             {D(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
              D(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})"),
              D(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"abc"}})"),
              D("{not json"), D("[1,2]"),
              R"(data:{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"no space"}})",
              D(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"ok"}})"),
              D(R"({"type":"unknown_event"})"), D(R"({"type":"message_stop"})")},
             {"content:ok", "stop"}},
        Case{
            "provider-run web search and fetch results",
            {D(R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}}})"),
             D(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"q\"}"}})"),
             D(R"({"type":"content_block_stop","index":0})"),
             D(R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[{"type":"web_search_result","url":"u1","title":"t1"},{"type":"web_search_result","url":"u2","title":"t2"},{"type":"web_search_result","url":"u3","title":"t3"}]}})"),
             D(R"({"type":"content_block_start","index":2,"content_block":{"type":"web_search_tool_result","tool_use_id":"srvtoolu_2","content":[]}})"),
             D(R"({"type":"content_block_start","index":3,"content_block":{"type":"web_search_tool_result","tool_use_id":"srvtoolu_3","content":{"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"}}})"),
             D(R"({"type":"content_block_start","index":4,"content_block":{"type":"web_fetch_tool_result","tool_use_id":"srvtoolu_4","content":{"type":"web_fetch_result","url":"https://e.x/a","content":{"type":"document","source":{"type":"text","media_type":"text/plain","data":"d"},"title":"Doc A"},"retrieved_at":"now"}}})"),
             D(R"({"type":"web_fetch_tool_result","tool_use_id":"srvtoolu_5","content":{"type":"web_fetch_tool_error","error_code":"url_not_accessible"}})"),
             D(R"({"type":"message_stop"})")},
            {"tool_call:web_search#srvtoolu_1", "delta#srvtoolu_1:{\"query\":\"q\"}",
             "tool_use:web_search#srvtoolu_1 {\"query\":\"q\"}",
             "tool_result:web_search#srvtoolu_1:Search completed successfully - found 3 results "
             "raw=[{\"title\":\"t1\",\"type\":\"web_search_result\",\"url\":\"u1\"},{\"title\":\"t2\",\"type\":\"web_"
             "search_result\",\"url\":\"u2\"},{\"title\":\"t3\",\"type\":\"web_search_result\",\"url\":\"u3\"}]",
             "tool_result:web_search#srvtoolu_2:No search results found raw=[]",
             "tool_result:web_search#srvtoolu_3:Search completed successfully "
             "raw={\"error_code\":\"max_uses_exceeded\",\"type\":\"web_search_tool_result_error\"}",
             "tool_result:web_fetch#srvtoolu_4:Web fetch completed successfully - fetched content from https://e.x/a "
             "(\"Doc A\") "
             "raw={\"content\":{\"source\":{\"data\":\"d\",\"media_type\":\"text/"
             "plain\",\"type\":\"text\"},\"title\":\"Doc "
             "A\",\"type\":\"document\"},\"retrieved_at\":\"now\",\"type\":\"web_fetch_result\",\"url\":\"https://e.x/"
             "a\"}",
             "tool_result:web_fetch#srvtoolu_5:Web fetch completed successfully "
             "raw={\"error_code\":\"url_not_accessible\",\"type\":\"web_fetch_tool_error\"}",
             "stop"}},
        Case{"an error inside the stream ends the reply as a failure",
             {D(kStart), D(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})"),
              "event: error", D(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
              D(R"({"type":"message_stop"})")},
             {"start", "content:par", "error:Anthropic stream error: overloaded_error - Overloaded"}},
        Case{"a stream cut short ends without stop",
             {D(kStart), D(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"cut"}})"),
              R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_del)"},
             {"start", "content:cut"}},
        Case{"complete only on the exact marker",
             {D(R"({"type": "message_stop"})"),
              D(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"more"}})")},
             {"stop"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "text reply with usage
      // fallback" runs as text_reply_with_usage_fallback. Two names that differ only in
      // punctuation would collide, and names within a suite must be unique.
      std::string n = info.param.name;
      for (char& c : n) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// IsComplete compares text and does not decode JSON, so one extra space makes it false.
// ProcessLine does decode, and gives a stop for the spaced form too, as the last table case shows;
// a driver therefore has to watch for the stop event as well.
TEST(AnthropicProcessor, IsCompleteNeedsExactText) {
  AnthropicProcessor p;
  EXPECT_TRUE(p.IsComplete(R"(data: {"type":"message_stop"})"));
  EXPECT_FALSE(p.IsComplete(R"(data: {"type": "message_stop"})"));
}

TEST(AnthropicProcessor, BodyEndAfterTheStopReasonHandsOverTheStop) {
  log::SetSinkForTesting([](std::string_view) {});
  // The stop reason came in message_delta, message_stop did not.
  AnthropicProcessor p;
  // The returned events are dropped here; the call only brings the parser to the point where it
  // has seen a stop reason but no message_stop.
  DriveParser(p, {D(kStart), D(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})")});
  EXPECT_FALSE(p.HasPendingEvents());
  // Tells the parser that no more lines will come. It queues a stop only if a stop reason was
  // seen, and the next ProcessLine call delivers it.
  p.OnBodyEnd();
  ASSERT_TRUE(p.HasPendingEvents());
  LineResult stop = p.ProcessLine("");
  // ASSERT rather than EXPECT, because the lines below dereference the event.
  ASSERT_TRUE(stop.event);
  EXPECT_EQ(stop.event->type, kEventStop);
  // A reply that ran into max_tokens is marked as cut although the stream reported a reason. These
  // two fields are checked directly because DescribeEvent does not print them.
  EXPECT_EQ(stop.event->reply_end, ReplyEnd::kCut);
  EXPECT_EQ(stop.event->stop_reason, "max_tokens");
  EXPECT_FALSE(p.HasPendingEvents());
  // No stop reason yet: a body that ends is cut off, and nothing is made up.
  AnthropicProcessor q;
  // This message_delta has usage but no stop_reason, so the end of the body must not produce a
  // stop.
  DriveParser(q, {D(kStart), D(R"({"type":"message_delta","usage":{"output_tokens":5}})")});
  q.OnBodyEnd();
  EXPECT_FALSE(q.HasPendingEvents());
  log::SetSinkForTesting(nullptr);
}

TEST(AnthropicProcessor, LaterTurnNeverFallsBackToEarlierCounts) {
  log::SetSinkForTesting([](std::string_view) {});
  AnthropicProcessor p;
  auto turn1 = DriveParser(
      p, {D(kStart), D(R"({"type":"message_delta","usage":{"output_tokens":5}})"), D(R"({"type":"message_stop"})")});
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(turn1, (V{"start", "usage:in=100 out=5 total=105 cc=3 cr=40 r=0", "stop"}));
  // Second turn of the same request: no "start" again; its own counts apply.
  auto turn2 = DriveParser(
      p, {D(R"({"type":"message_start","message":{"usage":{"input_tokens":250,"cache_read_input_tokens":0}}})"),
          D(R"({"type":"message_delta","usage":{"output_tokens":9}})"), D(R"({"type":"message_stop"})")});
  // The second message_start has no cache creation count, and cc is 0, not the 3 of the first
  // turn. The total is 250 + 9 = 259.
  EXPECT_EQ(turn2, (V{"usage:in=250 out=9 total=259 cc=0 cr=0 r=0", "stop"}));
  // A message_start without any usage must also clear the old numbers: input is 0, not 250, and
  // the total is just the 1 output token. There is no stop because this turn sends no
  // message_stop.
  auto turn3 = DriveParser(p, {D(R"({"type":"message_start","message":{"id":"m3"}})"),
                               D(R"({"type":"message_delta","usage":{"output_tokens":1}})")});
  EXPECT_EQ(turn3, (V{"usage:in=0 out=1 total=1 cc=0 cr=0 r=0"}));
  log::SetSinkForTesting(nullptr);
}

TEST(AnthropicProcessor, FormatHelpers) {
  using J = nlohmann::json;
  // A null pointer is valid input and gives the general sentence without a count.
  EXPECT_EQ(FormatWebSearchResults(nullptr), "Search completed successfully");
  // The count is the length of the array; what the elements hold does not matter, so one empty
  // object counts as one result.
  J one = J::array({J::object()});
  EXPECT_EQ(FormatWebSearchResults(&one), "Search completed successfully - found 1 results");
  J fetch_no_title = {{"type", "web_fetch_result"}, {"url", "https://a"}};
  EXPECT_EQ(FormatWebFetchResult(&fetch_no_title), "Web fetch completed successfully - fetched content from https://a");
  // The title is looked up in the nested content object, and address and title are each added only
  // when present. The braces build an object, since nlohmann reads a list of string-first pairs as
  // one.
  J title_only = {{"content", {{"title", "T"}}}};
  EXPECT_EQ(FormatWebFetchResult(&title_only), "Web fetch completed successfully (\"T\")");
  // A value that is not an object falls back to the general sentence instead of raising a type
  // error.
  J text = "x";
  EXPECT_EQ(FormatWebFetchResult(&text), "Web fetch completed successfully");
}

}  // namespace
}  // namespace tolvex::stream

// Every prefix of every line of a typical stream, fed to every parser: bad
// input is skipped or reported, never a crash, and nothing is buffered without bound.

namespace tolvex::stream {
namespace {

// One parser of each kind reads all lines in turn and is not reset, so bad input also meets
// half-open tool calls and queued events left by earlier lines.
TEST(AllParsers, TruncatedAndForeignLinesNeverCrash) {
  log::SetSinkForTesting([](std::string_view) {});
  // Mixes the formats of all four parsers with values of the wrong type: a string or a fraction as
  // token count, null and numbers inside arrays, an error that is plain text. The partial_json is
  // left open on purpose, so the tool input is still incomplete when the next lines arrive.
  const std::vector<std::string> lines = {
      "event: message_start",
      D(kStart),
      D(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"computer","input":{}}})"),
      D(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":[1,"}})"),
      D(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"<think>x</think>y","tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}]},"finish_reason":null}]})"),
      D(R"({"choices":[{"index":0,"delta":{"reasoning_details":[{"text":"r"},1,null]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":"x"}})"),
      "event: response.output_item.done",
      D(R"({"item":{"type":"computer_call","actions":[{"type":"scroll","scroll_x":"a"},{"type":"keypress","keys":"ctrl"},null]}})"),
      D(R"({"candidates":[{"content":{"parts":[{"text":"t"},{"functionCall":{"name":"g","args":[1]}},7]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":1.5}})"),
      D(R"({"type":"error","error":"plain"})"),
      D("null"),
      D("\"text\""),
      "data: [DONE]",
      "data:",
      "\xff\xfe garbage"};
  std::vector<std::unique_ptr<StreamProcessor>> parsers;
  parsers.push_back(std::make_unique<AnthropicProcessor>());
  parsers.push_back(std::make_unique<OpenAIProcessor>());
  parsers.push_back(std::make_unique<OpenAIResponsesProcessor>());
  parsers.push_back(std::make_unique<GeminiStreamProcessor>());
  for (auto& p : parsers) {
    for (const auto& line : lines) {
      // Runs from the empty prefix up to and including the full line, hence the <=. The view is
      // not null-terminated at n, so a parser has to respect its length.
      for (size_t n = 0; n <= line.size(); ++n) {
        p->ProcessLine(std::string_view(line).substr(0, n));
        p->IsComplete(std::string_view(line).substr(0, n));
      }
    }
    // The drain ends.
    if (auto* pending = dynamic_cast<PendingEventChecker*>(p.get())) {
      // Bounds the drain. If events never ran out, guard would reach 10000 and fail the check
      // below instead of hanging the test run; up to 9999 delivered events still pass.
      int guard = 0;
      while (pending->HasPendingEvents() && ++guard < 10000) {
        LineResult r = p->ProcessLine("");
        if (r.error || !r.event) break;
      }
      EXPECT_LT(guard, 10000);
    }
  }
  log::SetSinkForTesting(nullptr);
}

}  // namespace
}  // namespace tolvex::stream
