// Shared helpers of the operator tests: a headless Chromium per test process,
// a small loopback HTTP fake, log capture and configuration scopes.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "operator/section/section.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tolvex::operator_::testing {

using json::Json;

using test_support::TempDir;

// The bound of a DevTools connection's check (ConnectCDP) in these tests,
// set for the whole program (the server's own is 10 s): the browser here
// runs beside the rest of a test run, on a machine that may be loaded
// beyond its cores, and its first answer to a new attachment can then take
// longer than that. What is checked is that the connection comes about;
// the time-out itself has a test of its own.
inline constexpr std::chrono::seconds kConnectBoundOfTests{120};

// Headless Chromium with remote debugging on a free loopback port.
class Chromium {
 public:
  // Starts a new browser; aborts the test binary when it cannot.
  Chromium();
  ~Chromium();
  int port() const { return port_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The browser-level DevTools WebSocket URL.
  std::string browser_ws() const { return "ws://127.0.0.1:" + std::to_string(port_) + browser_path_; }
  // Page targets currently open (GET /json/list, type "page").
  std::vector<Json> Pages() const;
  void Kill();

 private:
  TempDir dir_;
  std::unique_ptr<proc::Child> child_;
  std::thread out_, err_;
  int port_ = 0;
  std::string browser_path_;
};

// One browser per test process, started on first use.
Chromium& SharedChromium();

// A loopback HTTP server whose handler the test sets; records requests.
class FakeServer {
 public:
  struct Seen {
    std::string method, path, raw_path, raw_query, body;
    http::Headers headers;
  };
  explicit FakeServer(std::function<void(http::ResponseWriter&, http::Request&)> handler);
  ~FakeServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> Requests();

 private:
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int port_ = 0;
};

using test_support::LogCapture;

// Replaces the stored configuration for a test; the defaults come back after.
class ScopedConfig {
 public:
  explicit ScopedConfig(const config::AgentConfig& cfg);
  ~ScopedConfig();
};

// A configuration with the operator on and the given provider settings.
config::AgentConfig OperatorConfig(const std::string& provider);

// Evaluates an expression in the agent's session page and returns its value.
Json Eval(const std::string& agent_id, const std::string& expr);

// A data: URL of an HTML page.
std::string DataURL(const std::string& html);

// Polls `cond` (up to 5 s, every 20 ms).
bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 5000);

}  // namespace tolvex::operator_::testing
