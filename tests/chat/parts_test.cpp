// The pieces of the chat road in process: the captured reply, the file
// processor adapter, intake rules and context preparation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "agents/capability.h"
#include "agents/section/section.h"
#include "autonomy/capability.h"
#include "chat/capture.h"
#include "chat/context.h"
#include "chat/files.h"
#include "chat/handler.h"
#include "chat/request.h"
#include "chat/saves.h"
#include "config/config.h"
#include "events/bus.h"
#include "filesystem/capability.h"
#include "filesystem/manager.h"
#include "filesystem/section/section.h"
#include "mcp/section/section.h"
#include "memory/capability.h"
#include "memory/chat.h"
#include "memory/section/section.h"
#include "migrations/schema.h"
#include "platform/http.h"
#include "services/services.h"
#include "services/threads/store.h"
#include "settings/capability.h"
#include "stream/chat_events.h"
#include "stream/prompt.h"
#include "tools/tool.h"

namespace tolvex::chat {
namespace {

using json::Json;
using memory::MemoryQueryOf;
using memory::ShouldSearchMemory;
using services::DiscoveryService;
using services::MemoryManager;
using services::RetrievedMemory;

// ---- captured reply ----------------------------------------------------------

TEST(ResponseCaptureTest, TextBlocksAndUsage) {
  // The frames below are hand-written server-sent events, so the test fixes the wire form the
  // capture reads without relying on the event writer.
  http::RecordingWriter real;
  ResponseCapture cap(real);
  cap.Header().Set("Content-Type", "text/event-stream");
  EXPECT_TRUE(cap.CanFlush());
  EXPECT_TRUE(cap.Write("data: {\"type\":\"start\",\"content\":\"\",\"timestamp\":1}\n\n"));
  cap.Write("data: {\"type\":\"content\",\"content\":\"Hel\",\"timestamp\":1}\n\n");
  cap.Write("data: {\"type\":\"content\",\"content\":\"lo\",\"timestamp\":1}\n\n");
  cap.Write("data: {\"type\":\"usage\",\"input_tokens\":10,\"output_tokens\":5,\"timestamp\":1}\n\n");
  // The later usage event replaces the earlier one instead of being added to it: 20 and 7 give a
  // total of 27, not 30 + 12 = 42. The fraction in 3.9 is cut off, which gives 3.
  cap.Write("data: {\"type\":\"usage\",\"input_tokens\":20,\"output_tokens\":7,\"cache_read_tokens\":3.9}\n\n");
  // None of these adds a block or stops the reading: the end marker, a data line that does not
  // parse and a comment line are all passed over, so the block count below stays at 3.
  cap.Write("data: [DONE]\n\ndata: not json\n\n: comment\n");
  cap.Write("data: {\"type\":\"content\",\"content\":42}\n\n");  // not a text: block only
  // "Hel" and "lo" are joined with nothing between them. The number 42 gets a block but adds
  // nothing here.
  EXPECT_EQ(cap.ExtractCompleteResponse(), "Hello");
  ASSERT_EQ(cap.content_blocks().size(), 3u);
  EXPECT_EQ(*cap.content_blocks()[0], Json::parse(R"({"type":"text","text":"Hel"})"));
  EXPECT_EQ(*cap.content_blocks()[2], Json::parse(R"({"type":"text","text":42})"));
  ASSERT_TRUE(cap.ExtractUsage());
  EXPECT_EQ(*cap.ExtractUsage(),
            Json::parse(R"({"input_tokens":20,"output_tokens":7,"total_tokens":27,"cache_read_tokens":3})"));
  // Nothing reached the client; the header set is shared.
  EXPECT_EQ(real.body(), "");
  // The type was set on the capture and is read back from the wrapped writer. Only body bytes are
  // held back; a header set on the capture is at once a header of the real reply.
  EXPECT_EQ(real.headers().Get("Content-Type"), "text/event-stream");
}

// Records the size of each write it gets.
class PieceWriter : public http::RecordingWriter {
 public:
  // Notes the size and then forwards, so the recorded body stays complete and can be compared byte
  // for byte while `largest` and `writes` show how it was cut up.
  bool Write(std::string_view data) override {
    largest = std::max(largest, data.size());
    ++writes;
    return RecordingWriter::Write(data);
  }
  size_t largest = 0;
  int writes = 0;
};

// The reply written piece by piece is byte for byte the reply encoded whole,
// and a large stored message never goes to the writer in one piece.
TEST(ResponseCaptureTest, RepliesAsEncodedWholeAndInPieces) {
  // Builds a message whose role follows from the model: with a model it is the assistant's,
  // without one the user's. The thread id carries angle brackets so that escaping is exercised
  // outside the content too.
  auto message = [](std::string id, Json content, std::optional<std::string> model, Json metadata) {
    services::threads::Message m;
    m.id = std::move(id);
    m.thread_id = "t-<1>";
    m.role = model ? "assistant" : "user";
    m.content = std::move(content);
    m.model = std::move(model);
    m.created_at = Time::FromUnixMillis(1765000000123, false);
    m.metadata = std::move(metadata);
    return m;
  };
  // 3 << 20 is 3145728 bytes, three times the 1 << 20 limit that `largest` is held to below.
  // Passing this text on in a single write would therefore fail the test.
  const std::string large(3u << 20, 'x');
  Json many = Json::array();
  // Here the size comes from the number of elements, not from one long string. Even unescaped,
  // 30000 blocks of this shape encode to about 1.16 million bytes, so the list as a whole is over
  // the limit of 1048576 as well.
  for (int i = 0; i < 30000; ++i) many.push_back(Json{{"type", "text"}, {"text", "<block " + std::to_string(i) + ">"}});
  std::vector<services::threads::Message> stored = {
      message("m1", "a <b> & \"c\"\n\"content\":null", std::nullopt, Json::object()),
      message("m2", Json::parse(R"([{"type":"text","text":"<hi>"},{"type":"tool_use","input":{"z":1,"a":2}}])"),
              "model-1", Json::parse(R"({"task_id":"k&1","b":[1,2.5]})")),
      message("m3", large, std::nullopt, Json::object()),
      message("m4", nullptr, "model-1", Json::object()),
      message("m5", many, std::nullopt, Json::object()),
  };
  // The rows as stored; two more written before content kinds existed: a
  // text that looks like a list but is none, and a list.
  std::vector<services::threads::StoredMessage> rows;
  // Each row holds the content as a string, with its kind beside it. The reply is written from
  // these rows and the expected document from `stored`, so both must keep the same messages in the
  // same order.
  for (const auto& m : stored) {
    services::threads::StoredMessage r;
    r.id = m.id;
    r.thread_id = m.thread_id;
    r.role = m.role;
    r.content = services::threads::ContentToStored(*m.content);
    r.content_kind = services::threads::ContentKind(*m.content);
    r.model = m.model;
    r.created_at = m.created_at;
    r.metadata = m.metadata;
    rows.push_back(std::move(r));
  }
  // Both texts start with a blank, so the first byte alone does not show the bracket. Dropping the
  // kind marks the row as an old one. The row is copied into `rows` before it is moved into the
  // decoder, which keeps the two lists in step.
  for (const char* legacy : {" [not a list", R"( [{"type":"text","text":"&"}, 2] )"}) {
    services::threads::StoredMessage r = rows[0];
    r.id = "legacy";
    r.content = legacy;
    r.content_kind.reset();
    rows.push_back(r);
    stored.push_back(services::threads::DecodeStoredMessage(std::move(r)));
  }
  struct Case {
    const char* name;
    bool with_messages;
    bool with_usage;
  };
  // Each of the two optional keys is left out once, so the separators around a missing key are
  // checked as well as those around a present one.
  for (const Case& tc :
       {Case{"all keys", true, true}, Case{"no messages", false, true}, Case{"no usage", true, false}}) {
    SCOPED_TRACE(tc.name);
    // An ordered object keeps the order of insertion and does not sort. The keys must therefore be
    // put in already sorted, or the expected bytes would have another order than the one the reply
    // promises.
    json::OrderedJson head = json::OrderedJson::object();
    head["content"] = json::OrderedJson::parse(R"([{"type":"text","text":"a<b"}])");
    head["model"] = "model-1";
    head["request_id"] = "r-1";
    head["response"] = "a<b";
    head["success"] = true;
    head["thread_id"] = "t-<1>";
    head["trace_id"] = "tr-1";
    if (tc.with_usage) head["usage"] = json::OrderedJson::parse(R"({"input_tokens":1,"output_tokens":2})");
    // The reply as one document, keys in byte order.
    json::OrderedJson whole = json::OrderedJson::object();
    // The messages are not part of `head`; the writer has to slip them in at their sorted place.
    // That place is right before "model", since "content" < "messages" < "model" ("me" comes
    // before "mo").
    for (const auto& [k, v] : head.items()) {
      if (tc.with_messages && k == "model") {
        json::OrderedJson list = json::OrderedJson::array();
        for (const auto& m : stored) list.push_back(services::threads::MessageToJSON(m));
        whole["messages"] = std::move(list);
      }
      whole[k] = v;
    }
    // The reference is what the ordinary JSON sender makes of the whole document, so any
    // difference in escaping or spacing shows up in the body comparison.
    http::RecordingWriter expected;
    json::SendJSON(expected, 200, whole);

    // The writer empties the rows it is given, so each case needs a fresh copy. Handing over
    // `rows` itself would leave the later case with messages without content.
    auto copy = rows;
    PieceWriter w;
    // A null list means that the reply has no "messages" key at all, not an empty list; the
    // expected document of that case lacks the key too.
    WriteCapturedReply(w, head, tc.with_messages ? &copy : nullptr);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), expected.body());
    if (tc.with_messages) {
      EXPECT_LT(w.largest, 1u << 20);
      // The two large messages come to over 4.3 million bytes, so the size limit alone already
      // forces at least 5 writes. Asking for more than 12 also catches pieces that stay just under
      // the limit.
      EXPECT_GT(w.writes, 12);
      // Index 2 is m3, the long text, and index 4 is m5, the long list. Freeing them while writing
      // keeps the stored and the encoded form from being held in full together.
      EXPECT_TRUE(copy[2].content.empty());  // given up once written
      EXPECT_TRUE(copy[4].content.empty());
    }
  }
}

// Covers the values filled in for what an event lacks: a tool use without input gets an empty
// object, a null result becomes an empty string, and a missing tool id becomes an explicit null.
TEST(ResponseCaptureTest, ToolBlocksAndNoUsage) {
  http::RecordingWriter real;
  ResponseCapture cap(real);
  // One write holding two events, as a chat event writer might.
  cap.Write(
      "data: {\"type\":\"tool_use\",\"tool_name\":\"ping\",\"tool_id\":\"t1\",\"content\":\"\"}\n\n"
      "data: {\"type\":\"tool_result\",\"tool_id\":\"t1\",\"content\":null}\n\n");
  cap.Write("data: {\"type\":\"tool_use\",\"tool_name\":\"x\",\"tool_input\":{\"a\":1}}\n\n");
  // Two writes gave three blocks, so the capture splits by event and not by call to Write.
  ASSERT_EQ(cap.content_blocks().size(), 3u);
  EXPECT_EQ(*cap.content_blocks()[0], Json::parse(R"({"type":"tool_use","id":"t1","name":"ping","input":{}})"));
  EXPECT_EQ(*cap.content_blocks()[1], Json::parse(R"({"type":"tool_result","tool_use_id":"t1","content":""})"));
  EXPECT_EQ(*cap.content_blocks()[2], Json::parse(R"({"type":"tool_use","id":null,"name":"x","input":{"a":1}})"));
  // Without a usage event the answer is a null pointer rather than an object of zeros, so a caller
  // has to test it before reading it.
  EXPECT_EQ(cap.ExtractUsage(), nullptr);
  EXPECT_EQ(cap.ExtractCompleteResponse(), "");
}

// Joins the real event writer to the capture, with no frames written by hand. If the writer's
// output changes in a way the capture does not read, this test fails while those with fixed frames
// still pass.
TEST(ResponseCaptureTest, ReadsTheEngineEventWriter) {
  http::RecordingWriter real;
  ResponseCapture cap(real);
  stream::ChatEventWriter w(&cap);
  w.Start();
  w.Content("a\"b\n");
  w.ToolUse("ping", "Ping", "id1", "");
  w.ToolResult("id1", "{\"response\":\"pong\"}", std::nullopt);
  w.Done();
  // The quote and the newline are escaped inside the frame. Getting them back unchanged shows that
  // the text is decoded as JSON and that the newline did not break the event in two.
  EXPECT_EQ(cap.ExtractCompleteResponse(), "a\"b\n");
  ASSERT_EQ(cap.content_blocks().size(), 3u);
  // Block 0 is the text, 1 the tool use and 2 the result. The empty input string given to ToolUse
  // comes out as an empty object.
  EXPECT_EQ((*cap.content_blocks()[1])["input"], Json::object());
  // The result looks like JSON but stays the string that was handed in; it is not parsed into an
  // object.
  EXPECT_EQ((*cap.content_blocks()[2])["content"], "{\"response\":\"pong\"}");
}

// ---- file processor adapter ------------------------------------------------------

class FakeFiles : public services::FileStore {
 public:
  // Only IsEnabled looks at this flag. The processing methods below work regardless, which lets a
  // test see whether the adapter calls a disabled store.
  bool enabled = true;
  bool fail = false;
  // The blocks of the latest ProcessContentBlocks or ExpandFileReferences call; each call
  // overwrites those of the one before.
  std::vector<stream::ContentBlock> seen;
  std::string seen_source;
  bool IsEnabled() const override { return enabled; }
  Result<std::vector<stream::ContentBlock>> ProcessContentBlocks(const std::vector<stream::ContentBlock>& blocks,
                                                                 const std::string&, const std::string&,
                                                                 const std::string& source) override {
    // Recorded before the failure check, so a call that is made to fail still shows what reached
    // the store.
    seen = blocks;
    seen_source = source;
    if (fail) return Error::New("store down");
    auto out = blocks;
    for (auto& b : out) {
      // Only inline data turns into a file reference. A block with no source, or with one of
      // another type, is returned as it came.
      if (b.source && b.source->type == "base64")
        b.source = stream::ContentSource{"file", b.source->media_type, "", "u", "f1"};
    }
    return out;
  }
  Result<std::vector<stream::ContentBlock>> ExpandFileReferences(
      const std::vector<stream::ContentBlock>& blocks) override {
    seen = blocks;
    std::vector<stream::ContentBlock> out;
    for (const auto& b : blocks) {
      stream::ContentBlock c = b;
      if (c.source && c.source->type == "file") {
        // Leaving the block out makes the result shorter than the input. A caller that matches
        // results to inputs by position would be wrong from here on.
        if (c.source->file_id == "missing") continue;  // unreadable files are left out
        c.source = stream::ContentSource{"base64", c.source->media_type, "QUJD", "", ""};
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  // Gives the same reference and id whatever the result holds, so a test can tell from "f9" alone
  // that the call reached the store.
  Error ExtractImagesFromToolResult(const stream::JsonPtr& /*result*/, const std::string&, const std::string&,
                                    stream::JsonPtr* out, std::vector<std::string>* ids) override {
    *out = stream::MakeJson(Json{{"type", "file_reference"}});
    ids->push_back("f9");
    return Error();
  }
  void SetIngestionCallback(IngestionCallback) override {}
  void SetDeletionCallback(DeletionCallback) override {}
  Error Delete(const Context&, const std::string&) override { return Error(); }
};

// Fills every field a test later looks for except `text`, which stays unset. The id is built from
// the type ("image" gives "id-image"), so a mix-up between two blocks of different types would
// show.
stream::ContentBlock Block(std::string type, std::optional<stream::ContentSource> src = std::nullopt) {
  stream::ContentBlock b;
  b.type = std::move(type);
  b.source = std::move(src);
  b.id = "id-" + b.type;
  b.name = "n";
  b.input = stream::MakeJson(Json{{"k", 1}});
  b.tool_use_id = "tu";
  b.content = stream::MakeJson(Json("c"));
  return b;
}

TEST(FileStoreProcessorTest, WithoutStoreEverythingPassesThrough) {
  FileStoreProcessor a(nullptr);
  EXPECT_FALSE(a.IsEnabled());
  std::vector<stream::ContentBlock> in{Block("image", stream::ContentSource{"base64", "image/png", "AAAA", "", ""})};
  auto p = a.ProcessContentBlocks(in, "t", "", "tool_result");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[0].source->data, "AAAA");
  stream::JsonPtr result = stream::MakeJson(Json{{"x", 1}});
  stream::JsonPtr out;
  std::vector<std::string> ids;
  // An Error counts as true when it holds a failure, so EXPECT_FALSE on a returned Error asks for
  // success, here and in the rest of the tests.
  EXPECT_FALSE(a.ExtractImagesFromToolResult(result, "t", "tool", &out, &ids));
  // These are pointers, so the comparison asks for the very same value handed back and not an
  // equal copy of it.
  EXPECT_EQ(out, result);
  EXPECT_TRUE(ids.empty());
}

TEST(FileStoreProcessorTest, ConvertsBothWays) {
  auto fm = std::make_shared<FakeFiles>();
  FileStoreProcessor a(fm);
  EXPECT_TRUE(a.IsEnabled());
  // The flag changes after the adapter was built. The adapter therefore has to ask the store on
  // each call and may not keep the first answer.
  fm->enabled = false;
  EXPECT_FALSE(a.IsEnabled());
  std::vector<stream::ContentBlock> in{Block("image", stream::ContentSource{"base64", "image/png", "AAAA", "", ""}),
                                       Block("text")};
  auto p = a.ProcessContentBlocks(in, "t", "", "tool_result");  // reaches the store even when disabled
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(fm->seen_source, "tool_result");
  ASSERT_EQ(fm->seen.size(), 2u);
  // The adapter drops `content` on the way back, as checked below, but the store still has to
  // receive it.
  EXPECT_EQ(*fm->seen[0].content, "c");  // every field went to the store
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].source->type, "file");
  EXPECT_EQ((*p)[0].source->file_id, "f1");
  EXPECT_EQ((*p)[0].id, "id-image");
  EXPECT_EQ(*(*p)[0].input, (Json{{"k", 1}}));
  EXPECT_EQ((*p)[0].tool_use_id, "tu");
  EXPECT_EQ((*p)[0].content, nullptr);  // content is not carried back

  // The flag stays set for the rest of the test. It only affects ProcessContentBlocks in the fake,
  // so the expansion and extraction after it still succeed.
  fm->fail = true;
  auto failed = a.ProcessContentBlocks(in, "t", "", "tool_result");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "store down");

  auto e = a.ExpandFileReferences({Block("document", stream::ContentSource{"file", "application/pdf", "", "u", "f1"})});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)[0].source->type, "base64");
  EXPECT_EQ((*e)[0].source->data, "QUJD");

  stream::JsonPtr out;
  std::vector<std::string> ids;
  EXPECT_FALSE(a.ExtractImagesFromToolResult(stream::MakeJson(Json::object()), "t", "x", &out, &ids));
  EXPECT_EQ(ids, std::vector<std::string>{"f9"});
}

// A reference the store drops (file gone) must not shift the ids, names,
// inputs and tool_use_ids of the blocks after it onto other blocks. The
// fake store and the real one over an in-memory database.
TEST(FileStoreProcessorTest, DroppedReferenceKeepsLaterBlocksTheirOwnIds) {
  auto db = db::Database::Open(":memory:");
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE(migrations::CreateSchema(**db));
  // The file stored below has to pass these settings: it is 3 bytes long, the limits are 1048576
  // bytes, and "image" is the one type allowed.
  filesystem::FileSystemConfig s;
  s.enabled = true;
  s.max_file_size = 1 << 20;
  s.max_total_size = 1 << 20;
  s.allowed_types = {"image"};
  auto real = filesystem::FileManager::WithSection(*db, s);
  filesystem::File f;
  f.filename = "a.png";
  f.mime_type = "image/png";
  f.file_type = "image";
  f.data = "ABC";
  f.size_bytes = 3;
  auto stored = real->Store(Context::Background(), f);
  ASSERT_TRUE(stored.ok()) << stored.error().message();

  // The two ids name one file the store drops and one it finds. For the real store the kept id is
  // the one Store returned above; the fake finds any id other than "missing".
  struct Case {
    const char* name;
    std::shared_ptr<services::FileStore> store;
    std::string missing_id, kept_id;
  };
  std::vector<Case> cases{
      {"fake store", std::make_shared<FakeFiles>(), "missing", "f1"},
      {"real store", std::make_shared<filesystem::FileStoreService>(real), "0123456789abcdef", *stored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = [](std::string type, std::string id, std::string name, std::string use_id, int arg) {
      stream::ContentBlock b;
      b.type = std::move(type);
      b.id = std::move(id);
      b.name = std::move(name);
      b.tool_use_id = std::move(use_id);
      b.input = stream::MakeJson(Json{{"arg", arg}});
      return b;
    };
    // The reference has no id, name or input of its own. If a later block wrongly took over this
    // block's values, they would come out empty and be noticed.
    stream::ContentBlock gone;
    gone.type = "image";
    gone.source = stream::ContentSource{"file", "image/png", "", "", c.missing_id};
    stream::ContentBlock kept;
    kept.type = "image";
    kept.source = stream::ContentSource{"file", "image/png", "", "", c.kept_id};
    // Five blocks go in and the second is dropped. Matched by position, the tool result, now at
    // index 1, would take the empty fields of the lost image and lose its "call_1"; the last tool
    // use, at index 3, would take those of the kept image.
    std::vector<stream::ContentBlock> in{tool("tool_use", "call_1", "ping", "", 1), gone,
                                         tool("tool_result", "", "", "call_1", 2), kept,
                                         tool("tool_use", "call_2", "time", "", 3)};
    FileStoreProcessor a(c.store);
    auto out = a.ExpandFileReferences(in);
    ASSERT_TRUE(out.ok());
    // Exactly one block is missing: the lost reference does not fail the call, and no empty block
    // is left in its place.
    ASSERT_EQ(out->size(), 4u);
    struct Want {
      std::string type, id, name, tool_use_id;
      int arg;  // 0: no input
    };
    std::vector<Want> want{{"tool_use", "call_1", "ping", "", 1},
                           {"tool_result", "", "", "call_1", 2},
                           {"image", "", "", "", 0},
                           {"tool_use", "call_2", "time", "", 3}};
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& b = (*out)[i];
      EXPECT_EQ(b.type, want[i].type);
      EXPECT_EQ(b.id, want[i].id);
      EXPECT_EQ(b.name, want[i].name);
      EXPECT_EQ(b.tool_use_id, want[i].tool_use_id);
      // The numbers differ per block, so an input that moved to a neighbour is caught even between
      // two blocks of the same type.
      if (want[i].arg) {
        ASSERT_NE(b.input, nullptr);
        EXPECT_EQ(*b.input, (Json{{"arg", want[i].arg}}));
      } else {
        EXPECT_EQ(b.input, nullptr);
      }
    }
    // Index 2 is the kept image, fourth in the input. It has to be expanded to inline data as well
    // as keep its place among the tool blocks.
    ASSERT_TRUE((*out)[2].source.has_value());
    EXPECT_EQ((*out)[2].source->type, "base64");
  }
  real->DrainBackgroundForTesting();
}

// ---- intake rules ------------------------------------------------------------------

TEST(ChatIntakeTest, ThreadTitles) {
  EXPECT_EQ(ThreadTitle(""), "New conversation");
  EXPECT_EQ(ThreadTitle(std::string(50, 'a')), std::string(50, 'a'));
  // The cut applies from 51 characters on. The dots come on top of the 50 kept, so a shortened
  // title is 53 characters long.
  EXPECT_EQ(ThreadTitle(std::string(51, 'a')), std::string(50, 'a') + "...");
}

// The decoder yields nothing when the server is not a string, when the data is not an object, or
// when the body is not an object at all. A result is thus always of the webhook form.
TEST(ChatIntakeTest, WebhookForm) {
  EXPECT_FALSE(DecodeWebhookBody(R"({"type":"webhook","server":5})"));
  EXPECT_FALSE(DecodeWebhookBody(R"({"type":"webhook","data":"text"})"));
  EXPECT_FALSE(DecodeWebhookBody("[]"));
  auto w = DecodeWebhookBody(R"({"type":"webhook","server":"s","event":"e","data":{"b":2,"a":[1]},"x":1})");
  ASSERT_TRUE(w);
  // Unknown members such as "x" do not get into the message. The data is printed with two blanks
  // of indent and sorted keys, so "a" stands before "b" although it was sent after it.
  EXPECT_EQ(WebhookMessage(*w), "[Webhook Event - s]\nEvent: e\n\nData:\n{\n  \"a\": [\n    1\n  ],\n  \"b\": 2\n}");
  w = DecodeWebhookBody(R"({"type":"webhook","server":"s","event":"e"})");
  // A webhook without data is still accepted; the message then shows null in its place.
  EXPECT_EQ(WebhookMessage(*w), "[Webhook Event - s]\nEvent: e\n\nData:\nnull");
}

TEST(ChatIntakeTest, RequestDecoding) {
  // A null member counts as not given, so the message is a null pointer and has to be tested
  // before use. The unknown member "extra" is ignored.
  auto r = DecodeChatRequest(R"({"message":null,"thread_id":null,"stream":false,"system":["a"],"extra":{}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->message, nullptr);
  EXPECT_EQ(r->stream, false);
  EXPECT_EQ(*r->system, Json::array({"a"}));
  // A body that is just null is accepted as a request with nothing set, while any wrongly typed
  // member or a bare string is refused.
  EXPECT_TRUE(DecodeChatRequest("null").ok());
  EXPECT_FALSE(DecodeChatRequest(R"({"raw_mode":1})").ok());
  EXPECT_FALSE(DecodeChatRequest(R"({"source":["x"]})").ok());
  EXPECT_FALSE(DecodeChatRequest(R"("text")").ok());
  // The body has to be a single document. The first object alone would be valid; the second one
  // behind it makes the decoding fail.
  EXPECT_FALSE(DecodeChatRequest(R"({"message":"a"} {"message":"b"})").ok());
}

// A list message is decoded into blocks as the body is read; the request
// keeps the list empty, the last of repeated members counts, and the first
// element that does not decode names the reply.
TEST(ChatIntakeTest, ListMessageDecodedWithTheBody) {
  // The first "message" holds an element that is not a block. The second one replaces it, so its
  // error must be gone as well, which the empty `blocks_error` below confirms.
  auto r = DecodeChatRequest(
      R"({"message":["x"],"thread_id":"t","message":[{"type":"text","text":"<a>","thought_signature":"s"},)"
      R"({"type":"tool_use","id":"c","name":"n","input":{"k":1}},{"type":"image","source":{"type":"url","url":"u"}}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->message, Json::array());
  EXPECT_EQ(r->thread_id, "t");
  EXPECT_EQ(r->blocks_error, "");
  ASSERT_EQ(r->blocks.size(), 3u);
  // The caller sent "s" as the signature. It is dropped on decoding, so a request cannot bring its
  // own into the conversation.
  EXPECT_EQ(r->blocks[0].thought_signature, "");
  // The direct encoder and the way through a JSON value must give the same bytes; a field added to
  // one has to be added to the other.
  const std::string saved = EncodeRequestBlocks(r->blocks);
  EXPECT_EQ(saved, json::Marshal(RequestBlocksToJson(r->blocks)));
  // Saved as every stored JSON value is encoded ("<" and ">" escaped).
  EXPECT_EQ(saved, R"([{"text":"\u003ca\u003e","type":"text"},{"id":"c","input":{"k":1},"name":"n","type":"tool_use"},)"
                   R"({"source":{"type":"url","url":"u"},"type":"image"}])");
  struct Case {
    const char* body;
    const char* error;
  };
  // The first bad element decides. In the second case the tool use with a list as input comes
  // before "x", so the structure message wins over the format one. In the third, the last list is
  // empty, and the bad element in the earlier one no longer matters.
  for (const Case& tc :
       {Case{R"({"message":[{"type":"text"},"x",{"input":"y"}]})", "Invalid content block format"},
        Case{R"({"message":[{"type":"tool_use","input":[1]},"x"]})", "Invalid content block structure"},
        Case{R"({"message":[1],"message":[]})", "At least one content block is required"}}) {
    auto d = DecodeChatRequest(tc.body);
    // A bad block does not fail the decoding itself. The caller has to look at `blocks_error` too
    // before it uses the blocks.
    ASSERT_TRUE(d.ok()) << tc.body;
    EXPECT_EQ(d->blocks_error, tc.error) << tc.body;
    // The list is taken whole or not at all: in the first case the valid text block in front of
    // the bad one is dropped as well.
    EXPECT_TRUE(d->blocks.empty()) << tc.body;
  }
  // A text that follows a bad list clears both the blocks and the error the list left behind, so
  // the request counts as a plain text message.
  auto text = DecodeChatRequest(R"({"message":[1],"message":"hi"})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text->message, "hi");
  EXPECT_TRUE(text->blocks.empty());
  EXPECT_EQ(text->blocks_error, "");
}

TEST(ChatIntakeTest, MemorySearchRule) {
  struct Case {
    std::string query;
    bool search;
  };
  // Greetings count as whole words or phrases and in any letter case: "hi," stops the search,
  // while the "hi" in "which" and the "hey" in "heyday" do not. The padded entry is turned down
  // although its blanks bring it to 12 characters.
  const std::vector<Case> cases{
      {"What did they say about this project?", true},  // "this"/"they" hold no greeting word
      {"hi, what is the plan for today?", false},
      {"Hello", false},  // too short anyway
      {"   short    ", false},
      {"Good Morning team, status please", false},
      {"how are you doing with the report", false},
      {"which hierarchy applies here?", true},  // "hi" inside a word
      {"they said heyday was long ago", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldSearchMemory(c.query), c.search) << c.query;

  stream::Message m;
  m.content = stream::MessageContent::Generic(Json::array(
      {Json{{"type", "text"}, {"text", "a"}}, Json{{"type", "image"}}, "x", Json{{"type", "text"}, {"text", "b"}}}));
  // Each text is followed by a blank, the last one included: "a " + "b " gives "a b ". The image
  // and the bare string "x" add nothing.
  EXPECT_EQ(MemoryQueryOf(m), "a b ");
  // Block leaves the text unset, so the query is empty and does not even get the blank that
  // follows each text above.
  m.content = stream::MessageContent(std::vector<stream::ContentBlock>{Block("text")});
  EXPECT_EQ(MemoryQueryOf(m), "");
}

// ---- context preparation -------------------------------------------------------------

class FakeMemory : public MemoryManager {
 public:
  // Counts the searches made, so a test can tell "not searched" from "searched and not used".
  int searches = 0;
  Result<std::vector<RetrievedMemory>> RetrieveRelevant(const std::string&, const std::string&, int64_t) override {
    ++searches;
    return std::vector<RetrievedMemory>{{"The user likes tea", "chat", "preference", 0.91f, "", 0, 0, ""}};
  }
  // Reads the first entry without a check, so the list must not be empty. The search above always
  // returns exactly one memory.
  std::string FormatMemoryContext(const std::vector<RetrievedMemory>& m) override {
    return "[KNOWLEDGE CONTEXT - Use when relevant to the query]\n" + m[0].content + "\n[END CONTEXT]";
  }
  Result<std::vector<stream::JsonPtr>> ShouldRemember(const std::vector<stream::JsonPtr>&,
                                                      const std::string&) override {
    return std::vector<stream::JsonPtr>{};
  }
  Error StoreMemories(const std::vector<stream::JsonPtr>&, const std::string&, const std::string&) override {
    return Error();
  }
};

class FakeDiscovery : public DiscoveryService {
 public:
  bool IsRunning() const override { return true; }
  // "peer-a" is also the caller in the tests with an X-Agent-Caller-ID header, so the list holds
  // one peer to leave out and one to keep.
  std::vector<agents::AgentInfo> GetAgents() const override {
    agents::AgentInfo a, b;
    a.id = "peer-a";
    a.name = "Alpha";
    b.id = "peer-b";
    b.name = "Bravo";
    return {a, b};
  }
};

class ChatContextTest : public ::testing::Test {
 protected:
  // Takes the defaults and then removes the tools, the context limits and the MCP section. What
  // turns up in a prepared context then comes from the capabilities and from what the test itself
  // switches on.
  void SetUp() override {
    cfg_ = config::DefaultAgentConfig();
    cfg_.llm.provider = "ollama";
    cfg_.llm.model = "m";
    cfg_.llm.tools.clear();
    cfg_.context.reset();
    cfg_.section<mcp::MCPConfig>().reset();
  }
  // The configuration is shared by the whole process. Without this reset the settings of one test
  // would still hold for the next.
  void TearDown() override { config::GetConfig().Set(config::DefaultAgentConfig()); }

  // Runs the path of one chat: publish the settings, let each capability contribute, then prepare
  // the context from the result. Changes to `cfg_` have no effect until this is called.
  PreparedContext Prepare(std::vector<stream::Message> history, const std::string& source = "chat",
                          Context ctx = Context::Background()) {
    config::GetConfig().Set(cfg_);
    // Read back from the published configuration rather than taken from `cfg_`. It is kept in a
    // member because the inputs hold only a pointer to it.
    llm_ = config::GetConfig().GetLLMConfig();
    // What the capabilities of the chat road add, as the handler gathers it.
    services::ChatSetup setup;
    setup.services = &services_;
    setup.request = &req_;
    // Starts from an empty contribution each time. Tests call Prepare more than once, and
    // follow-ups or tools left from an earlier call would otherwise be counted again.
    added_ = services::ChatContribution{};
    // Set before the capabilities run, since they are handed this contribution and may read the
    // context from it or replace it.
    added_.ctx = ctx;
    for (const auto& cap : capabilities_) cap->ContributeToChat(setup, added_);
    ContextInputs in;
    in.deps = &deps_;
    in.contribution = &added_;
    in.request = &req_;
    in.ctx = ctx;
    in.thread_id = "thread-1";
    in.message_text = "m";
    in.system = system_;
    in.source = source;
    in.llm = &llm_;
    return PrepareChatContext(in, std::move(history));
  }
  static stream::Message User(std::string text) {
    stream::Message m;
    m.role = "user";
    m.content = stream::MessageContent(std::move(text));
    return m;
  }
  static bool Offers(const PreparedContext& p, const std::string& name) {
    int n = 0;
    for (const auto& t : p.tools) n += t.name == name;
    return n > 0;
  }
  // Gives the number and not just a yes or no, because a tool offered by two sources at once would
  // be in the list twice.
  static int Count(const PreparedContext& p, const std::string& name) {
    int n = 0;
    for (const auto& t : p.tools) n += t.name == name;
    return n;
  }

  // Memory extraction is the one follow-up these capabilities hand in.
  static bool ExtractsMemories(const PreparedContext& p) { return !p.follow_ups.empty(); }

  config::AgentConfig cfg_;
  config::LLMConfig llm_;
  ChatDeps deps_;
  // Starts without any service. A test sets just the ones it needs, and the capabilities below
  // have to cope with the rest being absent.
  services::Services services_;
  services::CapabilityList capabilities_{memory::MakeMemoryCapability(), filesystem::MakeFilesystemCapability(),
                                         autonomy::MakeAutonomyCapability(), agents::MakeAgentsCapability(),
                                         settings::MakeSettingsCapability()};
  services::ChatContribution added_;
  http::Request req_;
  stream::JsonPtr system_;
};

TEST_F(ChatContextTest, MemoriesGoInFrontOfTheLastUserText) {
  auto mm = std::make_shared<FakeMemory>();
  services_.memory.Set(mm);
  // The section is optional and was possibly never set, so it gets a value first; the two lines
  // after it write through it.
  cfg_.section<memory::MemoryConfig>() = memory::MemoryConfig{};
  cfg_.section<memory::MemoryConfig>()->enabled = true;
  cfg_.section<memory::MemoryConfig>()->max_memories_per_query = 5;
  auto p = Prepare({User("What drink should I order for the meeting?")});
  EXPECT_EQ(mm->searches, 1);
  // One message went in and two come out: the system prompt is put in front, which is why the
  // user's text is at index 1.
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0].role, "system");
  EXPECT_EQ(p.messages[1].content.Text(),
            "[KNOWLEDGE CONTEXT - Use when relevant to the query]\nThe user likes tea\n[END CONTEXT]\n\n"
            "What drink should I order for the meeting?");
  EXPECT_TRUE(ExtractsMemories(p));
  // A greeting is not searched; reflection and test mode extract nothing.
  p = Prepare({User("hi, what drink should I order?")});
  // Still 1 from the first call: "hi" is a whole word here, so the rule for greetings stops the
  // search before the memory service is asked.
  EXPECT_EQ(mm->searches, 1);
  EXPECT_FALSE(ExtractsMemories(Prepare({User("x")}, "reflection")));
  cfg_.test_mode = true;
  EXPECT_FALSE(ExtractsMemories(Prepare({User("x")})));
}

TEST_F(ChatContextTest, MemoriesInjectedIsAnnouncedOnlyWhenInjected) {
  auto mm = std::make_shared<FakeMemory>();
  services_.memory.Set(mm);
  cfg_.section<memory::MemoryConfig>() = memory::MemoryConfig{};
  cfg_.section<memory::MemoryConfig>()->enabled = true;
  cfg_.section<memory::MemoryConfig>()->max_memories_per_query = 5;
  events::SubscriptionFilters f;
  f.types = {"memories_injected"};
  // The bus is shared by the process and may already hold such events from other tests. The checks
  // therefore compare with the count taken beforehand and not with zero.
  auto count = [&] { return events::GetEventBus().GetRecentEvents(1000, f).size(); };
  size_t before = count();
  // The query comes from a generic list of blocks: memories are found, but
  // no text message takes the block, so nothing is announced.
  stream::Message blocks;
  blocks.role = "user";
  blocks.content = stream::MessageContent::Generic(
      stream::MakeJson(Json::array({Json{{"type", "text"}, {"text", "What drink should I order today?"}}})));
  Prepare({blocks});
  // The search did take place, so the unchanged count after it is due to the missing place for the
  // memories and not to a query that was turned down.
  EXPECT_EQ(mm->searches, 1);
  EXPECT_EQ(count(), before);
  Prepare({User("What drink should I order for the meeting?")});
  EXPECT_EQ(count(), before + 1);
}

TEST_F(ChatContextTest, PeersWithoutTheCallerAndTheCallNote) {
  auto d = std::make_shared<FakeDiscovery>();
  services_.discovery.Set(d);
  cfg_.section<agents::AgentsConfig>() = agents::AgentsConfig{};
  cfg_.section<agents::AgentsConfig>()->enabled = true;
  req_.headers.Set("X-Agent-Caller-ID", "peer-a");
  req_.headers.Set("X-Agent-Caller-Name", "Alpha");
  auto p = Prepare({User("question")});
  // A reference into `p`, valid as long as `p` is neither changed nor destroyed.
  const std::string& sys = p.messages[0].content.Text();
  EXPECT_NE(sys.find("Bravo"), std::string::npos);
  EXPECT_NE(
      sys.find("[AGENT-TO-AGENT CALL] You are being called by agent \"Alpha\" (ID: peer-a). No human user is present."),
      std::string::npos);
  EXPECT_NE(sys.find("- Do NOT call \"Alpha\" back — they are waiting for YOUR response."), std::string::npos);
  // The caller is not listed as a peer to call.
  const size_t note = sys.find("[AGENT-TO-AGENT CALL]");
  // The note itself names peer-a, so only the text in front of it is searched. A search of the
  // whole prompt would find the id every time.
  EXPECT_EQ(sys.substr(0, note).find("peer-a"), std::string::npos);
}

TEST_F(ChatContextTest, SetupModeAndReflectionOfferConfigSetOnce) {
  system_ = stream::MakeJson(Json::array({"extra one", "extra two"}));
  cfg_.setup_mode = true;
  auto p = Prepare({User("configure")}, "reflection");
  // Setup mode and reflection each call for this tool. With both on at the same time it must still
  // be offered once, and the later checks show that reflection alone offers it while a plain chat
  // does not.
  EXPECT_EQ(Count(p, "config_set"), 1);
  const std::string& sys = p.messages[0].content.Text();
  EXPECT_EQ(sys.find("extra one"), std::string::npos);  // the list was replaced by the setup prefix
  cfg_.setup_mode = false;
  EXPECT_EQ(Count(Prepare({User("reflect")}, "reflection"), "config_set"), 1);
  EXPECT_EQ(Count(Prepare({User("chat")}), "config_set"), 0);
}

TEST_F(ChatContextTest, UploadedFilesAreExpandedWithANote) {
  auto fm = std::make_shared<FakeFiles>();
  services_.file_store.Set(fm);
  stream::Message m;
  m.role = "user";
  stream::ContentBlock text;
  text.type = "text";
  text.text = "see file";
  stream::ContentBlock doc;
  doc.type = "document";
  // The note is made from these fields. The fake clears the URL and the file id when it expands
  // the block, so after that only the note still tells the model how to refer to the file.
  doc.source = stream::ContentSource{"file", "application/pdf", "", "http://x/files/f1/download", "f1"};
  m.content = stream::MessageContent(std::vector<stream::ContentBlock>{text, doc});
  auto p = Prepare({m});
  const auto& blocks = p.messages.back().content.Blocks();
  // Two blocks become three: the user's text, the note, then the file with its data. The note
  // stands directly in front of the file it describes.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].text, "see file");
  EXPECT_EQ(blocks[1].text,
            "[Uploaded file stored in filesystem]\n- File ID: f1\n- Type: application/pdf\n- URL: "
            "http://x/files/f1/download\n(You can reference this file by its ID in filesystem tools)");
  EXPECT_EQ(blocks[2].source->type, "base64");
  EXPECT_EQ(blocks[2].source->data, "QUJD");
}

TEST_F(ChatContextTest, BudgetAndTestModeNote) {
  auto p = Prepare({User("hello")});
  // Without a limit of its own the budget is 80 percent of the model's window, cut to a whole
  // number.
  EXPECT_EQ(p.budget, static_cast<int64_t>(config::GetModelContextWindow("ollama", "m") * 0.8));
  EXPECT_FALSE(p.compaction);
  cfg_.context = config::ContextConfig{};
  cfg_.context->max_tokens = 5000;
  p = Prepare({User("hello")}, "chat", tools::WithTestMode(Context::Background()));
  // A limit that is set is used as it stands: 5000, not 80 percent of it, which would be 4000.
  EXPECT_EQ(p.budget, 5000);
  EXPECT_NE(p.messages[0].content.Text().find(std::string("\n\n") + stream::kRequestTestModeNote), std::string::npos);
}

// The note to a calling peer closes the finished prompt (after its clock
// line and the request's system text), in front of the test-mode note, for
// an owner; a guest's claim to be a peer adds nothing.
TEST_F(ChatContextTest, CallNoteClosesThePromptBeforeTheTestModeNote) {
  system_ = stream::MakeJson(Json("Extra context."));
  req_.headers.Set("X-Agent-Caller-ID", "peer-a");
  // No caller name is sent in this test, so the id takes its place in both spots where the note
  // would give the name.
  const std::string note =
      "\n\n[AGENT-TO-AGENT CALL] You are being called by agent \"peer-a\" (ID: peer-a). No human user is present.\n"
      "- Respond directly to their request. Be concise and factual.\n"
      "- Do NOT call \"peer-a\" back — they are waiting for YOUR response.\n"
      "- Do NOT ask clarifying questions. Use your best judgment.\n"
      "- You may call OTHER agents if needed, but never the caller.";
  const std::string tail = note + "\n\n" + stream::kRequestTestModeNote;
  const Context owner = tools::WithTestMode(Context::Background());
  // Both rounds send the same headers and the same system text. Only the guest mark in the context
  // differs, so it alone must account for the missing note.
  for (const Context& ctx : {owner, owner.WithValue(kGuestKey, true)}) {
    SCOPED_TRACE(IsGuest(ctx) ? "guest" : "owner");
    auto p = Prepare({User("question")}, "chat", ctx);
    const std::string& sys = p.messages[0].content.Text();
    const std::string want = IsGuest(ctx) ? "\n\n" + std::string(stream::kRequestTestModeNote) : tail;
    // The sizes are unsigned. If the prompt were shorter than the expected end, the subtraction
    // below would wrap around, so the test stops here first.
    ASSERT_GE(sys.size(), want.size()) << sys;
    EXPECT_EQ(sys.substr(sys.size() - want.size()), want) << sys;
    EXPECT_EQ(sys.find("AGENT-TO-AGENT") == std::string::npos, IsGuest(ctx)) << sys;
    // A text that is not found gives npos, the largest value, so this check fails both when the
    // clock line is missing and when it stands too late.
    EXPECT_LT(sys.find("Current date and time: "), sys.size() - want.size());
    EXPECT_LT(sys.find("Extra context."), sys.size() - want.size());
  }
}

TEST_F(ChatContextTest, CompactionSummaryIsApplied) {
  // The process id in the name keeps test runs that go on at the same time from sharing a database
  // file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tolvex-chat-compaction-" + std::to_string(::getpid()) + ".db"))
          .string();
  auto db = migrations::InitDBAt(path);
  ASSERT_TRUE(db.ok()) << db.error().message();
  deps_.db = *db;
  auto saver = services::threads::NewDatabaseMessageSaver(*db);
  auto thread = saver->CreateThread("t");
  ASSERT_TRUE(thread.ok());
  cfg_.context = config::ContextConfig{};
  cfg_.context->compaction = config::CompactionConfig{};
  cfg_.context->compaction->enabled = true;
  // Stores the summary in the thread's metadata and prepares straight from the database. Unlike
  // Prepare it uses a real thread id and hands in no contribution, so the preparation has to work
  // without one.
  auto prepare = [&](int64_t compacted, std::vector<stream::Message> history) {
    EXPECT_FALSE(saver->MergeThreadMetadata(
        *thread, Json{{"compaction", Json{{"summary", "We discussed tea."}, {"messages_compacted", compacted}}}}));
    config::GetConfig().Set(cfg_);
    llm_ = config::GetConfig().GetLLMConfig();
    ContextInputs in;
    in.deps = &deps_;
    in.request = &req_;
    in.thread_id = *thread;
    in.system = stream::MakeJson(Json("Be brief."));
    in.source = "chat";
    in.llm = &llm_;
    return PrepareChatContext(in, std::move(history));
  };
  // Two of three messages compacted: only the newest is sent.
  auto p = prepare(2, {User("one"), User("two"), User("three")});
  ASSERT_TRUE(p.compaction);
  // Three messages less the two compacted leave one, and the system prompt makes two.
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[1].content.Text(), "three");
  EXPECT_NE(p.messages[0].content.Text().find("## Previous Conversation Context\n\nWe discussed tea."),
            std::string::npos);
  // A count as large as the history keeps it whole but still adds the summary.
  p = prepare(3, {User("one"), User("two"), User("three")});
  // Skipping 3 of 3 would leave nothing to answer, so all three are sent and the system prompt
  // makes four.
  ASSERT_EQ(p.messages.size(), 4u);
  EXPECT_NE(p.messages[0].content.Text().find("We discussed tea."), std::string::npos);
  deps_.db.reset();
  // SQLite can keep these two extra files beside the database. Removing one that does not exist is
  // not an error.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// ---- the conversation's saves --------------------------------------------------

// A store whose next batch fails once when told to.
class FlakyStore : public services::threads::DatabaseMessageSaver {
 public:
  using DatabaseMessageSaver::DatabaseMessageSaver;
  // Counts the call before it decides to fail, so `batches` is the number of attempts and not of
  // successful commits. The flag clears itself, and a retry goes through to the real saver.
  Error SaveBatch(const std::optional<services::threads::NewThread>& thread,
                  const std::vector<services::threads::NewMessage>& messages, bool* thread_failed) override {
    ++batches;
    if (fail_next) {
      fail_next = false;
      return Error::New("failed to save message: disk I/O error");
    }
    return DatabaseMessageSaver::SaveBatch(thread, messages, thread_failed);
  }
  bool fail_next = false;
  int batches = 0;
};

TEST(ChatMessageBufferTest, HeldUntilOneCommitAndKeptWhenItFails) {
  auto db = db::Database::Open(":memory:");
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE(migrations::CreateSchema(**db));
  auto store = std::make_shared<FlakyStore>(*db);
  auto thread = store->CreateThread("t");
  ASSERT_TRUE(thread.ok());
  // Reads straight from the store and so sees committed rows only. Asking the buffer instead would
  // hide whether a message is still being held.
  auto rows = [&] { return store->DatabaseMessageSaver::GetThreadMessages(*thread)->size(); };
  {
    // The inner block ends the buffer's life before the last two checks, which look at what its
    // destructor did.
    ChatMessageBuffer saves(store);
    EXPECT_FALSE(saves.Flush());  // nothing held: no commit
    EXPECT_EQ(store->batches, 0);
    const Json meta{{"reasoning_content", "why"}};
    ASSERT_FALSE(saves.SaveMessage(*thread, "assistant", Json::array({Json{{"type", "tool_use"}}}), "m", &meta));
    ASSERT_FALSE(
        saves.SaveMessage(*thread, "user", Json::array({Json{{"type", "tool_result"}}}), std::nullopt, nullptr));
    EXPECT_EQ(rows(), 0u);
    store->fail_next = true;
    EXPECT_TRUE(saves.Flush());
    EXPECT_EQ(rows(), 0u);
    ASSERT_FALSE(saves.Flush());  // the held messages go down with the next flush
    // One failed attempt and one good one. The two messages share a batch; saved one by one they
    // would have needed more.
    EXPECT_EQ(store->batches, 2);
    ASSERT_EQ(rows(), 2u);
    // A read through the buffer sees what was handed to it.
    ASSERT_FALSE(saves.SaveMessage(*thread, "assistant", "done", "m", nullptr));
    auto read = saves.GetThreadMessages(*thread);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ(*read->back().content, "done");
    // The metadata came through the failed commit unharmed, so the buffer keeps whole messages for
    // the retry and not just their content.
    EXPECT_EQ(*(*read)[0].metadata, meta);
    // What is still held when the buffer goes goes down with it.
    ASSERT_FALSE(saves.SaveMessage(*thread, "assistant", "last", "m", nullptr));
  }
  EXPECT_EQ(rows(), 4u);
  // The four attempts are the failed flush, the flush that worked, one for the read through the
  // buffer and one as the buffer was destroyed. The empty flush at the start did not count.
  EXPECT_EQ(store->batches, 4);
}

}  // namespace
}  // namespace tolvex::chat
