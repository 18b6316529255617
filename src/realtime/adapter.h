// The three voice adapters' constructors and the OpenAI Realtime adapter.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/context.h"
#include "platform/websocket.h"
#include "realtime/session.h"
#include "realtime/tooling.h"

namespace tolvex::services {
class ChatSelfCaller;
}

namespace tolvex::realtime {

class FlatObject;

// What an adapter is built from besides its session: the configuration copy
// taken for the connection, the road to /chat and the external tool lister.
struct AdapterDeps {
  config::AgentConfig cfg;
  std::shared_ptr<services::ChatSelfCaller> chat;  // standard pipeline only
  MCPToolLister mcp_tools;
};

Result<std::unique_ptr<Adapter>> NewOpenAIRealtimeAdapter(std::shared_ptr<Session> session, const AdapterDeps& deps);
Result<std::unique_ptr<Adapter>> NewGeminiRealtimeAdapter(std::shared_ptr<Session> session, const AdapterDeps& deps);
Result<std::unique_ptr<Adapter>> NewStandardVoiceAdapter(std::shared_ptr<Session> session, const AdapterDeps& deps);

// The session.update message for a configuration (exposed for tests).
json::Json OpenAISessionUpdate(const config::AgentConfig& cfg, const json::Json& tools);
// The tool list of that message.
json::Json OpenAITools(const std::vector<tools::ToolDefinition>& defs);

class OpenAIRealtimeAdapter final : public Adapter {
 public:
  static constexpr size_t kQueueCapacity = 512;
  ~OpenAIRealtimeAdapter() override;

  Error Close() override;
  Error HandleControl(const std::string& action, const json::Json& data) override;
  int InputSampleRate() const override { return 24000; }
  EventQueue& ReceiveEvents() override { return queue_; }
  Error SendAudio(std::string_view chunk) override;
  Error SendText(const std::string& text) override;

 private:
  friend Result<std::unique_ptr<Adapter>> NewOpenAIRealtimeAdapter(std::shared_ptr<Session>, const AdapterDeps&);
  OpenAIRealtimeAdapter() = default;

  void ListenForEvents();
  void HandleEvent(const json::Json& ev);
  bool HandlePlainAudioDelta(FlatObject& flat, std::string_view text);
  void HandleFunctionCall(const json::Json& ev);
  void ExecuteToolAndRespond(const std::string& call_id, const std::string& name, const json::Json& args);
  Error SafeWrite(const std::string& text);
  Error SafeWriteJSON(const json::Json& value);
  void SendFunctionOutput(const std::string& call_id, const std::string& output, const char* failure_line);
  void ContinueConversation();
  void Emit(std::string type, EventData data);
  void ResetCurrentItem();

  std::shared_ptr<Session> session_;
  std::shared_ptr<ws::Conn> conn_;
  EventQueue queue_{kQueueCapacity};
  bool mcp_enabled_ = false;
  std::string model_;
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;
  std::mutex item_mu_;
  std::string current_item_id_;
  std::atomic<int32_t> current_content_idx_{0};
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread reader_;
  Workers workers_;
  std::string write_buf_;
};

}  // namespace tolvex::realtime
