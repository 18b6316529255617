// The built program run as a child process for tests of the configuration
// API on a live server: its banner, its log, and calls to its routes.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/process.h"
#include "server/server_test_util.h"

namespace tolvex::settings::testing {

inline std::string AgentBinary() { return std::string(TOLVEX_BINARY_DIR) + "/tolvex-agent"; }

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The copies of a configuration file read without all it holds, kept in
// `dir` before a save.
inline std::vector<std::filesystem::path> KeptCopies(const server::TempDir& dir) {
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("agent-config.json.hand-edited-", 0) == 0) kept.push_back(e.path());
  }
  return kept;
}

// One run of the program: its banner (standard output up to the frame's
// end) and its log (standard error, collected in the background).
class Agent {
 public:
  // Port 0: the program takes a free port and shows it in its banner.
  // `env` is added to (and replaces) the program's environment.
  Agent(const server::TempDir& dir, int port, std::map<std::string, std::string> env = {}) : port_(port) {
    proc::Options opts;
    opts.program = AgentBinary();
    opts.dir = dir.path();
    opts.env = {{"PORT", std::to_string(port)},
                {"AGENT_API_KEY", ""},
                {"DATA_DIR", dir.path() + "/data"},
                {"CONFIG_PATH", dir.path() + "/agent-config.json"},
                {"PUBLIC_URL", ""}};
    for (auto& [k, v] : env) opts.env[k] = v;
    auto child = proc::Child::Start(opts);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
    if (!child.ok()) return;
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      std::string line;
      while (child_->ReadStderrLine(&line)) {
        std::lock_guard<std::mutex> lk(mu_);
        log_ += line + "\n";
      }
    });
    std::string line;
    while (child_->ReadStdoutLine(&line)) {
      banner_ += line + "\n";
      if (line.find("╚") != std::string::npos) break;
    }
    if (port_ == 0) port_ = server::BannerPort(banner_);
  }
  ~Agent() {
    if (!child_) return;
    child_->Kill();
    child_->Wait();
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return child_ != nullptr; }
  const std::string& banner() const { return banner_; }
  std::string Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  // Log lines reach the pipe in batches: waits until `text` has arrived.
  bool LogHas(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  struct Reply {
    int status = 0;
    std::string body;
    json::Json json;
  };
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    Reply r;
    for (int i = 0; i < 100; ++i) {  // the listener opens after the banner
      auto resp = http::Fetch(Context::Background(), req);
      if (resp.ok()) {
        r.status = resp->status;
        r.body = resp->body;
        if (!json::Parse(r.body, &r.json)) r.json = nullptr;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << method << " " << target << ": no answer\n" << Log();
    return r;
  }
  // Polls until `done` holds for the reply of a GET (background restarts
  // do not hold up the POST's reply).
  Reply GetUntil(const std::string& target, const std::function<bool(const Reply&)>& done) {
    Reply r;
    for (int i = 0; i < 100; ++i) {
      r = Call("GET", target);
      if (done(r)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }

 private:
  int port_;
  std::unique_ptr<proc::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
  std::string banner_;
};

}  // namespace tolvex::settings::testing
