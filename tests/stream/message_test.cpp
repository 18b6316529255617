#include "stream/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stream/contracts.h"

namespace tolvex::stream {
namespace {

using J = nlohmann::json;

std::string M(const ContentBlock& b) { return MarshalJSON(b); }

TEST(ContentBlockWriter, KeyOrderAndOmission) {
  struct Case {
    const char* name;
    ContentBlock block;
    const char* want;
  };
  ContentBlock tool_use_none;
  tool_use_none.type = "tool_use";
  tool_use_none.id = "t1";
  tool_use_none.name = "get_time";

  ContentBlock tool_use_empty = tool_use_none;
  tool_use_empty.input = EmptyObject();

  ContentBlock tool_use_full = tool_use_none;
  tool_use_full.input = MakeJson(J{{"zone", "UTC"}, {"a", 1}});
  tool_use_full.thought_signature = "sig";
  tool_use_full.text = "x";

  ContentBlock empty_text;
  empty_text.type = "text";

  ContentBlock result_ok;
  result_ok.type = "tool_result";
  result_ok.tool_use_id = "t1";
  result_ok.content = MakeJson(J(""));

  ContentBlock result_err = result_ok;
  result_err.content = MakeJson(J::array({J{{"type", "text"}, {"text", "boom"}}}));
  result_err.is_error = true;

  ContentBlock image;
  image.type = "image";
  image.source = ContentSource{"base64", "image/png", "AAAA", "", ""};
  image.input = MakeJson(J{{"ignored", true}});

  ContentBlock file_image;
  file_image.type = "image";
  file_image.source = ContentSource{"file", "image/png", "", "https://x/files/f1/download", "f1"};

  const Case cases[] = {
      {"tool_use without input", tool_use_none, R"({"type":"tool_use","id":"t1","name":"get_time","input":{}})"},
      {"tool_use with empty input", tool_use_empty, R"({"type":"tool_use","id":"t1","name":"get_time","input":{}})"},
      {"tool_use full", tool_use_full,
       R"({"type":"tool_use","text":"x","id":"t1","name":"get_time","thought_signature":"sig","input":{"a":1,"zone":"UTC"}})"},
      {"empty text", empty_text, R"({"type":"text"})"},
      {"tool_result with empty text content", result_ok, R"({"type":"tool_result","tool_use_id":"t1","content":""})"},
      {"tool_result error", result_err,
       R"({"type":"tool_result","tool_use_id":"t1","content":[{"text":"boom","type":"text"}],"is_error":true})"},
      {"image never carries input", image,
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
      {"file source", file_image,
       R"({"type":"image","source":{"type":"file","media_type":"image/png","url":"https://x/files/f1/download","file_id":"f1"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.block), c.want) << c.name;
}

TEST(MessageWriter, ContentFormsAndReasoning) {
  Message plain{"user", MessageContent("hi <b>"), "", nullptr};
  EXPECT_EQ(MarshalJSON(plain), R"({"role":"user","content":"hi \u003cb\u003e"})");

  Message absent{"assistant", MessageContent(), "", MakeJson(J::array())};
  EXPECT_EQ(MarshalJSON(absent), R"({"role":"assistant","content":null})");

  ContentBlock t;
  t.type = "text";
  t.text = "a";
  Message blocks{"assistant", MessageContent(std::vector<ContentBlock>{t}), "thought",
                 MakeJson(J::array({J{{"type", "reasoning.text"}}}))};
  EXPECT_EQ(
      MarshalJSON(blocks),
      R"({"role":"assistant","content":[{"type":"text","text":"a"}],"reasoning_content":"thought","reasoning_details":[{"type":"reasoning.text"}]})");

  Message generic{"user", MessageContent::Generic(J::array({J{{"type", "text"}, {"text", "g"}}})), "", nullptr};
  EXPECT_TRUE(generic.content.IsGenericList());
  EXPECT_EQ(MarshalJSON(generic), R"({"role":"user","content":[{"text":"g","type":"text"}]})");
  EXPECT_TRUE(MessageContent::Generic(J(nullptr)).IsNull());
}

TEST(ToolRecords, ResultNeverWritesErrorAndDurationInNanoseconds) {
  ToolResult r;
  r.id = "c1";
  r.name = "ping";
  r.content = "Error: down";
  r.error = Error::New("down");
  r.duration = std::chrono::milliseconds(1500);
  EXPECT_EQ(json::Marshal(ToJson(r)),
            R"({"id":"c1","name":"ping","content":"Error: down","input":null,"duration":1500000000})");

  ToolCall c{"c1", "ping", nullptr, ""};
  EXPECT_EQ(json::Marshal(ToJson(c)), R"({"id":"c1","name":"ping","input":null})");
  c.thought_signature = "s";
  c.input = MakeJson(J{{"host", "a"}});
  EXPECT_EQ(json::Marshal(ToJson(c)), R"({"id":"c1","name":"ping","input":{"host":"a"},"thought_signature":"s"})");

  TokenUsageResult u{1, 2, 3, 4, 5};
  EXPECT_EQ(u.GetCacheCreation(), 3);
  EXPECT_EQ(u.GetCacheRead(), 4);
  EXPECT_EQ(u.GetReasoning(), 5);
}

TEST(StreamEventWriter, AlwaysWrittenAndOmittedKeys) {
  StreamEvent e;
  e.type = "content";
  e.content = "x";
  EXPECT_EQ(json::Marshal(ToJson(e)), R"({"type":"content","content":"x","tool_input":null,"timestamp":0})");
  e.type = "usage";
  e.content.clear();
  e.input_tokens = 10;
  e.total_tokens = 12;
  e.reasoning_tokens = 1;
  e.timestamp = 5;
  EXPECT_EQ(
      json::Marshal(ToJson(e)),
      R"({"type":"usage","content":"","tool_input":null,"timestamp":5,"input_tokens":10,"total_tokens":12,"reasoning_tokens":1})");
}

TEST(DecodeContentBlock, GoDecoderRules) {
  auto b = DecodeContentBlock(J{{"type", "tool_use"},
                                {"id", "x"},
                                {"name", "n"},
                                {"input", {{"a", 1}}},
                                {"source", {{"type", "url"}, {"url", "http://u"}}},
                                {"is_error", nullptr}});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->type, "tool_use");
  EXPECT_EQ(b->id, "x");
  EXPECT_FALSE(b->input) << "input has no JSON mapping of its own";
  ASSERT_TRUE(b->source);
  EXPECT_EQ(b->source->url, "http://u");

  EXPECT_FALSE(DecodeContentBlock(J{{"type", "text"}, {"text", 5}}).ok());
  EXPECT_FALSE(DecodeContentBlock(J{{"type", "text"}, {"is_error", "yes"}}).ok());
  EXPECT_FALSE(DecodeContentBlock(J(3)).ok());
  EXPECT_FALSE(DecodeContentBlock(J{{"source", "nope"}}).ok());
}

TEST(ReadBlockBasics, TakesWhatItCanWhereTheDecoderFails) {
  // The same objects the strict decoder refuses are read here, with the
  // values of the wrong kind as empty.
  struct Case {
    const char* name;
    J obj;
    std::string type, text;
    bool source;
    std::string media_type, data, url, file_id;
  } cases[] = {
      {"all keys",
       J{{"type", "image"},
         {"text", "t"},
         {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AA"}, {"url", "u"}, {"file_id", "f"}}}},
       "image", "t", true, "image/png", "AA", "u", "f"},
      {"text of the wrong kind", J{{"type", "text"}, {"text", 5}}, "text", "", false, "", "", "", ""},
      {"source not an object", J{{"type", "image"}, {"source", "nope"}}, "image", "", false, "", "", "", ""},
      {"source keys of the wrong kind", J{{"type", "image"}, {"source", {{"type", 1}, {"data", "AA"}}}}, "image", "",
       true, "", "AA", "", ""},
      {"not an object", J(3), "", "", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentBlock b = ReadBlockBasics(c.obj);
    EXPECT_EQ(b.type, c.type);
    EXPECT_EQ(b.text, c.text);
    ASSERT_EQ(b.source.has_value(), c.source);
    if (c.source) {
      EXPECT_EQ(b.source->media_type, c.media_type);
      EXPECT_EQ(b.source->data, c.data);
      EXPECT_EQ(b.source->url, c.url);
      EXPECT_EQ(b.source->file_id, c.file_id);
    }
  }
  // Call and result keys are left to the stored-message converter.
  ContentBlock call = ReadBlockBasics(J{{"type", "tool_use"}, {"id", "x"}, {"name", "n"}, {"input", {{"a", 1}}}});
  EXPECT_EQ(call.id, "");
  EXPECT_EQ(call.name, "");
  EXPECT_FALSE(call.input);
}

}  // namespace
}  // namespace tolvex::stream
