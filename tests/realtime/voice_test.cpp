// The voice server end to end: a WebSocket client on one side, the loopback
// service fakes on the other, real speech in both directions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "realtime/harness.h"
#include "realtime/section/section.h"
#include "support/log_capture.h"
#include "support/raw_websocket.h"
#include "support/wait.h"

namespace tolvex::realtime::testing {
namespace {

// The shell's && chain exits with zero when all three programs are found, so one missing program
// is enough to skip the tests of the fixture.
bool HaveTools() {
  return std::system("command -v node >/dev/null && command -v espeak-ng >/dev/null && command -v sox >/dev/null") == 0;
}

// Holds what a conversation needs: the environment that points at the fakes, the fakes and the
// voice server. SetUp starts the fakes alone; a test calls StartServer itself, since it chooses
// the provider and may first change the environment.
class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test's body, but TearDown still runs, with both pointers null,
    // which reset accepts.
    if (!HaveTools() || !GetSpeech().ok) GTEST_SKIP() << "node, espeak-ng or sox missing";
    // Half of the 16 kHz speech triggers the fakes' reply.
    fakes_ = std::make_unique<FakeServices>(
        std::vector<std::string>{"--threshold", std::to_string(GetSpeech().pcm16k.size() / 2)});
    ASSERT_TRUE(fakes_->ok());
    // Comes after the check that the fakes are up, because the addresses written to the
    // environment are theirs.
    PointServicesAt(env_, *fakes_);
  }
  // The server goes first, so that its connections to the services end while the fakes are still
  // there to take the close.
  void TearDown() override {
    vs_.reset();
    fakes_.reset();
  }
  // Starts a server for one provider. The settings are written after it is built but before a
  // client connects, so a test must not open a connection until this has returned.
  void StartServer(const std::string& provider, std::shared_ptr<services::ChatSelfCaller> chat = nullptr,
                   std::chrono::milliseconds message_timeout = ws::kServerMessageTimeout) {
    vs_ = std::make_unique<VoiceServer>(std::move(chat), message_timeout);
    vs_->cfg.section<realtime::RealtimeConfig>()->provider = provider;
    // One tool, so that the tests can expect exactly one declaration in the setup sent to a
    // service.
    vs_->cfg.llm.tools = {"get_time"};
  }
  // Reads the listing over HTTP, as a page would, so it also tests the route and the JSON form and
  // not just the server's own list.
  Json Sessions() {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(vs_->port()) + "/realtime/sessions";
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok());
    Json j;
    json::Parse(r->body, &j);
    return j;
  }
  // Sends the speech as 20 ms frames at `rate`, with sample_rate when rate > 0.
  void SendSpeech(VoiceClient& c, const std::string& pcm, int rate) {
    // Bytes for 20 ms: a fiftieth of the rate in samples, two bytes each. 16000 / 50 * 2 is 640.
    // Without a rate the server assumes 24 kHz, where the same time takes 960 bytes.
    size_t frame = rate > 0 ? static_cast<size_t>(rate) / 50 * 2 : 960;
    for (const auto& chunk : Frames(pcm, frame)) {
      Json data = {{"chunk", chunk}};
      if (rate > 0) data["sample_rate"] = rate;
      c.SendJSON(Json{{"type", "audio"}, {"data", data}});
    }
  }
  // A failed read looks like an empty thread, which suits WaitMessages: the thread may not be
  // there yet, so it simply tries again.
  std::vector<Json> Messages(std::string_view thread) {
    auto m = vs_->store().GetThreadMessages(std::string(thread));
    std::vector<Json> out;
    if (m.ok()) {
      for (const auto& msg : m.value()) out.push_back(Json{{"role", msg.role}, {"content", *msg.content}});
    }
    return out;
  }
  // Waits for the thread to hold n messages.
  std::vector<Json> WaitMessages(const std::string& thread, size_t n) {
    // Up to 200 tries 25 ms apart, about five seconds. When the time runs out the messages found
    // so far are returned, so the caller's check on the count fails with a number instead of
    // hanging.
    for (int i = 0; i < 200; ++i) {
      auto m = Messages(thread);
      if (m.size() >= n) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return Messages(thread);
  }

  // Members are destroyed in reverse order, so being declared first keeps the environment in place
  // until the server and the fakes are gone, even when TearDown does not finish.
  test_support::ScopedEnv env_;  // put back once the server is down
  std::unique_ptr<FakeServices> fakes_;
  std::unique_ptr<VoiceServer> vs_;
};

using namespace std::chrono_literals;
using test_support::ClientFrame;
using test_support::RawClient;
using test_support::ReadServerFrame;
using test_support::ServerFrame;

// Frames and heads that begin and never complete.
struct Stall {
  std::string name, bytes;
};
// The three cases stop at different places of a frame: before the extended length, after it but
// before the mask, and within the payload. In the second the eight length bytes end in 01 11 70,
// which announces 70000 bytes; its explicit size of 10 is needed because the text holds zero
// bytes. The third has a six-byte head, so 12 bytes leave six of the payload.
const std::vector<Stall>& Stalls() {
  static const std::vector<Stall> stalls = {
      // 2 of the 8 bytes of a text frame's head with a 16-bit length.
      {"2 bytes of a head", ClientFrame(0x81, std::string(500, 'x')).substr(0, 2)},
      // 10 of the 14 bytes of a binary frame's head with a 64-bit length.
      {"10 bytes of a head", std::string("\x82\xff\0\0\0\0\0\x01\x11\x70", 10)},
      {"a message cut short", ClientFrame(0x81, R"({"type":"text","data":{"text":"hello"}})").substr(0, 12)},
  };
  return stalls;
}

// Waits for the server to end the connection: its close frame (after any
// messages still on their way), then the end of the stream.
void ExpectClosed(RawClient& c) {
  ServerFrame f;
  // Frames of other kinds are passed over. 0x88 is a final close frame and -1 means that no frame
  // came, which the assertion then reports as a connection that was not closed.
  do {
    f = ReadServerFrame(c, 30000);
  } while (f.op != -1 && f.op != 0x88);
  ASSERT_EQ(f.op, 0x88) << "the connection is still open";
  EXPECT_TRUE(c.ClosedByPeer(30000));
}

// The message bound counts from a frame's first byte, and the first message
// has it from the handshake: a connection that sends nothing, or a frame
// that never completes, is ended once the bound has passed, its session
// removed.
TEST(VoiceStalls, AFirstMessageThatNeverCompletesEndsTheConnection) {
  // Needs neither fakes nor speech: no first message is ever complete, so no provider is chosen.
  // That is why this test stands outside the fixture and runs without the external tools.
  VoiceServer vs(nullptr, 300ms);
  // The empty case covers the bound that starts at the handshake, the others the one that starts
  // at a frame's first byte.
  std::vector<Stall> cases = {{"nothing", ""}};
  cases.insert(cases.end(), Stalls().begin(), Stalls().end());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh capture for each case, so a line logged by the case before can't satisfy the check
    // below.
    test_support::LogCapture logs;
    RawClient c(vs.port());
    ASSERT_TRUE(test_support::UpgradeWebSocket(c, "/voice"));
    if (!tc.bytes.empty()) c.Send(tc.bytes);
    ExpectClosed(c);
    EXPECT_TRUE(logs.Contains("❌ Failed to read first message: websocket: read: i/o timeout")) << logs.Text();
    // Polled because the peer can see the end of the stream before the server has taken the
    // session off its list.
    EXPECT_TRUE(test_support::WaitFor([&] { return vs.server().GetSessions().empty(); }, 30s));
  }
}

// The decoded size of an audio message's chunk, so that totals can be compared with the PCM that
// the service sent.
size_t AudioBytes(const Json& msg) {
  std::string bytes;
  ids::Base64Decode(msg["data"]["chunk"].get<std::string>(), &bytes);
  return bytes.size();
}

TEST_F(VoiceTest, NotEnabledAnswers503WithoutUpgrade) {
  StartServer("openai");
  // Changed on a server that is already running: the flag must be read for each request, not once
  // at the start.
  vs_->cfg.section<realtime::RealtimeConfig>()->enabled = false;
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(vs_->port()) + "/voice";
  // A complete and valid upgrade request, so the 503 can come from the setting and not from a
  // faulty handshake.
  req.headers.Set("Connection", "Upgrade");
  req.headers.Set("Upgrade", "websocket");
  req.headers.Set("Sec-WebSocket-Version", "13");
  req.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  auto r = http::Fetch(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Realtime voice is not enabled\n");
  // With no realtime section at all the answer is the same as with the flag off.
  vs_->cfg.section<realtime::RealtimeConfig>().reset();
  r = http::Fetch(Context::Background(), req);
  EXPECT_EQ(r->status, 503);
  // The listing: empty, and only for GET.
  EXPECT_EQ(Sessions(), Json::array());
  // The same request object is reused with another method and address; its upgrade headers have no
  // bearing on the listing.
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(vs_->port()) + "/realtime/sessions";
  r = http::Fetch(Context::Background(), req);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "Method not allowed\n");
}

TEST_F(VoiceTest, MissingKeyIsReportedAndTheConnectionEnds) {
  struct Case {
    std::string provider, env, message;
  } cases[] = {
      {"openai", "OPENAI_API_KEY", "OPENAI_API_KEY environment variable not set"},
      {"gemini", "GEMINI_API_KEY", "GEMINI_API_KEY not set"},
      {"standard", "ELEVENLABS_API_KEY",
       "failed to create streaming STT provider: ELEVENLABS_API_KEY environment variable not set (required for "
       "ElevenLabs Realtime STT)"},
  };
  for (const auto& c : cases) {
    StartServer(c.provider);
    // Removed after the server has started, so the key has to be looked up when a session begins.
    // The client gets the session's error with the provider's name, and then the close.
    env_.Set(c.env.c_str(), std::nullopt);
    VoiceClient client(vs_->port());
    ASSERT_TRUE(client.ok());
    client.SendJSON(Json{{"type", "start"}, {"data", {{"provider", c.provider}}}});
    Json err = client.messages().WaitFor(OfType("error"));
    ASSERT_FALSE(err.is_null()) << c.provider;
    EXPECT_EQ(err["data"], (Json{{"error", c.message}, {"provider", c.provider}})) << c.provider;
    EXPECT_TRUE(client.WaitClosed()) << c.provider;
    // Puts the removed key back, or the next provider would run with an environment that lacks two
    // of them.
    PointServicesAt(env_, *fakes_);
    // Taken down here because StartServer builds the new server before it lets go of the old one,
    // and the two would overlap.
    vs_.reset();
  }
}

TEST_F(VoiceTest, OpenAIConversationEndToEnd) {
  StartServer("openai");
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  // The start message may override the provider and voice of the configuration for this one
  // session.
  client.SendJSON(Json{{"type", "start"}, {"data", {{"provider", "openai"}, {"voice", "alloy"}}}});
  Json created = client.messages().WaitFor(OfType("session_created"));
  ASSERT_FALSE(created.is_null());
  EXPECT_EQ(created["data"]["sample_rate"], 24000);
  EXPECT_EQ(created["data"]["session"]["id"], "sess_1");
  std::string session_id = created["session_id"];

  // The upstream got the key, the model and the session configuration.
  Json conn = fakes_->lines().WaitFor([](const Json& j) { return j.value("conn", "") == "openai"; });
  EXPECT_EQ(conn["model"], "gpt-realtime");
  EXPECT_EQ(conn["auth"], "Bearer test-openai-key");
  EXPECT_EQ(conn["beta"], "realtime=v1");
  // Lines of other kinds have no "msg", and the lookup on a constant object needs the key to
  // exist, so it is tested first.
  Json update = fakes_->lines().WaitFor(
      [](const Json& j) { return j.contains("msg") && j["msg"].value("type", "") == "session.update"; });
  ASSERT_FALSE(update.is_null());
  ASSERT_EQ(update["msg"]["session"]["tools"].size(), 1u);
  EXPECT_EQ(update["msg"]["session"]["tools"][0]["name"], "get_time");
  EXPECT_EQ(update["msg"]["session"]["tools"][0]["type"], "function");

  // 16 kHz speech arrives upstream at 24 kHz: every 640-byte frame as 960 bytes.
  const std::string& pcm = GetSpeech().pcm16k;
  SendSpeech(client, pcm, 16000);
  // The count of frames rounds up and the last one holds the rest. With 1502 bytes: (1502 + 639) /
  // 640 is 3 frames, the last of 222 bytes or 111 samples, which become 111 * 3 / 2 = 166 samples,
  // 332 bytes; the total is 2 * 960 + 332 = 2252. The order of the divisions matters, as a frame
  // is rounded to whole samples.
  size_t frames = (pcm.size() + 639) / 640;
  size_t last = pcm.size() - (frames - 1) * 640;
  size_t want = (frames - 1) * 960 + (last / 2 * 3 / 2) * 2;
  // The fake reports a running total, so an exact match shows that nothing was lost and nothing
  // was added up to that point.
  Json total = fakes_->lines().WaitFor(
      [&](const Json& j) { return j.value("recv", "") == "openai" && j.value("total", 0u) == want; });
  EXPECT_FALSE(total.is_null()) << "upstream audio bytes";

  // The model's turn: interruption marker, user transcript, tool call and
  // its answer, then the reply's audio at 24 kHz and its transcript.
  Json interrupt = client.messages().WaitFor(OfType("audio_interrupt"));
  EXPECT_EQ(interrupt["data"], (Json{{"content_index", 0}, {"item_id", ""}}));
  // Final transcripts carry no "partial" key, so the lookup needs a default to tell them apart.
  Json partial = client.messages().WaitFor(
      [](const Json& j) { return j.value("type", "") == "transcript" && j["data"].value("partial", false); });
  EXPECT_EQ(partial["data"], (Json{{"content", "what"}, {"partial", true}, {"role", "user"}}));
  Json call = client.messages().WaitFor(OfType("tool_call"));
  EXPECT_EQ(call["data"], (Json{{"id", "call_1"}, {"input", Json::object()}, {"name", "get_time"}}));
  Json result = client.messages().WaitFor(OfType("tool_result"));
  EXPECT_EQ(result["data"]["call_id"], "call_1");
  EXPECT_FALSE(result["data"]["result"].is_null());
  EXPECT_FALSE(result["data"].contains("error"));
  // The same result goes two ways: to the client as a JSON value and to the service as a string
  // holding its JSON text, tied together by the call's id.
  Json output = fakes_->lines().WaitFor([](const Json& j) {
    return j.contains("msg") && j["msg"].value("type", "") == "conversation.item.create" &&
           j["msg"]["item"].value("type", "") == "function_call_output";
  });
  EXPECT_EQ(output["msg"]["item"]["call_id"], "call_1");
  EXPECT_EQ(output["msg"]["item"]["output"], json::Marshal(result["data"]["result"]));
  // Waited for before the audio is counted: the turn's end follows its audio, so the snapshot
  // below then holds all of it.
  Json end = client.messages().WaitFor(OfType("turn_end"));
  EXPECT_EQ(end["data"], (Json{{"status", "completed"}}));
  size_t audio_bytes = 0;
  for (const auto& m : client.messages().Snapshot()) {
    if (m.value("type", "") != "audio_delta") continue;
    EXPECT_EQ(m["data"]["sample_rate"], 24000);
    EXPECT_EQ(m["data"]["format"], "pcm16");
    audio_bytes += AudioBytes(m);
  }
  // The reply is already at 24 kHz and must pass through without a change in length.
  EXPECT_EQ(audio_bytes, GetSpeech().pcm24k.size());

  // Both sides' final words are in the session's thread.
  Json listing = Sessions();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["id"], session_id);
  EXPECT_EQ(listing[0]["provider"], "openai-realtime");
  EXPECT_EQ(listing[0]["is_active"], true);
  std::string thread = listing[0]["thread_id"];
  // The words are written to the store apart from the messages to the client, so the thread may
  // lag behind the turn's end.
  auto saved = WaitMessages(thread, 2);
  EXPECT_EQ(saved.size(), 2u);
  // Searched for and not compared by position, because the order in which the two sides are saved
  // is not part of the rule.
  EXPECT_NE(std::find(saved.begin(), saved.end(), Json{{"role", "user"}, {"content", "what time is it"}}), saved.end());
  EXPECT_NE(std::find(saved.begin(), saved.end(), Json{{"role", "assistant"}, {"content", "It is noon."}}),
            saved.end());

  // Controls: interrupt cancels the response; truncate carries whole numbers.
  size_t mark = client.messages().size();
  client.SendJSON(Json{{"type", "control"}, {"data", {{"action", "interrupt"}}}});
  Json cancelled = client.messages().WaitFor(OfType("turn_end"), mark);
  EXPECT_EQ(cancelled["data"], (Json{{"status", "cancelled"}}));
  client.SendJSON(
      Json{{"type", "control"}, {"data", {{"action", "truncate"}, {"item_id", "item_1"}, {"audio_end_ms", 1234.9}}}});
  // The client sent 1234.9 milliseconds and the service must get the integer 1234, cut off and not
  // rounded to 1235.
  Json trunc = fakes_->lines().WaitFor(
      [](const Json& j) { return j.contains("msg") && j["msg"].value("type", "") == "conversation.item.truncate"; });
  EXPECT_EQ(trunc["msg"], (Json{{"type", "conversation.item.truncate"},
                                {"item_id", "item_1"},
                                {"content_index", 0},
                                {"audio_end_ms", 1234}}));
  // A service error reaches the client with a null code as "<nil>".
  client.SendJSON(Json{{"type", "control"}, {"data", {{"action", "clear_audio"}}}});
  Json err = client.messages().WaitFor(OfType("error"));
  EXPECT_EQ(err["data"], (Json{{"code", "<nil>"}, {"message", "nothing to clear"}}));

  // Ending the connection removes the session; the bus saw it all.
  client.Close();
  // The removal follows the close at its own pace, so the listing is polled for up to about five
  // seconds.
  for (int i = 0; i < 200 && !Sessions().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(Sessions(), Json::array());
  auto& bus = vs_->bus_events();
  Json sys = bus.WaitFor([](const Json& j) { return j.value("type", "") == "realtime_session_created"; });
  EXPECT_EQ(
      sys["data"],
      (Json{{"provider", "openai"}, {"session_id", session_id}, {"telephony_mode", false}, {"thread_id", thread}}));
  // Each bus event is waited for by its type, so the test does not depend on how the events of
  // different parts interleave.
  EXPECT_FALSE(bus.WaitFor([](const Json& j) { return j.value("type", "") == "realtime_session_closed"; }).is_null());
  Json inv = bus.WaitFor([](const Json& j) { return j.value("type", "") == "tool_invocation"; });
  EXPECT_EQ(inv["data"]["mode"], "realtime_voice");
  EXPECT_EQ(inv["thread_id"], thread);
  EXPECT_FALSE(bus.WaitFor([](const Json& j) { return j.value("type", "") == "tool_result"; }).is_null());
}

// A refused rate costs the client that chunk and an error, not the connection: the valid chunk
// after the three bad ones must still arrive.
TEST_F(VoiceTest, ClientSampleRateIsBoundedAndDefaultsTo24k) {
  StartServer("openai");
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  client.SendJSON(Json{{"type", "start"}});
  ASSERT_FALSE(client.messages().WaitFor(OfType("session_created")).is_null());
  // 100 KB at a rate of 1 Hz would be a billion samples: refused, dropped.
  std::string big(100 * 1024, '\x01');
  // 7999 and 48001 lie one beside 8000 and 48000. At 1 Hz the 51200 samples would grow by 24000 to
  // about 1.2 billion, so the check has to come before the conversion allocates anything.
  for (double rate : {1.0, 7999.0, 48001.0}) {
    client.SendJSON(Json{{"type", "audio"}, {"data", {{"chunk", ids::Base64Encode(big)}, {"sample_rate", rate}}}});
  }
  // Without a rate the chunk is taken as 24 kHz and passes unchanged.
  client.SendJSON(Json{{"type", "audio"}, {"data", {{"chunk", ids::Base64Encode(std::string(480, '\0'))}}}});
  // The first total seen must be 480. If a refused chunk had got through, it would have been
  // counted ahead of this one.
  Json total =
      fakes_->lines().WaitFor([](const Json& j) { return j.value("recv", "") == "openai" && j.contains("total"); });
  EXPECT_EQ(total["total"], 480);
  // The errors reach the client on their own way: wait for all three.
  EXPECT_EQ(client.messages().WaitForCount(OfType("error"), 3), 3u);
  size_t errors = 0;
  for (const auto& m : client.messages().Snapshot()) {
    if (m.value("type", "") == "error") {
      ++errors;
      EXPECT_EQ(m["data"]["code"], "invalid_sample_rate");
    }
  }
  EXPECT_EQ(errors, 3u);
}

// Audio messages are read flat when they are plain ASCII and by the full
// parser otherwise: every form of the same message reaches the service alike,
// and the ones that are not audio (or carry no text chunk) send nothing.
TEST_F(VoiceTest, AudioMessagesReadAlikeInEveryForm) {
  StartServer("openai");
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  client.SendJSON(Json{{"type", "start"}});
  ASSERT_FALSE(client.messages().WaitFor(OfType("session_created")).is_null());
  const std::string b64 = ids::Base64Encode(std::string(480, '\0'));  // 10 ms at 24 kHz
  const std::string escaped = "\\u0041" + b64.substr(1);              // the same text, one letter escaped
  const std::string b64_16k = ids::Base64Encode(std::string(320, '\0'));
  // The number is the count of bytes due at the service. 320 bytes at 16 kHz are 160 samples,
  // which become 240, again 480 bytes. A rate of zero or one given as text counts as no rate, and
  // of two equal keys the last one decides, in both directions: a later "audio" makes the message
  // count, a later "noise" drops it.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {R"({"type":"audio","data":{"chunk":")" + b64 + R"("}})", 480},
      {R"({"type":"audio","data":{"chunk":")" + escaped + R"("}})", 480},
      {" {\n \"data\" : { \"sample_rate\" : 24000.0 , \"chunk\" : \"" + b64 + "\" } , \"type\" : \"audio\" }\n", 480},
      {R"({"type":"text","type":"audio","session_id":null,"timestamp":-7,"data":{"chunk":")" + b64 + R"("}})", 480},
      {R"({"type":"audio","note":"caf\u00e9 é","data":{"chunk":")" + b64 + R"("}})", 480},
      {R"({"type":"audio","data":{"chunk":")" + b64_16k + R"(","sample_rate":16000}})", 480},
      {R"({"type":"audio","data":{"chunk":")" + b64 + R"(","sample_rate":0}})", 480},
      {R"({"type":"audio","data":{"chunk":")" + b64 + R"(","sample_rate":"16000"}})", 480},
      {R"({"type":"audio","data":{"chunk":5}})", 0},
      {R"({"type":"audio","data":[")" + b64 + R"("]})", 0},
      {R"({"type":"audio","data":{"chunk":")" + b64 + R"("},"type":"noise"})", 0},
      {R"({"type":"audio","data":{"chunk":")" + b64 + R"("},"data":{}})", 0},
  };
  size_t want = 0;
  for (const auto& [text, bytes] : cases) client.SendText(text);
  for (const auto& c : cases) want += c.second;
  // A last plain one marks the end.
  client.SendText(R"({"type":"audio","data":{"chunk":")" + b64 + R"("}})");
  want += 480;
  // Accepts more than wanted, so that surplus audio ends the wait and fails below with its number,
  // not as a timeout.
  Json total = fakes_->lines().WaitFor(
      [&](const Json& j) { return j.value("recv", "") == "openai" && j.value("total", 0u) >= want; });
  ASSERT_FALSE(total.is_null());
  EXPECT_EQ(total["total"], want);
  // A wait of no length asks whether the connection has closed by now: forms that carry no usable
  // chunk must not end it.
  EXPECT_FALSE(client.WaitClosed(std::chrono::seconds(0)));
}

// A later message is bound the same way.
TEST_F(VoiceTest, AMessageThatNeverCompletesEndsTheConnection) {
  // The fixture is needed here, because the start message has to succeed against a service before
  // the stalled one follows.
  StartServer("openai", nullptr, 300ms);
  for (const auto& tc : Stalls()) {
    SCOPED_TRACE(tc.name);
    RawClient c(vs_->port());
    ASSERT_TRUE(test_support::UpgradeWebSocket(c, "/voice"));
    // Sent as a whole frame, so the first-message bound is met and the session exists when the
    // broken frame begins.
    c.Send(ClientFrame(0x81, R"({"type":"start"})"));
    ServerFrame f;
    // Passes over other text frames until the session is announced. A frame of another kind, or
    // none, ends the loop as well, which the assertion tells apart.
    do {
      f = ReadServerFrame(c, 30000);
    } while (f.op == 0x81 && f.payload.find("\"session_created\"") == std::string::npos);
    ASSERT_EQ(f.op, 0x81) << "no session_created";
    c.Send(tc.bytes);
    ExpectClosed(c);
    EXPECT_TRUE(test_support::WaitFor([&] { return vs_->server().GetSessions().empty(); }, 30s));
  }
}

TEST_F(VoiceTest, OversizedFrameEndsTheConnection) {
  StartServer("openai");
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  client.SendJSON(Json{{"type", "start"}});
  ASSERT_FALSE(client.messages().WaitFor(OfType("session_created")).is_null());
  // The chunk alone is larger than the limit, so the JSON around it does not matter to the result.
  client.SendJSON(Json{{"type", "audio"}, {"data", {{"chunk", std::string(kMaxClientFrame + 10, 'A')}}}});
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(VoiceTest, GeminiConversationEndToEnd) {
  StartServer("gemini");
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  client.SendJSON(Json{{"type", "start"}, {"data", {{"provider", "gemini"}}}});
  Json created = client.messages().WaitFor(OfType("session_created"));
  ASSERT_FALSE(created.is_null());
  // The rate that the client is told is the one this service takes, 16000 here against 24000 for
  // OpenAI, and it is added to the service's own setupComplete answer.
  EXPECT_EQ(created["data"], (Json{{"sample_rate", 16000}, {"setupComplete", Json::object()}}));
  Json conn = fakes_->lines().WaitFor([](const Json& j) { return j.value("conn", "") == "gemini"; });
  EXPECT_EQ(conn["key"], "test-gemini-key");
  Json setup = fakes_->lines().WaitFor([](const Json& j) { return j.contains("msg") && j["msg"].contains("setup"); });
  EXPECT_EQ(setup["msg"]["setup"]["tools"][0]["functionDeclarations"][0]["name"], "get_time");
  EXPECT_TRUE(setup["msg"]["setup"].contains("inputAudioTranscription"));

  // 16 kHz speech passes unchanged.
  const std::string& pcm = GetSpeech().pcm16k;
  SendSpeech(client, pcm, 16000);
  // The sum equals the speech itself: with equal rates on both sides no frame is converted, so no
  // rounding comes in.
  Json total = fakes_->lines().WaitFor(
      [&](const Json& j) { return j.value("recv", "") == "gemini" && j.value("total", 0u) == pcm.size(); });
  EXPECT_FALSE(total.is_null());
  EXPECT_EQ(total["mime"], "audio/pcm");

  Json call = client.messages().WaitFor(OfType("tool_call"));
  EXPECT_EQ(call["data"], (Json{{"id", "fc_1"}, {"input", Json::object()}, {"name", "get_time"}}));
  Json response =
      fakes_->lines().WaitFor([](const Json& j) { return j.contains("msg") && j["msg"].contains("toolResponse"); });
  // A reference into the response, which has to outlive the checks below.
  const Json& fr = response["msg"]["toolResponse"]["functionResponses"][0];
  EXPECT_EQ(fr["id"], "fc_1");
  EXPECT_FALSE(fr.contains("name"));
  Json result = client.messages().WaitFor(OfType("tool_result"));
  // This service gets the result as a JSON value, where the OpenAI one gets it as text.
  EXPECT_EQ(fr["response"], result["data"]["result"]);
  Json end = client.messages().WaitFor(OfType("turn_end"));
  EXPECT_EQ(end["data"], (Json{{"turnComplete", true}}));
  size_t audio_bytes = 0;
  for (const auto& m : client.messages().Snapshot()) {
    if (m.value("type", "") == "audio_delta") audio_bytes += AudioBytes(m);
  }
  // The input goes up at 16 kHz but the reply comes at 24 kHz, so the count is compared with the
  // other recording.
  EXPECT_EQ(audio_bytes, GetSpeech().pcm24k.size());
  EXPECT_FALSE(client.messages()
                   .WaitFor([](const Json& j) {
                     return j.value("type", "") == "transcript" && j["data"].value("content", "") == "It is noon.";
                   })
                   .is_null());

  // The user's words, transcribed by the service, are in the thread.
  std::string thread = Sessions()[0]["thread_id"];
  // Waits for a single message, the user's; the reply's transcript is checked on the client's side
  // above.
  auto saved = WaitMessages(thread, 1);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (Json{{"role", "user"}, {"content", "what time is it"}}));

  // Interrupt: the service's "interrupted" emits nothing; its goAway is an error.
  client.SendJSON(Json{{"type", "control"}, {"data", {{"action", "interrupt"}}}});
  // The service's notice has no code or text of its own form, so the server supplies the code and
  // writes the notice's fields into the message.
  Json err = client.messages().WaitFor(OfType("error"));
  EXPECT_EQ(err["data"], (Json{{"code", "go_away"}, {"message", "Server requested disconnect: map[timeLeft:50s]"}}));
  // end_session closes the upstream; the client connection stays open.
  client.SendJSON(Json{{"type", "control"}, {"data", {{"action", "end_session"}}}});
  // A message to a session whose upstream has ended must neither fail the server nor drop the
  // client, as the listing of one session then shows.
  client.SendJSON(Json{{"type", "text"}, {"data", {{"content", "still there?"}}}});
  EXPECT_EQ(Sessions().size(), 1u);
  client.Close();
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(VoiceTest, TelephonyModeRelaysRawAudio) {
  StartServer("openai");
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  const std::string& pcm = GetSpeech().pcm16k;
  // Binary frames of 20 ms at 16 kHz; the first selects telephony mode.
  for (size_t i = 0; i < pcm.size(); i += 640) client.SendBinary(pcm.substr(i, 640));
  Json listing;
  // The mode is chosen when the first binary frame is handled, not when the connection opens, so
  // the listing is polled for up to about two seconds.
  for (int i = 0; i < 200; ++i) {
    listing = Sessions();
    if (!listing.empty() && listing[0]["provider"] == "openai-realtime-telephony") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(listing[0]["provider"], "openai-realtime-telephony");
  // The reply comes back as binary 16 kHz frames: each 4800-byte piece at
  // 24 kHz becomes 3200 bytes.
  Json transcript = client.messages().WaitFor(
      [](const Json& j) { return j.value("event", "") == "transcript" && j.value("role", "") == "assistant"; });
  ASSERT_FALSE(transcript.is_null());
  EXPECT_EQ(transcript["content"], "It is noon.");
  EXPECT_EQ(transcript["session_id"], listing[0]["id"]);
  EXPECT_EQ(transcript.size(), 4u);
  size_t binary = 0, frames = 0;
  for (const auto& m : client.messages().Snapshot()) {
    if (!m.contains("binary")) continue;
    ++frames;
    binary += m["binary"].get<size_t>();
  }
  // The reply comes in pieces of 4800 bytes and each is converted alone, so the rest is rounded on
  // its own. For 10000 bytes: two full pieces and 400 bytes, three frames in all; 200 samples * 2
  // / 3 is 133, so the sum is 2 * 3200 + 266 = 6666.
  size_t full = GetSpeech().pcm24k.size() / 4800, rest = GetSpeech().pcm24k.size() % 4800;
  EXPECT_EQ(frames, full + (rest ? 1 : 0));
  EXPECT_EQ(binary, full * 3200 + (rest / 2 * 2 / 3) * 2);
  Json ev = vs_->bus_events().WaitFor([](const Json& j) { return j.value("type", "") == "realtime_telephony_event"; });
  // These events come with the debug level, below what an ordinary listener needs to show.
  EXPECT_EQ(ev["level"], "debug");
  // {"event":"stop"} ends the call.
  client.SendJSON(Json{{"event", "stop"}});
  EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
}  // namespace tolvex::realtime::testing

namespace tolvex::realtime::testing {
namespace {

TEST_F(VoiceTest, RefusedUpstreamIsReportedWithoutTheKey) {
  // An HTTP server that is no WebSocket endpoint refuses every handshake.
  http::Router router;
  router.Handle("/", [](http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); });
  http::Server plain(router.AsHandler());
  // Port 0 lets the system pick a free one, which Port() then tells; it is known once Listen has
  // succeeded.
  ASSERT_FALSE(plain.Listen("127.0.0.1:0"));
  plain.Start();
  std::string base = "ws://127.0.0.1:" + std::to_string(plain.Port());
  // Replaces the addresses that SetUp wrote, before a server is started that would use them. The
  // fakes keep running but get no connection.
  env_.Set("OPENAI_REALTIME_URL", base);
  env_.Set("GEMINI_LIVE_URL", base);
  std::mutex mu;
  std::string logged;
  // The server logs from its own threads, so the text is guarded by a mutex. The sink holds
  // references to both locals and has to be taken out before they go.
  log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard lk(mu);
    logged.append(line);
  });
  struct Case {
    std::string provider, message;
  } cases[] = {
      // The status once, then what the refusal's body says.
      {"openai", "failed to connect to OpenAI Realtime API: websocket: bad handshake (HTTP 404): 404 page not found"},
      {"gemini", "failed to connect to Gemini Live API: websocket: bad handshake (HTTP 404): 404 page not found"},
  };
  for (const auto& c : cases) {
    StartServer(c.provider);
    VoiceClient client(vs_->port());
    ASSERT_TRUE(client.ok());
    client.SendJSON(Json{{"type", "start"}});
    Json err = client.messages().WaitFor(OfType("error"));
    EXPECT_EQ(err["data"]["error"], c.message);
    EXPECT_TRUE(client.WaitClosed());
    // Taking the server down inside the loop also means that no thread of it is still logging when
    // the text is read.
    vs_.reset();
  }
  // From here on nothing writes to the text, so the searches below can read it without the lock.
  log::SetSinkForTesting(nullptr);
  plain.Stop();
  EXPECT_NE(logged.find("OpenAI Realtime connection failed: websocket: bad handshake (HTTP 404): 404 page not found\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Connection failed: websocket: bad handshake (HTTP 404): 404 page not found\n"),
            std::string::npos)
      << logged;
  // The refusal passes through two layers that could both add the status; it may stand there once.
  // The keys must appear nowhere in the log, neither from an address nor from a header.
  EXPECT_EQ(logged.find("(HTTP 404) (HTTP 404)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("test-gemini-key"), std::string::npos);
  EXPECT_EQ(logged.find("test-openai-key"), std::string::npos);
}

// A voice service that goes away mid-conversation: the client is told why
// and the session ends instead of relaying audio into nothing.
TEST_F(VoiceTest, UpstreamThatEndsEndsTheSession) {
  // A second set of fakes that drops its connections once the speech has reached the threshold. It
  // is local to the test, so the loop must take down each server before the fakes go at the end.
  FakeServices dropping({"--threshold", std::to_string(GetSpeech().pcm16k.size() / 2), "--drop"});
  ASSERT_TRUE(dropping.ok());
  PointServicesAt(env_, dropping);
  struct Case {
    std::string provider;
    bool telephony;
    // The prefix has to open the message and names the service; the cause may stand anywhere after
    // it, since the words around it are the transport's.
    std::string prefix, cause;
  } cases[] = {
      {"openai", false, "OpenAI Realtime connection ended: ", "abnormal closure"},
      {"gemini", false, "Gemini Live connection ended: ", "service restarting"},
      {"standard", false, "speech-to-text connection ended: ", "abnormal closure"},
      {"openai", true, "OpenAI Realtime connection ended: ", "abnormal closure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + (c.telephony ? " telephony" : ""));
    StartServer(c.provider);
    VoiceClient client(vs_->port());
    ASSERT_TRUE(client.ok());
    Json err;
    if (c.telephony) {
      const std::string& pcm = GetSpeech().pcm16k;
      for (size_t i = 0; i < pcm.size(); i += 640) client.SendBinary(pcm.substr(i, 640));
      // The telephony form has the code and message at the top level, while the other one puts
      // them under "data".
      err = client.messages().WaitFor([](const Json& j) { return j.value("event", "") == "error"; });
      ASSERT_FALSE(err.is_null());
      EXPECT_EQ(err["code"], "upstream_closed");
      EXPECT_EQ(err["message"].get<std::string>().rfind(c.prefix, 0), 0u) << err.dump();
      EXPECT_NE(err["message"].get<std::string>().find(c.cause), std::string::npos) << err.dump();
    } else {
      client.SendJSON(Json{{"type", "start"}});
      ASSERT_FALSE(client.messages().WaitFor(OfType("session_created")).is_null());
      // One session is listed before the speech is sent, which gives the empty listing at the end
      // its meaning.
      ASSERT_EQ(Sessions().size(), 1u);
      SendSpeech(client, GetSpeech().pcm16k, 16000);
      err = client.messages().WaitFor(OfType("error"));
      ASSERT_FALSE(err.is_null());
      EXPECT_EQ(err["data"]["code"], "upstream_closed");
      std::string message = err["data"]["message"];
      EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
      EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    }
    EXPECT_TRUE(client.WaitClosed());
    Json listed = Sessions();
    // The client's close and the removal of the session are two steps, so the listing gets up to
    // about five seconds to become empty.
    for (int i = 0; i < 200 && !listed.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      listed = Sessions();
    }
    EXPECT_EQ(listed, Json::array());
    EXPECT_FALSE(vs_->bus_events()
                     .WaitFor([](const Json& j) { return j.value("type", "") == "realtime_session_closed"; })
                     .is_null());
    // Ended before the next case, so that its listing and its bus events start from nothing.
    vs_.reset();
  }
}

// A voice service that ends the session itself with a normal close: the
// session ends, and the client hears of no error (its page shows the call
// as disconnected, not failed).
TEST_F(VoiceTest, UpstreamThatClosesNormallyEndsTheSessionWithoutAnError) {
  FakeServices ending({"--threshold", std::to_string(GetSpeech().pcm16k.size() / 2), "--end"});
  ASSERT_TRUE(ending.ok());
  PointServicesAt(env_, ending);
  // The second name is the fake's own for the connection that ends. In the standard pipeline that
  // is the speech-to-text one, as it is the one that receives the speech.
  for (const auto& [provider, service] : std::vector<std::pair<std::string, std::string>>{
           {"openai", "openai"}, {"gemini", "gemini"}, {"standard", "stt"}}) {
    SCOPED_TRACE(provider);
    StartServer(provider);
    VoiceClient client(vs_->port());
    ASSERT_TRUE(client.ok());
    client.SendJSON(Json{{"type", "start"}});
    ASSERT_FALSE(client.messages().WaitFor(OfType("session_created")).is_null());
    SendSpeech(client, GetSpeech().pcm16k, 16000);
    // The close is waited for first, so the snapshot below holds all that the client was sent and
    // an error that came late can't be missed.
    EXPECT_TRUE(client.WaitClosed());
    // Shows that the service did end the session; without it a connection lost for another reason
    // would pass as well.
    EXPECT_FALSE(ending.lines().WaitFor([&](const Json& j) { return j.value("dropped", "") == service; }).is_null());
    for (const auto& m : client.messages().Snapshot()) EXPECT_NE(m.value("type", ""), "error") << m.dump();
    vs_.reset();
  }
}

TEST_F(VoiceTest, InvalidFirstFrameIsIgnoredLaterOnesEndTheConnection) {
  StartServer("openai");
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  // Valid JSON but a string, not an object. As the first frame it starts a session with the
  // configured provider, the same as a start message without data.
  client.SendJSON("not an object");
  ASSERT_FALSE(client.messages().WaitFor(OfType("session_created")).is_null());
  // A timestamp that is not an integer makes a message invalid.
  client.SendJSON(Json{{"type", "start"}, {"timestamp", 1.5}});
  EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
}  // namespace tolvex::realtime::testing
