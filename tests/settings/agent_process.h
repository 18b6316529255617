// The built program (support/agent_program.h) run for tests of the
// configuration API on a live server: its banner, its log, and calls to its
// routes.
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
#include "support/agent_program.h"
#include "server/server_test_util.h"

namespace tolvex::settings::testing {

using test_support::AgentBinary;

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
  Agent(const server::TempDir& dir, int port, std::map<std::string, std::string> env = {})
      : program_(dir.path(), port, {.env = WithPublicURL(std::move(env))}), port_(port) {
    EXPECT_TRUE(program_.ok()) << program_.error();
    if (!program_.ok()) return;
    banner_ = program_.Banner();
    if (port_ == 0) port_ = server::BannerPort(banner_);
  }
  bool started() const { return program_.ok(); }
  const std::string& banner() const { return banner_; }
  std::string Log() { return program_.Log(); }
  // Log lines reach the pipe in batches: waits until `text` has arrived.
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return program_.LogHas(text, limit);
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
  // No public URL unless the test gives one.
  static std::map<std::string, std::string> WithPublicURL(std::map<std::string, std::string> env) {
    env.emplace("PUBLIC_URL", "");
    return env;
  }

  test_support::AgentProgram program_;
  int port_;
  std::string banner_;
};

}  // namespace tolvex::settings::testing
