/*
 * Surrounds a voice session with everything it needs on one machine: sample speech made once, a
 * node child that plays the outside services, a server on loopback and a client that talks to it
 * over a WebSocket. The child's output, the bus events and the client's messages each go into a
 * Collector, filled in the background while the test thread waits on it. PointServicesAt has to
 * run before the code under test reads its service URLs from the environment. The destructors stop
 * whatever feeds a Collector before that Collector is destroyed.
 */
#include "realtime/harness.h"

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <sstream>

#include "migrations/schema.h"
#include "platform/ids.h"
#include "realtime/section/section.h"

namespace tolvex::realtime::testing {

namespace {
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// The lambda runs on the first call only, and later calls return the same object. Each early
// return leaves ok false, which lets a test skip instead of fail when a tool is missing.
const Speech& GetSpeech() {
  static Speech s = [] {
    Speech sp;
    char tmpl[] = "/tmp/tolvex-voice-XXXXXX";
    if (!mkdtemp(tmpl)) return sp;
    sp.dir = tmpl;
    // The fakes read the files for the whole run: removed when the process ends.
    static struct Remover {
      std::string dir;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } remover;
    remover.dir = sp.dir;
    std::string wav = sp.dir + "/speech.wav";
    std::string cmd = "espeak-ng -w " + wav + " 'what time is it' >/dev/null 2>&1 && sox " + wav +
                      " -r 16000 -c 1 -b 16 -e signed " + sp.dir + "/s16.raw >/dev/null 2>&1 && sox " + wav +
                      " -r 24000 -c 1 -b 16 -e signed " + sp.dir + "/s24.raw >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return sp;
    sp.pcm16k = ReadFile(sp.dir + "/s16.raw");
    sp.pcm24k = ReadFile(sp.dir + "/s24.raw");
    sp.file24k = sp.dir + "/s24.raw";
    // At two bytes a sample, 8000 bytes is a quarter of a second at 16 kHz and a sixth of a second
    // at 24 kHz, so an empty or cut-off conversion does not count as speech.
    sp.ok = sp.pcm16k.size() > 8000 && sp.pcm24k.size() > 8000;
    return sp;
  }();
  return s;
}

FakeServices::FakeServices(const std::vector<std::string>& extra_args) {
  proc::Options o;
  o.program = "node";
  o.args = {std::string(TOLVEX_SOURCE_DIR) + "/tests/realtime/fake_services.mjs", "--audio", GetSpeech().file24k};
  for (const auto& a : extra_args) o.args.push_back(a);
  o.dir = TOLVEX_SOURCE_DIR;
  auto c = proc::Child::Start(o);
  if (!c.ok()) return;
  child_ = std::move(c.value());
  std::string line;
  // The first line must be JSON holding the port. It is read before reader_ starts, so the two
  // never compete for lines; a failure up to here leaves port_ at 0 and ok() false.
  if (!child_->ReadStdoutLine(&line)) return;
  Json j;
  if (!json::Parse(line, &j) || !j.contains("port")) return;
  port_ = j["port"].get<int>();
  reader_ = std::thread([this] {
    std::string l;
    while (child_->ReadStdoutLine(&l)) {
      Json v;
      if (json::Parse(l, &v)) lines_.Add(std::move(v));
    }
  });
}

FakeServices::~FakeServices() {
  if (child_) {
    child_->CloseStdin();
    child_->Kill();
    child_->Wait();
  }
  // The reader loop ends once the child's output does, so the child is killed first. lines_ is
  // declared after reader_ and destroyed before it, so the thread must be finished here.
  if (reader_.joinable()) reader_.join();
}

void PointServicesAt(test_support::ScopedEnv& env, const FakeServices& f) {
  for (const char* url : {"OPENAI_REALTIME_URL", "GEMINI_LIVE_URL", "ELEVENLABS_WS_URL"}) env.Set(url, f.base());
  env.Set("OPENAI_API_KEY", "test-openai-key");
  env.Set("GEMINI_API_KEY", "test-gemini-key");
  env.Set("ELEVENLABS_API_KEY", "test-eleven-key");
}

VoiceServer::VoiceServer(std::shared_ptr<services::ChatSelfCaller> chat, std::chrono::milliseconds message_timeout) {
  auto opened = db::Database::Open(":memory:");
  db_ = *opened;
  migrations::CreateSchema(*db_);
  store_ = services::threads::NewDatabaseMessageSaver(db_);
  bus_ = std::make_unique<events::EventBus>();
  bus_->Start();
  bus_->SubscribeFunc({}, [this](const events::EventPtr& ev) {
    Json j;
    json::Parse(ev->MarshalJSON(), &j);
    bus_events_.Add(std::move(j));
  });
  cfg.section<realtime::RealtimeConfig>() = realtime::RealtimeConfig{};
  cfg.section<realtime::RealtimeConfig>()->enabled = true;
  ServerOptions o;
  o.db = db_;
  o.saver = store_;
  o.bus = bus_.get();
  o.chat = std::move(chat);
  o.message_timeout = message_timeout;
  // Returns a copy taken under cfg_mu, so a test can change cfg after construction and the next
  // call sees the change.
  o.config = [this] {
    std::lock_guard lk(cfg_mu);
    return cfg;
  };
  rt_ = std::make_unique<RealtimeServer>(std::move(o));
  router_.Handle("/voice", [this](http::ResponseWriter& w, http::Request& r) { rt_->HandleWebSocket(w, r); });
  router_.Handle("/realtime/sessions", rt_->HandleSessions());
  http_ = std::make_unique<http::Server>(router_.AsHandler());
  http_->Listen("127.0.0.1:0");
  http_->Start();
}

VoiceServer::~VoiceServer() {
  // The routes call through rt_, so it is destroyed only after the HTTP server has stopped. It
  // also holds a raw pointer to the bus, which therefore goes last.
  rt_->Stop();
  http_->Stop();
  rt_.reset();
  // Gone, not only stopped: that joins the callback thread that feeds
  // bus_events_, which is destroyed before the bus.
  bus_.reset();
}

VoiceClient::VoiceClient(int port) {
  auto c = ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/voice");
  if (!c.ok()) return;
  conn_ = std::move(c.value());
  reader_ = std::thread([this] {
    for (;;) {
      auto m = conn_->Read();
      if (!m.ok()) break;
      if (m->type == ws::MessageType::kBinary) {
        messages_.Add(Json{{"binary", m->data.size()}, {"bytes", ids::Base64Encode(m->data)}});
        continue;
      }
      Json j;
      // Text that is not JSON is kept under "unparsed", so a test can still see it arrive.
      if (!json::Parse(m->data, &j)) j = Json{{"unparsed", m->data}};
      messages_.Add(std::move(j));
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

VoiceClient::~VoiceClient() {
  Close();
  if (reader_.joinable()) reader_.join();
}

void VoiceClient::SendJSON(const Json& j) { conn_->WriteText(json::Marshal(j)); }
void VoiceClient::SendText(const std::string& text) { conn_->WriteText(text); }
void VoiceClient::SendBinary(const std::string& bytes) { conn_->WriteBinary(bytes); }
void VoiceClient::Close() {
  if (conn_) conn_->Close();
}

bool VoiceClient::WaitClosed(std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return closed_; });
}

std::vector<std::string> Frames(const std::string& pcm, size_t frame_bytes) {
  std::vector<std::string> out;
  // Each frame is encoded by itself and the last may be short: 1500 bytes in frames of 640 give
  // 640, 640 and 220. frame_bytes must be above zero for the loop to advance.
  for (size_t i = 0; i < pcm.size(); i += frame_bytes) out.push_back(ids::Base64Encode(pcm.substr(i, frame_bytes)));
  return out;
}

}  // namespace tolvex::realtime::testing
