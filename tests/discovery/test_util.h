/*
 * Gives the discovery tests a local HTTP server with one fixed answer, a sample agent card to
 * serve from it, and short names for shared helpers. The request handler stores what it sees under
 * a mutex, and the accessors copy it out under the same mutex.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http.h"
#include "platform/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::discovery::testing {

using test_support::TempDir;

// An agent-card server on 127.0.0.1; records the paths and auth headers seen.
class CardServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back after Listen. EXPECT is used
  // because ASSERT returns from the function and cannot appear in a constructor.
  explicit CardServer(std::string card, int status = 200)
      : card_(std::move(card)), status_(status), server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lk(mu_);
            paths_.push_back(r.path);
            // Values are joined without a separator across requests: "Bearer a" followed by a
            // request with key "b" leaves "Bearer ab".
            auth_ += r.headers.Get("Authorization") + r.headers.Get("X-API-Key");
          }
          hits_++;
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status_);
          w.Write(card_);
        }) {
    auto err = server_.Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    server_.Start();
  }
  ~CardServer() { server_.Stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  int hits() const { return hits_; }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  std::string auth() {
    std::lock_guard lk(mu_);
    return auth_;
  }

 private:
  std::string card_;
  int status_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::string auth_;
  std::atomic<int> hits_{0};
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  http::Server server_;
};

using test_support::LogCapture;

using test_support::WaitFor;

// The second skill has just an id and a name, which exercises absent optional fields.
inline const char* kCard = R"({
  "name": "Peer",
  "description": "A helpful peer",
  "url": "http://example.invalid",
  "capabilities": {"streaming": true, "pushNotifications": false},
  "defaultInputModes": ["text"],
  "defaultOutputModes": ["text", "file"],
  "skills": [
    {"id": "s1", "name": "Search", "description": "finds", "tags": ["web"], "examples": ["find x"], "inputModes": ["text"]},
    {"id": "s2", "name": "Sum"}
  ]
})";

}  // namespace tolvex::discovery::testing
