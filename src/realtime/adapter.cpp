/*
 * Connects a voice session to the OpenAI Realtime service over a WebSocket.
 * NewOpenAIRealtimeAdapter dials, sends the session settings and starts a reader thread, which
 * turns the service's messages into events on queue_. Tool runs and transcript saves go to worker
 * threads so that reading never waits for them. Workers and client calls write to the same socket,
 * so their writes are serialized by write_mu_. Close sets closed_ first, which tells the reader
 * that the end was intended, and the destructor joins the reader before the workers.
 */
#include "realtime/adapter.h"

#include <cmath>

#include "mcp/section/section.h"
#include "platform/refused_write.h"
#include "platform/log.h"
#include "realtime/flat_json.h"
#include "realtime/section/section.h"
#include "services/threads/store.h"

namespace tolvex::realtime {

// The Realtime API takes the name, description and parameters beside "type", without the nested
// "function" object of Chat Completions. Without definitions the result is an empty array, not
// null.
json::Json OpenAITools(const std::vector<tools::ToolDefinition>& defs) {
  json::Json list = json::Json::array();
  for (const auto& d : defs) {
    list.push_back(json::Json{
        {"type", "function"}, {"name", d.name}, {"description", d.description}, {"parameters", tools::SchemaOf(d)}});
  }
  return list;
}

json::Json OpenAISessionUpdate(const config::AgentConfig& cfg, const json::Json& tools) {
  // These defaults stand when the realtime section is missing or leaves the field empty.
  std::string voice = "marin", vad = "semantic_vad";
  if (cfg.section<realtime::RealtimeConfig>()) {
    if (!cfg.section<realtime::RealtimeConfig>()->voice.empty()) voice = cfg.section<realtime::RealtimeConfig>()->voice;
    if (!cfg.section<realtime::RealtimeConfig>()->vad_type.empty())
      vad = cfg.section<realtime::RealtimeConfig>()->vad_type;
  }
  json::Json turn;
  if (vad == "semantic_vad") {
    // Semantic detection judges from the words whether the user has finished, so it takes an
    // eagerness instead of a threshold and times.
    turn = {{"type", "semantic_vad"}, {"eagerness", "medium"}, {"create_response", true}, {"interrupt_response", true}};
  } else if (vad == "server_vad") {
    // Server detection works on loudness: 300 ms of audio before the detected speech are kept, and
    // 500 ms of silence end the turn.
    turn = {{"type", "server_vad"},       {"threshold", 0.5},        {"prefix_padding_ms", 300},
            {"silence_duration_ms", 500}, {"create_response", true}, {"interrupt_response", true}};
  } else {
    // Another type is sent with its name alone, since the settings above belong to the two known
    // types.
    turn = {{"type", vad}};
  }
  // nlohmann reads a braced list as an object only if each element is itself a pair that starts
  // with a string. So {"audio", "text"} becomes an array, while the lists of pairs become objects.
  json::Json session = {
      {"modalities", {"audio", "text"}},
      {"voice", voice},
      {"input_audio_format", "pcm16"},
      {"output_audio_format", "pcm16"},
      {"turn_detection", turn},
      {"max_response_output_tokens", "inf"},
      {"input_audio_transcription", {{"model", "gpt-4o-mini-transcribe-2025-12-15"}}},
      {"input_audio_noise_reduction", {{"type", "near_field"}}},
      {"instructions", cfg.llm.system_prompt},
      {"tools", tools},
      {"tool_choice", "auto"},
  };
  return json::Json{{"type", "session.update"}, {"session", session}};
}

Result<std::unique_ptr<Adapter>> NewOpenAIRealtimeAdapter(std::shared_ptr<Session> session, const AdapterDeps& deps) {
  const config::AgentConfig& cfg = deps.cfg;
  std::string model = cfg.section<realtime::RealtimeConfig>() && !cfg.section<realtime::RealtimeConfig>()->model.empty()
                          ? cfg.section<realtime::RealtimeConfig>()->model
                          : "gpt-realtime";
  std::string voice = cfg.section<realtime::RealtimeConfig>() && !cfg.section<realtime::RealtimeConfig>()->voice.empty()
                          ? cfg.section<realtime::RealtimeConfig>()->voice
                          : "marin";
  // The key is read anew for each connection and checked before dialing, so a missing key costs no
  // network call.
  std::string key = Getenv("OPENAI_API_KEY");
  if (key.empty()) return Error::New("OPENAI_API_KEY environment variable not set");

  ws::DialOptions opts;
  opts.headers.Set("Authorization", "Bearer " + key);
  opts.headers.Set("OpenAI-Beta", "realtime=v1");
  opts.timeout = std::chrono::seconds(45);
  // opts holds a pointer to this string, so it has to outlive the Dial call.
  std::string refusal;
  opts.refusal_body = &refusal;
  auto conn = ws::Dial(Context::Background(), OpenAIRealtimeBaseURL() + "/v1/realtime?model=" + model, opts);
  if (!conn.ok()) {
    // A refused handshake names its status ("(HTTP 401)") and the service's
    // words on why.
    Error failed = WithServiceWords(conn.error(), refusal);
    // Logged only when the service answered the handshake with a status; other connection failures
    // are just returned.
    if (HandshakeStatus(failed)) log::Printf("❌ OpenAI Realtime connection failed: {}", failed.message());
    return Error::Wrap("failed to connect to OpenAI Realtime API", failed);
  }

  std::unique_ptr<OpenAIRealtimeAdapter> a(new OpenAIRealtimeAdapter());
  a->session_ = session;
  a->conn_ = std::move(conn.value());
  a->mcp_enabled_ = cfg.section<mcp::MCPConfig>() && cfg.section<mcp::MCPConfig>()->enabled;
  a->model_ = model;
  // The adapter has a context of its own, so tool runs last until Close cancels it and do not
  // depend on whoever created the adapter.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  a->ctx_ = ctx;
  a->cancel_ = cancel;
  // The session is given the connection here, and both the failure path below and the destructor
  // take it back.
  session->SetUpstreamConn(a->conn_);

  json::Json tools = OpenAITools(AssembleTools(cfg, deps.mcp_tools));
  size_t ntools = tools.size();
  // Written straight to conn_ without write_mu_, since the adapter's reader and workers do not
  // exist yet. The settings go out before the reader starts, so a failure here needs no thread to
  // be stopped.
  if (Error err = a->conn_->WriteText(json::Marshal(OpenAISessionUpdate(cfg, tools)))) {
    session->SetUpstreamConn(nullptr);
    // With closed_ set, the destructor's call to Close returns at once and does not repeat the
    // teardown done here.
    a->closed_ = true;
    a->conn_->Close();
    a->queue_.Close();
    return Error::Wrap("failed to configure session", err);
  }
  // The thread may hold a plain pointer because the destructor joins it, and moving the unique_ptr
  // does not move the object.
  OpenAIRealtimeAdapter* raw = a.get();
  a->reader_ = std::thread([raw] { raw->ListenForEvents(); });
  log::Printf("OpenAI Realtime session ready (model: {}, voice: {}, tools: {})", model, voice, ntools);
  return std::unique_ptr<Adapter>(std::move(a));
}

// The order matters. Close makes the blocked Read return, so the reader can be joined. The reader
// is what spawns workers, so they are joined only after it, when no new ones can appear. Both use
// this object's members and must be done before those are destroyed.
OpenAIRealtimeAdapter::~OpenAIRealtimeAdapter() {
  Close();
  if (reader_.joinable()) reader_.join();
  workers_.JoinAll();
  if (session_) session_->SetUpstreamConn(nullptr);
}

Error OpenAIRealtimeAdapter::Close() {
  // exchange lets just one caller do the teardown, even when several threads close at once. It
  // also comes before conn_->Close(), so the reader's failing Read finds closed_ set and reports
  // no error to the client.
  if (closed_.exchange(true)) return {};
  cancel_();
  queue_.Abandon();
  conn_->Close();
  return {};
}

// Called from the reader and from the tool workers, so events of the two can interleave in the
// queue.
void OpenAIRealtimeAdapter::Emit(std::string type, EventData data) {
  queue_.Push(MakeEvent(session_->ID(), std::move(type), std::move(data)));
}

void OpenAIRealtimeAdapter::ResetCurrentItem() {
  {
    // The id is a string and needs the mutex; the index is atomic and is written outside it.
    std::lock_guard lk(item_mu_);
    current_item_id_.clear();
  }
  current_content_idx_ = 0;
}

void OpenAIRealtimeAdapter::ListenForEvents() {
  // Kept outside the loop so that the one scanner serves all messages.
  FlatObject flat;
  std::string cause;
  bool normal_close = false;
  while (!closed_.load()) {
    auto msg = conn_->Read();
    if (!msg.ok()) {
      cause = msg.error().message();
      normal_close = ClosedNormally(msg.error());
      log::Printf("OpenAI read error: {}", cause);
      break;
    }
    if (HandlePlainAudioDelta(flat, msg->data)) continue;
    json::Json ev;
    std::string perr;
    // A message that is not a JSON object ends the loop; it is not skipped, and its cause reaches
    // the client like that of a lost connection.
    if (!json::Parse(msg->data, &ev, &perr) || !ev.is_object()) {
      // An empty perr means that the JSON was valid but not an object. For [1] the text reads
      // "cannot unmarshal array into Go value".
      if (perr.empty())
        perr =
            "json: cannot unmarshal " + std::string(ev.type_name()) + " into Go value of type map[string]interface {}";
      log::Printf("OpenAI read error: {}", perr);
      cause = perr;
      break;
    }
    HandleEvent(ev);
  }
  // The service is gone (not closed by us): unless it closed the session
  // normally, the client hears why; the end of the queue ends the session.
  if (!closed_.load() && !normal_close) {
    Emit("error", ErrorData{kUpstreamClosedCode, "OpenAI Realtime connection ended: " + cause});
  }
  // Closed after the error was pushed, so that the client gets it before the queue ends.
  queue_.Close();
}

// The bulk of what the service sends, audio deltas in plain ASCII, read flat
// and handled as HandleEvent would; false leaves the message to the full
// parser.
bool OpenAIRealtimeAdapter::HandlePlainAudioDelta(FlatObject& flat, std::string_view text) {
  using Kind = FlatObject::Kind;
  // Each return of false comes before any state changes or event, so HandleEvent can process the
  // same message from the start without doing anything twice.
  if (!flat.Scan(text)) return false;
  auto type = flat.String("type");
  if (!type || *type != "response.audio.delta") return false;
  std::optional<double> idx;
  if (const auto* m = flat.Find("content_index"); m && m->kind == Kind::kNumber) {
    idx = flat.Number("content_index");
    if (!idx) return false;
  }
  if (auto item = flat.String("item_id")) {
    {
      std::lock_guard lk(item_mu_);
      current_item_id_.assign(*item);
    }
    // The fraction is dropped, 2.7 becoming 2, and the index is taken only together with an item
    // id, just as in HandleEvent.
    if (idx) current_content_idx_ = static_cast<int32_t>(std::trunc(*idx));
  }
  if (auto delta = flat.String("delta")) {
    AudioDeltaData d;
    // The pcm16 format requested in the session settings runs at 24 kHz. The base64 text of the
    // chunk is passed on undecoded.
    d.sample_rate = 24000;
    d.chunk.assign(*delta);
    Emit("audio_delta", std::move(d));
  }
  return true;
}

void OpenAIRealtimeAdapter::HandleEvent(const json::Json& ev) {
  const json::Json* t = json::Find(ev, "type");
  if (!t || !t->is_string()) return;
  const std::string& type = t->get_ref<const std::string&>();
  if (type == "session.created") {
    Emit("session_created", ev);
  } else if (type == "input_audio_buffer.speech_started") {
    // The user has begun to speak, perhaps over the assistant. audio_interrupt names the item and
    // content part last heard, which the client can send back in a "truncate" control. The id is
    // empty and the index 0 when no audio is current.
    session_->SetTurnState(kTurnUserSpeaking);
    std::string item;
    {
      std::lock_guard lk(item_mu_);
      item = current_item_id_;
    }
    Emit("audio_interrupt", json::Json{{"item_id", item}, {"content_index", current_content_idx_.load()}});
    Emit("turn_start", json::Json{{"speaker", "user"}});
  } else if (type == "input_audio_buffer.speech_stopped") {
    session_->SetTurnState(kTurnIdle);
  } else if (type == "response.audio.delta") {
    const json::Json* item = json::Find(ev, "item_id");
    if (item && item->is_string()) {
      {
        std::lock_guard lk(item_mu_);
        current_item_id_ = item->get<std::string>();
      }
      const json::Json* idx = json::Find(ev, "content_index");
      if (idx && idx->is_number()) current_content_idx_ = static_cast<int32_t>(std::trunc(idx->get<double>()));
    }
    const json::Json* delta = json::Find(ev, "delta");
    if (delta && delta->is_string()) {
      AudioDeltaData d;
      d.sample_rate = 24000;
      d.chunk = delta->get<std::string>();
      Emit("audio_delta", std::move(d));
    }
  } else if (type == "response.audio.done") {
    // After the reset, speech that starts later reports no item to interrupt.
    ResetCurrentItem();
    const json::Json* rid = json::Find(ev, "response_id");
    // A missing response_id is sent as null, so the key is present in either case.
    Emit("audio_complete", json::Json{{"response_id", rid ? *rid : json::Json()}});
  } else if (type == "response.audio_transcript.done") {
    const json::Json* tr = json::Find(ev, "transcript");
    if (tr && tr->is_string()) {
      std::string text = tr->get<std::string>();
      // The lambda owns copies, and its shared_ptr keeps the session alive until the save is done.
      // Saving on a worker keeps a slow store from holding up the audio.
      auto session = session_;
      std::string model = model_;
      workers_.Spawn([session, text, model] {
        if (session->Saver()) session->Saver()->SaveMessage(session->ThreadID(), "assistant", text, model, nullptr);
      });
      Emit("transcript", TranscriptData{"assistant", text, false});
    }
  } else if (type == "conversation.item.input_audio_transcription.delta") {
    const json::Json* d = json::Find(ev, "delta");
    if (d && d->is_string() && !d->get_ref<const std::string&>().empty()) {
      // true marks a piece of a transcript still under way; the completed event brings the full
      // text with false, and only that text is saved.
      Emit("transcript", TranscriptData{"user", d->get<std::string>(), true});
    }
  } else if (type == "conversation.item.input_audio_transcription.completed") {
    const json::Json* tr = json::Find(ev, "transcript");
    if (tr && tr->is_string()) {
      std::string text = tr->get<std::string>();
      auto session = session_;
      workers_.Spawn([session, text] {
        if (session->Saver()) session->Saver()->SaveMessage(session->ThreadID(), "user", text, std::nullopt, nullptr);
      });
      Emit("transcript", TranscriptData{"user", text, false});
    }
  } else if (type == "response.function_call_arguments.done") {
    HandleFunctionCall(ev);
  } else if (type == "response.done") {
    std::string status;
    const json::Json* resp = json::Find(ev, "response");
    if (resp && resp->is_object()) status = json::GetString(*resp, "status");
    // A cancelled response has no current audio left, so its item must not be named by a later
    // interrupt.
    if (status == "cancelled") ResetCurrentItem();
    Emit("turn_end", json::Json{{"status", status}});
  } else if (type == "error") {
    const json::Json* e = json::Find(ev, "error");
    if (e && e->is_object()) {
      log::Printf("❌ OpenAI error: {}", json::FormatV(*e));
      // An error reported by the service is passed on and reading continues; only a failed read or
      // an unreadable message ends the session.
      Emit("error", ErrorData{ValueText(json::Find(*e, "code")), ValueText(json::Find(*e, "message"))});
    }
  }
}

void OpenAIRealtimeAdapter::HandleFunctionCall(const json::Json& ev) {
  std::string call_id = json::GetString(ev, "call_id");
  std::string name = json::GetString(ev, "name");
  std::string arguments = json::GetString(ev, "arguments");
  json::Json args;
  std::string perr;
  // The arguments arrive as JSON text inside a string. null is accepted like an object, for a call
  // without arguments.
  if (!json::Parse(arguments, &args, &perr) || !(args.is_object() || args.is_null())) {
    if (perr.empty())
      perr =
          "json: cannot unmarshal " + std::string(args.type_name()) + " into Go value of type map[string]interface {}";
    log::Printf("Failed to parse function arguments: {}", perr);
    SendFunctionOutput(call_id, "Error: Invalid arguments format", "Failed to send function error: {}");
    return;
  }
  // The call is registered and announced on the reader thread before its worker starts. So
  // UpdateToolStatus has a call to update, and "tool_call" stands in the queue ahead of
  // "tool_result".
  BeginToolCall(*session_, call_id, name, args);
  Emit("tool_call", ToolCallData{call_id, name, args});
  // Capturing this is sound because the destructor joins the workers before the members go away.
  workers_.Spawn([this, call_id, name, args] { ExecuteToolAndRespond(call_id, name, args); });
}

void OpenAIRealtimeAdapter::ExecuteToolAndRespond(const std::string& call_id, const std::string& name,
                                                  const json::Json& args) {
  Time start = Time::Now();
  PublishToolInvocation(*session_, name, call_id, args, "realtime_voice");
  // ctx_ is cancelled by Close, which tells a running tool to stop so that the destructor does not
  // wait for its full run.
  ToolOutcome o = RunTool(ctx_, name, args, mcp_enabled_, session_->ThreadID());
  session_->SetTurnState(kTurnAssistantSpeaking);
  session_->UpdateToolStatus(call_id, o.err ? "failed" : "completed");
  PublishToolOutcome(*session_, name, o, start);
  ToolResultData res{call_id, name, json::Json(), std::nullopt};
  if (o.err) {
    // The model and the client get the error without the paths of the
    // server's disk (a read that met a damaged database names its file).
    SendFunctionOutput(call_id, "Error: " + db::ReplyText(o.err), "Failed to send function error: {}");
    res.error = db::ReplyText(o.err);
    res.result = o.result;
  } else {
    // The output field is a string, so the result goes in as JSON text: {"ok":true} is sent as a
    // quoted and escaped string, not as a nested object.
    SendFunctionOutput(call_id, json::Marshal(o.result), "Failed to send function result: {}");
    res.result = o.result;
  }
  Emit("tool_result", std::move(res));
  // Must follow the function output, because the new response is built from the conversation as it
  // stands when the request arrives.
  ContinueConversation();
}

void OpenAIRealtimeAdapter::SendFunctionOutput(const std::string& call_id, const std::string& output,
                                               const char* failure_line) {
  json::Json msg = {{"type", "conversation.item.create"},
                    {"item", {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}}}};
  // fmt::runtime is needed because the format is not a compile-time constant. The failure line
  // must have a single {} for the error text; a second one would make fmt throw. A failed write is
  // only logged, as no caller waits for it.
  if (Error err = SafeWriteJSON(msg)) log::Print(fmt::format(fmt::runtime(failure_line), err.message()));
}

void OpenAIRealtimeAdapter::ContinueConversation() {
  // A tool output alone does not make the model speak; this asks for the reply that uses it.
  json::Json msg = {{"type", "response.create"}, {"response", {{"modalities", {"text", "audio"}}}}};
  if (Error err = SafeWriteJSON(msg)) log::Printf("Failed to continue conversation: {}", err.message());
}

Error OpenAIRealtimeAdapter::SafeWrite(const std::string& text) {
  // The caller must hold write_mu_, as SafeWriteJSON and SendAudio do. Locking here too would take
  // the same mutex twice on one thread.
  if (closed_.load()) return Error::New("connection closed");
  return conn_->WriteText(text);
}

Error OpenAIRealtimeAdapter::SafeWriteJSON(const json::Json& value) {
  std::lock_guard lk(write_mu_);
  return SafeWrite(json::Marshal(value));
}

Error OpenAIRealtimeAdapter::SendAudio(std::string_view chunk) {
  // The lock is taken before the buffer is touched, since write_buf_ is shared by all callers.
  // Reusing it spares building a JSON tree for every chunk of audio.
  std::lock_guard lk(write_mu_);
  write_buf_.clear();
  write_buf_.append("{\"audio\":");
  // The pieces around it hold no quotes for the value, so this call has to add them along with the
  // escaping. A chunk "AAAA" gives {"audio":"AAAA","type":"input_audio_buffer.append"}.
  AppendJSONText(chunk, &write_buf_);
  write_buf_.append(",\"type\":\"input_audio_buffer.append\"}");
  return SafeWrite(write_buf_);
}

Error OpenAIRealtimeAdapter::SendText(const std::string& text) {
  // array() states outright that the content is a list, even with a single part, and does not
  // leave that to how the braces are read.
  json::Json item = {{"type", "conversation.item.create"},
                     {"item",
                      {{"type", "message"},
                       {"role", "user"},
                       {"content", json::Json::array({json::Json{{"type", "input_text"}, {"text", text}}})}}}};
  // Without the item there is nothing to answer, so the second message is skipped on failure. Each
  // message takes the lock by itself, and another thread's write may fall between them.
  if (Error err = SafeWriteJSON(item)) return err;
  // Typed text triggers no voice detection, so the reply has to be requested explicitly.
  return SafeWriteJSON(json::Json{{"type", "response.create"}, {"response", {{"modalities", {"text", "audio"}}}}});
}

Error OpenAIRealtimeAdapter::HandleControl(const std::string& action, const json::Json& data) {
  if (action == "truncate") {
    std::string item = data.is_object() ? json::GetString(data, "item_id") : "";
    // With no item there is nothing to cut, and the call counts as a success.
    if (item.empty()) return {};
    // A missing or non-numeric field gives 0 and a fraction is dropped: 1234.9 becomes 1234.
    auto num = [&](const char* k) -> int64_t {
      const json::Json* v = data.is_object() ? json::Find(data, k) : nullptr;
      if (!v || !v->is_number()) return 0;
      return static_cast<int64_t>(std::trunc(v->get<double>()));
    };
    return SafeWriteJSON(json::Json{{"type", "conversation.item.truncate"},
                                    {"item_id", item},
                                    {"content_index", num("content_index")},
                                    {"audio_end_ms", num("audio_end_ms")}});
  }
  if (action == "interrupt") return SafeWriteJSON(json::Json{{"type", "response.cancel"}});
  if (action == "clear_audio") return SafeWriteJSON(json::Json{{"type", "input_audio_buffer.clear"}});
  if (action == "commit_audio") return SafeWriteJSON(json::Json{{"type", "input_audio_buffer.commit"}});
  // An action with another name is ignored and reported as success.
  return {};
}

}  // namespace tolvex::realtime
