/*
 * Runs a voice conversation as a chain: audio goes to a streaming speech-to-text client, its
 * committed transcripts become chat requests, and the streamed reply is cut into segments that a
 * text-to-speech session turns into audio events. One loop thread consumes transcripts and runs
 * their turns itself, while typed text and the early opening of a speech session run on workers.
 * Each speech session has a forwarder thread that moves its audio into the event queue. The
 * processing_ flag admits one turn at a time, and proc_mu_ guards it together with the prewarmed
 * and current speech sessions. Closing raises closed_ first, then cancels and wakes whatever may
 * be waiting; the destructor joins the threads afterwards.
 */
#include "realtime/standard_adapter.h"

#include "platform/log.h"
#include "platform/unicode.h"
#include "realtime/adapter.h"
#include "realtime/audio.h"
#include "realtime/section/section.h"

namespace tolvex::realtime {

// Goes out as the "system" field of every chat request, since the reply is read aloud and markup
// would be spoken or lost.
const char* const kVoiceModeRules =
    "You are currently in a VOICE conversation. Your response will be converted to speech and played as audio.\n"
    "\n"
    "IMPORTANT voice mode rules:\n"
    "- Respond naturally and conversationally, as if speaking to someone\n"
    "- Do NOT use markdown formatting, bullet points, numbered lists, headers, or code blocks\n"
    "- Do NOT use special characters like asterisks, dashes for lists, or brackets\n"
    "- Keep responses concise and to the point \u2014 spoken responses should be brief\n"
    "- Use natural speech patterns: \"You have 7 tasks. 4 are pending and 3 are completed.\" instead of formatted "
    "lists\n"
    "- If listing items, use natural language: \"The pending ones are: review project documentation, send weekly "
    "status report, and the two dummy tasks.\"\n"
    "- Avoid saying things like \"here's a list\" and then formatting it \u2014 just say it naturally";

// Returns the byte index of the last byte of the best cut mark, or -1 to keep buffering. The
// caller cuts at index + 1, so a multi-byte dash is never split: in "a – b" the dash fills bytes 2
// to 4 and 4 is recorded.
int64_t FindLastFlushPoint(std::string_view text, size_t min_length) {
  int64_t last_sentence = -1, last_clause = -1;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = unicode::DecodeRune(text, &i);
    size_t end = i;
    bool has_next = i < text.size();
    char32_t next = 0;
    if (has_next) {
      size_t j = i;
      next = unicode::DecodeRune(text, &j);
    }
    (void)start;
    // The following character decides whether this is a sentence end: "Hi. Bye" yields 2, while
    // the dot in "3.14" is followed by a digit and is passed over. A mark at the very end of the
    // text counts too.
    if (c == '.' || c == '!' || c == '?' || c == '\n') {
      if (!has_next || unicode::IsSpace(next) || unicode::IsUpper(next)) last_sentence = static_cast<int64_t>(end) - 1;
    } else if (c == ',' || c == ';' || c == ':' || c == 0x2013 || c == 0x2014) {
      // Unlike a sentence mark, a clause mark at the end of the text does not count; it needs a
      // following space, which keeps "10:30" and "1,000" whole.
      if (has_next && unicode::IsSpace(next)) last_clause = static_cast<int64_t>(end) - 1;
    }
  }
  // A sentence end wins at any length, even when a clause mark comes later. The minimum applies to
  // clause cuts only and is measured in bytes of the whole text: "Hello, world" has 12, so with a
  // minimum of 40 it gives -1.
  if (last_sentence >= 0) return last_sentence;
  if (last_clause < 0 || text.size() < min_length) return -1;
  return last_clause;
}

// One speech session with the thread that drains its audio. The forwarder uses a raw pointer to
// tts, so it must be joined before this is destroyed; destroying a joinable std::thread would also
// terminate the process.
struct StandardVoiceAdapter::Speech {
  std::unique_ptr<StreamingTTSProvider> tts;
  int rate = 24000;
  std::thread forwarder;
};

// Fails only when speech-to-text cannot be created. A text-to-speech failure here is merely
// logged, because OpenSpeech tries again when a turn needs a session.
Result<std::unique_ptr<Adapter>> NewStandardVoiceAdapter(std::shared_ptr<Session> session, const AdapterDeps& deps) {
  const config::AgentConfig& cfg = deps.cfg;
  std::shared_ptr<services::ChatSelfCaller> chat = deps.chat;
  log::Printf("🎤 [STANDARD] Creating Standard Voice adapter (WS STT + SSE LLM + WS TTS)...");
  std::optional<realtime::STTConfig> stt_cfg;
  std::optional<realtime::TTSConfig> tts_cfg;
  if (cfg.section<realtime::RealtimeConfig>()) {
    stt_cfg = cfg.section<realtime::RealtimeConfig>()->stt;
    tts_cfg = cfg.section<realtime::RealtimeConfig>()->tts;
  }
  auto stt = NewStreamingSTTProvider(stt_cfg);
  if (!stt.ok()) return Error::Wrap("failed to create streaming STT provider", stt.error());
  log::Printf("🎤 [STANDARD] Streaming STT provider initialized (WebSocket)");
  log::Printf("🎤 [STANDARD] TTS config validated (WebSocket per turn)");

  std::unique_ptr<StandardVoiceAdapter> a(new StandardVoiceAdapter());
  a->session_ = session;
  a->stt_ = std::move(stt.value());
  a->tts_cfg_ = tts_cfg;
  a->chat_ = chat ? std::move(chat) : services::NewLoopbackChatCaller();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  a->ctx_ = ctx;
  a->cancel_ = cancel;
  // Both queues share one notifier, which lets a single loop sleep on partial and committed
  // transcripts together. It is set before the loop thread starts.
  a->stt_->Transcripts().SetNotifier(a->notifier_);
  a->stt_->PartialTranscripts().SetNotifier(a->notifier_);
  // The threads keep a plain pointer, which stays valid when the unique_ptr is moved to the
  // caller; the destructor joins them before the members go away.
  StandardVoiceAdapter* raw = a.get();
  a->loop_ = std::thread([raw] { raw->TranscriptLoop(); });
  a->Emit("session_created", json::Json{{"session_id", session->ID()},
                                        {"thread_id", session->ThreadID()},
                                        {"provider", "standard"},
                                        {"mode", "ws_stt+sse_llm+ws_tts"}});
  a->workers_.Spawn([raw] {
    auto tts = NewStreamingTTSProvider(raw->tts_cfg_);
    if (!tts.ok()) {
      log::Printf("🎤 [STANDARD] Failed to pre-warm TTS: {}", tts.error().message());
      return;
    }
    // Close raises closed_ before it takes this lock. Either this worker sees the flag and closes
    // the new session itself, or it stores the session in time for Close to find it.
    std::lock_guard lk(raw->proc_mu_);
    if (raw->closed_.load()) {
      tts.value()->Close();
      return;
    }
    raw->prewarmed_ = std::move(tts.value());
    log::Printf("🎤 [STANDARD] TTS pre-warmed");
  });
  log::Printf("✅ Standard Voice adapter created (session: {}, thread: {})", session->ID(), session->ThreadID());
  return std::unique_ptr<Adapter>(std::move(a));
}

// Close must come first, as the joins wait for threads that leave on closed_, the cancelled
// context or the closed sessions.
StandardVoiceAdapter::~StandardVoiceAdapter() {
  Close();
  if (loop_.joinable()) loop_.join();
  workers_.JoinAll();
}

Error StandardVoiceAdapter::Close() {
  // The exchange lets only the first caller do the work, so an explicit Close followed by the
  // destructor is harmless.
  if (closed_.exchange(true)) return {};
  // Ends the running turn too: its chat request is cancelled, its speech
  // session closed, and its events are dropped instead of waiting on a queue
  // that nobody reads any more.
  cancel_();
  queue_.Abandon();
  notifier_->Notify();
  stt_->Close();
  std::unique_ptr<StreamingTTSProvider> pre;
  {
    // The current session is closed while the lock is held, because a turn clears current_tts_
    // under the same lock before destroying the session. The prewarmed one is moved out and can be
    // closed after the lock is released.
    std::lock_guard lk(proc_mu_);
    pre = std::move(prewarmed_);
    if (current_tts_) current_tts_->Close();
  }
  if (pre) pre->Close();
  return {};
}

void StandardVoiceAdapter::Emit(std::string type, EventData data) {
  queue_.Push(MakeEvent(session_->ID(), std::move(type), std::move(data)));
}

// Takes base64 text, decodes it into the member buffer pcm_ and hands the raw bytes on;
// undecodable input is reported and nothing is sent.
Error StandardVoiceAdapter::SendAudio(std::string_view chunk) {
  if (!Base64DecodeInto(chunk, &pcm_)) {
    return Error::Wrap("failed to decode audio", Error::New("illegal base64 data"));
  }
  return stt_->SendAudio(pcm_);
}

// An interrupt is only logged and the running turn goes on. Other actions are accepted without
// effect.
Error StandardVoiceAdapter::HandleControl(const std::string& action, const json::Json&) {
  if (action == "interrupt") log::Printf("🎤 [STANDARD] Interrupt received (noted)");
  return {};
}

// Starts a turn from typed text and returns before the reply exists. Empty text is a successful
// no-op; a turn already under way is an error.
Error StandardVoiceAdapter::SendText(const std::string& text) {
  if (text.empty()) return {};
  {
    std::lock_guard lk(proc_mu_);
    if (processing_) return Error::New("already processing a turn");
    // Claimed here rather than in the worker, so a second call arriving before the worker starts
    // is refused.
    processing_ = true;
  }
  Emit("transcript", TranscriptData{"user", text, false});
  workers_.Spawn([this, text] {
    ProcessLLMResponse(text);
    std::lock_guard lk(proc_mu_);
    processing_ = false;
  });
  return {};
}

// Takes at most one partial and one committed transcript per round. A turn runs on this thread, so
// transcripts that arrive meanwhile stay queued until it ends.
void StandardVoiceAdapter::TranscriptLoop() {
  while (!closed_.load()) {
    bool any = false;
    if (auto p = stt_->PartialTranscripts().TryPop()) {
      any = true;
      if (!unicode::TrimSpace(*p).empty()) Emit("transcript", TranscriptData{"user", *p, true});
    }
    if (closed_.load()) break;
    if (auto c = stt_->Transcripts().TryPop()) {
      any = true;
      if (!unicode::TrimSpace(*c).empty()) {
        bool run = false;
        {
          std::lock_guard lk(proc_mu_);
          // Only a turn started by SendText can hold the flag at this point, as turns of this loop
          // finish before the next transcript is taken. The transcript is then dropped, not
          // postponed.
          if (!processing_) processing_ = run = true;
        }
        if (!run) {
          log::Printf("🎤 [STANDARD] Dropping transcript (already processing): {}", unicode::Quote(*c));
        } else {
          log::Printf("🎤 [STANDARD] Committed transcript: {}", unicode::Quote(*c));
          Emit("turn_start", json::Json{{"speaker", "user"}});
          Emit("transcript", TranscriptData{"user", *c, false});
          ProcessLLMResponse(*c);
          std::lock_guard lk(proc_mu_);
          processing_ = false;
        }
      }
    }
    // Polls again until a round finds both queues empty; only then is the end of the service
    // considered or the thread put to sleep.
    if (any) continue;
    // The speech-to-text service is gone (not closed by us): what it
    // committed has been handled; unless it closed normally the client hears
    // why, and the end of the queue ends the session.
    if (Error gone = stt_->Ended(); gone && !closed_.load()) {
      if (!ClosedNormally(gone)) {
        Emit("error", ErrorData{kUpstreamClosedCode, "speech-to-text connection ended: " + gone.message()});
      }
      queue_.Close();
      return;
    }
    notifier_->Wait(&closed_);
  }
}

// Uses the prewarmed session if there is one, which the move leaves null, so later segments open
// their own.
Result<std::unique_ptr<StandardVoiceAdapter::Speech>> StandardVoiceAdapter::OpenSpeech() {
  std::unique_ptr<StreamingTTSProvider> tts;
  {
    std::lock_guard lk(proc_mu_);
    tts = std::move(prewarmed_);
  }
  if (!tts) {
    auto made = NewStreamingTTSProvider(tts_cfg_);
    if (!made.ok()) return Error::Wrap("failed to create TTS session", made.error());
    tts = std::move(made.value());
  }
  auto sp = std::make_unique<Speech>();
  sp->tts = std::move(tts);
  sp->rate = sp->tts->GetSampleRate();
  {
    std::lock_guard lk(proc_mu_);
    // If Close has already run, it could not have seen this session, so it is closed here.
    // Otherwise it is published for Close to reach.
    if (closed_.load()) {
      sp->tts->Close();
    } else {
      current_tts_ = sp->tts.get();
    }
  }
  StreamingTTSProvider* tts_raw = sp->tts.get();
  int rate = sp->rate;
  sp->forwarder = std::thread([this, tts_raw, rate] {
    std::string b64;
    while (auto chunk = tts_raw->AudioChunks().Pop(&closed_)) {
      if (closed_.load()) break;
      AudioDeltaData d;
      d.sample_rate = rate;
      Base64EncodeInto(*chunk, &d.chunk);
      Emit("audio_delta", std::move(d));
    }
  });
  return sp;
}

// Ends a segment that should be heard in full: Finish comes first, then the join waits until the
// forwarder has drained the audio, and current_tts_ is cleared before the session is destroyed.
// Leaves sp null.
void StandardVoiceAdapter::EndSegment(std::unique_ptr<Speech>& sp) {
  if (!sp) return;
  sp->tts->Finish();
  if (sp->forwarder.joinable()) sp->forwarder.join();
  {
    std::lock_guard lk(proc_mu_);
    if (current_tts_ == sp->tts.get()) current_tts_ = nullptr;
  }
  sp->tts->Close();
  sp.reset();
}

namespace {

// The four fields of a chat event that the pipeline reads; false when the
// line is not an object or one of them holds something other than text/null.
struct ChatEvent {
  std::string type, content, tool_name, tool_id;
};
bool DecodeChatEvent(std::string_view text, ChatEvent* ev) {
  json::Json j;
  if (!json::Parse(text, &j) || !j.is_object()) return false;
  auto field = [&](const char* k, std::string* out) {
    const json::Json* v = json::Find(j, k);
    // An absent or null field keeps its empty string and is valid, so
    // {"type":"done","content":null} decodes, while a numeric content rejects the whole event.
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
    return true;
  };
  return field("type", &ev->type) && field("content", &ev->content) && field("tool_name", &ev->tool_name) &&
         field("tool_id", &ev->tool_id);
}

}  // namespace

// Runs one whole turn and blocks until its audio has been forwarded. The caller must have claimed
// processing_ and releases it afterwards.
void StandardVoiceAdapter::ProcessLLMResponse(const std::string& user_text) {
  session_->SetTurnState(kTurnAssistantSpeaking);
  std::unique_ptr<Speech> sp;
  {
    auto opened = OpenSpeech();
    if (!opened.ok()) {
      log::Printf("🎤 [STANDARD] {}", opened.error().message());
      Emit("error", ErrorData{"tts_error", opened.error().message()});
      return;
    }
    sp = std::move(opened.value());
  }
  // The abandoning counterpart of EndSegment: it closes without Finish and before the join, for
  // failed requests and shutdown.
  auto close_speech = [&] {
    if (!sp) return;
    {
      std::lock_guard lk(proc_mu_);
      if (current_tts_ == sp->tts.get()) current_tts_ = nullptr;
    }
    sp->tts->Close();
    if (sp->forwarder.joinable()) sp->forwarder.join();
    sp.reset();
  };

  json::OrderedJson body = {{"message", user_text},
                            {"thread_id", session_->ThreadID()},
                            {"stream", true},
                            {"source", "voice"},
                            {"system", kVoiceModeRules}};
  // The request carries ctx_, so Close can cancel it in mid-stream; otherwise it is given 300
  // seconds.
  auto resp = chat_->PostChat(ctx_, json::Marshal(body), /*stream=*/true, std::chrono::seconds(300));
  if (!resp.ok()) {
    log::Printf("🎤 [STANDARD] Chat request failed: {}", resp.error().message());
    Emit("error", ErrorData{"llm_error", "Chat request failed"});
    close_speech();
    return;
  }
  http::ClientResponse& r = resp.value();
  if (r.status != 200) {
    auto all = r.ReadAll(1 << 20);
    log::Printf("🎤 [STANDARD] Chat returned HTTP {}: {}", r.status, all.ok() ? all.value() : std::string());
    Emit("error", ErrorData{"llm_error", fmt::format("Chat returned HTTP {}", r.status)});
    if (r.body) r.body->Close();
    close_speech();
    return;
  }

  // reply gathers the text of the whole turn for the final transcript; pending holds only what has
  // not yet been sent to speech.
  std::string reply, pending, line;
  auto speak_rest = [&](const char* failure) {
    if (!sp) return;
    std::string seg = unicode::TrimSpace(pending);
    if (!seg.empty()) {
      if (Error err = sp->tts->SendText(seg)) log::Print(fmt::format(fmt::runtime(failure), err.message()));
    }
    pending.clear();
  };
  while (r.body && r.body->ReadLine(&line, kMaxChatEventLine)) {
    // Only "data: " lines carry events; the payload starts at byte 6. Blank lines and other stream
    // fields are skipped.
    if (line.size() <= 5 || line.compare(0, 6, "data: ") != 0) continue;
    ChatEvent ev;
    if (!DecodeChatEvent(std::string_view(line).substr(6), &ev)) continue;
    if (ev.type == "start") {
      pending.clear();
      if (!sp) {
        log::Printf("🎤 [STANDARD] New turn \u2014 starting fresh TTS session");
        auto opened = OpenSpeech();
        if (!opened.ok()) {
          // The turn continues without sound: sp stays null, and content is still collected into
          // reply.
          log::Printf("🎤 [STANDARD] {}", opened.error().message());
          Emit("error", ErrorData{"tts_error", opened.error().message()});
        } else {
          sp = std::move(opened.value());
        }
      }
    } else if (ev.type == "content") {
      if (ev.content.empty()) continue;
      reply += ev.content;
      pending += ev.content;
      if (sp) {
        // With "Done. Next, I" the cut is at 4: "Done." is spoken and " Next, I" stays in pending
        // for the following pieces.
        int64_t p = FindLastFlushPoint(pending, 40);
        if (p >= 0) {
          std::string seg = unicode::TrimSpace(std::string_view(pending).substr(0, static_cast<size_t>(p) + 1));
          if (!seg.empty()) {
            if (Error err = sp->tts->SendText(seg)) log::Printf("🔊 [STANDARD] TTS send error: {}", err.message());
          }
          pending.erase(0, static_cast<size_t>(p) + 1);
        }
      }
    } else if (ev.type == "tool_call") {
      if (sp) {
        // The text before the tool call is spoken and its audio fully forwarded before the event
        // goes out, so the client receives them in that order. A later "start" event opens a new
        // session.
        speak_rest("🔊 [STANDARD] TTS send error (flush): {}");
        log::Printf("🎤 [STANDARD] Tool call: {} \u2014 finishing TTS segment", ev.tool_name);
        EndSegment(sp);
      }
      Emit("tool_call", ToolCallData{ev.tool_id, ev.tool_name, json::Json()});
    } else if (ev.type == "tool_result") {
      log::Printf("🎤 [STANDARD] Tool result: {}", ev.tool_id);
      Emit("tool_result", ToolResultData{ev.tool_id, ev.tool_name, json::Json(), std::nullopt});
    } else if (ev.type == "done") {
      log::Printf("🎤 [STANDARD] LLM stream done");
    }
  }
  if (sp) {
    speak_rest("🔊 [STANDARD] TTS send error (flush): {}");
    // After Close nobody reads the events any more, so the session is dropped instead of being
    // finished.
    if (closed_.load()) {
      close_speech();
    } else {
      EndSegment(sp);
    }
  }
  // The forwarder has been joined by now, so audio_complete follows the last audio_delta of the
  // turn.
  if (!reply.empty()) {
    log::Printf("🎤 [STANDARD] LLM response: {} chars", reply.size());
    Emit("transcript", TranscriptData{"assistant", reply, false});
    Emit("audio_complete", json::Json{{"source", "standard_voice"}});
    session_->SetTurnState(kTurnIdle);
    Emit("turn_end", json::Json::object());
    log::Printf("🎤 [STANDARD] Turn complete");
  } else {
    log::Printf("🎤 [STANDARD] Empty LLM response");
    Emit("error", ErrorData{"llm_error", "Empty response from LLM"});
  }
  if (r.body) r.body->Close();
}

}  // namespace tolvex::realtime
