/*
 * Pins the bytes of the chat event stream as a client receives them, and how its writer behaves at
 * the end of the stream and under threads. One table feeds awkward strings to the text escaper and
 * parses the result back as JSON. The other tests drive the writer over a recording HTTP writer
 * and read the body back, mostly through Events, which splits it into frames and sets the
 * timestamps to 0 so that whole events compare as text. A wrapper that watches for overlapping
 * writes checks that threads sharing one writer take turns.
 */
#include "stream/chat_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine_test_util.h"

namespace tolvex::stream::testing {
namespace {

// The NUL case passes its length, 5, because a plain literal would end at the NUL. Invalid UTF-8
// gives one replacement character per bad byte: the three-byte surrogate becomes three, the
// two-byte overlong form two.
TEST(EscapeEventText, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"\n", "say \\\"hi\\\"\\n"},
      {"a\\b\tc\rd", "a\\\\b\\tc\\rd"},
      {"form\ffeed", "form\\u000cfeed"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1b[0m", "\\u001b[0m"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"\xc3", "\xef\xbf\xbd"},                                  // truncated sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeEventText(c.in), c.want) << ::testing::PrintToString(c.in);
    // Comparing with want would not notice a wrong expectation, so the escaped text is also put in
    // quotes and parsed.
    Json j;
    EXPECT_TRUE(json::Parse("\"" + EscapeEventText(c.in) + "\"", &j))
        << "valid JSON for " << ::testing::PrintToString(c.in);
  }
}

TEST(ChatEventWriter, EventForms) {
  http::RecordingWriter rw;
  ChatEventWriter w(&rw);
  w.SetHeaders();
  w.Start();
  w.ThreadID("t\"1");
  w.RequestID("req_1");
  w.Content("a\"b\n");
  w.Thinking("hmm");
  w.ToolCall("get_time", "Get \"Time\"", "call_1");
  w.ToolInputDelta("call_1", "{\"zone\":");
  w.ToolUse("get_time", "Get Time", "call_1", "");
  // An absent is_error leaves the field out of the event, which differs from sending false.
  w.ToolResult("call_1", "ok", std::nullopt);
  w.ToolResult("call_1", "bad", true);
  w.ToolStream("progress", "call_1", "half", 0.5);
  // Progress is printed with two decimals: 0.5 becomes 0.50 and 1.0/3 becomes 0.33.
  w.ToolStream("progress", "call_1", "third", 1.0 / 3);
  w.ToolStream("chunk", "call_1", "x", std::nullopt);
  // The last three counts are cache creation, cache read and reasoning tokens; those that are 0
  // are left out of the event.
  w.Usage({10, 5, 15, 0, 0, 12});
  w.Usage({1, 2, 3, 4, 5, 0});
  w.Generic("error", "boom");
  w.Done();
  // Done closes the stream, so neither this text nor the cancellation below appears in want.
  w.Content("after done");
  w.Cancelled("request_cancelled");

  EXPECT_EQ(rw.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rw.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rw.headers().Get("Connection"), "keep-alive");
  // Which pages may read the stream is the server's origin guard's to say:
  // the stream itself grants no origin.
  EXPECT_FALSE(rw.headers().Has("Access-Control-Allow-Origin"));
  std::vector<std::string> want = {
      R"({"type":"start","content":"","timestamp":0})",
      R"({"type":"thread_id","thread_id":"t\"1","timestamp":0})",
      R"({"type":"request_id","request_id":"req_1","timestamp":0})",
      R"({"type":"content","content":"a\"b\n","timestamp":0})",
      R"({"type":"thinking","content":"hmm","timestamp":0})",
      R"({"type":"tool_call","tool_name":"get_time","tool_display_name":"Get \"Time\"","tool_id":"call_1","content":"","timestamp":0})",
      R"({"type":"tool_input_delta","tool_id":"call_1","content":"{\"zone\":","timestamp":0})",
      R"({"type":"tool_use","tool_name":"get_time","tool_display_name":"Get Time","tool_id":"call_1","content":"","timestamp":0})",
      R"({"type":"tool_result","tool_id":"call_1","content":"ok","timestamp":0})",
      R"({"type":"tool_result","tool_id":"call_1","content":"bad","is_error":true,"timestamp":0})",
      R"({"type":"tool_stream","event":"progress","tool_id":"call_1","content":"half","progress":0.50,"timestamp":0})",
      R"({"type":"tool_stream","event":"progress","tool_id":"call_1","content":"third","progress":0.33,"timestamp":0})",
      R"({"type":"tool_stream","event":"chunk","tool_id":"call_1","content":"x","timestamp":0})",
      R"({"type":"usage","input_tokens":10,"output_tokens":5,"total_tokens":15,"reasoning_tokens":12,"timestamp":0})",
      R"({"type":"usage","input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_creation_tokens":4,"cache_read_tokens":5,"timestamp":0})",
      R"({"type":"error","content":"boom","timestamp":0})",
      R"({"type":"done","content":"","timestamp":0})",
  };
  EXPECT_EQ(Events(rw.body()), want) << "nothing after done";
  EXPECT_EQ(rw.flushes(), static_cast<int>(want.size())) << "one flush per event";
  EXPECT_TRUE(w.Closed());
}

TEST(ChatEventWriter, TimestampIsCurrentMillis) {
  http::RecordingWriter rw;
  ChatEventWriter w(&rw);
  const int64_t before = NowUnixMillis();
  w.Start();
  const int64_t after = NowUnixMillis();
  Json j;
  // The six characters skipped are the "data: " prefix; the newlines that end the frame are
  // whitespace to the JSON parser.
  ASSERT_TRUE(json::Parse(rw.body().substr(6), &j));
  EXPECT_GE(j["timestamp"].get<int64_t>(), before);
  EXPECT_LE(j["timestamp"].get<int64_t>(), after);
}

TEST(ChatEventWriter, CancelledEndsTheStreamAndDetachDropsWrites) {
  http::RecordingWriter rw;
  auto w = ChatEventWriter::Make(&rw);
  w->Cancelled("request_cancelled");
  w->Done();
  EXPECT_EQ(Events(rw.body()),
            std::vector<std::string>({R"({"type":"cancelled","reason":"request_cancelled","timestamp":0})"}));
  http::RecordingWriter rw2;
  auto w2 = ChatEventWriter::Make(&rw2);
  w2->Detach();
  w2->ToolStream("log", "x", "late", std::nullopt);
  EXPECT_TRUE(rw2.body().empty());
  EXPECT_FALSE(w2->CanFlush());
}

// A writer that fails the test when two writes overlap.
class OverlapCheckingWriter : public http::RecordingWriter {
 public:
  bool Write(std::string_view d) override {
    // exchange returns the previous value, so true means another Write is still between here and
    // the reset below.
    if (busy_.exchange(true)) overlap_ = true;
    // Giving up the processor while busy_ is set makes an overlap far more likely to show if the
    // caller takes no lock.
    std::this_thread::yield();
    bool ok = RecordingWriter::Write(d);
    busy_ = false;
    return ok;
  }
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlap_{false};
};

TEST(ChatEventWriter, ConcurrentWritersNeverInterleave) {
  OverlapCheckingWriter rw;
  auto w = ChatEventWriter::Make(&rw);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([w, t] {
      for (int i = 0; i < 200; ++i) w->ToolStream("progress", "tool_" + std::to_string(t), std::string(50, 'x'), 0.25);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(rw.overlap_);
  auto events = Events(rw.body());
  // 8 threads with 200 events each.
  ASSERT_EQ(events.size(), 1600u);
  // Events marks torn frames with "BAD FRAME" or "BAD JSON", and the payload of x's cannot contain
  // that word.
  for (const auto& e : events) ASSERT_EQ(e.find("BAD"), std::string::npos) << e;
}

}  // namespace
}  // namespace tolvex::stream::testing
