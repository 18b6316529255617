// The standard pipeline end to end: the speech-to-text fake hears the
// espeak sentence, a fake /chat answers with the chat event stream, and the
// text-to-speech fake's audio reaches the client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>

#include "platform/http_client.h"
#include "platform/ids.h"
#include "realtime/harness.h"
#include "realtime/section/section.h"
#include "realtime/standard_adapter.h"

namespace tolvex::realtime::testing {
namespace {

// The shell's && chain exits with 0 only when all three programs are found.
bool HaveTools() {
  return std::system("command -v node >/dev/null && command -v espeak-ng >/dev/null && command -v sox >/dev/null") == 0;
}

// One server-sent event: a data line, then the blank line that ends the event.
std::string Event(Json j) { return "data: " + json::Marshal(j) + "\n\n"; }

// A stand-in for the server's own /chat.
class FakeChat {
 public:
  // hold: after the first content event, wait until the client goes away.
  explicit FakeChat(bool hold = false) : hold_(hold) {
    router_.Handle("/chat", [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    http_ = std::make_unique<http::Server>(router_.AsHandler());
    http_->Listen("127.0.0.1:0");
    http_->Start();
  }
  ~FakeChat() { http_->Stop(); }
  int port() const { return http_->Port(); }
  Collector& requests() { return requests_; }
  // Set on the fake server's handler thread and polled by the test thread, hence atomic.
  std::atomic<bool> client_gone{false};

 private:
  // Plays one of three scripts: with hold_ it stalls after one sentence, for the espeak sentence
  // it plays a full turn with a tool call, and for any other message it gives a short typed
  // answer. The request is recorded before the first event, so a test can wait for it while the
  // reply is still running.
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Json body;
    json::Parse(r.body, &body);
    requests_.Add(Json{{"body", body}, {"key", r.headers.Get("X-API-Key")}, {"accept", r.headers.Get("Accept")}});
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    // Flushes after every event so that the reader gets them one at a time, as from a live stream,
    // and not as one block at the end.
    auto send = [&](Json j) {
      w.Write(Event(std::move(j)));
      w.Flush();
    };
    send({{"type", "start"}, {"content", ""}, {"timestamp", 1}});
    if (hold_) {
      send({{"type", "content"}, {"content", "Thinking about it."}, {"timestamp", 2}});
      r.ctx.Wait();
      client_gone = true;
      return;
    }
    if (body.value("message", "") != "what time is it") {
      send({{"type", "content"}, {"content", "Typed answer."}, {"timestamp", 2}});
      send({{"type", "done"}, {"content", ""}, {"timestamp", 3}});
      return;
    }
    // The sentence is split over two events, so the reader has to join them before it can speak
    // "Let me check." as a whole.
    send({{"type", "content"}, {"content", "Let me "}, {"timestamp", 2}});
    send({{"type", "content"}, {"content", "check."}, {"timestamp", 2}});
    send({{"type", "tool_call"},
          {"tool_name", "get_tasks"},
          {"tool_display_name", "Tasks"},
          {"tool_id", "t1"},
          {"content", ""},
          {"timestamp", 3}});
    send({{"type", "tool_use"}, {"tool_id", "t1"}, {"tool_input", {{"x", 1}}}, {"timestamp", 3}});
    // A tool result far beyond 64 KiB must not end the spoken reply.
    send({{"type", "tool_result"}, {"tool_id", "t1"}, {"content", std::string(200 * 1024, 'r')}, {"timestamp", 4}});
    // A second start follows the tool result: the reply goes on in the same stream, and only the
    // done event ends it.
    send({{"type", "start"}, {"content", ""}, {"timestamp", 5}});
    send({{"type", "content"}, {"content", "You have 3 tasks."}, {"timestamp", 6}});
    send({{"type", "done"}, {"content", ""}, {"timestamp", 7}});
  }

  bool hold_;
  Collector requests_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
};

class StandardTest : public ::testing::Test {
 protected:
  // GetSpeech runs only when the tools are there. The skip comes before any child or server is
  // started, and TearDown then merely resets empty pointers.
  void SetUp() override {
    if (!HaveTools() || !GetSpeech().ok) GTEST_SKIP() << "node, espeak-ng or sox missing";
    fakes_ = std::make_unique<FakeServices>(
        std::vector<std::string>{"--threshold", std::to_string(GetSpeech().pcm16k.size() / 2)});
    ASSERT_TRUE(fakes_->ok());
    PointServicesAt(env_, *fakes_);
    env_.Set("AGENT_API_KEY", "agent-key");
  }
  void TearDown() override {
    // The voice server goes first because it is the one connected to the other two; stopping them
    // under it would make its sessions fail during shutdown.
    vs_.reset();
    chat_.reset();
    fakes_.reset();
  }
  // The chat fake must exist before PORT can be set, since its port is known only once it listens.
  // No ChatSelfCaller is passed to the server, so PORT is what leads its chat request to the fake.
  void Start(bool hold = false) {
    chat_ = std::make_unique<FakeChat>(hold);
    env_.Set("PORT", std::to_string(chat_->port()));
    vs_ = std::make_unique<VoiceServer>();
    vs_->cfg.section<realtime::RealtimeConfig>()->provider = "standard";
  }
  test_support::ScopedEnv env_;  // put back once the server is down
  std::unique_ptr<FakeServices> fakes_;
  std::unique_ptr<FakeChat> chat_;
  std::unique_ptr<VoiceServer> vs_;
};

TEST_F(StandardTest, SpokenTurnThroughChatAndSpeech) {
  Start();
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  client.SendJSON(Json{{"type", "start"}, {"data", {{"provider", "standard"}}}});
  Json created = client.messages().WaitFor(OfType("session_created"));
  ASSERT_FALSE(created.is_null());
  EXPECT_EQ(created["data"]["sample_rate"], 16000);
  EXPECT_EQ(created["data"]["provider"], "standard");
  EXPECT_EQ(created["data"]["mode"], "ws_stt+sse_llm+ws_tts");
  std::string thread = created["data"]["thread_id"];

  const std::string& pcm = GetSpeech().pcm16k;
  // 640 bytes are 320 samples, or 20 ms of sound at 16 kHz.
  for (const auto& chunk : Frames(pcm, 640)) {
    client.SendJSON(Json{{"type", "audio"}, {"data", {{"chunk", chunk}, {"sample_rate", 16000}}}});
  }
  Json stt = fakes_->lines().WaitFor([](const Json& j) { return j.value("conn", "") == "stt"; });
  EXPECT_EQ(stt["key"], "test-eleven-key");
  EXPECT_EQ(stt["query"],
            "?model_id=scribe_v2&commit_strategy=vad&audio_format=pcm_16000&vad_silence_threshold_secs=0.6&encoding="
            "pcm_s16le");
  // The fake logs a running total, so this waits for the line where it equals the size of the
  // whole sample.
  Json heard = fakes_->lines().WaitFor(
      [&](const Json& j) { return j.value("recv", "") == "stt" && j.value("total", 0u) == pcm.size(); });
  ASSERT_FALSE(heard.is_null()) << "the speech reaches the recogniser unchanged";
  // The braces make a JSON array of two strings, not an object, because neither element is itself
  // a pair.
  EXPECT_EQ(heard["keys"], (Json{"audio_base_64", "message_type"}));

  Json end = client.messages().WaitFor(OfType("turn_end"));
  ASSERT_FALSE(end.is_null());
  EXPECT_EQ(end["data"], Json::object());

  // The chat request of the turn.
  Json req = chat_->requests().WaitFor([](const Json&) { return true; });
  EXPECT_EQ(req["key"], "agent-key");
  EXPECT_EQ(req["accept"], "text/event-stream");
  // Compares the whole body, so an extra field fails as surely as a missing one. The thread must
  // be the one announced in session_created.
  EXPECT_EQ(req["body"], (Json{{"message", "what time is it"},
                               {"thread_id", thread},
                               {"stream", true},
                               {"source", "voice"},
                               {"system", kVoiceModeRules}}));

  // Event order: partial, turn start, user words, the first sentence's audio,
  // the tool call and result, the second sentence's audio, then the reply.
  auto msgs = client.messages().Snapshot();
  // Messages are kept in order of arrival and turn_end has already been seen, so the snapshot
  // holds the complete turn.
  std::vector<std::string> order;
  for (const auto& m : msgs) {
    std::string t = m.value("type", "");
    if (t == "audio_delta") {
      EXPECT_EQ(m["data"]["sample_rate"], 24000);
      // How many chunks a sentence's audio comes in does not matter here: a run of audio_delta
      // counts as one entry, while the sample rate is still checked on every chunk.
      if (!order.empty() && order.back() == "audio_delta") continue;
    }
    if (t == "transcript")
      t += std::string(":") + m["data"].value("role", "") + (m["data"].value("partial", false) ? ":partial" : "");
    order.push_back(t);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"session_created", "transcript:user:partial", "turn_start",
                                             "transcript:user", "audio_delta", "tool_call", "tool_result",
                                             "audio_delta", "transcript:assistant", "audio_complete", "turn_end"}));
  for (const auto& m : msgs) {
    std::string t = m.value("type", "");
    if (t == "tool_call") {
      // The input is null because the chat stream sends it later, in its tool_use event. Likewise
      // the result below is null: the client learns that the tool finished but does not receive
      // the 200 KiB of content.
      EXPECT_EQ(m["data"], (Json{{"id", "t1"}, {"input", nullptr}, {"name", "get_tasks"}}));
    }
    if (t == "tool_result") {
      EXPECT_EQ(m["data"], (Json{{"call_id", "t1"}, {"name", ""}, {"result", nullptr}}));
    }
    if (t == "transcript" && m["data"]["role"] == "assistant") {
      // The content pieces are joined exactly as they came, so there is no space between the two
      // sentences.
      EXPECT_EQ(m["data"]["content"], "Let me check.You have 3 tasks.");
    }
    if (t == "audio_complete") {
      EXPECT_EQ(m["data"], (Json{{"source", "standard_voice"}}));
    }
  }

  // Each speech session got its sentence and the end of input. The fake logs
  // what it received on its own schedule: wait for the second end of input.
  auto tts_end = [](const Json& l) { return l.value("recv", "") == "tts" && l["msg"].value("text", "x") == ""; };
  ASSERT_FALSE(fakes_->lines().WaitFor(tts_end).is_null());
  // Starts just past the first match; from the beginning the wait would find the same line again
  // and return at once.
  ASSERT_FALSE(fakes_->lines().WaitFor(tts_end, fakes_->lines().IndexOf(tts_end) + 1).is_null());
  auto lines = fakes_->lines().Snapshot();
  std::vector<std::string> spoken;
  size_t ends = 0;
  for (const auto& l : lines) {
    if (l.value("recv", "") != "tts") continue;
    const Json& m = l["msg"];
    if (m.value("text", "x") == "") ++ends;
    // Only messages that ask for generation carry a sentence, which leaves out the opening message
    // with its single space and the empty end marker. Each sentence is sent with a trailing space.
    if (m.value("try_trigger_generation", false)) spoken.push_back(m["text"]);
  }
  EXPECT_EQ(spoken, (std::vector<std::string>{"Let me check. ", "You have 3 tasks. "}));
  EXPECT_EQ(ends, 2u);
  Json tts = fakes_->lines().WaitFor([](const Json& j) { return j.value("conn", "") == "tts"; });
  EXPECT_EQ(tts["path"], "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM/stream-input");
  EXPECT_EQ(tts["query"], "?model_id=eleven_turbo_v2_5&output_format=pcm_24000&inactivity_timeout=60");

  // A typed turn afterwards; an empty text is ignored.
  size_t mark = client.messages().size();
  client.SendJSON(Json{{"type", "text"}, {"data", {{"content", ""}}}});
  // Refused while the spoken turn is still winding down: sent again then.
  auto typed = [](const Json& j) {
    return j.value("type", "") == "transcript" && j["data"].value("content", "") == "and tomorrow?";
  };
  // Up to 50 tries of one second each; the user transcript that echoes the text shows that it was
  // accepted.
  for (int i = 0; i < 50; ++i) {
    client.SendJSON(Json{{"type", "text"}, {"data", {{"content", "and tomorrow?"}}}});
    if (!client.messages().WaitFor(typed, mark, std::chrono::seconds(1)).is_null()) break;
  }
  Json typed_end = client.messages().WaitFor(OfType("turn_end"), mark);
  ASSERT_FALSE(typed_end.is_null());
  Json typed_reply = client.messages().WaitFor(
      [](const Json& j) {
        return j.value("type", "") == "transcript" && j["data"].value("content", "") == "Typed answer.";
      },
      mark);
  EXPECT_FALSE(typed_reply.is_null());
  // One request for the spoken turn and one for the typed one: neither the empty text nor a
  // refused attempt may reach the chat.
  EXPECT_EQ(chat_->requests().size(), 2u);
}

TEST_F(StandardTest, ClosingTheConnectionEndsTheTurn) {
  Start(/*hold=*/true);
  {
    VoiceClient client(vs_->port());
    ASSERT_TRUE(client.ok());
    client.SendJSON(Json{{"type", "start"}});
    ASSERT_FALSE(client.messages().WaitFor(OfType("session_created")).is_null());
    client.SendJSON(Json{{"type", "text"}, {"data", {{"content", "hi"}}}});
    // Waits until the chat request is under way, so that the close really interrupts a running
    // turn.
    ASSERT_FALSE(chat_->requests().WaitFor([](const Json&) { return true; }).is_null());
    client.Close();
  }
  // The chat request is abandoned and the session's workers are joined: the
  // server's Stop (which waits for every connection handler) returns.
  vs_->server().Stop();
  EXPECT_TRUE(vs_->server().GetSessions().empty());
  // The flag is set on another thread, possibly after Stop has returned, so it is polled for up to
  // 400 times 25 ms, or 10 seconds.
  for (int i = 0; i < 400 && !chat_->client_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(chat_->client_gone);
}

TEST_F(StandardTest, TelephonyOutputFollowsTheSpeechRate) {
  Start();
  // The section's tts is given a value first, because the next line writes through it.
  vs_->cfg.section<realtime::RealtimeConfig>()->tts = realtime::TTSConfig{};
  vs_->cfg.section<realtime::RealtimeConfig>()->tts->sample_rate = 16000;
  VoiceClient client(vs_->port());
  ASSERT_TRUE(client.ok());
  const std::string& pcm = GetSpeech().pcm16k;
  // The client sends raw PCM in binary frames with no start message before them, and the server
  // answers in the telephony form: binary audio, and JSON keyed by "event" instead of "type".
  for (size_t i = 0; i < pcm.size(); i += 640) client.SendBinary(pcm.substr(i, 640));
  // The assistant's transcript follows its audio, so once it is here the snapshot below holds all
  // the frames.
  Json transcript = client.messages().WaitFor(
      [](const Json& j) { return j.value("event", "") == "transcript" && j.value("role", "") == "assistant"; });
  ASSERT_FALSE(transcript.is_null());
  // The speech service speaks 16 kHz here: frames pass at their own size.
  size_t frames = 0;
  for (const auto& m : client.messages().Snapshot()) {
    if (!m.contains("binary")) continue;
    ++frames;
    // 9600 bytes are 4800 samples, or 300 ms at 16 kHz; the four frames make 1.2 seconds in all.
    EXPECT_EQ(m["binary"], 9600);
  }
  EXPECT_EQ(frames, 4u);
  Json tts = fakes_->lines().WaitFor([](const Json& j) { return j.value("conn", "") == "tts"; });
  EXPECT_EQ(tts["query"], "?model_id=eleven_turbo_v2_5&output_format=pcm_16000&inactivity_timeout=60");
  client.SendJSON(Json{{"event", "stop"}});
  EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
}  // namespace tolvex::realtime::testing

namespace tolvex::realtime::testing {
namespace {

// Drives the two speech clients directly against the service fakes, with neither chat nor voice
// server started. An Error tests false when there is none, so EXPECT_FALSE on a call means that it
// succeeded.
TEST_F(StandardTest, SpeechClientsAfterClose) {
  realtime::STTConfig stt_cfg;
  stt_cfg.language = "en";
  auto stt = ElevenLabsRealtimeSTT::New(stt_cfg);
  ASSERT_TRUE(stt.ok()) << stt.error().message();
  EXPECT_EQ(stt.value()->model(), "scribe_v2");
  // The language code is appended only when one is set; the spoken turn above sets none, and its
  // query ends at the encoding.
  EXPECT_NE(stt.value()->EndpointTarget().find("&encoding=pcm_s16le&language_code=en"), std::string::npos);
  EXPECT_FALSE(stt.value()->SendAudio(""));  // nothing sent
  EXPECT_FALSE(stt.value()->Close());
  // Closing again is no error, but sending afterwards must report one and not drop the audio
  // silently.
  EXPECT_FALSE(stt.value()->Close());
  Error err = stt.value()->SendAudio("ab");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "WebSocket not connected");

  realtime::TTSConfig tts_cfg;
  tts_cfg.stability = 0;  // zero keeps the default
  tts_cfg.sample_rate = 16000;
  auto tts = ElevenLabsRealtimeTTS::New(tts_cfg);
  ASSERT_TRUE(tts.ok()) << tts.error().message();
  EXPECT_EQ(tts.value()->GetSampleRate(), 16000);
  Json opening = fakes_->lines().WaitFor(
      [](const Json& j) { return j.value("recv", "") == "tts" && j["msg"].contains("voice_settings"); });
  // The stability of 0 set above comes out as 0.5, so a zero is read as unset and cannot be
  // requested as a value.
  EXPECT_EQ(opening["msg"]["voice_settings"], (Json{{"similarity_boost", 0.75}, {"speed", 1}, {"stability", 0.5}}));
  EXPECT_EQ(opening["msg"]["text"], " ");
  EXPECT_FALSE(tts.value()->SendText(""));
  EXPECT_FALSE(tts.value()->Close());
  EXPECT_FALSE(tts.value()->Close());
  EXPECT_FALSE(tts.value()->Finish());  // closed: returns at once, writes nothing
  EXPECT_EQ(tts.value()->SendText("x").message(), "WebSocket not connected");
  EXPECT_EQ(tts.value()->Flush().message(), "WebSocket not connected");
  // The audio queue has ended.
  EXPECT_FALSE(tts.value()->AudioChunks().Pop());
}

}  // namespace
}  // namespace tolvex::realtime::testing
