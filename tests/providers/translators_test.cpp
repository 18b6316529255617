/*
 * Checks how chat messages are turned into the JSON text of two providers' request formats,
 * comparing exact strings, so key order and escaping count as much as values. Small builders make
 * typed content blocks, and each test feeds these, or generic JSON of the same shape, to a
 * translator. The OpenAI cases are independent rows run through two output paths that must agree.
 * The Gemini cases form one conversation on a single translator, which remembers tool call names
 * by id, so their order matters.
 */
#include "providers/common/translators.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace tolvex::providers {
namespace {

using J = nlohmann::json;
using stream::ContentBlock;
using stream::ContentSource;
using stream::Message;
using stream::MessageContent;

ContentBlock Text(std::string t) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(t);
  return b;
}
// The block type and the source are set independently, so a test can pair an image source with an
// "audio" block to show that the block type decides the outcome.
ContentBlock Media(std::string type, ContentSource src) {
  ContentBlock b;
  b.type = std::move(type);
  b.source = std::move(src);
  return b;
}
// With `sig` left empty, the Gemini output has no `thoughtSignature` key at all, as the "ping"
// call below shows.
ContentBlock ToolUse(std::string id, std::string name, J input, std::string sig = "") {
  ContentBlock b;
  b.type = "tool_use";
  b.id = std::move(id);
  b.name = std::move(name);
  b.input = stream::MakeJson(std::move(input));
  b.thought_signature = std::move(sig);
  return b;
}
// An empty `name` makes the Gemini translator find the name through `id`; a given one is used even
// when the id is unknown.
ContentBlock ToolResult(std::string id, J content, std::string name = "") {
  ContentBlock b;
  b.type = "tool_result";
  b.tool_use_id = std::move(id);
  b.name = std::move(name);
  b.content = stream::MakeJson(std::move(content));
  return b;
}
// The initializers are positional: source type, media type, base64 data, URL, then file id.
const ContentSource kPng{"base64", "image/png", "iVBO", "", ""};
const ContentSource kPdf{"base64", "application/pdf", "JVBE", "", ""};

TEST(OpenAITranslator, ContentForms) {
  OpenAITranslator t;
  struct Row {
    const char* name;
    MessageContent content;
    const char* want;
  };
  // Unsupported blocks vanish without an error: of three images, only the one with source type
  // "url" survives, since the file reference and the empty source yield nothing. Likewise the CSV
  // document, tool call, audio and video are dropped, while a PDF leaves a text notice and tool
  // results become text parts. A non-text tool result is serialized first, so {"a":1} arrives as a
  // string with escaped quotes.
  const Row rows[] = {
      {"text", MessageContent("hi"), R"("hi")"},
      {"text and base64 image", MessageContent(std::vector<ContentBlock>{Text("look"), Media("image", kPng)}),
       R"([{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}])"},
      {"image by url and by file reference",
       MessageContent(std::vector<ContentBlock>{
           Media("image", {"url", "", "", "https://x/i.png", ""}),
           Media("image", {"file", "image/png", "", "https://x/files/f/download", "f"}), Media("image", {})}),
       R"([{"image_url":{"url":"https://x/i.png"},"type":"image_url"}])"},
      {"documents",
       MessageContent(std::vector<ContentBlock>{Media("document", kPdf),
                                                Media("document", {"base64", "text/csv", "YQ==", "", ""})}),
       R"([{"text":"[PDF document provided - OpenAI does not support native PDF processing. Please use Anthropic provider for PDF support.]","type":"text"}])"},
      {"tool blocks, audio and video",
       MessageContent(std::vector<ContentBlock>{ToolUse("t", "n", J::object()), ToolResult("t", J{{"a", 1}}),
                                                ToolResult("t", "plain"), Media("audio", kPng), Media("video", kPng)}),
       R"([{"text":"{\"a\":1}","type":"text"},{"text":"plain","type":"text"}])"},
      {"generic objects read as blocks; unreadable ones skipped",
       MessageContent::Generic(J::array(
           {J{{"type", "text"}, {"text", "g"}}, J{{"type", "text"}, {"text", 5}}, J(3),
            J{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "/9j"}}}}})),
       R"([{"text":"g","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,/9j"},"type":"image_url"}])"},
      {"absent", MessageContent(), R"("\u003cnil\u003e")"},
      {"other generic value", MessageContent::Generic(J{{"b", 2}, {"a", "x"}}), R"("map[a:x b:2]")"},
  };
  for (const Row& r : rows) {
    Message m{"user", r.content, "", nullptr};
    EXPECT_EQ(json::Marshal(t.TranslateMessage(m)), r.want) << r.name;
    std::string appended = "x";
    // Starting from "x" proves that the call appends and keeps what the buffer already holds.
    t.AppendMessageContent(m, &appended);
    EXPECT_EQ(appended, std::string("x") + r.want) << r.name << " (appended part by part)";
  }
}

TEST(GeminiTranslator, ConversationWithToolsAndMedia) {
  log::SetSinkForTesting([](std::string_view) {});
  GeminiTranslator t = NewGeminiTranslator();
  // Captures `t` by reference, so names learned in one call are there for the next.
  auto T = [&](const std::string& role, MessageContent c) { return json::Marshal(t.TranslateMessage(role, c)); };

  EXPECT_EQ(
      T("assistant", MessageContent(std::vector<ContentBlock>{Text("Let me check."),
                                                              ToolUse("c1", "get_time", J{{"zone", "UTC"}}, "sig==")})),
      R"({"role":"model","parts":[{"text":"Let me check."},{"functionCall":{"name":"get_time","args":{"zone":"UTC"}},"thoughtSignature":"sig=="}]})");
  // The result carries no name; "get_time" comes from the earlier call with id c1. Its string
  // parses as a JSON object, so that object becomes the response, with its keys sorted.
  EXPECT_EQ(
      T("user", MessageContent(std::vector<ContentBlock>{ToolResult("c1", R"({"time":"12:00","a":[1]})")})),
      R"({"role":"user","parts":[{"functionResponse":{"name":"get_time","response":{"a":[1],"time":"12:00"}}}]})");
  // Anything but an object is wrapped under "result" as a string, so the array [1,2] becomes
  // "[1,2]". The unknown id zz gives an empty name, not a failure.
  EXPECT_EQ(
      T("user", MessageContent(std::vector<ContentBlock>{ToolResult("c1", "not json"), ToolResult("zz", J{{"k", true}}),
                                                         ToolResult("zz", J::array({1, 2}), "own_name")})),
      R"({"role":"user","parts":[{"functionResponse":{"name":"get_time","response":{"result":"not json"}}},)"
      R"({"functionResponse":{"name":"","response":{"k":true}}},{"functionResponse":{"name":"own_name","response":{"result":"[1,2]"}}}]})");
  // Four blocks give three parts: the video given by URL has no inline data and is left out.
  EXPECT_EQ(
      T("user", MessageContent(std::vector<ContentBlock>{Media("audio", {"base64", "audio/wav", "UklG", "", ""}),
                                                         Media("video", {"base64", "video/mp4", "AAAA", "", ""}),
                                                         Media("video", {"url", "video/mp4", "", "https://v", ""}),
                                                         Media("document", kPdf)})),
      R"({"role":"user","parts":[{"inlineData":{"mimeType":"audio/wav","data":"UklG"}},{"inlineData":{"mimeType":"video/mp4","data":"AAAA"}},{"inlineData":{"mimeType":"application/pdf","data":"JVBE"}}]})");
  // Generic objects: the "input" member is the call's arguments.
  EXPECT_EQ(
      T("assistant", MessageContent::Generic(
                         J::array({J{{"type", "tool_use"}, {"id", "g1"}, {"name", "ping"}, {"input", {{"host", "h"}}}},
                                   J{{"type", "tool_use"}, {"id", "g2"}, {"name", "noargs"}}}))),
      R"({"role":"model","parts":[{"functionCall":{"name":"ping","args":{"host":"h"}}},{"functionCall":{"name":"noargs","args":null}}]})");
  // Calls read from generic objects are remembered too, just like typed blocks.
  EXPECT_EQ(t.ToolCallNames().at("g1"), "ping");
  // An empty block list gives no parts, whereas absent content, checked next, gives one text part
  // reading <nil> with its brackets escaped.
  EXPECT_EQ(T("system", MessageContent(std::vector<ContentBlock>{})), R"({"role":"system","parts":[]})");
  EXPECT_EQ(T("user", MessageContent()), R"({"role":"user","parts":[{"text":"\u003cnil\u003e"}]})");
  log::SetSinkForTesting(nullptr);
}

}  // namespace
}  // namespace tolvex::providers
