// Pieces of the voice subsystem that need no peer: audio conversion, flush
// points, the bus copy of tool results, session operations, the event queue
// and the wire form of messages.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "events/bus.h"
#include "platform/db_refusal.h"
#include "platform/ids.h"
#include "realtime/adapter.h"
#include "realtime/audio.h"
#include "realtime/flat_json.h"
#include "realtime/gemini_adapter.h"
#include "realtime/section/section.h"
#include "realtime/server.h"
#include "realtime/speech.h"
#include "realtime/standard_adapter.h"
#include "realtime/tooling.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace tolvex::realtime {
namespace {

using json::Json;

// Upsampling interpolates between neighbours and holds the last sample past the end: {0, 300} at
// 3/2 gives three samples read at positions 0, 2/3 and 4/3, so 0, 200, 300. Downsampling takes the
// mean of a window: 48000 to 16000 averages three samples, so 100, 200, 300 become 200. The output
// length is rounded down, which is why one sample at 24000 yields none at 16000.
TEST(Resample, FollowsTheConversionRule) {
  struct Case {
    std::vector<int16_t> in;
    int from, to;
    std::vector<int16_t> want;
  } cases[] = {
      {{0, 300}, 16000, 24000, {0, 200, 300}},
      {{100, 200, 300, 400, 500, 600}, 48000, 16000, {200, 500}},
      {{-1, -2}, 32000, 16000, {-1}},           // the mean truncates toward zero
      {{0, 300, 600}, 24000, 16000, {0, 450}},  // windows of one and two samples
      {{1234}, 24000, 16000, {}},               // one sample down to nothing
      {{5, 6, 7}, 16000, 16000, {5, 6, 7}},
      {{}, 8000, 48000, {}},
      // Large values must not overflow the window sum.
      {{32767, 32767, 32767, 32767, 32767, 32767}, 48000, 8000, {32767}},
      {{-32768, -32768, -32768}, 24000, 8000, {-32768}},
  };
  // The six-sample case at 32767 sums to 196602, far outside int16_t, so the sum needs a wider
  // type than the samples.
  for (const auto& c : cases) {
    std::vector<int16_t> out;
    Resample(c.in, c.from, c.to, &out);
    EXPECT_EQ(out, c.want) << c.from << "->" << c.to;
  }
}

// The same vector receives both results, so the second call must replace the 481 samples of the
// first, not append to them. 321 * 3 / 2 is 481.5 and rounds down; 321 * 2 / 3 is exactly 214.
TEST(Resample, LengthsForTheCommonRates) {
  std::vector<int16_t> in(321, 7), out;
  Resample(in, 16000, 24000, &out);
  EXPECT_EQ(out.size(), 481u);  // floor(3N/2)
  Resample(in, 24000, 16000, &out);
  EXPECT_EQ(out.size(), 214u);  // floor(2N/3)
}

// A failed conversion must leave the caller's output as it was, which the "untouched" text makes
// visible.
TEST(AudioScratch, OddBytesAndBadBase64) {
  AudioScratch s;
  std::string out = "untouched";
  EXPECT_FALSE(s.ConvertBase64("not base64!", 16000, 24000, &out));
  EXPECT_EQ(out, "untouched");
  // Three bytes: one sample and a dropped odd byte.
  std::string pcm("\x10\x00\x7f", 3);
  // The one whole sample is 0x0010 in little-endian order. Doubling the rate gives two samples,
  // the second read half a step past the last input and so held at the same value: bytes 10 00 10
  // 00.
  ASSERT_TRUE(s.ConvertBase64(ids::Base64Encode(pcm), 24000, 24000 * 2, &out));
  std::string bytes;
  ASSERT_TRUE(Base64DecodeInto(out, &bytes));
  EXPECT_EQ(bytes, std::string("\x10\x00\x10\x00", 4));
}

// Lengths zero to four run through the padding forms, and the last text holds a zero byte and high
// bytes, so neither direction may treat the data as a C string.
TEST(Base64, RoundTripsAndRejects) {
  for (std::string s :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\x00\xff\x10\x80", 4)}) {
    std::string enc, dec;
    Base64EncodeInto(s, &enc);
    EXPECT_EQ(enc, ids::Base64Encode(s));
    ASSERT_TRUE(Base64DecodeInto(enc, &dec));
    EXPECT_EQ(dec, s);
  }
  std::string dec;
  // The decoder is strict: missing padding, too much of it, data after it, letters outside the
  // alphabet and two joined encodings all fail. "YR==" fails for its spare bits: R is 17, binary
  // 010001, and the low four bits that belong to no byte are not zero, whereas "YQ==" is the
  // proper form of "a".
  for (const char* bad : {"abc", "a===", "ab=c", "!!!!", "YQ==YQ==", "YR=="}) {
    EXPECT_FALSE(Base64DecodeInto(bad, &dec)) << bad;
  }
}

// A result is the byte offset of the last byte of the mark, so a caller can flush up to and
// including it; -1 means to wait for more text. What follows a mark matters: the point in "3.50"
// is no end, while "end.Next" breaks before the capital.
TEST(FlushPoint, SentencesAndClauses) {
  struct Case {
    std::string text;
    // An offset in bytes, not characters: the dash after "A dash " takes bytes 7 to 9 in UTF-8, so
    // its case wants 9, the last of the three.
    int64_t want;
  } cases[] = {
      {"Hello world. How", 11},
      {"It costs 3.50", -1},
      {"end.Next", 3},
      {"Ends here.", 9},
      {"a,b and then some more words to pass forty bytes", -1},
      {"Note: this", -1},
      {"This clause is long enough to flush now: yes it is", 39},
      {"One. Two, three and a lot more words to be long enough", 3},
      {"line\nnext", -1},
      {"line\nNext", 4},
      {"line\nnext\n", 9},
      {"What? really", 4},
      {"A dash \u2014 and more text to make this long enough ok", 9},
      {"", -1},
  };
  // The 40 holds back short clauses: "Note: this" waits, but a text of fifty bytes may break at
  // its colon. It bounds the text and not the place of the mark, as the dash at byte 9 shows. A
  // sentence end wins over a later clause mark: "One. Two, three" gives 3, not the comma at 8.
  for (const auto& c : cases) EXPECT_EQ(FindLastFlushPoint(c.text, 40), c.want) << c.text;
}

// The length pins the whole text loosely and the opening words pin its start, so an edit to the
// rules has to change the numbers here as well.
TEST(VoiceRules, AreTheFixedText) {
  std::string rules = kVoiceModeRules;
  EXPECT_EQ(rules.size(), 801u);
  EXPECT_EQ(rules.substr(0, 42), "You are currently in a VOICE conversation.");
  EXPECT_NE(rules.back(), '\n');
}

TEST(SanitizeValue, TrimsOnlyTheBusCopy) {
  std::string b64(2000, 'A');
  std::string prose(1500, 'x');
  // A space at every fifth place keeps the prose from looking like base64, so it takes the other
  // path: its first 500 bytes are kept and a note gives the full length. The unbroken run of 2000
  // letters is replaced whole.
  for (size_t i = 0; i < prose.size(); i += 5) prose[i] = ' ';
  Json deep = "leaf";
  // Twelve wrappers put the leaf at depth 13 once the chain sits under "deep", well past the
  // limit.
  for (int i = 0; i < 12; ++i) deep = Json{{"k", deep}};
  Json in = {{"img", b64}, {"text", prose}, {"short", "ok"}, {"n", 3}, {"list", {b64}}, {"deep", deep}};
  Json out = SanitizeValue(in, 0);
  EXPECT_EQ(out["img"], "[base64 data truncated, 2000 bytes]");
  EXPECT_EQ(out["list"][0], "[base64 data truncated, 2000 bytes]");
  EXPECT_EQ(out["text"], prose.substr(0, 500) + "... [truncated, 1500 bytes total]");
  EXPECT_EQ(out["short"], "ok");
  EXPECT_EQ(out["n"], 3);
  // "deep" sits at depth 1; its chain reaches depth 11 ten levels down.
  const Json* p = &out["deep"];
  // Ten steps, from depth 1 to depth 11. The value found there is the marker string in place of
  // the object that stood at that depth in the input.
  for (int d = 1; d < 11; ++d) p = &(*p)["k"];
  EXPECT_EQ(*p, "[max depth reached]");
  EXPECT_EQ(in["img"], b64);  // the input is unchanged
  // A null result, as from a tool that returned nothing, stays null and does not become a text.
  EXPECT_TRUE(SanitizeValue(Json(), 0).is_null());
}

// The session is built without a store or a bus, so these operations must work on its own state
// alone.
TEST(Session, ToolsAndState) {
  Session s("id", "thread", nullptr, nullptr);
  EXPECT_EQ(s.Provider(), "openai-realtime");
  EXPECT_EQ(s.State().turn_state, "idle");
  EXPECT_TRUE(s.State().is_active);
  ToolExecution a;
  a.call_id = "c1";
  a.name = "first";
  s.AddPendingTool(a);
  a.name = "second";
  s.AddPendingTool(a);  // same id: replaced
  EXPECT_EQ(s.PendingToolCount(), 1u);
  EXPECT_EQ(s.PendingTool("c1")->name, "second");
  // An update for an id that was not added is dropped; it must not create an entry, or a late
  // answer would bring back a tool that is no longer pending.
  s.UpdateToolStatus("unknown", "completed");
  EXPECT_FALSE(s.PendingTool("unknown"));
  // Cancelling changes the status but leaves the end time unset; completing stamps it. Code that
  // reads the end time can't take its absence to mean the tool is still running.
  s.UpdateToolStatus("c1", "cancelled");
  EXPECT_EQ(s.PendingTool("c1")->status, "cancelled");
  EXPECT_TRUE(s.PendingTool("c1")->end_time.IsZero());
  s.UpdateToolStatus("c1", "completed");
  EXPECT_FALSE(s.PendingTool("c1")->end_time.IsZero());
  s.SetTurnState("tool_executing");
  EXPECT_EQ(s.State().turn_state, "tool_executing");
  s.Close();  // no sockets: only the flag
  EXPECT_FALSE(s.State().is_active);
}

// A voice tool whose read met a damaged database fails with the database's
// refusal, whose words name the file: the bus's tool_error gives the reason
// in their place, after the tool's own words, and names no path of the
// server's disk.
TEST(Session, AToolsFailureOnTheBusNamesNoPath) {
  events::EventBus bus;
  // Start returns an error that is false when there is none, so this asserts that the bus did
  // start.
  ASSERT_FALSE(bus.Start());
  Session s("id", "thread", nullptr, &bus);
  const Error refusal = Error::WithCause(
      "sql: SQLite found the database file /srv/tolvex/data/app.db damaged (database disk image is malformed): "
      "writes are refused until the database is opened again",
      db::ErrFileDamaged());
  ToolOutcome o;
  // The message holds the path as text and the refusal travels along as the cause. The publisher
  // needs both: the cause tells it what kind of failure this is, the text gives the tool's own
  // words to keep.
  o.err = Error::WithCause("failed to read notes: " + refusal.message(), refusal);
  PublishToolOutcome(s, "read_notes", o, Time::Now());
  // The history is read straight after publishing with no wait, so the event has to be recorded by
  // the time the call returns.
  const auto said = bus.GetRecentEvents(10, {});
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]->type, events::kTypeToolError);
  EXPECT_EQ(said[0]->error, "failed to read notes: " + db::WritesRefusedReason(refusal));
  EXPECT_EQ(said[0]->error.find("/srv/"), std::string::npos) << said[0]->error;
  bus.Stop();
}

// Abandon is the end for a reader that has gone: a blocked sender is released and what was queued
// is given up, so Pop returns nothing though "a" and "b" were accepted.
TEST(EventQueue, FullQueueReleasesItsSenderWhenAbandoned) {
  EventQueue q(2);
  EXPECT_TRUE(q.Push(MakeEvent("s", "a", Json::object())));
  EXPECT_TRUE(q.Push(MakeEvent("s", "b", Json::object())));
  // The third push finds the queue of two full. The thread may reach it before or after Abandon;
  // both orders must give false, so the test needs no wait between them. A sender that was not
  // woken would hang the join.
  std::thread sender([&] { EXPECT_FALSE(q.Push(MakeEvent("s", "c", Json::object()))); });
  q.Abandon();
  sender.join();
  EXPECT_FALSE(q.Pop());
  EXPECT_FALSE(q.Push(MakeEvent("s", "d", Json::object())));
}

// Close differs from Abandon in what happens to waiting events: new ones are refused, but "a" is
// still handed out before Pop reports the end.
TEST(EventQueue, ClosedQueueIsDrainedThenEnds) {
  EventQueue q(4);
  q.Push(MakeEvent("s", "a", Json::object()));
  q.Close();
  EXPECT_FALSE(q.Push(MakeEvent("s", "b", Json::object())));
  auto ev = q.Pop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "a");
  EXPECT_FALSE(q.Pop());
}

TEST(ClientMessage, RecordsInDeclaredOrder) {
  // Typed records keep the order of their fields, format before sample_rate before chunk, and a
  // newline ends the message. The comparison is on the text itself, since a parsed one would hide
  // a change of order.
  EXPECT_EQ(BuildClientMessage("audio_delta", "s1", AudioDeltaData{"pcm16", 24000, "AAE="}, 5),
            "{\"type\":\"audio_delta\",\"session_id\":\"s1\",\"data\":{\"format\":\"pcm16\",\"sample_rate\":24000,"
            "\"chunk\":\"AAE=\"},\"timestamp\":5}\n");
  EXPECT_EQ(BuildClientMessage("transcript", "s", TranscriptData{"user", "a<b", true}, 1),
            "{\"type\":\"transcript\",\"session_id\":\"s\",\"data\":{\"role\":\"user\",\"content\":\"a\\u003cb\","
            "\"partial\":true},\"timestamp\":1}\n");
  // A final transcript leaves "partial" out instead of sending false, so a reader has to take a
  // missing key as final.
  EXPECT_EQ(BuildClientMessage("transcript", "s", TranscriptData{"assistant", "x", false}, 1),
            "{\"type\":\"transcript\",\"session_id\":\"s\",\"data\":{\"role\":\"assistant\",\"content\":\"x\"},"
            "\"timestamp\":1}\n");
  // A failed tool still carries "result", as null, next to its error.
  EXPECT_EQ(BuildClientMessage("tool_result", "s", ToolResultData{"c", "n", Json(), std::string("boom")}, 1),
            "{\"type\":\"tool_result\",\"session_id\":\"s\",\"data\":{\"call_id\":\"c\",\"name\":\"n\",\"result\":null,"
            "\"error\":\"boom\"},\"timestamp\":1}\n");
  // A plain Json value has no declared order: its keys come out sorted, "error" before "provider",
  // whatever order they were written in.
  EXPECT_EQ(BuildClientMessage("error", "", Json{{"provider", "x"}, {"error", "e"}}, 2),
            "{\"type\":\"error\",\"session_id\":\"\",\"data\":{\"error\":\"e\",\"provider\":\"x\"},\"timestamp\":2}\n");
}

TEST(FlatObject, ReadsAsTheFullParserDoes) {
  // Nesting counts the object itself: 1 + 14 arrays makes 15 levels, which the scanner takes, and
  // 1 + 16 makes 17, which it leaves to the full parser.
  std::string deep15 = "{\"d\":" + std::string(14, '[') + "1" + std::string(14, ']') + "}";
  std::string deep17 = "{\"d\":" + std::string(16, '[') + "1" + std::string(16, ']') + "}";
  struct Case {
    std::string text;
    bool flat;  // whether the scanner takes it (else the full parser decides)
  };
  // A false here does not mean bad JSON. Escapes, bytes beyond ASCII and a number too large for a
  // double are declined too, because the scanner hands out text as it stands in the message.
  const std::vector<Case> cases = {
      {R"({"type":"audio","data":{"chunk":"AAE=","sample_rate":16000},"timestamp":5})", true},
      {" { \"a\" : [1, {\"b\": null}, \"x\"] ,\n\"n\": -0.5e+3, \"t\": true, \"f\": false, \"z\": 0 }\t", true},
      {R"({"k":1,"k":"last"})", true},
      {"{}", true},
      {R"({"e":"","big":123456789012345678901234567890,"neg":-12,"exp":2E-2})", true},
      {R"({"a":1,"huge":1e400})", false},
      {deep15, true},
      {deep17, false},
      {R"({"s":"a\"b"})", false},
      {R"({"s":"\u0041"})", false},
      {"{\"s\":\"caf\xc3\xa9\"}", false},
      {"{\"s\":\"tab\there\"}", false},
      {"[1,2]", false},
      {R"("text")", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":-})", false},
      {R"({"a":.5})", false},
      {R"({"a":1,})", false},
      {R"({"a":1} x)", false},
      {R"({"a":tru})", false},
      {R"({"a":"x")", false},
      {R"({a:1})", false},
      {R"({"a" 1})", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    FlatObject flat;
    ASSERT_EQ(flat.Scan(tc.text), tc.flat);
    if (!tc.flat) continue;
    Json full;
    ASSERT_TRUE(json::Parse(tc.text, &full));
    ASSERT_TRUE(full.is_object());
    // The full parser's members lead the comparison. It keeps the last of two equal keys, so for
    // {"k":1,"k":"last"} the scanner's Find must give the string.
    for (const auto& [key, v] : full.items()) {
      SCOPED_TRACE(key);
      const FlatObject::Member* m = flat.Find(key);
      ASSERT_NE(m, nullptr);
      switch (m->kind) {
        case FlatObject::Kind::kString:
          ASSERT_TRUE(v.is_string());
          EXPECT_EQ(*flat.String(key), v.get<std::string>());
          break;
        case FlatObject::Kind::kNumber:
          ASSERT_TRUE(v.is_number());
          // Exact equality is intended: both readers must round the thirty-digit number and 2E-2
          // to the same double.
          EXPECT_EQ(*flat.Number(key), v.get<double>());
          break;
        case FlatObject::Kind::kObject: {
          ASSERT_TRUE(v.is_object());
          Json inner;
          // Nested objects and arrays are kept as raw text, so they are parsed here before they
          // can be compared.
          ASSERT_TRUE(json::Parse(m->value, &inner));
          EXPECT_EQ(inner, v);
          break;
        }
        case FlatObject::Kind::kArray: {
          ASSERT_TRUE(v.is_array());
          Json inner;
          ASSERT_TRUE(json::Parse(m->value, &inner));
          EXPECT_EQ(inner, v);
          break;
        }
        case FlatObject::Kind::kTrue:
          EXPECT_EQ(v, Json(true));
          break;
        case FlatObject::Kind::kFalse:
          EXPECT_EQ(v, Json(false));
          break;
        case FlatObject::Kind::kNull:
          EXPECT_TRUE(v.is_null());
          break;
      }
      EXPECT_FALSE(flat.String(key + "_absent"));
    }
  }
}

TEST(PlainPrefix, StopsAtTheFirstByteToEscape) {
  // Every position of a 45-byte text (the sixteen- and eight-byte steps and
  // the tail).
  for (char bad : std::string("\"\\\x01\x1f\x7f\x80\xff<>&")) {
    bool html_only = bad == '<' || bad == '>' || bad == '&';
    // 45 is 2 * 16 + 8 + 5, so the unwanted byte lands in both wide steps, the eight-byte step and
    // the single-byte tail, at each place within them.
    for (size_t at = 0; at < 45; ++at) {
      std::string s(45, 'A');
      s[at] = bad;
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(bad)) << " at " << at);
      EXPECT_EQ(PlainPrefix(s, true), at);
      // Without the HTML rule the characters <, > and & count as plain and the whole text passes;
      // the other bytes stop the scan under both settings.
      EXPECT_EQ(PlainPrefix(s, false), html_only ? 45u : at);
    }
  }
  EXPECT_EQ(PlainPrefix("", true), 0u);
  // Space and ~ are the two ends of printable ASCII, so this guards against a range check that is
  // off by one.
  EXPECT_EQ(PlainPrefix(" ~/+=AZaz09", true), 11u);
  // The message builders copy such text and quote the rest.
  std::string out;
  // Both calls append to the same string, which is why the two quoted texts stand side by side in
  // the result.
  AppendJSONText("a<b", &out);
  AppendJSONText("AAE=", &out);
  EXPECT_EQ(out, R"("a\u003cb""AAE=")");
}

// A refused dial with the service's own words from its answer's body, the
// status named once.
TEST(WithServiceWords, TakesTheServicesMessageFromItsBody) {
  const Error refused = Error::New("websocket: bad handshake (HTTP 401)");
  struct Case {
    std::string body, want;
  } cases[] = {
      // OpenAI and Gemini: an error object with a message.
      {R"({"error":{"message":"Incorrect API key provided: sk-****1234.","type":"invalid_request_error"}})",
       "websocket: bad handshake (HTTP 401): Incorrect API key provided: sk-****1234."},
      {R"({"error":{"code":401,"message":"API key not valid.","status":"UNAUTHENTICATED"}})",
       "websocket: bad handshake (HTTP 401): API key not valid."},
      // ElevenLabs: a detail object with a message.
      {R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})",
       "websocket: bad handshake (HTTP 401): Invalid API key"},
      {R"({"error":"unauthorized"})", "websocket: bad handshake (HTTP 401): unauthorized"},
      {"Unauthorized\r\nmore", "websocket: bad handshake (HTTP 401): Unauthorized"},
      // Nothing to say: the dial's own error.
      {"", "websocket: bad handshake (HTTP 401)"},
      {"<html><body>401</body></html>", "websocket: bad handshake (HTTP 401)"},
      {R"({"error":{"type":"x"}})", "websocket: bad handshake (HTTP 401)"},
  };
  for (const auto& c : cases) {
    // The words are added after the dial's message. A JSON body that names no message and an HTML
    // page add nothing, and of a plain text only the first line is taken, so a body can't break a
    // log line in two.
    Error got = WithServiceWords(refused, c.body);
    EXPECT_EQ(got.message(), c.want) << c.body;
    // The status must still be readable from the new error, or code that acts on a 401 would lose
    // it once words were added.
    EXPECT_EQ(HandshakeStatus(got), 401) << c.body;
  }
}

TEST(OpenAISessionUpdate, DefaultsAndTurnDetection) {
  // A configuration without a realtime section is valid and gets the defaults.
  config::AgentConfig cfg;
  Json m = OpenAISessionUpdate(cfg, Json::array());
  EXPECT_EQ(m["type"], "session.update");
  const Json& s = m["session"];
  EXPECT_EQ(s["voice"], "marin");
  EXPECT_EQ(
      s["turn_detection"],
      (Json{
          {"type", "semantic_vad"}, {"eagerness", "medium"}, {"create_response", true}, {"interrupt_response", true}}));
  EXPECT_EQ(s["tools"], Json::array());
  EXPECT_EQ(s["max_response_output_tokens"], "inf");
  EXPECT_EQ(s["instructions"], "");
  // The section is optional and empty at first, so it has to be given a value before its fields
  // can be set.
  cfg.section<realtime::RealtimeConfig>() = realtime::RealtimeConfig{};
  cfg.section<realtime::RealtimeConfig>()->vad_type = "server_vad";
  EXPECT_EQ(OpenAISessionUpdate(cfg, Json::array())["session"]["turn_detection"], (Json{{"type", "server_vad"},
                                                                                        {"threshold", 0.5},
                                                                                        {"prefix_padding_ms", 300},
                                                                                        {"silence_duration_ms", 500},
                                                                                        {"create_response", true},
                                                                                        {"interrupt_response", true}}));
  // With "none" the type stands alone: none of the thresholds or response flags of the other two
  // modes may be sent along.
  cfg.section<realtime::RealtimeConfig>()->vad_type = "none";
  EXPECT_EQ(OpenAISessionUpdate(cfg, Json::array())["session"]["turn_detection"], (Json{{"type", "none"}}));
}

TEST(GeminiSetup, DefaultsToolsAndTranscription) {
  config::AgentConfig cfg;
  Json s = GeminiSetupMessage(cfg, Json::array())["setup"];
  EXPECT_EQ(s["model"], "gemini-2.5-flash-native-audio-preview-12-2025");
  EXPECT_EQ(s["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], "Kore");
  // An empty prompt is still sent as one part with an empty text, not left out.
  EXPECT_EQ(s["systemInstruction"], (Json{{"parts", {{{"text", ""}}}}}));
  EXPECT_EQ(s["tools"], Json::array());
  EXPECT_TRUE(s.contains("inputAudioTranscription"));
  EXPECT_TRUE(s.contains("outputAudioTranscription"));
  cfg.section<realtime::RealtimeConfig>() = realtime::RealtimeConfig{};
  cfg.section<realtime::RealtimeConfig>()->google_search = true;
  // With no functions the search tool is the sole entry; an empty functionDeclarations entry must
  // not precede it.
  EXPECT_EQ(GeminiSetupMessage(cfg, Json::array())["setup"]["tools"], (Json{{{"googleSearch", Json::object()}}}));
  Json decl = {{"name", "f"}, {"description", "d"}, {"parameters", nullptr}};
  // Functions and search go as two separate entries, in that order.
  Json both = GeminiSetupMessage(cfg, Json::array({decl}))["setup"]["tools"];
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].contains("functionDeclarations"));
  EXPECT_TRUE(both[1].contains("googleSearch"));
}

TEST(Factories, RefuseUnknownSpeechProviders) {
  realtime::STTConfig stt;
  // The name is compared with its case, so "ElevenLabs" is refused even though "elevenlabs" is
  // supported, and the message repeats the name as it was given.
  stt.provider = "ElevenLabs";
  auto s = NewStreamingSTTProvider(stt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "streaming STT not supported for provider: ElevenLabs (only elevenlabs)");
  realtime::TTSConfig tts;
  tts.provider = "openai";
  auto t = NewStreamingTTSProvider(tts);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "streaming TTS not supported for provider: openai (only elevenlabs)");
}

// Both speech clients dial the same way and name their failure each in its
// own words around the dial error.
TEST(Factories, SpeechClientsReportARefusedConnection) {
  const int port = test_support::FreeLoopbackPort();  // nothing listens there
  ASSERT_GT(port, 0);
  std::string where = "127.0.0.1:" + std::to_string(port);
  // Set before the factories run, as they get no configuration and so find the address and key in
  // the environment.
  test_support::ScopedEnv env{{"ELEVENLABS_WS_URL", "ws://" + where}, {"ELEVENLABS_API_KEY", "k"}};
  auto stt = NewStreamingSTTProvider(std::nullopt);
  auto tts = NewStreamingTTSProvider(std::nullopt);
  ASSERT_FALSE(stt.ok());
  ASSERT_FALSE(tts.ok());
  std::string dial = "WebSocket dial failed: dial tcp " + where + ": ";
  // Finding the text at position 0 makes this a prefix check. The system's own reason for the
  // refusal follows the last colon and is left open, since its wording differs between platforms.
  EXPECT_EQ(stt.error().message().rfind("failed to connect to ElevenLabs Realtime STT: " + dial, 0), 0u)
      << stt.error().message();
  EXPECT_EQ(tts.error().message().rfind("failed to connect to ElevenLabs TTS WebSocket: " + dial, 0), 0u)
      << tts.error().message();
}

}  // namespace
}  // namespace tolvex::realtime
