// Forwards bus events in batches to an outside telemetry collector.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/event.h"

namespace tolvex::events {

struct TelemetrySettings {
  std::string endpoint;
  std::string api_key;          // sent as X-API-Key when not empty
  int batch_size = 10;          // < 1 -> 10
  int flush_interval_sec = 30;  // < 1 -> 30
  // The agent id put into each payload, read at sending time (start-up maps
  // it to the configuration's id). Empty when not given.
  std::function<std::string()> agent_id;
  // Per-request time-out (5 s).
  std::chrono::milliseconds timeout{5000};
};

class TelemetrySubscriber : public std::enable_shared_from_this<TelemetrySubscriber> {
 public:
  // Applies the defaults, starts the flush loop and logs
  // "📡 Telemetry enabled: endpoint=..., batch_size=..., flush_interval=...s".
  static std::shared_ptr<TelemetrySubscriber> New(TelemetrySettings settings);
  ~TelemetrySubscriber();

  // The bus callback: buffers; a full batch starts a send in the background.
  void OnEvent(const EventPtr& ev);
  // Ends the flush loop after one last flush; later calls do nothing.
  void Stop();
  // Waits until every send started so far has finished (tests).
  void WaitIdle();

  int batch_size() const { return batch_size_; }
  std::chrono::seconds flush_interval() const { return flush_interval_; }

 private:
  TelemetrySubscriber() = default;
  void FlushLoop();
  void Flush();
  void Send(std::string body, size_t count);

  TelemetrySettings settings_;
  int batch_size_ = 10;
  std::chrono::seconds flush_interval_{30};
  std::mutex mu_;
  std::vector<EventPtr> buffer_;
  bool stopped_ = false;
  bool flush_requested_ = false;
  std::condition_variable cv_;
  std::thread loop_;
  // In-flight sends.
  std::mutex send_mu_;
  std::condition_variable send_cv_;
  int in_flight_ = 0;
};

std::shared_ptr<TelemetrySubscriber> NewTelemetrySubscriber(const std::string& endpoint, const std::string& api_key,
                                                            int batch_size, int flush_interval_sec);

}  // namespace tolvex::events
