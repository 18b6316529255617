// Helpers of the MCP tests: the node fixtures and real peers.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <functional>
#include <mutex>

#include "platform/http.h"
#include "platform/process.h"

namespace tolvex::mcp::testing {

inline std::string SourceDir() { return TOLVEX_SOURCE_DIR; }
inline std::string FixturePath() { return SourceDir() + "/tests/mcp/fixture_server.mjs"; }
inline std::string TinyPath() { return SourceDir() + "/tests/mcp/tiny_server.mjs"; }
inline std::string EverythingPath() {
  return SourceDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

inline bool PeersInstalled() {
  return ::access(EverythingPath().c_str(), R_OK) == 0 &&
         ::access((SourceDir() + "/node_modules/@modelcontextprotocol/sdk/package.json").c_str(), R_OK) == 0;
}

#define SKIP_WITHOUT_PEERS() \
  if (!::tolvex::mcp::testing::PeersInstalled()) GTEST_SKIP() << "node peers not installed (npm ci)"

inline std::vector<std::string> FixtureArgv() { return {"node", FixturePath(), "stdio"}; }

// The TCP ports a process listens on (from its socket inodes).
inline std::set<int> ListeningPorts(int pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char buf[256];
      ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string link(buf, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, state, q, tr, retr, uid, timeout, inode;
      ss >> sl >> local >> remote >> state >> q >> tr >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A node HTTP server (our fixture or server-everything) on a free port.
struct HTTPPeer {
  std::unique_ptr<proc::Child> child;
  int port = 0;
  std::thread drain_out, drain_err;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
  void Kill() {
    if (!child) return;
    child->Kill();
    child->Wait();
    if (drain_out.joinable()) drain_out.join();
    if (drain_err.joinable()) drain_err.join();
  }
  ~HTTPPeer() { Kill(); }
};

// `port` 0: a free one (a given port serves a restart on the same address).
// `env`: the fixture's settings (FIXTURE_TOOLS, FIXTURE_REFUSAL).
inline std::unique_ptr<HTTPPeer> StartFixtureHTTP(int port = 0, const std::map<std::string, std::string>& env = {}) {
  auto peer = std::make_unique<HTTPPeer>();
  proc::Options o;
  o.program = "node";
  o.args = {FixturePath(), "http", std::to_string(port)};
  for (const auto& [k, v] : env) o.env[k] = v;
  auto c = proc::Child::Start(o);
  if (!c.ok()) return nullptr;
  peer->child = std::move(*c);
  std::string line;
  while (peer->child->ReadStdoutLine(&line)) {
    if (line.rfind("PORT ", 0) == 0) {
      peer->port = std::stoi(line.substr(5));
      break;
    }
  }
  auto* ch = peer->child.get();
  peer->drain_out = std::thread([ch] {
    std::string l;
    while (ch->ReadStdoutLine(&l)) {
    }
  });
  peer->drain_err = std::thread([ch] {
    std::string l;
    while (ch->ReadStderrLine(&l)) {
    }
  });
  if (peer->port == 0) return nullptr;
  return peer;
}

// `port` 0: a free one (a given port serves a restart on the same address).
inline std::unique_ptr<HTTPPeer> StartEverythingHTTP(int port = 0) {
  auto peer = std::make_unique<HTTPPeer>();
  proc::Options o;
  o.program = "node";
  o.args = {EverythingPath(), "streamableHttp"};
  o.env["PORT"] = std::to_string(port);
  auto c = proc::Child::Start(o);
  if (!c.ok()) return nullptr;
  peer->child = std::move(*c);
  auto* ch = peer->child.get();
  peer->drain_out = std::thread([ch] {
    std::string l;
    while (ch->ReadStdoutLine(&l)) {
    }
  });
  peer->drain_err = std::thread([ch] {
    std::string l;
    while (ch->ReadStderrLine(&l)) {
    }
  });
  for (int i = 0; i < 200 && peer->port == 0; ++i) {
    auto ports = ListeningPorts(ch->pid());
    if (port != 0 && ports.count(port))
      peer->port = port;
    else if (port == 0 && !ports.empty())
      peer->port = *ports.begin();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (peer->port == 0) return nullptr;
  return peer;
}

// A scripted loopback server: each POST is recorded and answered by the
// handler the test installs.
struct Stub {
  std::mutex mu;
  std::vector<http::Request> requests;
  std::function<void(http::ResponseWriter&, const http::Request&)> answer;
  std::unique_ptr<http::Server> server;
  Stub() {
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      std::function<void(http::ResponseWriter&, const http::Request&)> a;
      {
        std::lock_guard lk(mu);
        requests.push_back(r);
        a = answer;
      }
      a(w, r);
    });
    server->Listen("127.0.0.1:0");
    server->Start();
  }
  ~Stub() { server->Stop(); }
  std::string URL() { return "http://127.0.0.1:" + std::to_string(server->Port()) + "/mcp"; }
  std::vector<http::Request> Requests() {
    std::lock_guard lk(mu);
    return requests;
  }
};

inline void Reply(http::ResponseWriter& w, int status, const std::string& type, const std::string& body,
                  const std::string& session = "") {
  w.Header().Set("Content-Type", type);
  if (!session.empty()) w.Header().Set("Mcp-Session-Id", session);
  w.WriteHeader(status);
  w.Write(body);
}

// A loopback MCP server over Streamable HTTP that can be restarted in
// place: a restart forgets every session given out before. As the transport
// prescribes, a request carrying a session the server does not know (an
// "initialize" included) is refused, with 404 and "Session not found" unless
// the test sets another answer; a request without a session other than
// "initialize" gets 400. While `init_status` is not 200, "initialize" fails
// with it (a server still starting). Tool "echo" answers "echo on <session>".
struct ForgetfulServer {
  Stub stub;
  std::mutex mu;
  int refusal_status = 404;
  std::string refusal_body = R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})";
  int init_status = 200;
  int initializes = 0;
  int next_session = 1;
  std::set<std::string> known;

  ForgetfulServer() {
    stub.answer = [this](http::ResponseWriter& w, const http::Request& r) { Answer(w, r); };
  }
  // The server stops before the members its answers use are gone.
  ~ForgetfulServer() { stub.server->Stop(); }
  std::string URL() { return stub.URL(); }
  void Restart() {
    std::lock_guard lk(mu);
    known.clear();
  }
  void Refuse(int status, std::string body) {
    std::lock_guard lk(mu);
    refusal_status = status;
    refusal_body = std::move(body);
  }
  void SetInitStatus(int status) {
    std::lock_guard lk(mu);
    init_status = status;
  }
  int Initializes() {
    std::lock_guard lk(mu);
    return initializes;
  }

 private:
  void Answer(http::ResponseWriter& w, const http::Request& r) {
    auto m = nlohmann::json::parse(r.body, nullptr, false);
    const std::string method = m.is_object() ? m.value("method", "") : "";
    const std::string sid = r.headers.Get("Mcp-Session-Id");
    std::unique_lock lk(mu);
    if (!sid.empty() && !known.count(sid)) {
      Reply(w, refusal_status, "application/json", refusal_body);
      return;
    }
    if (!m.is_object() || !m.contains("id")) {  // a notification or an answer
      Reply(w, 202, "text/plain", "");
      return;
    }
    const std::string id = m["id"].dump();
    if (method == "initialize") {
      if (init_status != 200) {
        Reply(w, init_status, "text/plain", "starting");
        return;
      }
      std::string session = "s-" + std::to_string(next_session++);
      known.insert(session);
      ++initializes;
      Reply(
          w, 200, "application/json",
          R"({"jsonrpc":"2.0","id":)" + id +
              R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"forgetful","version":"1"}}})",
          session);
      return;
    }
    if (sid.empty()) {
      Reply(
          w, 400, "application/json",
          R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: Mcp-Session-Id header is required"},"id":null})");
      return;
    }
    lk.unlock();
    if (method == "tools/list") {
      Reply(w, 200, "application/json",
            R"({"jsonrpc":"2.0","id":)" + id +
                R"(,"result":{"tools":[{"name":"echo","description":"echo","inputSchema":{"type":"object"}}]}})");
      return;
    }
    Reply(w, 200, "text/event-stream",
          "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id +
              ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"echo on " + sid + "\"}]}}\n\n");
  }
};

// Children of this process that still exist (zombies included).
inline int ChildProcessCount() {
  int count = 0;
  int me = ::getpid();
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("PPid:", 0) == 0) {
          if (std::stoi(line.substr(5)) == me) ++count;
          break;
        }
      }
    }
    ::closedir(d);
  }
  return count;
}

// True when a process with this id exists (not a zombie of ours reaped).
inline bool ProcessAlive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

// Polls a condition (at most ~10 s).
template <class F>
bool Eventually(F f, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace tolvex::mcp::testing
