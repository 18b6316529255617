/*
 * Checks how the chat completions parser turns stream chunks into events, again with the driver
 * and the text rendering from parser_anthropic_test.cpp. The table covers text, reasoning, think
 * tags, tool calls, usage and errors, and compares the collected reasoning along with the events.
 * The remaining tests call the parser step by step where timing matters: when the first text
 * appears, what a new turn forgets and what a single line returns.
 */
#include "providers/openai_compat/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace tolvex::stream {

std::string DescribeEvent(const StreamEvent& e);
std::vector<std::string> DriveParser(StreamProcessor& p, const std::vector<std::string>& lines);

namespace {

using V = std::vector<std::string>;

std::string D(const std::string& json_text) { return "data: " + json_text; }
// The finish argument is pasted in as raw JSON. The default is the literal null, and a real reason
// has to carry its own quotes, as in "\"stop\"".
std::string Delta(const std::string& delta_json, const std::string& finish = "null") {
  return D(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta_json +
           R"(,"finish_reason":)" + finish + "}]}");
}
// Server-sent events put a blank line after each chunk.
V Sse(const V& chunks) {
  V out;
  for (const auto& c : chunks) {
    out.push_back(c);
    out.push_back("");
  }
  return out;
}

// Rows are filled by position, and the last three fields have defaults so that most rows can end
// after want. A row that needs only header_cached still has to spell out the two before it, as the
// one with "", false, 120 does.
struct Case {
  const char* name;
  V lines;
  V want;
  // The reasoning text collected over the whole row. It is compared in all rows, so leaving it out
  // asserts that no reasoning was collected.
  std::string reasoning = {};
  bool think_mode = false;
  int64_t header_cached = 0;
};

class OpenAIFixture : public ::testing::TestWithParam<Case> {};

TEST_P(OpenAIFixture, Events) {
  log::SetSinkForTesting([](std::string_view) {});
  OpenAIProcessor p;
  // Both settings have to be in place before the first line: the mode decides how the first text
  // is read, and the header count is used when the usage arrives.
  if (GetParam().think_mode) p.SetStartInThinkMode(true);
  // Zero stands for no header count, and the setter is then not called.
  if (GetParam().header_cached) p.SetCachedTokens(GetParam().header_cached);
  EXPECT_EQ(DriveParser(p, GetParam().lines), GetParam().want);
  // Read after the drive. It equals the thinking events joined without separators: "think" and
  // "more" give "thinkmore".
  EXPECT_EQ(p.GetAccumulatedReasoning(), GetParam().reasoning);
  log::SetSinkForTesting(nullptr);
}

// A complete line with an empty choices list, the form in which usage arrives after the last text.
// The cached count 2 is expected as cr and the reasoning count 1 as r.
const std::string kUsage = D(
    R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":2},"completion_tokens_details":{"reasoning_tokens":1}}})");

// Later fragments of a tool call carry only its index, which leads back to the id and name: {"z":
// and "UTC"} for index 0 become {"z":"UTC"} under call_a. In these rows "[DONE]" gives a stop if a
// finish reason or a tool call came before it, and none after plain text without a finish reason.
// A possible start of a tag is held back: "<thi" yields nothing until "nk>abc" completes it, while
// in "a <" the "a " goes out at once and "<" follows at the end.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAIFixture,
    ::testing::Values(
        Case{"the first content comes with its own chunk",
             Sse({Delta(R"({"role":"assistant","content":"A"})"), Delta(R"({"content":"B"})"), Delta("{}", "\"stop\""),
                  kUsage, "data: [DONE]"}),
             {"start", "content:A", "content:B", "usage:in=10 out=5 total=15 cc=0 cr=2 r=1", "stop"}},
        Case{
            "two tool calls in one chunk, then finish",
            Sse({Delta(R"({"role":"assistant","content":null})"),
                 Delta(
                     R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get_time","arguments":"{\"z\":"}},{"index":1,"id":"call_b","type":"function","function":{"name":"ping","arguments":"{}"}}]})"),
                 Delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"UTC\"}"}}]})"),
                 Delta("{}", "\"tool_calls\""), "data: [DONE]"}),
            {"start", "tool_call:get_time#call_a", "delta#call_a:{\"z\":", "tool_call:ping#call_b", "delta#call_b:{}",
             "delta#call_a:\"UTC\"}", "tool_use:get_time#call_a {\"z\":\"UTC\"}", "tool_use:ping#call_b {}", "stop"}},
        Case{
            "chunks arriving while events are queued are not lost",
            {Delta(
                 R"({"tool_calls":[{"index":0,"id":"c0","function":{"name":"a","arguments":"{\"x\""}},{"index":1,"id":"c1","function":{"name":"b","arguments":"{"}}]})"),
             Delta(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]})"),
             Delta(R"({"tool_calls":[{"index":1,"function":{"arguments":"}"}}]})"), Delta("{}", "\"tool_calls\""),
             "data: [DONE]"},
            {"tool_call:a#c0", "delta#c0:{\"x\"", "tool_call:b#c1", "delta#c1:{", "delta#c0::1}", "delta#c1:}",
             "tool_use:a#c0 {\"x\":1}", "tool_use:b#c1 {}", "stop"}},
        Case{"usage while calls are recorded comes after the calls, the stop at [DONE]",
             Sse({Delta(R"({"tool_calls":[{"index":0,"id":"c0","function":{"name":"a","arguments":"{}"}}]})"),
                  Delta(R"({"tool_calls":[{"index":1,"id":"c1","function":{"name":"b","arguments":"not json"}}]})"),
                  kUsage, "data: [DONE]"}),
             {"tool_call:a#c0", "delta#c0:{}", "tool_call:b#c1", "delta#c1:not json", "tool_use:a#c0 {}",
              "tool_use:b#c1 {}", "usage:in=10 out=5 total=15 cc=0 cr=2 r=1", "stop"}},
        Case{
            "the usage chunk after finish tool_calls is read before the stop",
            Sse({Delta(
                     R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"c0","function":{"name":"a","arguments":"{}"}}]})"),
                 Delta("{}", "\"tool_calls\""), kUsage, "data: [DONE]"}),
            {"start", "tool_call:a#c0", "delta#c0:{}", "tool_use:a#c0 {}", "usage:in=10 out=5 total=15 cc=0 cr=2 r=1",
             "stop"}},
        Case{"invalid UTF-8 and unpaired surrogates read as U+FFFD",
             Sse({Delta("{\"content\":\"caf\xE9 \\ud83d!\"}"), Delta(R"({"content":" ok \ud83d\ude00"})"),
                  "data: [DONE]"}),
             {"content:caf\xEF\xBF\xBD \xEF\xBF\xBD!", "content: ok \xF0\x9F\x98\x80"}},
        Case{"think tags split across chunks",
             Sse({Delta(R"({"content":"<thi"})"), Delta(R"({"content":"nk>abc"})"),
                  Delta(R"({"content":"</think>xyz"})"), Delta("{}", "\"stop\""), "data: [DONE]"}),
             {"thinking:abc", "content:xyz", "stop"},
             "abc"},
        Case{"start in think mode",
             Sse({Delta(R"({"content":"abc</think>def"})"), "data: [DONE]"}),
             {"thinking:abc", "content:def"},
             "abc",
             true},
        Case{"tags in one piece: the part after a tag is not searched again",
             Sse({Delta(R"({"content":"<think>abc</think>def"})"), "data: [DONE]"}),
             {"thinking:<think>abc", "content:def"},
             "<think>abc"},
        Case{"text before an opening tag",
             Sse({Delta(R"({"content":"pre<think>r1"})"), Delta(R"({"content":" r2"})"),
                  Delta(R"({"content":"</think>post"})"), "data: [DONE]"}),
             {"content:pre", "thinking:r1", "thinking: r2", "content:post"},
             "r1 r2"},
        Case{"reasoning beside content keeps both",
             Sse({Delta(R"({"role":"assistant","content":""})"),
                  Delta(R"({"reasoning_content":"think","content":"answer"})"), Delta(R"({"reasoning":"more"})"),
                  Delta("{}", "\"stop\""), "data: [DONE]"}),
             {"start", "thinking:think", "content:answer", "thinking:more", "stop"},
             "thinkmore"},
        Case{"first content, then a finishing chunk with text",
             Sse({Delta(R"({"role":"assistant","content":"Hi"})"), Delta(R"({"content":" there"})", "\"stop\""),
                  "data: [DONE]"}),
             {"start", "content:Hi", "content: there", "stop"}},
        Case{
            "first content before reasoning and tool calls",
            Sse({Delta(R"({"role":"assistant","content":"A"})"), Delta(R"({"reasoning_content":"r"})"),
                 Delta(
                     R"({"role":"assistant","content":"B","tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{}"}}]})"),
                 Delta("{}", "\"tool_calls\"")}),
            {"start", "content:A", "thinking:r", "content:B", "tool_call:f#t", "delta#t:{}", "tool_use:f#t {}"},
            "r"},
        Case{
            "reasoning details",
            Sse({Delta(
                     R"({"reasoning_details":[{"type":"reasoning.text","text":"d1"},{"type":"reasoning.encrypted","data":"x"},{"type":"reasoning.text","text":"d2"}]})"),
                 Delta(R"({"content":"ok"})"), "data: [DONE]"}),
            {"thinking:d1", "thinking:d2", "content:ok"},
            "d1d2"},
        Case{"finish length: the reply ends at [DONE] with a stop",
             Sse({Delta(R"({"content":"x"})"), Delta("{}", "\"length\""), "data: [DONE]"}),
             {"content:x", "stop"}},
        Case{
            "header cached tokens fill a zero count",
            Sse({Delta(R"({"content":"x"})"),
                 D(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":0}}})"),
                 "data: [DONE]"}),
            {"content:x", "usage:in=10 out=5 total=15 cc=0 cr=120 r=0"},
            "",
            false,
            120},
        Case{"an error object in a chunk ends the reply as a failure",
             Sse({Delta(R"({"content":"part"})"),
                  D(R"({"error":{"message":"Rate limit reached","type":"rate_limit","code":429}})"),
                  Delta(R"({"content":"never"})")}),
             {"content:part", "error:chat completions stream error: Rate limit reached"}},
        Case{"undecodable chunks are skipped",
             Sse({D("{garbage"), Delta(R"({"content":"fine"})"), D("42"), "data: [DONE]"}),
             {"content:fine"}},
        Case{"a stream cut short after the first chunk still gives its content",
             Sse({Delta(R"({"role":"assistant","content":"only"})")}),
             {"start", "content:only"}},
        Case{"a trailing less-than sign is text",
             Sse({Delta(R"({"content":"a <"})"), "data: [DONE]"}),
             {"content:a ", "content:<"}},
        Case{
            "content in the usage chunk",
            Sse({D(R"({"choices":[{"index":0,"delta":{"content":"last"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"),
                 "data: [DONE]"}),
            {"content:last", "usage:in=1 out=2 total=3 cc=0 cr=0 r=0", "stop"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string n = info.param.name;
      for (char& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// The function returns the end of the text that could still grow into a think tag, so the parser
// can send the rest and keep that piece for the next chunk.
TEST(OpenAIProcessor, PartialTagSuffixes) {
  // Only the ">" is missing, so the whole of "</think" has to wait.
  EXPECT_EQ(GetPartialTagSuffix("abc</think"), "</think");
  EXPECT_EQ(GetPartialTagSuffix("abc<th"), "<th");
  EXPECT_EQ(GetPartialTagSuffix("abc<"), "<");
  EXPECT_EQ(GetPartialTagSuffix("abc</"), "</");
  // "<b" cannot begin either tag, so nothing is kept back and ordinary text with a less-than sign
  // is not delayed.
  EXPECT_EQ(GetPartialTagSuffix("a<b"), "");
  // A finished tag is not a partial one; there is nothing left to wait for.
  EXPECT_EQ(GetPartialTagSuffix("<think>"), "");
}

TEST(OpenAIProcessor, FirstTextIsShownBeforeTheNextChunk) {
  // The chunk that opens the reply carries its role and its first text: the
  // text comes by the blank line that follows that chunk, whether or not
  // another chunk ever comes.
  log::SetSinkForTesting([](std::string_view) {});
  // The second opening has refusal text instead of content. It has to come out as an ordinary
  // content event, with the same timing.
  for (const char* first : {R"({"role":"assistant","content":"Hel"})", R"({"role":"assistant","refusal":"Hel"})"}) {
    SCOPED_TRACE(first);
    // A new parser for each opening, so that both are read as the beginning of a reply and give a
    // start.
    OpenAIProcessor p;
    // This one chunk makes two events. The start is returned now and the text is queued.
    LineResult start = p.ProcessLine(Delta(first));
    ASSERT_TRUE(start.event);
    EXPECT_EQ(start.event->type, kEventStart);
    // The blank line brings no data of its own; it only gives the parser the chance to hand over
    // the queued text.
    LineResult text = p.ProcessLine("");
    ASSERT_TRUE(text.event) << "the first text waits for a later chunk";
    EXPECT_EQ(DescribeEvent(*text.event), "content:Hel");
    // The queue must be empty again, which shows that the text was delivered once and no second
    // copy waits.
    EXPECT_FALSE(p.HasPendingEvents());
  }
  log::SetSinkForTesting(nullptr);
}

TEST(OpenAIProcessor, TurnsAndAccumulators) {
  log::SetSinkForTesting([](std::string_view) {});
  OpenAIProcessor p;
  // Stands for a cached count known before the body is read. The usage of the first turn has no
  // cached count, so 50 is expected there as cr=50.
  p.SetCachedTokens(50);
  auto t1 = DriveParser(
      p,
      Sse({Delta(R"({"role":"assistant","reasoning_details":[{"type":"reasoning.text","text":"r"}]})"),
           Delta(R"({"content":"a"})"), Delta("{}", "\"stop\""),
           D(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"), "data: [DONE]"}));
  EXPECT_EQ(t1, (V{"start", "thinking:r", "content:a", "usage:in=1 out=1 total=2 cc=0 cr=50 r=0", "stop"}));
  // Besides the plain text, the parser keeps the reasoning details as the JSON objects it
  // received, type included. They are separate from GetAccumulatedReasoning and have their own
  // clear function.
  EXPECT_EQ(json::Marshal(*p.GetAccumulatedReasoningDetails()), R"([{"text":"r","type":"reasoning.text"}])");
  p.ClearAccumulatedReasoning();
  p.ClearAccumulatedReasoningDetails();
  // After clearing, the result is an empty array and not a null, so it can still be dereferenced
  // and marshalled.
  EXPECT_EQ(json::Marshal(*p.GetAccumulatedReasoningDetails()), "[]");

  // The next turn starts afresh and never reports the earlier header count.
  p.ResetForNewTurn();
  // A chunk with a role gives "start" again after the reset. The Anthropic parser differs here:
  // its second turn on the same object gives no start.
  auto t2 = DriveParser(
      p,
      Sse({Delta(R"({"role":"assistant","content":"b"})"), Delta("{}", "\"stop\""),
           D(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"), "data: [DONE]"}));
  // This usage has no cached count either, but cr is now 0: the 50 belonged to the earlier
  // response and must not be counted twice.
  EXPECT_EQ(t2, (V{"start", "content:b", "usage:in=3 out=1 total=4 cc=0 cr=0 r=0", "stop"}));
  // The second turn had no reasoning, and the "r" of the first must not come back.
  EXPECT_EQ(p.GetAccumulatedReasoning(), "");
  log::SetSinkForTesting(nullptr);
}

TEST(OpenAIProcessor, ProcessLineContract) {
  OpenAIProcessor p;
  // Only the end marker completes a stream; an ordinary data line, even an empty object, does not.
  EXPECT_TRUE(p.IsComplete("data: [DONE]"));
  EXPECT_FALSE(p.IsComplete("data: {}"));
  // A data line that is not JSON sets the error and leaves the event empty, so a caller can tell
  // it from a line that has nothing to say.
  LineResult bad = p.ProcessLine("data: {nope");
  EXPECT_TRUE(bad.error);
  EXPECT_FALSE(bad.event);
  // Lines starting with a colon are comments in server-sent events, often used to keep a
  // connection open. They give neither an error nor an event.
  LineResult none = p.ProcessLine(": keep-alive");
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.event);
  // A chunk without choices yields an empty content event.
  LineResult empty = p.ProcessLine(R"(data: {"id":"x","choices":[]})");
  // Checked with ASSERT because the next line dereferences the event.
  ASSERT_TRUE(empty.event);
  // The text is empty, so a consumer has to accept content events that add nothing. An empty
  // choices list together with a usage object gives a usage event instead, as the rows with kUsage
  // show.
  EXPECT_EQ(DescribeEvent(*empty.event), "content:");
}

}  // namespace
}  // namespace tolvex::stream
