// One in-process server per test binary: start-up runs once with a temporary
// data directory and configuration file, and the server's handler is served
// on 127.0.0.1:0 (PORT is set to that port, so self-calls reach it).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "server/routes.h"
#include "server_test_util.h"
#include "support/server/live_server.h"

namespace tolvex::server {

struct Live {
  TempDir dir;
  // What the server was started with, put back once it is down.
  test_support::ScopedEnv env;
  test_support::RunningServer running;
  PreparedServer* prepared = nullptr;  // running's
  int port = 0;
};

// Set before the server starts (the environment stays as it is while it
// runs): where its own calls to /chat go (0: to itself), its API key (none
// when null). Whether a server of a test runs (the shared one, or one a
// test started on its own).
inline int g_self_call_port = 0;
inline const char* g_api_key = nullptr;
inline std::atomic<bool> g_server_started{false};

// The shared server: started by the first test that needs it and kept until
// the program's tests have ended (it is taken down then:
// support/tests_end.h), unless a test takes it down.
inline Live* g_live = nullptr;

inline Live& Server() {
  test_support::RemoveAtExit([] { return g_live ? g_live->dir.path() : std::string(); });
  if (g_live) return *g_live;
  g_server_started = true;
  auto* l = new Live();
  test_support::UseDataDir(l->env, l->dir.path());
  l->env.Set("AGENT_API_KEY", g_api_key ? std::optional<std::string>(g_api_key) : std::nullopt);
  l->running = test_support::StartServerOrAbort(l->dir.path(), g_self_call_port);
  l->prepared = l->running.prepared.get();
  l->port = l->running.port;
  g_live = l;
  return *l;
}

// Takes the shared server down as the program stops, with its files, and
// puts back the environment it was started with; the next Server() starts
// another.
inline void TakeDownServer() {
  if (!g_live) return;
  g_live->running.Stop();
  delete g_live;
  g_live = nullptr;
  g_server_started = false;
}

// For a test that starts the shared server its own way (a key, a port for
// its own calls): a server that runs is taken down first, and the test's at
// its end, with the defaults put back for the tests after it.
struct OwnServer {
  OwnServer() { TakeDownServer(); }
  ~OwnServer() {
    TakeDownServer();
    g_api_key = nullptr;
    g_self_call_port = 0;
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
};

struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
  json::Json Json() const {
    json::Json j;
    EXPECT_TRUE(json::Parse(body, &j)) << body;
    return j;
  }
};

inline Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto& s = Server();
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(s.port) + target;
  req.body = body;
  req.timeout = std::chrono::seconds(20);
  // The connection ends with the answer. The process's HTTP client would
  // else keep it for the next call, and one of the server's connection
  // threads busy on it, past the end of the test that made it.
  req.headers.Set("Connection", "close");
  for (auto& [k, v] : headers) req.headers.Set(k, v);
  auto resp = http::Fetch(Context::Background(), req);
  EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
  Reply r;
  if (resp.ok()) {
    r.status = resp->status;
    r.body = resp->body;
    r.headers = resp->headers;
  }
  return r;
}

}  // namespace tolvex::server
