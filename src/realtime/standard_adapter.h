// The standard voice pipeline: streaming speech-to-text, the server's own
// /chat, streaming text-to-speech.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/context.h"
#include "realtime/section/section.h"
#include "realtime/session.h"
#include "realtime/speech.h"
#include "realtime/tooling.h"
#include "services/self_call.h"

namespace tolvex::realtime {

struct AdapterDeps;

// The voice rules added to every voice turn's system prompt.
extern const char* const kVoiceModeRules;

// Byte index of the last byte that may go to speech now, or -1.
int64_t FindLastFlushPoint(std::string_view text, size_t min_length);

// The longest chat event line read (the chat's own events, tool results
// included, stay far below it).
inline constexpr size_t kMaxChatEventLine = 64u * 1024 * 1024;

class StandardVoiceAdapter final : public Adapter {
 public:
  static constexpr size_t kQueueCapacity = 100;
  ~StandardVoiceAdapter() override;

  Error Close() override;
  Error HandleControl(const std::string& action, const json::Json& data) override;
  int InputSampleRate() const override { return 16000; }
  EventQueue& ReceiveEvents() override { return queue_; }
  Error SendAudio(std::string_view chunk) override;
  Error SendText(const std::string& text) override;

 private:
  friend Result<std::unique_ptr<Adapter>> NewStandardVoiceAdapter(std::shared_ptr<Session>, const AdapterDeps&);
  StandardVoiceAdapter() = default;

  struct Speech;  // one open text-to-speech session of a turn
  void TranscriptLoop();
  void ProcessLLMResponse(const std::string& user_text);
  Result<std::unique_ptr<Speech>> OpenSpeech();
  void EndSegment(std::unique_ptr<Speech>& sp);
  void Emit(std::string type, EventData data);

  std::shared_ptr<Session> session_;
  std::unique_ptr<StreamingSTTProvider> stt_;
  std::optional<realtime::TTSConfig> tts_cfg_;
  std::shared_ptr<services::ChatSelfCaller> chat_;
  EventQueue queue_{kQueueCapacity};
  std::mutex proc_mu_;
  bool processing_ = false;
  std::unique_ptr<StreamingTTSProvider> prewarmed_;
  StreamingTTSProvider* current_tts_ = nullptr;  // the open speech session of the running turn
  std::atomic<bool> closed_{false};
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread loop_;
  Workers workers_;
  std::string pcm_;
};

}  // namespace tolvex::realtime
