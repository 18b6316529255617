/*
 * Serves voice clients over WebSocket and relays between each of them and a speech adapter.
 * HandleWebSocket owns a connection from upgrade to teardown: it creates the session, lets the
 * type of the first frame choose JSON or telephony mode, and builds the adapter for the configured
 * provider. In either mode the handler's thread reads the client while a second thread forwards
 * the adapter's events, and Conn is what they share. The session table is guarded by mu_, and a
 * separate count of running handlers lets Stop wait for them.
 */
#include "realtime/server.h"

#include <atomic>
#include <charconv>
#include <thread>

#include "events/bus.h"
#include "events/event.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "platform/websocket.h"
#include "realtime/adapter.h"
#include "realtime/audio.h"
#include "realtime/flat_json.h"
#include "realtime/section/section.h"
#include "services/threads/store.h"

namespace tolvex::realtime {

// Lives on the stack of HandleWebSocket. The forwarder thread holds a reference to it, so each
// mode joins that thread before returning.
struct RealtimeServer::Conn {
  std::shared_ptr<ws::Conn> ws;
  std::shared_ptr<Session> session;
  std::unique_ptr<Adapter> adapter;
  // Used, like converted, by the reading task alone; the telephony forwarder brings its own
  // scratch.
  AudioScratch scratch;
  std::string converted;
  FlatObject flat, flat_data;  // the client's audio messages, read without a document
  std::string provider;        // P, the configured name
  // Set by the reading task when it ends the connection itself; until then
  // an end of the adapter's events means its upstream ended.
  std::atomic<bool> ending{false};
};

// The adapter ended its events by itself (its upstream service is gone; it
// has sent the client an "error" event saying why): the session ends too, so
// the client is not left talking to nothing and the session is not listed.
// Closing the client's socket ends the reading task, which removes the session.
void RealtimeServer::EndAfterUpstream(Conn& c) {
  if (c.ending.load()) return;
  log::Printf("🎙️  Upstream of session {} ended; closing the session", c.session->ID());
  c.session->Close();
}

// Appends one line such as {"type":"turn_end","session_id":"…","data":…,"timestamp":1700000000000}
// and a newline. It adds to whatever out holds, so a caller reusing a buffer clears it first.
void AppendClientMessage(std::string_view type, std::string_view session_id, const EventData& data,
                         int64_t timestamp_ms, std::string* out) {
  // Room for the envelope plus the audio text, so that a large chunk is not copied again and again
  // as the string grows: a 4000-character chunk on an empty buffer reserves 4128 bytes.
  out->reserve(out->size() + 128 +
               (std::holds_alternative<AudioDeltaData>(data) ? std::get<AudioDeltaData>(data).chunk.size() : 0));
  out->append("{\"type\":");
  out->append(json::Quote(type));
  out->append(",\"session_id\":");
  out->append(json::Quote(session_id));
  out->append(",\"data\":");
  AppendDataJSON(data, out);
  out->append(",\"timestamp\":");
  // The longest int64_t, the minimum with its sign, takes 20 characters, so to_chars cannot run
  // out of room. It writes no terminating zero; the length comes from the end pointer.
  char num[24];
  auto end = std::to_chars(num, num + sizeof num, timestamp_ms).ptr;
  out->append(num, static_cast<size_t>(end - num));
  out->append("}\n");
}

std::string BuildClientMessage(const std::string& type, const std::string& session_id, const EventData& data,
                               int64_t timestamp_ms) {
  std::string out;
  AppendClientMessage(type, session_id, data, timestamp_ms, &out);
  return out;
}

// Fills in what the caller left out. The default config function asks again at each call, so a new
// connection sees the current configuration.
RealtimeServer::RealtimeServer(ServerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.config) opts_.config = [] { return config::GetConfig().Get(); };
  if (!opts_.chat) opts_.chat = services::NewLoopbackChatCaller();
  if (!opts_.refused_requests) opts_.refused_requests = &own_refused_;
}

RealtimeServer::~RealtimeServer() { Stop(); }

std::unique_ptr<RealtimeServer> NewServer(std::shared_ptr<db::Database> db,
                                          std::shared_ptr<services::threads::MessageSaver> saver, events::EventBus* bus,
                                          std::shared_ptr<services::ChatSelfCaller> chat) {
  ServerOptions o;
  o.db = std::move(db);
  o.saver = std::move(saver);
  o.bus = bus;
  o.chat = std::move(chat);
  return std::make_unique<RealtimeServer>(std::move(o));
}

// Without a bus this does nothing, so callers need not check.
void RealtimeServer::PublishSystem(std::string_view type, const json::Json& data, std::string_view level) {
  if (!opts_.bus) return;
  events::Event ev = events::NewEvent(events::kCategorySystem, type, level);
  *ev.data = data;
  opts_.bus->Publish(std::move(ev));
}

// Failing to create a thread does not stop the session: the failure is logged and a fresh UUID
// stands as the thread id, so the id is never empty.
std::shared_ptr<Session> RealtimeServer::CreateSession() {
  std::string id = ids::NewUUID();
  // The layout is written as Go's reference date, so it means year-month-day and a 24-hour time.
  std::string title = "Voice conversation " + FormatLayout(Time::Now(), "2006-01-02 15:04:05");
  std::string thread_id;
  if (opts_.saver) {
    auto t = opts_.saver->CreateThread(title);
    if (t.ok()) {
      thread_id = t.value();
    } else {
      log::Printf("Failed to create thread: {}", t.error().message());
    }
  } else {
    log::Printf("Failed to create thread: {}", "no message store");
  }
  if (thread_id.empty()) thread_id = ids::NewUUID();
  auto s = std::make_shared<Session>(id, thread_id, opts_.saver, opts_.bus);
  // Taken only for the insert; creating the thread in the store happens before it, so other users
  // of the table do not wait for that.
  std::unique_lock lk(mu_);
  sessions_[id] = s;
  return s;
}

// An unknown id returns quietly. Since only the caller that erased the entry goes on, the closed
// event is published once per session even if two callers race. The local pointer keeps the
// session alive after the erase.
void RealtimeServer::RemoveSession(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  // Closing waits for the peers' close answers: done outside the table lock.
  s->Close();
  log::Printf("🎙️  Closed realtime session: {}", id);
  PublishSystem(events::kTypeRealtimeSessionClosed, json::Json{{"session_id", id}}, events::kLevelInfo);
}

// Returns a copy of the pointers, so callers can work on the sessions without holding mu_. Stop
// depends on this: it closes sessions while their handlers need the exclusive lock to remove them.
std::vector<std::shared_ptr<Session>> RealtimeServer::GetSessions() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

http::Handler RealtimeServer::HandleSessions() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") {
      http::Error(w, "Method not allowed", 405);
      return;
    }
    json::Json list = json::Json::array();
    for (const auto& s : GetSessions()) {
      // Read once, so that is_active and turn_state in one entry come from the same moment.
      SessionState st = s->State();
      list.push_back(json::Json{{"created_at", FormatRFC3339Nano(s->CreatedAt())},
                                {"id", s->ID()},
                                {"is_active", st.is_active},
                                {"last_activity", FormatRFC3339Nano(s->LastActivity())},
                                {"provider", s->Provider()},
                                {"thread_id", s->ThreadID()},
                                {"turn_state", st.turn_state}});
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(json::Marshal(list) + "\n");
  };
}

// Closing a session ends its reading loop, and the handler then cleans up on its own thread; this
// only waits for the count to reach zero, for at most 30 seconds.
void RealtimeServer::Stop() {
  for (const auto& s : GetSessions()) s->Close();
  std::unique_lock lk(active_mu_);
  active_cv_.wait_for(lk, std::chrono::seconds(30), [&] { return active_ == 0; });
}

// The configuration is copied once at the start, so a change made during the conversation affects
// later connections only. Refusals before the upgrade are plain HTTP answers; after it, errors can
// only go through the socket or the log.
void RealtimeServer::HandleWebSocket(http::ResponseWriter& w, http::Request& r) {
  config::AgentConfig cfg = opts_.config();
  if (!cfg.section<realtime::RealtimeConfig>() || !cfg.section<realtime::RealtimeConfig>()->enabled) {
    http::Error(w, "Realtime voice is not enabled", 503);
    return;
  }
  // A voice conversation is kept as a thread and its transcripts: while the
  // database refuses writes none could be, so the connection is refused
  // before its upgrade.
  if (opts_.db && opts_.refused_requests->Answer(w, opts_.db->WriteRefusal())) return;
  auto accepted = ws::Accept(w, r);
  if (!accepted.ok()) {
    log::Printf("❌ WebSocket upgrade failed: {}", accepted.error().message());
    return;
  }
  {
    // From here on there is no early return: every path must reach the matching decrement at the
    // end, or Stop would wait out its full time.
    std::lock_guard lk(active_mu_);
    ++active_;
  }
  Conn c;
  c.ws = std::move(accepted.value());
  c.ws->SetReadLimit(kMaxClientFrame);
  c.ws->SetMessageTimeout(opts_.message_timeout);
  c.session = CreateSession();
  c.session->SetClientConn(c.ws);
  c.provider = cfg.section<realtime::RealtimeConfig>()->provider.empty()
                   ? "openai"
                   : cfg.section<realtime::RealtimeConfig>()->provider;
  c.session->SetProvider(c.provider + "-realtime");

  // The session is set up by the client's first message: a client that
  // sends none holds a session and a thread for nothing.
  auto first = c.ws->ReadWithin(opts_.message_timeout);
  if (!first.ok()) {
    log::Printf("❌ Failed to read first message: {}", first.error().message());
  } else {
    // The first frame settles the mode for the whole connection: binary means raw telephone audio,
    // text means the JSON protocol. With provider "gemini" the session is then listed as
    // "gemini-realtime-telephony" or "gemini-realtime".
    bool telephony = first->type == ws::MessageType::kBinary;
    if (telephony) c.session->SetProvider(c.provider + "-realtime-telephony");
    log::Printf("Voice session {} started (provider: {}, telephony: {})", c.session->ID(), c.provider, telephony);
    PublishSystem(events::kTypeRealtimeSessionCreated,
                  json::Json{{"session_id", c.session->ID()},
                             {"thread_id", c.session->ThreadID()},
                             {"provider", c.provider},
                             {"telephony_mode", telephony}},
                  events::kLevelInfo);
    AdapterDeps deps{cfg, opts_.chat, opts_.mcp_tools};
    Result<std::unique_ptr<Adapter>> adapter = Error::New("no adapter");
    // Any name other than "gemini" and "standard" takes the OpenAI branch.
    if (c.provider == "gemini") {
      adapter = NewGeminiRealtimeAdapter(c.session, deps);
    } else if (c.provider == "standard") {
      adapter = NewStandardVoiceAdapter(c.session, deps);
    } else {
      adapter = NewOpenAIRealtimeAdapter(c.session, deps);
    }
    if (!adapter.ok()) {
      log::Printf("❌ Failed to create {} adapter: {}", c.provider, adapter.error().message());
      if (!telephony) {
        c.ws->WriteText(BuildClientMessage("error", c.session->ID(),
                                           json::Json{{"error", adapter.error().message()}, {"provider", c.provider}},
                                           Time::Now().UnixMillis()));
      }
    } else {
      c.adapter = std::move(adapter.value());
      if (telephony) {
        RunTelephonyMode(c, first->data);
      } else {
        RunJSONMode(c, first->data);
      }
    }
  }
  // The modes have already closed the adapter when they return; for the Gemini adapter a second
  // Close has no effect.
  if (c.adapter) c.adapter->Close();
  RemoveSession(c.session->ID());
  c.ws->Close();
  c.session->SetClientConn(nullptr);
  // Destroyed before the count drops, because the destructor may still be joining threads that use
  // the session. A count of zero thus means the adapters are gone as well.
  c.adapter.reset();
  {
    std::lock_guard lk(active_mu_);
    --active_;
  }
  active_cv_.notify_all();
}

namespace {

// Decodes a client frame as the Message record; false when invalid.
bool DecodeMessage(const std::string& text, json::Json* msg) {
  if (!json::Parse(text, msg) || !msg->is_object()) return false;
  // Absent, null and text are all accepted; a number or an object under these keys makes the whole
  // message invalid.
  auto ok_text = [&](const char* k) {
    const json::Json* v = json::Find(*msg, k);
    return !v || v->is_null() || v->is_string();
  };
  if (!ok_text("type") || !ok_text("session_id")) return false;
  const json::Json* ts = json::Find(*msg, "timestamp");
  // The timestamp must be an integer that fits int64_t: 1.5 is refused, and so is
  // 9223372036854775808, one above the maximum, which parses as unsigned.
  if (ts && !ts->is_null()) {
    if (ts->is_number_unsigned()) return ts->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
    if (!ts->is_number_integer()) return false;
  }
  return true;
}

// The upper limit is maximum plus one, exclusive, because callers cut the fraction off afterwards:
// half a hertz over the maximum becomes the maximum. NaN fails the comparisons and is refused.
bool ClientRateAllowed(double v) {
  return v >= kMinClientSampleRate && v < static_cast<double>(kMaxClientSampleRate) + 1;
}

// An integer literal that surely fits 64 bits.
bool PlainInteger(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  // Any 18-digit number is below 10^18 and so well within 64 bits. Some 19-digit numbers fit as
  // well, but those are left to the full decoder.
  if (s.empty() || s.size() > 18) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Decides only whether the end is logged; the reading loops stop either way. 1001 (going away) and
// 1006 (connection lost without a close frame) are ordinary ways for a client to leave.
bool UnexpectedClose(const Error& err) {
  int code = ws::CloseCode(err);
  return code != 0 && code != 1001 && code != 1006;
}

}  // namespace

// When the rates match, the base64 text goes through without being decoded. A 24000 Hz chunk for
// an adapter that takes 16000 is converted first. send is only a view of chunk or of c.converted,
// so neither may change until SendAudio returns.
void RealtimeServer::RelayAudio(Conn& c, std::string_view chunk, int rate) {
  int target = c.adapter->InputSampleRate();
  std::string_view send = chunk;
  if (rate != target && c.scratch.ConvertBase64(chunk, rate, target, &c.converted)) send = c.converted;
  if (Error err = c.adapter->SendAudio(send)) log::Printf("❌ Failed to send audio: {}", err.message());
}

// The common client message, an "audio" message in plain ASCII, read flat and
// relayed; false leaves the frame to the full decoder (which also decides
// whether it is valid), so both roads treat every message alike.
bool RealtimeServer::RelayPlainAudio(Conn& c, std::string_view text) {
  using Kind = FlatObject::Kind;
  // The members found are spans of text, so they are used only while the frame is alive.
  if (!c.flat.Scan(text)) return false;
  auto type = c.flat.String("type");
  if (!type || *type != "audio") return false;
  // The same rule as DecodeMessage: absent, null or text.
  if (const auto* sid = c.flat.Find("session_id"); sid && sid->kind != Kind::kString && sid->kind != Kind::kNull) {
    return false;
  }
  if (const auto* ts = c.flat.Find("timestamp"); ts && ts->kind != Kind::kNull && !PlainInteger(ts->value)) {
    return false;
  }
  const auto* data = c.flat.Find("data");
  // The value of an object member is its whole text, so it can be scanned again as an object of
  // its own.
  if (!data || data->kind != Kind::kObject || !c.flat_data.Scan(data->value)) return false;
  auto chunk = c.flat_data.String("chunk");
  if (!chunk) return false;
  // Must stay the same default as in HandleClientMessage. It also applies when the rate is not a
  // number or is not above zero.
  int rate = 24000;
  if (const auto* sr = c.flat_data.Find("sample_rate"); sr && sr->kind == Kind::kNumber) {
    auto v = c.flat_data.Number("sample_rate");
    if (!v) return false;
    if (*v > 0) {
      if (!ClientRateAllowed(*v)) return false;  // the full road reports it
      rate = static_cast<int>(*v);
    }
  }
  RelayAudio(c, *chunk, rate);
  return true;
}

// Takes messages that RelayPlainAudio left alone. An unknown type, or one whose data lacks the
// needed text, is ignored without an answer.
void RealtimeServer::HandleClientMessage(Conn& c, const json::Json& msg) {
  std::string type = json::GetString(msg, "type");
  const json::Json* data = json::Find(msg, "data");
  bool obj = data && data->is_object();
  if (type == "start") {
    c.session->UpdateLastActivity();
  } else if (type == "audio") {
    if (!obj) return;
    const json::Json* chunk = json::Find(*data, "chunk");
    if (!chunk || !chunk->is_string()) return;
    int rate = 24000;
    if (const json::Json* sr = json::Find(*data, "sample_rate"); sr && sr->is_number() && sr->get<double>() > 0) {
      double v = sr->get<double>();
      // A rate outside what any microphone or telephone line delivers would
      // turn a small chunk into an enormous one: refused, the chunk dropped.
      if (!ClientRateAllowed(v)) {
        c.ws->WriteText(BuildClientMessage(
            "error", c.session->ID(),
            ErrorData{"invalid_sample_rate", fmt::format("sample_rate {} is outside {} to {}", json::FormatV(*sr),
                                                         kMinClientSampleRate, kMaxClientSampleRate)},
            Time::Now().UnixMillis()));
        return;
      }
      rate = static_cast<int>(v);
    }
    // get_ref avoids copying the audio text, which stays in msg for the length of the call.
    RelayAudio(c, chunk->get_ref<const std::string&>(), rate);
  } else if (type == "text") {
    c.session->UpdateLastActivity();
    if (!obj) return;
    const json::Json* content = json::Find(*data, "content");
    if (!content || !content->is_string()) return;
    if (Error err = c.adapter->SendText(content->get<std::string>())) {
      log::Printf("❌ Failed to send text: {}", err.message());
    }
  } else if (type == "control") {
    c.session->UpdateLastActivity();
    if (!obj) return;
    const json::Json* action = json::Find(*data, "action");
    if (!action || !action->is_string()) return;
    // The client ends the upstream itself and stays connected: the end of the
    // adapter's events that follows is no upstream failure.
    if (action->get<std::string>() == "end_session") c.ending = true;
    if (Error err = c.adapter->HandleControl(action->get<std::string>(), *data)) {
      log::Printf("❌ Failed to handle control {}: {}", action->get<std::string>(), err.message());
    }
  }
}

// Reads on the calling thread while the forwarder sends events back. The first frame was read by
// HandleWebSocket and is handled before the forwarder starts; if it is invalid it is passed over,
// whereas an invalid later frame ends the connection.
void RealtimeServer::RunJSONMode(Conn& c, const std::string& first) {
  json::Json msg;
  if (!RelayPlainAudio(c, first) && DecodeMessage(first, &msg)) HandleClientMessage(c, msg);
  std::thread forwarder([this, &c] { ForwardJSON(c); });
  for (;;) {
    auto frame = c.ws->Read();
    if (!frame.ok()) {
      if (UnexpectedClose(frame.error())) {
        log::Printf("WebSocket error (session {}): {}", c.session->ID(), frame.error().message());
      }
      break;
    }
    // The quick road comes first, so ordinary audio frames never become a JSON document; false
    // means nothing has been relayed yet, so the full decoder can take the frame without sending
    // it twice.
    if (RelayPlainAudio(c, frame->data)) continue;
    if (!DecodeMessage(frame->data, &msg)) break;
    HandleClientMessage(c, msg);
  }
  // The forwarder ends once the adapter is closed (its queue is abandoned).
  c.ending = true;
  // ending is set before this call; in the other order the forwarder could see the queue end and
  // take it for an upstream failure.
  c.adapter->Close();
  forwarder.join();
}

// Runs on its own thread until the queue ends or a write fails for something other than audio.
void RealtimeServer::ForwardJSON(Conn& c) {
  EventQueue& q = c.adapter->ReceiveEvents();
  const int input_rate = c.adapter->InputSampleRate();
  std::string text;   // reused from message to message
  bool ended = true;  // the queue ended, rather than a write to the client failing
  while (auto ev = q.Pop()) {
    if (ev->type == "session_created") {
      // Tells the client the rate the adapter takes. Audio sent at that rate, with sample_rate
      // naming it, needs no conversion.
      if (auto* j = std::get_if<json::Json>(&ev->data); j && j->is_object()) (*j)["sample_rate"] = input_rate;
    }
    text.clear();
    AppendClientMessage(ev->type, c.session->ID(), ev->data, ev->timestamp.UnixMillis(), &text);
    c.ws->SetWriteTimeout(std::chrono::seconds(5));
    Error err = c.ws->WriteText(text);
    // One very large message would otherwise keep its storage for the rest of the conversation;
    // above 1 MiB the buffer is given back by swapping with an empty string.
    if (text.capacity() > (1u << 20)) std::string().swap(text);
    if (err) {
      // A late audio chunk can be lost and the conversation goes on, but losing any other event
      // would leave the client with a wrong picture, so that ends the forwarding.
      if (ev->type == "audio_delta") {
        log::Printf("⚠️ Dropped audio delta (slow client): {}", err.message());
        continue;
      }
      ended = false;
      break;
    }
  }
  c.ws->SetWriteTimeout(std::chrono::milliseconds(0));
  if (ended) EndAfterUpstream(c);
}

// The client sends raw PCM at 16000 Hz in binary frames. Each is converted to the adapter's rate
// and encoded as base64, the form SendAudio takes.
void RealtimeServer::RunTelephonyMode(Conn& c, const std::string& first) {
  const int target = c.adapter->InputSampleRate();
  std::string b64;
  auto audio = [&](const std::string& pcm) {
    c.scratch.ConvertRaw(pcm, 16000, target, &c.converted);
    Base64EncodeInto(c.converted, &b64);
    if (Error err = c.adapter->SendAudio(b64)) log::Printf("Failed to send telephony audio: {}", err.message());
  };
  // The first frame is binary but may be empty, and an empty one is not sent on.
  if (!first.empty()) audio(first);
  std::thread forwarder([this, &c] { ForwardTelephony(c); });
  for (;;) {
    auto frame = c.ws->Read();
    if (!frame.ok()) {
      if (UnexpectedClose(frame.error())) log::Printf("Telephony WebSocket error: {}", frame.error().message());
      break;
    }
    c.session->UpdateLastActivity();
    if (frame->type == ws::MessageType::kBinary) {
      audio(frame->data);
      continue;
    }
    json::Json obj;
    // Text frames serve for {"event":"stop"} alone; any other text, invalid JSON included, is
    // ignored and the call goes on.
    if (json::Parse(frame->data, &obj) && obj.is_object() && json::GetString(obj, "event") == "stop") break;
  }
  c.ending = true;
  c.adapter->Close();
  forwarder.join();
}

// The counterpart for telephone clients: audio goes out as binary PCM at 16000 Hz, transcripts and
// errors as JSON text. Other events are not sent to the client but are still published on the bus
// below.
void RealtimeServer::ForwardTelephony(Conn& c) {
  EventQueue& q = c.adapter->ReceiveEvents();
  // Separate from c.scratch, which the reading task is using at the same time.
  AudioScratch scratch;
  std::string pcm;
  bool ended = true;  // the queue ended, rather than a write to the client failing
  while (auto ev = q.Pop()) {
    if (ev->type == "transcript") {
      if (auto* t = std::get_if<TranscriptData>(&ev->data)) {
        json::Json frame = {
            {"content", t->content}, {"event", "transcript"}, {"role", t->role}, {"session_id", c.session->ID()}};
        // A failed transcript is only logged and forwarding continues; a failed audio write ends
        // it.
        if (Error err = c.ws->WriteText(json::Marshal(frame) + "\n")) {
          log::Printf("Failed to send transcript: {}", err.message());
        }
      }
    } else if (ev->type == "audio_delta") {
      if (auto* a = std::get_if<AudioDeltaData>(&ev->data)) {
        if (!Base64DecodeInto(a->chunk, &scratch.bytes)) {
          log::Printf("Failed to decode audio: {}", "illegal base64 data");
          // Skips the bus event too, as the loop moves straight to the next event.
          continue;
        }
        // Converted from the rate the audio actually has (a text-to-speech
        // service may be configured for another rate than 24 kHz).
        int from = a->sample_rate > 0 ? a->sample_rate : 24000;
        // Bytes become samples, are resampled and become bytes again: 20 ms at 24000 Hz is 480
        // samples, which at 16000 Hz is 320.
        SamplesFromBytes(scratch.bytes, &scratch.in);
        Resample(scratch.in, from, 16000, &scratch.out);
        BytesFromSamples(scratch.out, &pcm);
        if (Error err = c.ws->WriteBinary(pcm)) {
          log::Printf("Failed to send telephony audio: {}", err.message());
          ended = false;
          break;
        }
      }
    } else if (ev->type == "error") {
      if (auto* e = std::get_if<ErrorData>(&ev->data)) {
        c.ws->WriteText(json::Marshal(json::Json{{"code", e->code}, {"event", "error"}, {"message", e->message}}) +
                        "\n");
      }
    }
    PublishSystem(
        events::kTypeRealtimeTelephonyEvent,
        json::Json{{"session_id", c.session->ID()}, {"event_type", ev->type}, {"thread_id", c.session->ThreadID()}},
        events::kLevelDebug);
  }
  // Skipped after a failed write, where the client is the side that went away and not the
  // upstream.
  if (ended) EndAfterUpstream(c);
}

}  // namespace tolvex::realtime
