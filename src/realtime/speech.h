// Streaming speech clients of the standard voice pipeline: ElevenLabs
// realtime speech-to-text and text-to-speech over WebSocket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/error.h"
#include "platform/websocket.h"
#include "realtime/section/section.h"

namespace tolvex::realtime {

// Wakes one waiter on several queues at once.
class Notifier {
 public:
  void Notify();
  // Waits until Notify was called since the last wait, or `stop` is raised.
  void Wait(const std::atomic<bool>* stop);
  void Wake() { Notify(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0, seen_ = 0;
};

// A bounded queue of texts or byte chunks. Offer never waits; Push waits
// while full (until Close of the queue or `give_up` is raised).
class TextQueue {
 public:
  explicit TextQueue(size_t capacity) : capacity_(capacity) {}
  bool Offer(std::string s);
  bool Push(std::string s, const std::atomic<bool>* give_up);
  // Waits for an item until the queue ends; `wake` is checked on every wakeup.
  std::optional<std::string> Pop(const std::atomic<bool>* stop = nullptr);
  std::optional<std::string> TryPop();
  void End();   // producers are done
  void Wake();  // wake every waiter (to re-check a stop flag)
  bool ended() const;
  size_t size() const;
  // Notified on every item put and on End.
  void SetNotifier(std::shared_ptr<Notifier> n);

 private:
  void NotifyLocked();
  const size_t capacity_;
  std::shared_ptr<Notifier> notifier_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool ended_ = false;
};

class StreamingSTTProvider {
 public:
  virtual ~StreamingSTTProvider() = default;
  virtual Error Close() = 0;
  virtual TextQueue& PartialTranscripts() = 0;
  virtual Error SendAudio(std::string_view pcm) = 0;
  virtual TextQueue& Transcripts() = 0;
  // Why the service ended the stream by itself (its socket closed or broke);
  // no error while it runs or after Close. The transcript queue ends then.
  virtual Error Ended() const = 0;
};

Result<std::unique_ptr<StreamingSTTProvider>> NewStreamingSTTProvider(const std::optional<realtime::STTConfig>& cfg);

class ElevenLabsRealtimeSTT final : public StreamingSTTProvider {
 public:
  static Result<std::unique_ptr<ElevenLabsRealtimeSTT>> New(const std::optional<realtime::STTConfig>& cfg);
  ~ElevenLabsRealtimeSTT() override;
  Error Close() override;
  TextQueue& PartialTranscripts() override { return partials_; }
  Error SendAudio(std::string_view pcm) override;
  TextQueue& Transcripts() override { return transcripts_; }
  Error Ended() const override;
  // The endpoint path and query (for tests).
  std::string EndpointTarget() const;
  const std::string& model() const { return model_; }
  // Raised when the client stops (Close or a failed read).
  bool Stopped() const { return stopped_.load(); }

 private:
  ElevenLabsRealtimeSTT() = default;
  void ReadLoop();
  void Stop();

  std::string api_key_;
  std::string model_ = "scribe_v2";
  std::string language_;
  std::mutex conn_mu_;
  std::shared_ptr<ws::Conn> conn_;
  TextQueue transcripts_{32};
  TextQueue partials_{32};
  std::atomic<bool> stopped_{false};
  mutable std::mutex ended_mu_;
  Error ended_;
  std::thread reader_;
  std::string buf_, b64_;
};

class StreamingTTSProvider {
 public:
  virtual ~StreamingTTSProvider() = default;
  virtual TextQueue& AudioChunks() = 0;
  virtual Error Close() = 0;
  virtual Error Finish() = 0;
  virtual Error Flush() = 0;
  virtual int GetSampleRate() const = 0;
  virtual Error SendText(const std::string& text) = 0;
};

Result<std::unique_ptr<StreamingTTSProvider>> NewStreamingTTSProvider(const std::optional<realtime::TTSConfig>& cfg);

class ElevenLabsRealtimeTTS final : public StreamingTTSProvider {
 public:
  static Result<std::unique_ptr<ElevenLabsRealtimeTTS>> New(const std::optional<realtime::TTSConfig>& cfg);
  ~ElevenLabsRealtimeTTS() override;
  TextQueue& AudioChunks() override { return audio_; }
  Error Close() override;
  Error Finish() override;
  Error Flush() override;
  int GetSampleRate() const override { return sample_rate_; }
  Error SendText(const std::string& text) override;
  std::string EndpointTarget() const;

 private:
  ElevenLabsRealtimeTTS() = default;
  void ReadLoop();
  Error WriteLocked(const std::string& text);
  void SignalDone();

  std::string api_key_;
  std::string voice_id_ = "21m00Tcm4TlvDq8ikWAM";
  std::string model_ = "eleven_turbo_v2_5";
  int sample_rate_ = 24000;
  double stability_ = 0.5;
  double similarity_ = 0.75;
  double speed_ = 1.0;
  std::mutex conn_mu_;
  std::shared_ptr<ws::Conn> conn_;
  TextQueue audio_{64};
  std::atomic<bool> closed_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread reader_;
};

}  // namespace tolvex::realtime
