#include "providers/responses/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace tolvex::stream {

std::string DescribeEvent(const StreamEvent& e);
std::vector<std::string> DriveParser(StreamProcessor& p, const std::vector<std::string>& lines);

namespace {

using V = std::vector<std::string>;
using J = nlohmann::json;

// One server-sent event: "event:" line, "data:" line, blank line.
V Ev(const std::string& type, const std::string& data) { return {"event: " + type, "data: " + data, ""}; }
V Cat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const V kCreated = Ev(
    "response.created",
    R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_abc","object":"response","status":"in_progress"}})");
const V kCompleted = Ev(
    "response.completed",
    R"({"type":"response.completed","response":{"id":"resp_abc","status":"completed","usage":{"input_tokens":30,"input_tokens_details":{"cached_tokens":4},"output_tokens":12,"output_tokens_details":{"reasoning_tokens":6},"total_tokens":42}}})");

struct Case {
  const char* name;
  V lines;
  V want;
  std::string response_id = {};
  std::string reasoning = {};
};

class ResponsesFixture : public ::testing::TestWithParam<Case> {};

TEST_P(ResponsesFixture, Events) {
  log::SetSinkForTesting([](std::string_view) {});
  OpenAIResponsesProcessor p;
  EXPECT_EQ(DriveParser(p, GetParam().lines), GetParam().want);
  EXPECT_EQ(p.GetResponseID(), GetParam().response_id);
  EXPECT_EQ(p.GetAccumulatedReasoning(), GetParam().reasoning);
  log::SetSinkForTesting(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponsesFixture,
    ::testing::Values(
        Case{"text, reasoning summary and usage; id read inside the response object",
             Cat({kCreated, Ev("response.in_progress", R"({"response":{"id":"resp_abc"}})"),
                  Ev("response.reasoning_summary_text.delta", R"({"delta":"Plan: "})"),
                  Ev("response.reasoning_summary_text.delta", R"({"delta":"answer."})"),
                  Ev("response.output_text.delta", R"({"delta":"Hello"})"),
                  Ev("response.output_text.delta", R"({"delta":" world"})"),
                  Ev("response.output_text.done", R"({"text":"Hello world"})"), kCompleted}),
             {"start", "thinking:Plan: ", "thinking:answer.", "content:Hello", "content: world", "stop",
              "usage:in=30 out=12 total=42 cc=0 cr=4 r=6"},
             "resp_abc",
             "Plan: answer."},
        Case{
            "text without response.created starts the reply",
            Cat({Ev("response.output_text.delta", R"({"delta":"a"})"),
                 Ev("response.output_text.delta", R"({"delta":"b"})"), Ev("response.created", R"({"id":"resp_top"})")}),
            {"start", "content:a", "content:b"},
            "resp_top"},
        Case{
            "function call with argument fragments",
            Cat({kCreated,
                 Ev("response.output_item.added",
                    R"({"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_time","arguments":""}})"),
                 Ev("response.function_call_arguments.delta", R"({"item_id":"fc_1","delta":"{\"zone\":"})"),
                 Ev("response.function_call_arguments.delta", R"({"item_id":"fc_1","delta":"\"UTC\"}"})"),
                 Ev("response.function_call_arguments.done", R"({"item_id":"fc_1"})"),
                 Ev("response.output_item.done",
                    R"({"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_time","arguments":"{\"zone\":\"UTC\"}"}})"),
                 Ev("response.output_item.added",
                    R"({"item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"ping"}})"),
                 Ev("response.output_item.done",
                    R"({"item":{"type":"function_call","id":"fc_2","arguments":"{\"host\":\"h\"}"}})"),
                 Ev("response.output_item.added", R"({"item":{"type":"function_call","id":"fc_3","name":"bad"}})"),
                 Ev("response.output_item.done",
                    R"({"item":{"type":"function_call","id":"fc_3","arguments":"not json"}})"),
                 kCompleted}),
            {"start", "tool_call:get_time#call_1", "delta#:{\"zone\":", "delta#:\"UTC\"}",
             "tool_use:get_time#call_1 {\"zone\":\"UTC\"}", "tool_call:ping#call_2",
             "tool_use:ping#call_2 {\"host\":\"h\"}", "tool_call:bad#fc_3",
             "tool_use:bad#fc_3 {\"raw_args\":\"not json\"}", "stop", "usage:in=30 out=12 total=42 cc=0 cr=4 r=6"},
            "resp_abc"},
        Case{
            "computer call with one action",
            Cat({Ev("response.output_item.added",
                    R"({"item":{"type":"computer_call","id":"cu_1","call_id":"call_c"}})"),
                 Ev("response.output_item.done",
                    R"({"item":{"type":"computer_call","id":"cu_1","call_id":"call_c","action":{"type":"click","x":100,"y":200}}})")}),
            {"tool_call:computer#call_c",
             "tool_use:computer#call_c "
             "{\"action\":\"left_click\",\"actions\":[{\"action\":\"left_click\",\"coordinate\":[100,200]}],\"call_"
             "id\":\"call_c\",\"coordinate\":[100,200]}"}},
        Case{
            "computer call with two actions and no call id",
            Cat({Ev("response.output_item.added", R"({"item":{"type":"computer_call","id":"cu_2"}})"),
                 Ev("response.output_item.done",
                    R"({"item":{"type":"computer_call","id":"cu_2","actions":[{"type":"keypress","keys":["ctrl","enter"]},{"type":"wait"}]}})"),
                 Ev("response.output_item.done", R"({"item":{"type":"computer_call","id":"cu_3"}})")}),
            {"tool_call:computer#cu_2",
             "tool_use:computer#cu_2 "
             "{\"actions\":[{\"action\":\"key\",\"text\":\"ctrl+Return\"},{\"action\":\"wait\",\"duration\":2000}],"
             "\"call_id\":\"cu_2\"}"}},
        Case{
            "response.failed ends the reply as a failure",
            Cat({kCreated, Ev("response.output_text.delta", R"({"delta":"x"})"),
                 Ev("response.failed",
                    R"({"response":{"id":"resp_f","status":"failed","error":{"code":"server_error","message":"The server had an error"}}})"),
                 Ev("response.output_text.delta", R"({"delta":"never"})")}),
            {"start", "content:x", "error:OpenAI Responses API error: The server had an error"},
            "resp_f"},
        Case{"error event without details",
             Cat({Ev("error", R"({"type":"error","code":"rate_limit_exceeded","message":"Slow down"})")}),
             {"error:OpenAI Responses API error: Slow down"}},
        Case{"bad data, unknown events and data without an event line",
             Cat({Ev("response.output_text.delta", "{broken"),
                  {"data: {\"delta\":\"orphan\"}", ""},
                  Ev("response.mystery", R"({"a":1})"),
                  Ev("response.output_text.delta", R"({"delta":"ok"})"),
                  Ev("response.incomplete",
                     R"({"response":{"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}})")}),
             // The type of an event whose data failed to decode stays for the next data line.
             {"start", "content:orphan", "content:ok", "stop", "usage:in=1 out=2 total=3 cc=0 cr=0 r=0"}},
        Case{"a stream cut short has no stop",
             Cat({kCreated,
                  Ev("response.output_text.delta", R"({"delta":"partial"})"),
                  {"event: response.output_text.delta", "data: {\"del"}}),
             {"start", "content:partial"},
             "resp_abc"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string n = info.param.name;
      for (char& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(OpenAIResponsesProcessor, ActionTranslation) {
  log::SetSinkForTesting([](std::string_view) {});
  struct Row {
    J in;
    const char* want;
  };
  const Row rows[] = {
      {{{"type", "click"}, {"x", 1}, {"y", 2}, {"button", "right"}}, R"({"action":"right_click","coordinate":[1,2]})"},
      {{{"type", "click"}, {"button", "middle"}}, R"({"action":"middle_click","coordinate":[0,0]})"},
      {{{"type", "click"}, {"button", "back"}, {"x", 5}, {"y", 6}}, R"({"action":"left_click","coordinate":[5,6]})"},
      {{{"type", "double_click"}, {"x", 3}, {"y", 4}}, R"({"action":"double_click","coordinate":[3,4]})"},
      {{{"type", "move"}, {"x", 3.5}, {"y", 4}}, R"({"action":"mouse_move","coordinate":[3.5,4]})"},
      {{{"type", "drag"}, {"start_x", 1}, {"start_y", 2}, {"end_x", 3}, {"end_y", 4}},
       R"({"action":"left_click_drag","coordinate":[3,4],"start_coordinate":[1,2]})"},
      {{{"type", "scroll"}, {"x", 10}, {"y", 20}, {"scroll_x", 0}, {"scroll_y", -300}},
       R"({"action":"scroll","coordinate":[10,20],"scroll_amount":300,"scroll_direction":"up"})"},
      {{{"type", "scroll"}, {"scroll_x", 0}, {"scroll_y", 0}},
       R"({"action":"scroll","coordinate":[0,0],"scroll_amount":0,"scroll_direction":"down"})"},
      {{{"type", "scroll"}, {"scroll_x", -50}, {"scroll_y", 10}},
       R"({"action":"scroll","coordinate":[0,0],"scroll_amount":50,"scroll_direction":"left"})"},
      {{{"type", "keypress"}, {"keys", {"CTRL", "a", 5, "PageDown", "esc"}}},
       R"({"action":"key","text":"CTRL+a+Page_Down+Escape"})"},
      {{{"type", "type"}}, R"({"action":"type","text":""})"},
      {{{"type", "wait"}, {"ms", 500}}, R"({"action":"wait","duration":500})"},
      {{{"type", "screenshot"}}, R"({"action":"screenshot"})"},
      {{{"type", "zoom"}}, R"({"action":"zoom"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(json::Marshal(TranslateOpenAIActionToOperator(r.in)), r.want) << r.in.dump();
  EXPECT_EQ(MapOpenAIKey("backspace"), "BackSpace");
  EXPECT_EQ(MapOpenAIKey("Space"), "space");
  EXPECT_EQ(MapOpenAIKey("ctrl"), "ctrl");
  log::SetSinkForTesting(nullptr);
}

TEST(OpenAIResponsesProcessor, ResetKeepsIdAndReasoning) {
  log::SetSinkForTesting([](std::string_view) {});
  OpenAIResponsesProcessor p;
  // A call begun and never done when its response ends is handed over then,
  // incomplete, ahead of the stop: it is answered in its own turn.
  LineResult last;
  V events;
  for (const auto& line : Cat({kCreated,
                               Ev("response.output_item.added",
                                  R"({"item":{"type":"function_call","id":"fc_9","call_id":"c9","name":"n"}})"),
                               Ev("response.function_call_arguments.delta", R"({"item_id":"fc_9","delta":"{\"a"})"),
                               Ev("response.reasoning_summary_text.delta", R"({"delta":"r"})"), kCompleted})) {
    last = p.ProcessLine(line);
    if (last.event) {
      events.push_back(DescribeEvent(*last.event));
      if (last.event->type == kEventToolUse) {
        ASSERT_TRUE(last.event->partial_input);
        EXPECT_EQ(*last.event->partial_input, "{\"a");
      }
    }
  }
  while (p.HasPendingEvents()) events.push_back(DescribeEvent(*p.ProcessLine("").event));
  EXPECT_EQ(events, (V{"start", "tool_call:n#c9", "delta#:{\"a", "thinking:r", "tool_use:n#c9 {}", "stop",
                       "usage:in=30 out=12 total=42 cc=0 cr=4 r=6"}));
  EXPECT_TRUE(p.IsComplete("anything"));
  p.ResetForNewTurn();
  EXPECT_FALSE(p.IsComplete("anything"));
  EXPECT_FALSE(p.HasPendingEvents());
  EXPECT_EQ(p.GetResponseID(), "resp_abc");
  EXPECT_EQ(p.GetAccumulatedReasoning(), "r");
  // A new turn starts again.
  auto t3 = DriveParser(p, Ev("response.created", R"({"response":{"id":"resp_2"}})"));
  EXPECT_EQ(t3, (V{"start"}));
  EXPECT_EQ(p.GetResponseID(), "resp_2");
  log::SetSinkForTesting(nullptr);
}

}  // namespace
}  // namespace tolvex::stream
