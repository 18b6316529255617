// Test harness of the voice server: real speech from espeak-ng and sox, the
// loopback service fakes (node, npm ws), a voice server on a loopback port
// with an in-memory thread store and its own event bus, and a WebSocket
// client that collects what the server sends.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "events/bus.h"
#include "services/threads/store.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/websocket.h"
#include "realtime/server.h"
#include "support/scoped_env.h"

namespace tolvex::realtime::testing {

using json::Json;

// Waits (bounded) until pred() holds, re-checking whenever notified.
class Collector {
 public:
  void Add(Json j) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(j));
    cv_.notify_all();
  }
  std::vector<Json> Snapshot() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  // The first item (from `from`) matching pred; null when none within the wait.
  Json WaitFor(const std::function<bool(const Json&)>& pred, size_t from = 0,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    Json found;
    cv_.wait_for(lk, limit, [&] {
      for (size_t i = from; i < items_.size(); ++i) {
        if (pred(items_[i])) {
          found = items_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until `n` items match pred; how many match at the end of the wait.
  size_t WaitForCount(const std::function<bool(const Json&)>& pred, size_t n,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    size_t count = 0;
    cv_.wait_for(lk, limit, [&] {
      count = 0;
      for (const auto& item : items_) count += pred(item) ? 1 : 0;
      return count >= n;
    });
    return count;
  }
  size_t IndexOf(const std::function<bool(const Json&)>& pred) const {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < items_.size(); ++i) {
      if (pred(items_[i])) return i;
    }
    return SIZE_MAX;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  void Notify() { cv_.notify_all(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> items_;
};

inline std::function<bool(const Json&)> OfType(const std::string& type) {
  return [type](const Json& j) { return j.is_object() && j.value("type", "") == type; };
}

// Speech samples made once per test binary.
struct Speech {
  std::string dir;
  std::string pcm16k;  // raw PCM16 mono at 16 kHz
  std::string pcm24k;
  std::string file24k;
  bool ok = false;
};
const Speech& GetSpeech();

// The node service fakes.
class FakeServices {
 public:
  FakeServices(const std::vector<std::string>& extra_args = {});
  ~FakeServices();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  Collector& lines() { return lines_; }

 private:
  std::unique_ptr<proc::Child> child_;
  std::thread reader_;
  int port_ = 0;
  Collector lines_;
};

// A voice server on a loopback port.
class VoiceServer {
 public:
  // message_timeout: the server's bound on a client's message (its real
  // one unless a test makes it short).
  explicit VoiceServer(std::shared_ptr<services::ChatSelfCaller> chat = nullptr,
                       std::chrono::milliseconds message_timeout = ws::kServerMessageTimeout);
  ~VoiceServer();
  int port() const { return http_->Port(); }
  RealtimeServer& server() { return *rt_; }
  services::threads::DatabaseMessageSaver& store() { return *store_; }
  Collector& bus_events() { return bus_events_; }
  config::AgentConfig cfg;
  std::mutex cfg_mu;

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<services::threads::DatabaseMessageSaver> store_;
  std::unique_ptr<events::EventBus> bus_;
  Collector bus_events_;
  std::unique_ptr<RealtimeServer> rt_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
};

// A voice client: text messages parsed into `messages`, binary frames
// recorded as {"binary": <byte count>, "bytes": <base64>}.
class VoiceClient {
 public:
  explicit VoiceClient(int port);
  ~VoiceClient();
  bool ok() const { return conn_ != nullptr; }
  void SendJSON(const Json& j);
  void SendText(const std::string& text);  // a text frame as given
  void SendBinary(const std::string& bytes);
  void Close();
  Collector& messages() { return messages_; }
  // Set once the server ended the connection.
  bool WaitClosed(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  std::unique_ptr<ws::Conn> conn_;
  std::thread reader_;
  Collector messages_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Sets the service URLs and keys for the fakes, for the scope of `env`.
void PointServicesAt(test_support::ScopedEnv& env, const FakeServices& f);

// Base64 of `pcm` in frames of `frame_bytes`.
std::vector<std::string> Frames(const std::string& pcm, size_t frame_bytes);

}  // namespace tolvex::realtime::testing
