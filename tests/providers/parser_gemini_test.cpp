/*
 * Checks how the Gemini parser turns stream chunks into events, using the driver and the text
 * rendering defined in parser_anthropic_test.cpp. Small helpers build the chunks, and MaskIDs
 * replaces the generated call ids so that the results can be compared with fixed lists. Further
 * tests cover a second turn on the same parser, the completeness check and the form of the ids.
 */
#include "providers/gemini/parser.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "platform/log.h"

namespace tolvex::stream {

// Both declarations must stay outside the unnamed namespace; inside it they would name different
// functions and the link would fail.
std::string DescribeEvent(const StreamEvent& e);
std::vector<std::string> DriveParser(StreamProcessor& p, const std::vector<std::string>& lines);

namespace {

using V = std::vector<std::string>;

std::string D(const std::string& json_text) { return "data: " + json_text; }
// The blank line after each chunk is more than decoration. A chunk with several parts gives
// several events but ProcessLine returns one per call, so the blank line fetches one more from the
// queue.
V Sse(const V& chunks) {
  V out;
  for (const auto& c : chunks) {
    out.push_back(c);
    out.push_back("");
  }
  return out;
}
// Builds a chunk with one candidate and no finish reason, so it does not end the reply. The text
// in extra goes in after the index and has to bring its own leading comma.
std::string Parts(const std::string& parts, const std::string& extra = "") {
  return D(R"({"candidates":[{"content":{"parts":)" + parts + R"(,"role":"model"},"index":0)" + extra + "}]}");
}

// Call ids are random: check their form, then number them in order of appearance.
V MaskIDs(V events) {
  // Numbers are kept per list of events, so a tool_call and its tool_use share one number only if
  // the parser gave both the same id.
  std::map<std::string, int> seen;
  for (auto& e : events) {
    std::string id;
    // An id of any other form, for instance with more than eight hex digits, is left as it is and
    // makes the comparison fail.
    if (RE2::PartialMatch(e, "(toolu_[0-9a-f]{8})\\b", &id)) {
      // For a new id the size is read before the insertion, so the first gets 0 + 1 = 1 and the
      // second 2. For a known id emplace changes nothing and returns the stored number.
      int n = seen.emplace(id, static_cast<int>(seen.size()) + 1).first->second;
      // The id serves as the search pattern; it holds only letters, digits and an underscore, so
      // it matches literally.
      RE2::GlobalReplace(&e, id, "ID" + std::to_string(n));
    }
  }
  return events;
}

struct Case {
  const char* name;
  V lines;
  V want;
};

class GeminiFixture : public ::testing::TestWithParam<Case> {};

TEST_P(GeminiFixture, Events) {
  log::SetSinkForTesting([](std::string_view) {});
  GeminiStreamProcessor p;
  EXPECT_EQ(MaskIDs(DriveParser(p, GetParam().lines)), GetParam().want);
  log::SetSinkForTesting(nullptr);
}

// A fragment, not a whole line: it starts with a comma to follow the candidates array, and the
// caller adds the closing brace. The cached count 3 is expected as cr=3.
const std::string kUsage =
    R"(,"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"totalTokenCount":15,"cachedContentTokenCount":3})";

// Arguments arrive whole, so each call gives tool_call and tool_use directly, with no deltas
// between them. Whatever the order inside the finishing chunk, its parts come first, then the
// usage, then the stop. Usage from an earlier chunk is held back until the finish.
INSTANTIATE_TEST_SUITE_P(
    Table, GeminiFixture,
    ::testing::Values(
        Case{"text chunks then a finishing chunk with usage",
             Sse({Parts(R"([{"text":"Hel"}])"), Parts(R"([{"text":"lo"}])"),
                  D(R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP"}])" +
                    kUsage + "}")}),
             {"content:Hel", "content:lo", "usage:in=10 out=5 total=15 cc=0 cr=3 r=0", "stop"}},
        Case{"a final chunk of only the finish reason and the usage ends the reply",
             Sse({Parts(R"([{"text":"Hel"}])"), Parts(R"([{"text":"lo"}])"),
                  D(R"({"candidates":[{"finishReason":"STOP","index":0}])" + kUsage + "}")}),
             {"content:Hel", "content:lo", "usage:in=10 out=5 total=15 cc=0 cr=3 r=0", "stop"}},
        Case{"a function call carries its thought signature",
             Sse({Parts(R"([{"functionCall":{"name":"get_time","args":{}},"thoughtSignature":"c2ln"}])"),
                  D(R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP"}]})")}),
             {"tool_call:get_time#ID1", "tool_use:get_time#ID1 {} sig=c2ln", "stop"}},
        Case{
            "every part of a chunk is read",
            Sse({Parts(
                     R"([{"text":"Let me check. "},{"functionCall":{"name":"a","args":{"x":1}}},{"functionCall":{"name":"b"}}])"),
                 D(R"({"candidates":[{"content":{"parts":[{"text":"Done"},{"functionCall":{"name":"c","args":{"q":"z"}},"thoughtSignature":"s"}],"role":"model"},"finishReason":"STOP"}])" +
                   kUsage + "}")}),
            {"content:Let me check. ", "tool_call:a#ID1", "tool_use:a#ID1 {\"x\":1}", "tool_call:b#ID2",
             "tool_use:b#ID2 null", "content:Done", "tool_call:c#ID3", "tool_use:c#ID3 {\"q\":\"z\"} sig=s",
             "usage:in=10 out=5 total=15 cc=0 cr=3 r=0", "stop"}},
        Case{"finish without usage gives stop; noise is ignored",
             {D("[DONE]"), "event: message", ": comment", D(""), D("{bad json"), Parts(R"([{"text":"t"}])"),
              D(R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"), Parts(R"([{"text":"after"}])")},
             {"content:t", "stop"}},
        Case{"usage seen earlier is reported at the finish",
             Sse({D(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}])" + kUsage + "}"),
                  D(R"({"candidates":[{"finishReason":"STOP"}]})")}),
             {"content:a", "usage:in=10 out=5 total=15 cc=0 cr=3 r=0", "stop"}},
        Case{"an error inside the stream ends the reply as a failure",
             Sse({Parts(R"([{"text":"x"}])"),
                  D(R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"),
                  Parts(R"([{"text":"never"}])")}),
             {"content:x", "error:Gemini stream error: UNAVAILABLE - The model is overloaded."}},
        Case{"chunks without candidates yield nothing",
             Sse({D(R"({"usageMetadata":{"promptTokenCount":1}})"), D("{}")}),
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string n = info.param.name;
      for (char& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(GeminiStreamProcessor, LaterTurnDoesNotRepeatEarlierUsage) {
  log::SetSinkForTesting([](std::string_view) {});
  GeminiStreamProcessor p;
  auto t1 = DriveParser(
      p, Sse({D(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}])" + kUsage + "}")}));
  EXPECT_EQ(t1, (V{"content:a", "usage:in=10 out=5 total=15 cc=0 cr=3 r=0", "stop"}));
  // The second turn brings no usage, so no usage event may appear at all: neither the 10 and 5 of
  // the first turn nor a line of zeros.
  auto t2 = DriveParser(p, Sse({D(R"({"candidates":[{"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}]})")}));
  EXPECT_EQ(t2, (V{"content:b", "stop"}));
  log::SetSinkForTesting(nullptr);
}

TEST(GeminiStreamProcessor, ContractDetails) {
  GeminiStreamProcessor p;
  // The finish reason decides completeness; a candidate with content alone does not end the reply.
  EXPECT_TRUE(p.IsComplete(R"(data: {"candidates":[{"finishReason":"STOP"}]})"));
  EXPECT_FALSE(p.IsComplete(R"(data: {"candidates":[{"content":{}}]})"));
  log::SetSinkForTesting([](std::string_view) {});
  // Broken JSON is reported through the result, which DriveParser uses to skip the line.
  EXPECT_TRUE(p.ProcessLine("data: {oops").error);
  log::SetSinkForTesting(nullptr);
  std::string id = NewGeminiToolID();
  EXPECT_TRUE(RE2::FullMatch(id, "toolu_[0-9a-f]{8}")) << id;
  // Two calls in a row must differ, since a tool result is matched to its call by id.
  EXPECT_NE(id, NewGeminiToolID());
}

}  // namespace
}  // namespace tolvex::stream
