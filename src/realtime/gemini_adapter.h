// The Gemini Live adapter.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/context.h"
#include "platform/websocket.h"
#include "realtime/session.h"
#include "realtime/tooling.h"

namespace tolvex::realtime {

struct AdapterDeps;

// The setup message for a configuration and its function declarations.
json::Json GeminiSetupMessage(const config::AgentConfig& cfg, const json::Json& declarations);

// Made only by NewGeminiRealtimeAdapter, which hands it out with its reader thread running.
// Methods are called from several threads: the server's reading thread sends, its forwarder pops
// events, and the reader and the workers fill the queue.
class GeminiRealtimeAdapter final : public Adapter {
 public:
  static constexpr size_t kQueueCapacity = 100;
  ~GeminiRealtimeAdapter() override;

  Error Close() override;
  Error HandleControl(const std::string& action, const json::Json& data) override;
  // The server converts client audio to this rate before SendAudio, which does not check it.
  int InputSampleRate() const override { return 16000; }
  // The reference is into this object, so a forwarder using it must end before the adapter is
  // destroyed.
  EventQueue& ReceiveEvents() override { return queue_; }
  Error SendAudio(std::string_view chunk) override;
  Error SendText(const std::string& text) override;
  std::string GetResumptionToken() const;

 private:
  friend Result<std::unique_ptr<Adapter>> NewGeminiRealtimeAdapter(std::shared_ptr<Session>, const AdapterDeps&);
  GeminiRealtimeAdapter() = default;

  void ListenForEvents();
  void HandleEvent(const json::Json& msg);
  void HandleServerContent(const json::Json& sc);
  void HandleToolCall(const json::Json& tc);
  void HandleToolCallCancellation(const json::Json& tcc);
  void ExecuteToolAndRespond(const std::string& id, const std::string& name, const json::Json& args);
  void SendToolResponse(const std::string& id, const json::Json& result, const Error& failure);
  Error Write(const std::string& text);
  void Emit(std::string type, EventData data);
  void Save(const std::string& role, const std::string& text, const std::optional<std::string>& model);

  std::shared_ptr<Session> session_;
  std::shared_ptr<ws::Conn> conn_;
  EventQueue queue_{kQueueCapacity};
  bool mcp_enabled_ = false;
  // Atomic because the reader polls it without mu_ while another thread may be closing.
  std::atomic<bool> closed_{false};
  mutable std::shared_mutex mu_;  // resumption token, pending calls, and every write
  std::string resumption_token_;
  std::map<std::string, std::string> pending_tool_call_;
  int64_t message_count_ = 0;
  // A placeholder until the factory puts in the cancellable context.
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread reader_;
  Workers workers_;
  // Guarded by mu_. Kept between SendAudio calls so that its storage can be reused.
  std::string write_buf_;
};

}  // namespace tolvex::realtime
