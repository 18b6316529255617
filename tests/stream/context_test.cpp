// Context truncation, token estimates and attribution, conversion of stored
// messages.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "stream/compaction.h"
#include "stream/context_manager.h"
#include "stream/convert.h"
#include "stream/tokens.h"

namespace tolvex::stream::testing {
namespace {

// The size is given in bytes because the estimates are worked out from byte counts: 40 bytes cost
// 40/4 + 4 = 14.
Message Text(const std::string& role, size_t bytes, char fill = 'a') {
  return Message{role, MessageContent(std::string(bytes, fill)), "", nullptr};
}

Message ToolUseMsg(const std::string& id) {
  ContentBlock b;
  b.type = "tool_use";
  b.id = id;
  b.name = "get_time";
  b.input = EmptyObject();
  return Message{"assistant", MessageContent(std::vector<ContentBlock>{b}), "", nullptr};
}

// Tool results travel in messages of role "user", so a cut that looked at roles alone could
// separate one from its call.
Message ToolResultMsg(const std::string& id, Json content = Json("ok")) {
  ContentBlock b;
  b.type = "tool_result";
  b.tool_use_id = id;
  b.content = MakeJson(std::move(content));
  return Message{"user", MessageContent(std::vector<ContentBlock>{b}), "", nullptr};
}

Message ImageMsg(const std::string& role) {
  ContentBlock img;
  img.type = "image";
  img.source = ContentSource{"base64", "image/png", "AAAA", "", ""};
  return Message{role, MessageContent(std::vector<ContentBlock>{img}), "", nullptr};
}

Json ImageObj() { return Json{{"type", "image"}, {"source", {{"type", "base64"}, {"data", "AAAA"}}}}; }

// Sums up a history for comparison: a text message as "user:40", one made of blocks as its bare
// role.
std::vector<std::string> Roles(const std::vector<Message>& m) {
  std::vector<std::string> out;
  for (const auto& x : m)
    out.push_back(x.role + (x.content.IsText() ? ":" + std::to_string(x.content.Text().size()) : ""));
  return out;
}

TEST(ContextEstimate, Table) {
  EXPECT_EQ(ContextManager::EstimateMessageTokens(Text("user", 40)), 14);
  // Null content still costs the 4 that a message itself counts.
  EXPECT_EQ(ContextManager::EstimateMessageTokens(Message{"user", MessageContent(), "", nullptr}), 4);
  ContentBlock tu;
  tu.type = "tool_use";
  tu.name = "get_time";
  tu.id = "call_1";
  tu.input = EmptyObject();
  // The block's 6 are 3 for the block, 8/4 = 2 for the name, 6/4 = 1 for the id and 2/4 = 0 for
  // the input "{}"; divisions round down.
  EXPECT_EQ(ContextManager::EstimateMessageTokens(
                Message{"assistant", MessageContent(std::vector<ContentBlock>{tu}), "", nullptr}),
            4 + 6);
  EXPECT_EQ(ContextManager::EstimateMessageTokens(ImageMsg("user")), 4 + 1003);
  // In a generic list the text object costs 3 + 8/4, the bare number nothing, and an object of
  // unknown type its base 3.
  Json generic = Json::array({Json{{"type", "text"}, {"text", std::string(8, 'x')}}, 5, Json{{"type", "other"}}});
  EXPECT_EQ(ContextManager::EstimateMessageTokens(Message{"user", MessageContent::Generic(generic), "", nullptr}),
            4 + (2 + 3) + 0 + 3);
}

TEST(ContextEstimate, ToolIdsCountForTruncationOnly) {
  // Truncation and compaction share one estimate; the ids of tool calls and
  // results are the one difference. Both forms of a list, ids of 8 bytes.
  ContentBlock tu;
  tu.type = "tool_use";
  tu.name = "get_time";
  tu.id = "call_123";
  tu.input = MakeJson(Json{{"q", "abcd"}});  // {"q":"abcd"}: 12 bytes
  ContentBlock tr;
  tr.type = "tool_result";
  tr.tool_use_id = "call_123";
  tr.content = MakeJson(Json("12345678"));
  const Message typed{"assistant", MessageContent(std::vector<ContentBlock>{tu, tr}), "", nullptr};
  Json objects =
      Json::array({Json{{"type", "tool_use"}, {"id", "call_123"}, {"name", "get_time"}, {"input", {{"q", "abcd"}}}},
                   Json{{"type", "tool_result"}, {"tool_use_id", "call_123"}, {"content", "12345678"}}});
  const Message generic{"assistant", MessageContent::Generic(objects), "", nullptr};
  // 4 for the message, 3 + 8/4 + 12/4 for the call and 3 + 8/4 for the result, 17 in all. Each
  // 8-byte id adds 2, so the counted form gives 21.
  const int64_t without_ids = 4 + (3 + 2 + 3) + (3 + 2);
  for (const Message* m : {&typed, &generic}) {
    EXPECT_EQ(EstimateMessageTokens(*m, ToolIds::kNotCounted), without_ids);
    EXPECT_EQ(EstimateMessageTokens(*m, ToolIds::kCounted), without_ids + 2 + 2);
    EXPECT_EQ(ContextManager::EstimateMessageTokens(*m), without_ids + 4);
    EXPECT_EQ(Compactor::EstimateTokens(*m), without_ids);
  }
}

TEST(Truncation, ByTokensKeepsTheNewestThatFit) {
  // Estimates 50, 40, 30 (text of n bytes costs n/4 + 4).
  std::vector<Message> m = {Text("user", 184), Text("assistant", 144), Text("user", 104)};
  // The arguments are the message limit, the token limit and keep_images, where 0 sets no limit
  // for the first two. From the newest, 30 + 40 = 70 fits in 100, and adding 50 would make 120.
  ContextManager cm(0, 100, 0);
  auto out = cm.TruncateMessages(m);
  EXPECT_EQ(Roles(out), std::vector<std::string>({"assistant:144", "user:104"}));
}

TEST(Truncation, NewestUserMessageIsNeverDropped) {
  // The last message alone costs 4000/4 + 4 = 1004, ten times the budget, and is still kept; the
  // older ones go.
  std::vector<Message> m = {Text("user", 40), Text("assistant", 40), Text("user", 4000)};
  ContextManager cm(0, 100, 0);
  auto out = cm.TruncateMessages(m);
  EXPECT_EQ(Roles(out), std::vector<std::string>({"user:4000"}));
}

TEST(Truncation, CutMovesBackToKeepToolPairs) {
  std::vector<Message> m = {Text("user", 400), ToolUseMsg("c1"), ToolResultMsg("c1"), Text("user", 4)};
  // Budget so that only the last two fit: the cut must move back to the call.
  ContextManager cm(0, 20, 0);
  // From the newest, the text costs 5 and the result 7, together 12; the call's 9 would make 21,
  // over 20. The plain cut would therefore fall between call and result, which a provider would
  // refuse.
  auto out = cm.TruncateMessages(m);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].role, "assistant");
}

TEST(Truncation, ResultsWhoseCallsAreMissingKeepEverything) {
  std::vector<Message> m = {Text("user", 400), ToolResultMsg("gone"), Text("user", 4)};
  // No call for "gone" exists at any earlier index, so the search for a cut that keeps pairs
  // together runs back to the start.
  EXPECT_EQ(FindSafeCutIndex(m, 1), 0);
}

TEST(Truncation, ByCount) {
  std::vector<Message> m;
  for (int i = 0; i < 25; ++i) m.push_back(Text(i % 2 ? "assistant" : "user", 4));
  ContextManager cm(10, 0, 0);
  EXPECT_EQ(cm.TruncateMessages(m).size(), 10u);
  ContextManager none(0, 0, 0);
  EXPECT_EQ(none.TruncateMessages(m).size(), 25u);
  ContextManager negative(-3, -1, -2);  // configuration values below zero count as unset
  EXPECT_EQ(negative.TruncateMessages(m).size(), 25u);
}

TEST(Truncation, OldToolResultImagesAreReplaced) {
  std::vector<Message> m = {ToolResultMsg("a", Json::array({ImageObj()})),
                            ToolResultMsg("b", Json::array({ImageObj()})),
                            ToolResultMsg("c", Json::array({ImageObj()})), ImageMsg("user")};
  ContextManager cm(0, 0, 0);  // keep_images 0: the newest two messages with result images keep them
  // The images are replaced in the caller's own vector, which is why the checks below read m and
  // not out.
  auto out = cm.TruncateMessages(m);
  EXPECT_EQ(
      MarshalJSON(m[0].content.Blocks()[0]),
      R"({"type":"tool_result","tool_use_id":"a","content":[{"text":"[Image removed from context]","type":"text"}]})");
  EXPECT_NE(MarshalJSON(m[1].content.Blocks()[0]).find("\"image\""), std::string::npos);
  EXPECT_EQ(m[3].content.Blocks()[0].type, "image") << "images directly in messages stay with keep_images 0";
}

TEST(Truncation, KeepImagesReplacesOlderDirectImages) {
  std::vector<Message> m = {ImageMsg("user"), Text("assistant", 4), ImageMsg("user")};
  // With keep_images 1 the newest image stays, and the one in m[0] becomes a text block in the
  // same place.
  ContextManager cm(0, 0, 1);
  cm.TruncateMessages(m);
  EXPECT_EQ(m[0].content.Blocks()[0].type, "text");
  EXPECT_EQ(m[0].content.Blocks()[0].text, "[Image removed from context]");
  EXPECT_EQ(m[2].content.Blocks()[0].type, "image");
}

TEST(Truncation, KeepImagesReplacesImagesAmongOtherBlocks) {
  ContentBlock text;
  text.type = "text";
  text.text = "look";
  Message mixed = ImageMsg("user");
  // Blocks() gives a reference into the message, so the insertions change mixed itself: text,
  // image, then a tool result holding another image.
  auto& blocks = mixed.content.Blocks();
  blocks.insert(blocks.begin(), text);
  blocks.push_back(ToolResultMsg("r", Json::array({ImageObj()})).content.Blocks()[0]);
  std::vector<Message> m = {mixed, Text("assistant", 4), ImageMsg("user")};
  ContextManager cm(0, 0, 1);
  cm.TruncateMessages(m);
  const auto& out = m[0].content.Blocks();
  // Replacing keeps the number and order of the blocks; the image nested in the tool result is
  // replaced as well, inside its own content list.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "look");
  EXPECT_EQ(out[1].type, "text");
  EXPECT_EQ(out[1].text, "[Image removed from context]");
  EXPECT_EQ(
      MarshalJSON(out[2]),
      R"({"type":"tool_result","tool_use_id":"r","content":[{"text":"[Image removed from context]","type":"text"}]})");
}

// Handing the history over gives the same tail as reading it.
TEST(Truncation, MovedHistoryGivesTheSameTail) {
  std::vector<Message> m = {ToolResultMsg("x"),  Text("user", 400),     ToolUseMsg("c1"),
                            ToolResultMsg("c1"), Text("assistant", 40), Text("user", 4)};
  struct Case {
    int64_t max_messages, max_tokens;
  };
  // The four cases are no limits, a count limit, a roomy token budget and a tight one. A count of
  // 3 would start at the c1 result. A budget of 30 holds the last three messages (5 + 14 + 7 = 26)
  // but not the call's 9. Both cuts fall inside the pair.
  for (const Case& tc : {Case{0, 0}, Case{3, 0}, Case{0, 10000}, Case{0, 30}}) {
    SCOPED_TRACE(std::to_string(tc.max_messages) + "/" + std::to_string(tc.max_tokens));
    ContextManager cm(tc.max_messages, tc.max_tokens, 0);
    // Each way of calling gets its own copy, since truncation may rewrite or empty the vector it
    // is given.
    auto read = m;
    auto given = m;
    const auto cut = cm.TruncateMessages(read);
    auto want = StripOrphanedToolResults(cut);
    auto got = StripOrphanedToolResults(cm.TruncateMessages(std::move(given)));
    ASSERT_EQ(Roles(got), Roles(want));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(MarshalJSON(got[i]), MarshalJSON(want[i]));
  }
  // Of the six messages only the result for "x" has no call, so five remain.
  EXPECT_EQ(StripOrphanedToolResults(std::vector<Message>(m)).size(), 5u);
}

TEST(Truncation, StripOrphanedToolResults) {
  std::vector<Message> m = {ToolResultMsg("x"), Text("user", 4), ToolUseMsg("c1"), ToolResultMsg("c1")};
  auto out = StripOrphanedToolResults(m);
  // The orphan was its message's one block, so the whole message goes rather than staying behind
  // empty.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].content.IsText());
  EXPECT_TRUE(StripOrphanedToolResults({}).empty());
}

TEST(TokenAttribution, Table) {
  QuietLog q;
  EXPECT_EQ(EstimateTokensFromInterface(MessageContent("")), 0);
  // These estimates round up, unlike those of truncation: 1 and 4 bytes give 1, 5 bytes give 2.
  EXPECT_EQ(EstimateTokensFromInterface(MessageContent("a")), 1);
  EXPECT_EQ(EstimateTokensFromInterface(MessageContent("abcd")), 1);
  EXPECT_EQ(EstimateTokensFromInterface(MessageContent("abcde")), 2);
  EXPECT_EQ(EstimateTokensFromInterface(MessageContent()), 1);  // "null"
  ContentBlock img;
  img.type = "image";
  img.source = ContentSource{"base64", "image/png", std::string(3000, 'A'), "", ""};
  // Image data counts by its length here: 3000 characters give 1000, and two characters give 0.
  EXPECT_EQ(EstimateContentBlockTokens(img), 1000);
  img.source->data = "AA";
  EXPECT_EQ(EstimateContentBlockTokens(img), 0);

  std::vector<Message> three = {Text("assistant", 0), Text("assistant", 0), Text("assistant", 0)};
  // Three empty messages still cost 2 each, the base of a history message in this estimate.
  EXPECT_EQ(CalculateTokenAttribution(three, {}, {}, 0).conversation_history, 6);

  std::vector<Message> m = {Text("system", 8), Text("system", 4), Text("user", 4), Text("assistant", 8),
                            Text("user", 4)};
  // The last argument is the length of the memory context: 5 bytes round up to 2 tokens. The total
  // is the sum of the parts, 1 + 7 + 2 = 10.
  auto a = CalculateTokenAttribution(m, {}, {}, 5);
  EXPECT_EQ(a.system_prompt, 1);             // the second system message
  EXPECT_EQ(a.conversation_history, 3 + 4);  // first user (1+2) and assistant (2+2)
  EXPECT_EQ(a.memory_context, 2);
  EXPECT_EQ(a.user_message, 0);
  EXPECT_EQ(a.estimated_total, 1 + 7 + 2);
  EXPECT_TRUE(q.Contains("📊 Token attribution: system=1, tools=0, history=7, memory=2, user=0, total=10"));
}

TEST(Convert, StoredForms) {
  QuietLog q;
  Message out;
  // A string that merely looks like JSON stays text; it is not parsed or refused.
  ASSERT_TRUE(ConvertDatabaseMessageToStreamMessageWithMetadata("user", Json("{\"not\":parsed"), nullptr, &out).ok());
  EXPECT_EQ(out.content.Text(), "{\"not\":parsed");

  // Covers an input that is null, one that is missing, web results that need rewriting as text,
  // and a bare number among the blocks.
  Json stored = Json::parse(R"([
    {"type":"tool_use","id":"c1","name":"t","input":null},
    {"type":"tool_use","id":"c2","name":"t"},
    {"type":"text","text":"hi"},
    {"type":"tool_result","tool_use_id":"c1","is_error":true,
     "content":{"type":"web_search_result","title":"T","url":"https://u","page_age":"2 days"}},
    {"type":"tool_result","tool_use_id":"c2","content":[{"type":"web_fetch_tool_result_error"}, 7]},
    {"type":"image","source":{"type":"file","file_id":"f1","url":"/files/f1/download"}},
    3])");
  Json meta{{"reasoning_content", "why"}, {"reasoning_details", Json::array({Json{{"k", 1}}})}};
  ASSERT_TRUE(ConvertDatabaseMessageToStreamMessageWithMetadata("assistant", stored, &meta, &out).ok());
  ASSERT_TRUE(out.content.IsBlocks());
  const auto& b = out.content.Blocks();
  // Seven elements give six blocks: the trailing 3 is not an object and is dropped.
  ASSERT_EQ(b.size(), 6u);
  // A null and an absent input both become an empty object, while the text block below stays
  // without any input.
  EXPECT_EQ(json::Marshal(*b[0].input), "{}");
  EXPECT_EQ(json::Marshal(*b[1].input), "{}");
  EXPECT_FALSE(b[2].input);
  EXPECT_TRUE(b[3].is_error);
  EXPECT_EQ(json::Marshal(*b[3].content), R"([{"text":"**T**\nURL: https://u\nDate: 2 days","type":"text"}])");
  // The failed fetch becomes readable text, but the number next to it inside the content is passed
  // on as it was.
  EXPECT_EQ(json::Marshal(*b[4].content), R"([{"text":"[Web fetch failed]","type":"text"},7])");
  EXPECT_EQ(b[5].source->file_id, "f1");
  EXPECT_EQ(out.reasoning_content, "why");
  ASSERT_TRUE(out.HasReasoningDetails());

  // The same list read from its stored text, element by element.
  Message from_text;
  // White space around the stored list is accepted, and the result must equal that of the parsed
  // form above.
  ASSERT_TRUE(ConvertStoredListText("assistant", " " + stored.dump() + "\n", &meta, &from_text));
  EXPECT_EQ(from_text.role, "assistant");
  ASSERT_TRUE(from_text.content.IsBlocks());
  EXPECT_EQ(json::Marshal(ToJson(from_text.content.Blocks())), json::Marshal(ToJson(b)));
  EXPECT_EQ(from_text.reasoning_content, "why");
  EXPECT_TRUE(from_text.HasReasoningDetails());
  // An object, a JSON string, a list cut short, a list with trailing data and an empty text are
  // all refused with false.
  for (const char* not_a_list : {R"({"a":[1]})", R"("[1]")", "[1,", "[1] 2", ""}) {
    Message m;
    EXPECT_FALSE(ConvertStoredListText("user", not_a_list, nullptr, &m)) << not_a_list;
  }

  // A list with no usable block is an empty message, not an error.
  ASSERT_TRUE(ConvertDatabaseMessageToStreamMessageWithMetadata("user", Json::array({1, 2}), nullptr, &out).ok());
  EXPECT_TRUE(out.content.Blocks().empty());

  // The error comes back with role and reasoning already filled in; only the content could not be
  // converted.
  Error err = ConvertDatabaseMessageToStreamMessageWithMetadata("user", Json{{"a", 1}}, &meta, &out);
  EXPECT_EQ(err.message(), "unsupported content type: map[string]interface {}");
  EXPECT_EQ(out.role, "user");
  EXPECT_EQ(out.reasoning_content, "why");
}

TEST(Convert, FormatDataSize) {
  // Units step by 1024, with one decimal from KB up: 1536/1024 = 1.5 and 2097152 = 2 * 1024 *
  // 1024.
  EXPECT_EQ(FormatDataSize(512), "512B");
  EXPECT_EQ(FormatDataSize(1536), "1.5KB");
  EXPECT_EQ(FormatDataSize(2097152), "2.0MB");
}

}  // namespace
}  // namespace tolvex::stream::testing
