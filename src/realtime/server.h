// The voice server: one WebSocket connection at /voice becomes one spoken
// conversation through a voice adapter; JSON mode for pages, telephony mode
// (raw PCM16 at 16 kHz) for telephone bridges; GET /realtime/sessions lists
// the live sessions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/refused_write.h"
#include "platform/websocket.h"
#include "realtime/session.h"
#include "realtime/tooling.h"
#include "services/self_call.h"

namespace tolvex::realtime {

// Largest frame a voice client may send.
inline constexpr size_t kMaxClientFrame = 1u << 20;

struct ServerOptions {
  std::shared_ptr<db::Database> db;                        // asked whether it refuses writes
  db::RefusedRequests* refused_requests = nullptr;         // where refused connections are said (null: its own)
  std::shared_ptr<services::threads::MessageSaver> saver;  // threads and transcripts
  events::EventBus* bus = nullptr;                         // SYSTEM and TOOL events
  std::shared_ptr<services::ChatSelfCaller> chat;          // the standard pipeline's /chat (loopback when null)
  std::function<config::AgentConfig()> config;             // a fresh copy per connection (GetConfig().Get() when null)
  MCPToolLister mcp_tools;                                 // external tools offered to the voice models
  // A client's message arrives whole within this time from its first byte,
  // and the first message within it from the handshake; else the
  // connection ends.
  std::chrono::milliseconds message_timeout = ws::kServerMessageTimeout;
};

class RealtimeServer {
 public:
  explicit RealtimeServer(ServerOptions opts);
  ~RealtimeServer();
  RealtimeServer(const RealtimeServer&) = delete;
  RealtimeServer& operator=(const RealtimeServer&) = delete;

  // /voice: the whole life of one connection; returns when it is over.
  void HandleWebSocket(http::ResponseWriter& w, http::Request& r);
  // /realtime/sessions.
  http::Handler HandleSessions();
  std::vector<std::shared_ptr<Session>> GetSessions() const;
  // Closes every live connection and waits for their handlers to return.
  void Stop();

 private:
  struct Conn;
  std::shared_ptr<Session> CreateSession();
  void RemoveSession(const std::string& id);
  void PublishSystem(std::string_view type, const json::Json& data, std::string_view level);
  void RunJSONMode(Conn& c, const std::string& first);
  void RunTelephonyMode(Conn& c, const std::string& first);
  void HandleClientMessage(Conn& c, const json::Json& msg);
  bool RelayPlainAudio(Conn& c, std::string_view text);
  void RelayAudio(Conn& c, std::string_view chunk, int rate);
  void ForwardJSON(Conn& c);
  void ForwardTelephony(Conn& c);
  void EndAfterUpstream(Conn& c);

  db::RefusedRequests own_refused_;  // when the options name none
  ServerOptions opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::mutex active_mu_;
  std::condition_variable active_cv_;
  int active_ = 0;
};

std::unique_ptr<RealtimeServer> NewServer(std::shared_ptr<db::Database> db,
                                          std::shared_ptr<services::threads::MessageSaver> saver, events::EventBus* bus,
                                          std::shared_ptr<services::ChatSelfCaller> chat = nullptr);

// One JSON-mode message: {"type","session_id","data","timestamp"} and a line feed.
void AppendClientMessage(std::string_view type, std::string_view session_id, const EventData& data,
                         int64_t timestamp_ms, std::string* out);
std::string BuildClientMessage(const std::string& type, const std::string& session_id, const EventData& data,
                               int64_t timestamp_ms);

}  // namespace tolvex::realtime
