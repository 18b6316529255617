/*
 * Streams speech to and from ElevenLabs over WebSockets, with a reader thread per connection that
 * fills text queues for consumers. For recognition, PCM goes out as base64 JSON and the reader
 * sorts the replies into partial and committed transcripts. For synthesis, text goes out in
 * pieces, and decoded audio comes back through a queue that holds the reader up when full. Both
 * clients guard the connection pointer and their writes with conn_mu_, but read outside it.
 * Shutdown raises an atomic flag first, then wakes waiters, then closes the socket; destructors
 * join the reader last.
 */
#include "realtime/speech.h"

#include <nlohmann/json.hpp>

#include <functional>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "realtime/audio.h"
#include "realtime/section/section.h"
#include "realtime/tooling.h"

namespace tolvex::realtime {

// ---------------------------------------------------------------------------
// TextQueue

void Notifier::Notify() {
  std::lock_guard lk(mu_);
  ++seq_;
  cv_.notify_all();
}

// Returns at once if anything was notified since the last Wait, so a signal sent between two waits
// is not lost. Several signals merge into one return: if seq_ went from 4 to 7, one Wait sets
// seen_ to 7, and the caller must then look at everything that may have changed. seen_ is shared,
// so this suits a single waiter. Raising stop does not wake it by itself; a Notify must follow.
void Notifier::Wait(const std::atomic<bool>* stop) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return seq_ != seen_ || (stop && stop->load()); });
  seen_ = seq_;
}

void TextQueue::SetNotifier(std::shared_ptr<Notifier> n) {
  std::lock_guard lk(mu_);
  notifier_ = std::move(n);
}

// Call with mu_ held. Pushers and poppers sleep on the same cv_, so all are woken; waking just one
// could pick a thread that cannot proceed. The notifier's own lock is taken inside mu_, an order
// that other code must not reverse.
void TextQueue::NotifyLocked() {
  cv_.notify_all();
  if (notifier_) notifier_->Notify();
}

// Never waits: when the queue is full, the new string is refused and the older ones stay.
bool TextQueue::Offer(std::string s) {
  std::lock_guard lk(mu_);
  if (ended_ || q_.size() >= capacity_) return false;
  q_.push_back(std::move(s));
  NotifyLocked();
  return true;
}

// Waits for room. Whoever raises give_up must call Wake afterwards, since a change of the flag
// does not reach cv_.
bool TextQueue::Push(std::string s, const std::atomic<bool>* give_up) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_ || q_.size() < capacity_ || (give_up && give_up->load()); });
  if (ended_ || (give_up && give_up->load())) return false;
  q_.push_back(std::move(s));
  NotifyLocked();
  return true;
}

std::optional<std::string> TextQueue::Pop(const std::atomic<bool>* stop) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || ended_ || (stop && stop->load()); });
  // A raised stop wins over queued text, whereas End alone lets the remaining strings be taken
  // first.
  if (stop && stop->load()) return std::nullopt;
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return s;
}

// An empty result can mean nothing yet or nothing more; ended() tells the two apart.
std::optional<std::string> TextQueue::TryPop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return s;
}

void TextQueue::End() {
  std::lock_guard lk(mu_);
  ended_ = true;
  NotifyLocked();
}

// Taking mu_ closes the gap between a waiter's test of its flag and its going to sleep; without
// it, the wake could fall into that gap and be missed. The notifier is not signalled here.
void TextQueue::Wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

bool TextQueue::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

size_t TextQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// ---------------------------------------------------------------------------
// The ElevenLabs connection of both clients

namespace {

// Dials an ElevenLabs endpoint (`target`: its path and query) with the key in
// the xi-api-key header and the 10-second handshake limit. A failure reads
// "<what>: WebSocket dial failed: <cause>".
Result<std::shared_ptr<ws::Conn>> DialElevenLabs(const std::string& key, const std::string& target,
                                                 const std::string& what) {
  ws::DialOptions opts;
  opts.headers.Set("xi-api-key", key);
  opts.timeout = std::chrono::seconds(10);
  std::string refusal;
  // The words of a refused handshake land in this local string and are added to the cause below,
  // so it must outlive the Dial call.
  opts.refusal_body = &refusal;
  auto conn = ws::Dial(Context::Background(), ElevenLabsBaseURL() + target, opts);
  if (!conn.ok()) {
    return Error::Wrap(what, Error::Wrap("WebSocket dial failed", WithServiceWords(conn.error(), refusal)));
  }
  return std::shared_ptr<ws::Conn>(std::move(conn.value()));
}

// The reader of an ElevenLabs connection (`conn`, guarded by `conn_mu`).
// It reads until `stop` is raised, the connection is gone, `handle` returns
// false, or a read fails; a failure while not stopping is logged and passed
// to `failed`. A message that is not a JSON object is logged and skipped.
// `tag` starts the log lines ("🎤 [STT]").
void ReadJSONMessages(std::mutex& conn_mu, const std::shared_ptr<ws::Conn>& conn, const std::atomic<bool>& stop,
                      std::string_view tag, const std::function<void(const Error&)>& failed,
                      const std::function<bool(const json::Json&)>& handle) {
  for (;;) {
    if (stop.load()) break;
    std::shared_ptr<ws::Conn> c;
    {
      // The lock covers just the pointer copy. Holding it through the blocking read would stop
      // senders and CloseConn, and the copy keeps the connection alive if CloseConn drops the
      // member meanwhile.
      std::lock_guard lk(conn_mu);
      c = conn;
    }
    if (!c) break;
    auto msg = c->Read();
    if (!msg.ok()) {
      // Both clients raise the flag before closing the socket, so a read broken by their own
      // shutdown is not reported as a failure.
      if (!stop.load()) {
        log::Printf("{} WebSocket read error: {}", tag, msg.error().message());
        if (failed) failed(msg.error());
      }
      break;
    }
    json::Json obj;
    std::string perr;
    if (!json::Parse(msg->data, &obj, &perr) || !obj.is_object()) {
      // An empty perr here means valid JSON of the wrong kind: for [1] the message names "array".
      if (perr.empty())
        perr =
            "json: cannot unmarshal " + std::string(obj.type_name()) + " into Go value of type map[string]interface {}";
      log::Printf("{} Failed to parse message: {}", tag, perr);
      continue;
    }
    if (!handle(obj)) break;
  }
}

// Takes the connection out from under `conn_mu` and closes it.
void CloseConn(std::mutex& conn_mu, std::shared_ptr<ws::Conn>& conn) {
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard lk(conn_mu);
    c = std::move(conn);
    conn.reset();
  }
  // Closes outside the lock, so a slow close does not hold up threads that need conn_mu_; they
  // find a null pointer instead. A second call finds null too and does nothing.
  if (c) c->Close();
}

}  // namespace

// ---------------------------------------------------------------------------
// Speech-to-text

Result<std::unique_ptr<StreamingSTTProvider>> NewStreamingSTTProvider(const std::optional<realtime::STTConfig>& cfg) {
  std::string provider = cfg && !cfg->provider.empty() ? cfg->provider : "elevenlabs";
  if (provider != "elevenlabs") {
    return Error::New(fmt::format("streaming STT not supported for provider: {} (only elevenlabs)", provider));
  }
  auto c = ElevenLabsRealtimeSTT::New(cfg);
  if (!c.ok()) return c.error();
  return std::unique_ptr<StreamingSTTProvider>(std::move(c.value()));
}

// Audio given to SendAudio must be 16-bit PCM at 16 kHz, as declared here. The service commits
// text by itself after 0.6 seconds of silence, which is why this client sends no commit message.
std::string ElevenLabsRealtimeSTT::EndpointTarget() const {
  std::string t = "/v1/speech-to-text/realtime?model_id=" + http::QueryEscape(model_) +
                  "&commit_strategy=vad&audio_format=pcm_16000&vad_silence_threshold_secs=0.6&encoding=pcm_s16le";
  if (!language_.empty()) t += "&language_code=" + http::QueryEscape(language_);
  return t;
}

Result<std::unique_ptr<ElevenLabsRealtimeSTT>> ElevenLabsRealtimeSTT::New(
    const std::optional<realtime::STTConfig>& cfg) {
  std::string key = Getenv("ELEVENLABS_API_KEY");
  if (key.empty()) {
    return Error::New("ELEVENLABS_API_KEY environment variable not set (required for ElevenLabs Realtime STT)");
  }
  std::unique_ptr<ElevenLabsRealtimeSTT> c(new ElevenLabsRealtimeSTT());
  c->api_key_ = key;
  if (cfg && !cfg->model.empty()) c->model_ = cfg->model;
  if (cfg && !cfg->language.empty()) c->language_ = cfg->language;
  auto conn = DialElevenLabs(key, c->EndpointTarget(), "failed to connect to ElevenLabs Realtime STT");
  if (!conn.ok()) return conn.error();
  c->conn_ = std::move(conn.value());
  // The thread keeps a raw pointer because the unique_ptr is moved to the caller while the object
  // stays in place. It starts last, once conn_ is set, and the destructor's join keeps the pointer
  // valid.
  ElevenLabsRealtimeSTT* raw = c.get();
  c->reader_ = std::thread([raw] { raw->ReadLoop(); });
  log::Printf("🎤 [STT] ElevenLabs Realtime initialized: model={} (WebSocket streaming)", c->model_);
  return c;
}

ElevenLabsRealtimeSTT::~ElevenLabsRealtimeSTT() {
  Close();
  if (reader_.joinable()) reader_.join();
}

// The exchange lets just the first call wake the queues. The flag is raised before the wakes, so a
// woken waiter that watches it sees it set.
void ElevenLabsRealtimeSTT::Stop() {
  if (!stopped_.exchange(true)) {
    transcripts_.Wake();
    partials_.Wake();
  }
}

Error ElevenLabsRealtimeSTT::Close() {
  Stop();
  CloseConn(conn_mu_, conn_);
  return {};
}

Error ElevenLabsRealtimeSTT::Ended() const {
  std::lock_guard lk(ended_mu_);
  return ended_;
}

Error ElevenLabsRealtimeSTT::SendAudio(std::string_view pcm) {
  if (pcm.empty()) return {};
  std::lock_guard lk(conn_mu_);
  if (!conn_) return Error::New("WebSocket not connected");
  // b64_ and buf_ are reused between calls to spare allocations, and conn_mu_ guards them along
  // with the socket. Base64 needs no JSON escaping, so it is spliced in directly: 3200 bytes of
  // PCM become 4268 characters.
  Base64EncodeInto(pcm, &b64_);
  buf_.clear();
  buf_.append("{\"audio_base_64\":\"");
  buf_.append(b64_);
  buf_.append("\",\"message_type\":\"input_audio_chunk\"}\n");
  return conn_->WriteText(buf_);
}

void ElevenLabsRealtimeSTT::ReadLoop() {
  // The cause is stored before the queue ends, so a consumer that sees the end of the transcripts
  // can already read it from Ended().
  auto failed = [this](const Error& err) {
    {
      std::lock_guard lk(ended_mu_);
      ended_ = err;
    }
    transcripts_.End();
  };
  ReadJSONMessages(conn_mu_, conn_, stopped_, "🎤 [STT]", failed, [this](const json::Json& obj) {
    std::string type = json::GetString(obj, "message_type");
    std::string text = json::GetString(obj, "text");
    if (type == "session_started") {
      log::Printf("🎤 [STT] Realtime session started: {}", json::GetString(obj, "session_id"));
    } else if (type == "partial_transcript") {
      // Offer keeps the reader from blocking on a slow consumer. A partial that does not fit is
      // dropped silently; a committed transcript that does not fit is logged.
      if (!text.empty()) partials_.Offer(text);
    } else if (type == "committed_transcript" || type == "committed_transcript_with_timestamps") {
      if (text.empty()) return true;
      if (type == "committed_transcript") {
        log::Printf("🎤 [STT] Committed transcript: {}", unicode::Quote(text));
      } else {
        log::Printf("🎤 [STT] Committed transcript (w/ timestamps): {}", unicode::Quote(text));
      }
      if (!transcripts_.Offer(text)) log::Printf("🎤 [STT] Warning: transcript channel full, dropping");
    } else {
      // Other message types are logged only when they carry an error string, and reading goes on
      // either way.
      const json::Json* e = json::Find(obj, "error");
      if (e && e->is_string()) log::Printf("🎤 [STT] ElevenLabs error ({}): {}", type, e->get<std::string>());
    }
    return true;
  });
  Stop();
}

// ---------------------------------------------------------------------------
// Text-to-speech

Result<std::unique_ptr<StreamingTTSProvider>> NewStreamingTTSProvider(const std::optional<realtime::TTSConfig>& cfg) {
  std::string provider = cfg && !cfg->provider.empty() ? cfg->provider : "elevenlabs";
  if (provider != "elevenlabs") {
    return Error::New(fmt::format("streaming TTS not supported for provider: {} (only elevenlabs)", provider));
  }
  auto c = ElevenLabsRealtimeTTS::New(cfg);
  if (!c.ok()) return c.error();
  return std::unique_ptr<StreamingTTSProvider>(std::move(c.value()));
}

std::string ElevenLabsRealtimeTTS::EndpointTarget() const {
  return "/v1/text-to-speech/" + http::PathEscape(voice_id_) + "/stream-input?model_id=" + http::QueryEscape(model_) +
         "&output_format=pcm_" + std::to_string(sample_rate_) + "&inactivity_timeout=60";
}

Result<std::unique_ptr<ElevenLabsRealtimeTTS>> ElevenLabsRealtimeTTS::New(
    const std::optional<realtime::TTSConfig>& cfg) {
  std::string key = Getenv("ELEVENLABS_API_KEY");
  if (key.empty()) return Error::New("ELEVENLABS_API_KEY environment variable not set");
  std::unique_ptr<ElevenLabsRealtimeTTS> c(new ElevenLabsRealtimeTTS());
  c->api_key_ = key;
  // Empty strings and numbers of zero or below keep the defaults, so a configured stability of 0
  // means "not set". This must precede the dial, because voice, model and sample rate are part of
  // the endpoint.
  if (cfg) {
    if (!cfg->voice.empty()) c->voice_id_ = cfg->voice;
    if (!cfg->model.empty()) c->model_ = cfg->model;
    if (cfg->speed > 0) c->speed_ = cfg->speed;
    // Rates outside what PCM output offers would only confuse the client.
    if (cfg->sample_rate > 0 && cfg->sample_rate <= 192000) c->sample_rate_ = static_cast<int>(cfg->sample_rate);
    if (cfg->stability > 0) c->stability_ = cfg->stability;
    if (cfg->similarity > 0) c->similarity_ = cfg->similarity;
  }
  const std::string failure = "failed to connect to ElevenLabs TTS WebSocket";
  auto conn = DialElevenLabs(key, c->EndpointTarget(), failure);
  if (!conn.ok()) return conn.error();
  c->conn_ = std::move(conn.value());
  // This must be the first message on the socket, so it is sent before the reader starts and
  // before a caller can reach SendText. The text is a single space because an empty one would end
  // the stream.
  json::OrderedJson opening = {
      {"text", " "},
      {"voice_settings", {{"stability", c->stability_}, {"similarity_boost", c->similarity_}, {"speed", c->speed_}}},
      {"generation_config", {{"chunk_length_schedule", {120, 160, 250, 290}}}}};
  if (Error err = c->conn_->WriteText(json::Marshal(opening))) {
    c->conn_->Close();
    c->conn_.reset();
    return Error::Wrap(failure, Error::Wrap("failed to send init message", err));
  }
  ElevenLabsRealtimeTTS* raw = c.get();
  c->reader_ = std::thread([raw] { raw->ReadLoop(); });
  log::Printf("🔊 [TTS] ElevenLabs Realtime initialized: voice={}, model={}, rate={}Hz (WebSocket streaming)",
              c->voice_id_, c->model_, c->sample_rate_);
  return c;
}

ElevenLabsRealtimeTTS::~ElevenLabsRealtimeTTS() {
  Close();
  if (reader_.joinable()) reader_.join();
}

// done_ is never reset, so a Finish that comes later returns without waiting.
void ElevenLabsRealtimeTTS::SignalDone() {
  std::lock_guard lk(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

void ElevenLabsRealtimeTTS::ReadLoop() {
  std::string bytes;
  ReadJSONMessages(conn_mu_, conn_, closed_, "🔊 [TTS]", nullptr, [&](const json::Json& obj) {
    if (const json::Json* f = json::Find(obj, "isFinal"); f && f->is_boolean() && f->get<bool>()) {
      log::Printf("🔊 [TTS] Received isFinal signal");
      SignalDone();
      return false;
    }
    const json::Json* audio = json::Find(obj, "audio");
    if (audio && audio->is_string() && !audio->get_ref<const std::string&>().empty()) {
      if (!Base64DecodeInto(audio->get_ref<const std::string&>(), &bytes)) {
        log::Printf("🔊 [TTS] Failed to decode audio: {}", "illegal base64 data");
        return true;
      }
      // Unlike transcripts, audio is not dropped when the queue is full: the reader waits, which
      // also holds up further reads from the socket. Close ends that wait through closed_ and
      // Wake.
      if (!audio_.Push(bytes, &closed_)) return false;
    }
    return true;
  });
  // Reached however the reading ended. End lets the consumer take the remaining audio, and
  // SignalDone releases a Finish that would otherwise wait out its timeout.
  audio_.End();
  SignalDone();
}

// The caller must hold conn_mu_, which keeps the pointer valid and the writes in order. It is a
// plain mutex, so taking it again here would deadlock.
Error ElevenLabsRealtimeTTS::WriteLocked(const std::string& text) {
  if (!conn_) return Error::New("WebSocket not connected");
  return conn_->WriteText(text);
}

Error ElevenLabsRealtimeTTS::SendText(const std::string& text) {
  if (text.empty()) return {};
  std::lock_guard lk(conn_mu_);
  // The added space keeps words of successive pieces apart: "Hello" then "world" are sent as
  // "Hello " and "world ". Empty text is filtered out above because Finish uses it as the end
  // marker.
  return WriteLocked(json::Marshal(json::OrderedJson{{"text", text + " "}, {"try_trigger_generation", true}}));
}

Error ElevenLabsRealtimeTTS::Flush() {
  std::lock_guard lk(conn_mu_);
  return WriteLocked(json::Marshal(json::OrderedJson{{"text", " "}, {"flush", true}}));
}

Error ElevenLabsRealtimeTTS::Finish() {
  {
    std::lock_guard lk(conn_mu_);
    if (!conn_) return {};
    if (Error err = conn_->WriteText("{\"text\":\"\"}")) return Error::Wrap("failed to send finish", err);
  }
  // conn_mu_ is released by now; the reader needs it before each read and could not reach the
  // final signal otherwise. The audio queue must be drained during this wait, or a reader stuck on
  // a full queue keeps it going until the 30 seconds are over.
  std::unique_lock lk(done_mu_);
  bool ok = done_cv_.wait_for(lk, std::chrono::seconds(30), [&] { return done_ || closed_.load(); });
  if (!ok) return Error::New("timeout waiting for TTS completion");
  return {};
}

Error ElevenLabsRealtimeTTS::Close() {
  if (closed_.exchange(true)) return {};
  {
    // closed_ is atomic, but the lock is still needed: it keeps this notification from falling
    // between Finish's test of the flag and its sleep.
    std::lock_guard lk(done_mu_);
    done_cv_.notify_all();
  }
  audio_.Wake();
  CloseConn(conn_mu_, conn_);
  return {};
}

}  // namespace tolvex::realtime
