/*
 * Bridges one voice session to the Gemini Live service over a WebSocket. The factory dials, sends
 * the setup message and then starts a reader thread, which turns incoming frames into session
 * state, saved messages and events on queue_ for the server to forward. Tool calls run on worker
 * threads that answer the service themselves, while client audio and text come in on the server's
 * reading thread; mu_ keeps their writes apart. Close cancels the tools' context, abandons the
 * queue and closes the socket, and the destructor then joins the threads.
 */
#include "realtime/gemini_adapter.h"

#include "mcp/section/section.h"
#include "platform/refused_write.h"
#include "platform/log.h"
#include "realtime/adapter.h"
#include "realtime/section/section.h"
#include "services/threads/store.h"
#include "stream/mcp_iface.h"

namespace tolvex::realtime {

namespace {
// Counts the chunks sent by all adapters in the process together, hence atomic; the numbers in the
// log run across sessions.
std::atomic<int64_t> g_audio_chunks{0};

std::vector<std::string> Keys(const json::Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}
}  // namespace

// Model and voice start from built-in defaults that the section replaces only with non-empty
// values, so a missing section and an empty setting both leave the default in place.
json::Json GeminiSetupMessage(const config::AgentConfig& cfg, const json::Json& declarations) {
  std::string model = "gemini-2.5-flash-native-audio-preview-12-2025", voice = "Kore";
  bool search = false;
  if (cfg.section<realtime::RealtimeConfig>()) {
    if (!cfg.section<realtime::RealtimeConfig>()->gemini_model.empty())
      model = cfg.section<realtime::RealtimeConfig>()->gemini_model;
    if (!cfg.section<realtime::RealtimeConfig>()->gemini_voice.empty())
      voice = cfg.section<realtime::RealtimeConfig>()->gemini_voice;
    search = cfg.section<realtime::RealtimeConfig>()->google_search;
  }
  json::Json tools = json::Json::array();
  // Each kind of tool is an entry of its own, added only when wanted: with no declarations and
  // search off, "tools" is sent as an empty array.
  if (!declarations.empty()) tools.push_back(json::Json{{"functionDeclarations", declarations}});
  if (search) tools.push_back(json::Json{{"googleSearch", json::Json::object()}});
  json::Json setup = {
      {"model", model},
      {"generationConfig",
       {{"responseModalities", {"AUDIO"}},
        {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", voice}}}}}}},
        {"thinkingConfig", {{"thinkingBudget", 0}}}}},
      {"realtimeInputConfig",
       {{"automaticActivityDetection",
         {{"startOfSpeechSensitivity", "START_SENSITIVITY_HIGH"},
          {"endOfSpeechSensitivity", "END_SENSITIVITY_HIGH"},
          {"prefixPaddingMs", 100},
          {"silenceDurationMs", 300}}}}},
      {"systemInstruction", {{"parts", json::Json::array({json::Json{{"text", cfg.llm.system_prompt}}})}}},
      {"tools", tools},
      // Without these the service sends no transcripts of either side, and
      // nothing of the conversation could be stored in the thread.
      {"inputAudioTranscription", json::Json::object()},
      {"outputAudioTranscription", json::Json::object()},
  };
  return json::Json{{"setup", setup}};
}

// The order of steps matters: the key is checked before dialling, the setup message is the first
// thing written to the socket, and the reader starts last, when the fields it uses are filled in.
// Each failure returns an Error with no reader thread started.
Result<std::unique_ptr<Adapter>> NewGeminiRealtimeAdapter(std::shared_ptr<Session> session, const AdapterDeps& deps) {
  const config::AgentConfig& cfg = deps.cfg;
  log::Printf("🎤 [GEMINI] Creating Gemini Live adapter...");
  std::string key = Getenv("GEMINI_API_KEY");
  if (key.empty()) {
    log::Printf("🎤 [GEMINI] ❌ GEMINI_API_KEY not set!");
    return Error::New("GEMINI_API_KEY not set");
  }
  log::Printf("🎤 [GEMINI] Connecting to Gemini Live API...");
  ws::DialOptions opts;
  opts.timeout = std::chrono::seconds(45);
  std::string refusal;
  opts.refusal_body = &refusal;
  auto conn = ws::Dial(
      Context::Background(),
      GeminiLiveBaseURL() + "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=" + key,
      opts);
  if (!conn.ok()) {
    // The dial error names the host only; the key never reaches the log. A
    // refused handshake names its status and the service's words on why.
    Error failed = WithServiceWords(conn.error(), refusal);
    log::Printf("🎤 [GEMINI] ❌ Connection failed: {}", failed.message());
    return Error::Wrap("failed to connect to Gemini Live API", failed);
  }
  log::Printf("🎤 [GEMINI] ✅ Connected to Gemini Live API");
  // The constructor is private and reached through the friend declaration, which std::make_unique
  // could not use.
  std::unique_ptr<GeminiRealtimeAdapter> a(new GeminiRealtimeAdapter());
  a->session_ = session;
  a->conn_ = std::move(conn.value());
  a->mcp_enabled_ = cfg.section<mcp::MCPConfig>() && cfg.section<mcp::MCPConfig>()->enabled;
  // Derived from Background rather than from the client's request, so running tools are cancelled
  // by Close and not by the end of some other context.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  a->ctx_ = ctx;
  a->cancel_ = cancel;

  json::Json decls = json::Json::array();
  for (const auto& d : AssembleTools(cfg, deps.mcp_tools)) {
    decls.push_back(json::Json{{"name", d.name}, {"description", d.description}, {"parameters", tools::SchemaOf(d)}});
  }
  json::Json setup = GeminiSetupMessage(cfg, decls);
  log::Printf("🎤 [GEMINI] Setup message: {}", json::MarshalIndent(setup, "  "));
  // Written without mu_, since no other thread can reach the adapter yet.
  if (Error err = a->conn_->WriteText(json::Marshal(setup))) {
    // Setting closed_ by hand makes the destructor's Close return at once; the connection and the
    // queue are therefore closed here.
    a->closed_ = true;
    a->conn_->Close();
    a->queue_.Close();
    return Error::Wrap("failed to send setup message", err);
  }
  // The thread keeps a raw pointer, which stays valid when ownership moves to the returned
  // unique_ptr: the object itself does not move, and its destructor joins the thread.
  GeminiRealtimeAdapter* raw = a.get();
  a->reader_ = std::thread([raw] { raw->ListenForEvents(); });
  log::Printf("✅ Gemini Live adapter created (model: {}, voice: {}, tools: {})",
              setup["setup"]["model"].get<std::string>(),
              setup["setup"]["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"]
                  .get<std::string>(),
              decls.size());
  return std::unique_ptr<Adapter>(std::move(a));
}

// Close comes first because it ends the blocking Read that the join waits for. The reader is
// joined before the workers because it is the thread that spawns them: after that join no new
// worker can appear.
GeminiRealtimeAdapter::~GeminiRealtimeAdapter() {
  Close();
  if (reader_.joinable()) reader_.join();
  workers_.JoinAll();
}

// The exchange lets one caller through; later calls, such as the destructor's after the server has
// closed the adapter, return without effect. closed_ is already true when the socket goes down, so
// the reader does not report its failed Read to the client as a lost upstream.
Error GeminiRealtimeAdapter::Close() {
  if (closed_.exchange(true)) return {};
  cancel_();
  queue_.Abandon();
  conn_->Close();
  return {};
}

// Takes the lock because the reader thread may be replacing the string; the caller gets a copy.
std::string GeminiRealtimeAdapter::GetResumptionToken() const {
  std::shared_lock lk(mu_);
  return resumption_token_;
}

void GeminiRealtimeAdapter::Emit(std::string type, EventData data) {
  queue_.Push(MakeEvent(session_->ID(), std::move(type), std::move(data)));
}

// Does nothing when the session has no Saver. The model is passed for assistant text and left as
// nullopt for user text.
void GeminiRealtimeAdapter::Save(const std::string& role, const std::string& text,
                                 const std::optional<std::string>& model) {
  if (session_->Saver()) session_->Saver()->SaveMessage(session_->ThreadID(), role, text, model, nullptr);
}

// Body of the reader thread. Read is called without mu_, because a Read waiting for the service
// would otherwise hold up every write. A frame that does not parse to an object is logged and
// skipped; the loop ends on a read error or once closed_ is set.
void GeminiRealtimeAdapter::ListenForEvents() {
  while (!closed_.load()) {
    auto msg = conn_->Read();
    if (!msg.ok()) {
      log::Printf("🎤 [GEMINI] Read error: {}", msg.error().message());
      // The service is gone (not closed by us): unless it closed the
      // session normally, the client hears why; the end of the queue ends
      // the session.
      if (!closed_.load() && !ClosedNormally(msg.error())) {
        Emit("error", ErrorData{kUpstreamClosedCode, "Gemini Live connection ended: " + msg.error().message()});
      }
      break;
    }
    // A plain integer is enough, since only the reader thread touches it.
    ++message_count_;
    json::Json obj;
    std::string perr;
    if (!json::Parse(msg->data, &obj, &perr) || !obj.is_object()) {
      // An empty perr means the text parsed but was not an object, for example an array, so the
      // parser left no message and one is worded here.
      if (perr.empty())
        perr =
            "json: cannot unmarshal " + std::string(obj.type_name()) + " into Go value of type map[string]interface {}";
      log::Printf("🎤 [GEMINI] Failed to parse message: {}", perr);
      continue;
    }
    log::Printf("🎤 [GEMINI] Message #{} keys: {}", message_count_, json::FormatV(json::Json(Keys(obj))));
    HandleEvent(obj);
  }
  // Reached however the loop ended, so that whoever pops events sees the end of the queue instead
  // of waiting on.
  queue_.Close();
}

// Treats a message as one kind only: the first matching key wins and the rest are not looked at.
// setupComplete counts by its presence alone, the others only when they hold an object, so
// {"toolCall":null} ends in the unhandled log line.
void GeminiRealtimeAdapter::HandleEvent(const json::Json& msg) {
  auto obj = [&](const char* k) -> const json::Json* {
    const json::Json* v = json::Find(msg, k);
    return v && v->is_object() ? v : nullptr;
  };
  if (msg.contains("setupComplete")) {
    log::Printf("✅ Gemini session setup complete");
    Emit("session_created", msg);
  } else if (const json::Json* sc = obj("serverContent")) {
    HandleServerContent(*sc);
  } else if (const json::Json* tc = obj("toolCall")) {
    HandleToolCall(*tc);
  } else if (const json::Json* tcc = obj("toolCallCancellation")) {
    HandleToolCallCancellation(*tcc);
  } else if (const json::Json* sr = obj("sessionResumptionUpdate")) {
    const json::Json* h = json::Find(*sr, "handle");
    if (h && h->is_string()) {
      std::unique_lock lk(mu_);
      resumption_token_ = h->get<std::string>();
      // Unlocked before logging, so that audio writes waiting for mu_ are not held up by the log.
      lk.unlock();
      log::Printf("📝 Gemini session resumption token received");
    }
  } else if (const json::Json* ga = obj("goAway")) {
    log::Printf("⚠️ Gemini GoAway received: {}", json::FormatV(*ga));
    Emit("error", ErrorData{"go_away", "Server requested disconnect: " + json::FormatV(*ga)});
  } else {
    log::Printf("📥 Gemini event (unhandled): {}", json::FormatV(msg));
  }
}

// An interruption or a completed turn ends the handling at once, and anything else in the same
// message is passed over. Otherwise modelTurn and the two transcriptions are checked
// independently, so one message can yield audio and transcripts together, in that order.
void GeminiRealtimeAdapter::HandleServerContent(const json::Json& sc) {
  log::Printf("🎤 [GEMINI] serverContent: {}", json::Marshal(sc));
  if (const json::Json* i = json::Find(sc, "interrupted"); i && i->is_boolean() && i->get<bool>()) {
    log::Printf("🛑 Gemini: User interrupted");
    session_->SetTurnState(kTurnIdle);
    return;
  }
  if (const json::Json* tc = json::Find(sc, "turnComplete"); tc && tc->is_boolean() && tc->get<bool>()) {
    log::Printf("✅ Gemini: Turn complete");
    Emit("turn_end", sc);
    return;
  }
  if (const json::Json* mt = json::Find(sc, "modelTurn"); mt && mt->is_object()) {
    const json::Json* parts = json::Find(*mt, "parts");
    if (parts && parts->is_array()) {
      for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        const json::Json* inl = json::Find(part, "inlineData");
        if (inl && inl->is_object()) {
          const json::Json* data = json::Find(*inl, "data");
          if (data && data->is_string()) {
            session_->SetTurnState(kTurnAssistantSpeaking);
            AudioDeltaData d;
            // The rate travels with the chunk because the telephony forwarder resamples from it.
            d.sample_rate = 24000;
            // The text is passed on as received, still base64; the telephony forwarder decodes it,
            // while the JSON one sends it as it is.
            d.chunk = data->get<std::string>();
            Emit("audio_delta", std::move(d));
          }
        }
        const json::Json* text = json::Find(part, "text");
        if (text && text->is_string()) {
          Save("assistant", text->get<std::string>(), std::string("gemini-live"));
          Emit("transcript", TranscriptData{"assistant", text->get<std::string>(), false});
        }
      }
    }
  }
  if (const json::Json* it = json::Find(sc, "inputTranscription"); it && it->is_object()) {
    const json::Json* text = json::Find(*it, "text");
    if (text && text->is_string()) {
      Save("user", text->get<std::string>(), std::nullopt);
      Emit("transcript", TranscriptData{"user", text->get<std::string>(), false});
    }
  }
  if (const json::Json* ot = json::Find(sc, "outputTranscription"); ot && ot->is_object()) {
    const json::Json* text = json::Find(*ot, "text");
    if (text && text->is_string()) Emit("transcript", TranscriptData{"assistant", text->get<std::string>(), false});
  }
}

// Runs on the reader thread and only starts the tools. Each call gets a worker of its own, so a
// slow tool does not stop audio from being read. Entries that are not objects are skipped, without
// affecting the other calls.
void GeminiRealtimeAdapter::HandleToolCall(const json::Json& tc) {
  const json::Json* calls = json::Find(tc, "functionCalls");
  if (!calls || !calls->is_array()) return;
  for (const auto& call : *calls) {
    if (!call.is_object()) continue;
    std::string id = json::GetString(call, "id");
    std::string name = json::GetString(call, "name");
    // Stays JSON null unless the call carries an object under "args".
    json::Json args;
    if (const json::Json* a = json::Find(call, "args"); a && a->is_object()) args = *a;
    log::Printf("🔧 Gemini function call: {} (id: {})", name, id);
    {
      // Recorded before the worker is spawned; otherwise a quick tool could erase its id first and
      // the entry would then be left behind.
      std::unique_lock lk(mu_);
      pending_tool_call_[id] = name;
    }
    BeginToolCall(*session_, id, name, args);
    Emit("tool_call", ToolCallData{id, name, args});
    // Captured by value, because the message these came from is gone once the reader takes its
    // next frame. The captured this stays valid since the destructor joins the workers.
    workers_.Spawn([this, id, name, args] { ExecuteToolAndRespond(id, name, args); });
  }
}

void GeminiRealtimeAdapter::HandleToolCallCancellation(const json::Json& tcc) {
  const json::Json* ids = json::Find(tcc, "ids");
  if (!ids || !ids->is_array()) return;
  for (const auto& v : *ids) {
    if (!v.is_string()) continue;
    std::string id = v.get<std::string>();
    log::Printf("🛑 Gemini: Tool call cancelled: {}", id);
    session_->UpdateToolStatus(id, "cancelled");
    // The worker may have finished and erased the id already; erasing an absent key does nothing.
    std::unique_lock lk(mu_);
    pending_tool_call_.erase(id);
  }
}

// Runs on a worker thread. The session status and the bus are updated first, then the service gets
// its answer, and last the client gets its "tool_result" event, so a client that sees the result
// knows the answer was already attempted.
void GeminiRealtimeAdapter::ExecuteToolAndRespond(const std::string& id, const std::string& name,
                                                  const json::Json& args) {
  Time start = Time::Now();
  PublishToolInvocation(*session_, name, id, args, "realtime_voice_gemini");
  // Only picks the log line; RunTool is given mcp_enabled_ and the name itself.
  bool mcp = mcp_enabled_ && stream::MCPIsTool(name);
  if (mcp) {
    log::Printf("🔧 Executing MCP tool: {}", name);
  } else {
    log::Printf("🔧 Executing custom tool: {}", name);
  }
  // ctx_ is the context that Close cancels, which is how closing the session reaches a tool still
  // at work.
  ToolOutcome o = RunTool(ctx_, name, args, mcp_enabled_, session_->ThreadID());
  session_->SetTurnState(kTurnAssistantSpeaking);
  session_->UpdateToolStatus(id, o.err ? "failed" : "completed");
  PublishToolOutcome(*session_, name, o, start);
  SendToolResponse(id, o.result, o.err);
  ToolResultData res{id, name, o.result, std::nullopt};
  if (o.err) res.error = db::ReplyText(o.err);
  Emit("tool_result", std::move(res));
  std::unique_lock lk(mu_);
  pending_tool_call_.erase(id);
}

// A failed tool is answered too, with {"error": text} in place of its result, so the service gets
// a response under the same id either way. If the write itself fails, that is logged and not
// retried.
void GeminiRealtimeAdapter::SendToolResponse(const std::string& id, const json::Json& result, const Error& failure) {
  json::Json response = failure ? json::Json{{"error", db::ReplyText(failure)}} : result;
  json::Json msg = {
      {"toolResponse", {{"functionResponses", json::Json::array({json::Json{{"id", id}, {"response", response}}})}}}};
  if (Error err = Write(json::Marshal(msg))) {
    log::Printf("Failed to send tool response: {}", err.message());
  } else {
    log::Printf("✅ Sent tool response for call_id: {}", id);
  }
}

// Workers and the server's reading thread may write at the same moment, so the whole frame goes
// out under the exclusive lock. Callers must not hold mu_, which is not recursive.
Error GeminiRealtimeAdapter::Write(const std::string& text) {
  std::unique_lock lk(mu_);
  return conn_->WriteText(text);
}

// The message is put together by hand in a reused buffer instead of through a JSON document, as
// this runs for every chunk of microphone audio. chunk is base64 text already at InputSampleRate.
Error GeminiRealtimeAdapter::SendAudio(std::string_view chunk) {
  Error err;
  {
    // Covers write_buf_ as well as the socket, so it spans both the building and the sending.
    // Write cannot be called from here, as it takes the same lock.
    std::unique_lock lk(mu_);
    write_buf_.clear();
    write_buf_.append("{\"realtimeInput\":{\"mediaChunks\":[{\"data\":");
    // Adds the surrounding quotes itself, which is why the literals on either side have none.
    AppendJSONText(chunk, &write_buf_);
    write_buf_.append(",\"mimeType\":\"audio/pcm\"}]}}");
    err = conn_->WriteText(write_buf_);
  }
  if (err) {
    log::Printf("🎤 [GEMINI] ❌ Failed to send audio: {}", err.message());
    return err;
  }
  int64_t n = ++g_audio_chunks;
  // Logs one chunk in fifty, beginning with the first: numbers 1, 51, 101 and so on.
  if (n % 50 == 1) {
    log::Printf("🎤 [GEMINI] ✅ Sent audio chunk #{} (base64 len={}, first 20 chars: {}...)", n, chunk.size(),
                chunk.substr(0, 20));
  }
  return {};
}

// turnComplete is set with the text, so each call is a whole user turn.
Error GeminiRealtimeAdapter::SendText(const std::string& text) {
  json::Json msg = {{"clientContent",
                     {{"turns", json::Json::array({json::Json{
                                    {"role", "user"}, {"parts", json::Json::array({json::Json{{"text", text}}})}}})},
                      {"turnComplete", true}}}};
  return Write(json::Marshal(msg));
}

// An interrupt is sent as clientContent that completes the turn and carries no turns. An action
// with any other name is ignored and counts as success.
Error GeminiRealtimeAdapter::HandleControl(const std::string& action, const json::Json&) {
  if (action == "interrupt") return Write(json::Marshal(json::Json{{"clientContent", {{"turnComplete", true}}}}));
  if (action == "end_session") return Close();
  return {};
}

}  // namespace tolvex::realtime
