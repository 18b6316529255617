// Test environment for the A2A server: an in-process HTTP server on
// 127.0.0.1:0 serving the A2A handler next to a scripted /chat, a fresh
// database, and a runner for node scripts that use the real A2A SDK.
#pragma once

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "a2a/server.h"
#include "config/config.h"
#include "migrations/schema.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tolvex::testenv {

using json::Json;

using test_support::MakeTempDir;

// Every test binary that includes this keeps its configuration file in a
// private temporary directory (the store writes the file on first use).
inline const bool kPrivateConfigPath = [] {
  if (!std::getenv("CONFIG_PATH")) test_support::PrivateConfigDir("tolvex-a2a");
  return true;
}();

inline void SSE(http::ResponseWriter& w, const Json& ev) {
  w.Write("data: " + json::Marshal(ev) + "\n\n");
  w.Flush();
}

// A scripted stand-in for the server's own /chat, driven by the message text:
//   non-streaming: "fail" ({success:false}), "fail-msg:<e>" (with error),
//     "notjson" (plain text), anything else: {success, response "echo: …"}.
//   streaming: "pieces:A|B|C" (three contents then done), "none" (no
//     content), "error-after:A" (content, error event, no done),
//     "hang:A" (content, then waits for the caller to go away), "tool"
//     (tool_use, tool_result, content, done), anything else: one content
//     "echo: …" and done.
class FakeChat {
 public:
  struct Seen {
    Json body;
    http::Headers headers;
  };

  void Serve(http::ResponseWriter& w, http::Request& r) {
    Json body;
    json::Parse(r.body, &body);
    {
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back({body, r.headers});
    }
    const std::string msg = json::GetString(body, "message");
    const std::string thread = json::GetString(body, "thread_id");
    if (!json::GetBool(body, "stream")) {
      if (msg == "fail") return json::SendJSON(w, 200, Json{{"success", false}});
      if (msg.rfind("fail-msg:", 0) == 0) {
        return json::SendJSON(w, 200, Json{{"success", false}, {"error", msg.substr(9)}});
      }
      if (msg == "notjson") return http::WriteText(w, 200, "not json");
      return json::SendJSON(w, 200, Json{{"success", true}, {"response", "echo: " + msg}, {"thread_id", thread}});
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    SSE(w, Json{{"type", "start"}});
    SSE(w, Json{{"type", "thread_id"}, {"thread_id", thread}});
    auto content = [&](const std::string& s) { SSE(w, Json{{"type", "content"}, {"content", s}}); };
    if (msg.rfind("pieces:", 0) == 0) {
      std::string rest = msg.substr(7);
      size_t pos;
      while ((pos = rest.find('|')) != std::string::npos) {
        content(rest.substr(0, pos));
        rest = rest.substr(pos + 1);
      }
      content(rest);
    } else if (msg == "none") {
    } else if (msg.rfind("error-after:", 0) == 0) {
      content(msg.substr(12));
      SSE(w, Json{{"type", "error"}, {"content", "boom"}});
      return;
    } else if (msg.rfind("hang:", 0) == 0) {
      content(msg.substr(5));
      r.ctx.SleepFor(std::chrono::seconds(20));
      return;
    } else if (msg == "tool") {
      SSE(w, Json{{"type", "tool_use"}, {"tool_name", "get_time"}, {"tool_id", "t1"}});
      SSE(w, Json{{"type", "tool_result"}, {"tool_id", "t1"}, {"content", "noon"}});
      content("it is noon");
    } else {
      content("echo: " + msg);
    }
    SSE(w, Json{{"type", "done"}});
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The A2A handler and the fake /chat on one listener.
class A2AServer {
 public:
  A2AServer() : dir_(MakeTempDir()) {
    auto opened = migrations::InitDBAt(dir_ + "/app.db");
    if (!opened.ok()) ADD_FAILURE() << opened.error().message();
    db = *opened;
    handler = std::make_unique<a2a::Handler>(config::GetConfig(), db, nullptr, "0");
    router.Handle("/a2a", [this](http::ResponseWriter& w, http::Request& r) { handler->HandleJSONRPC(w, r); });
    router.Handle("/.well-known/agent.json",
                  [this](http::ResponseWriter& w, http::Request& r) { handler->HandleAgentCard(w, r); });
    router.Handle("/chat", [this](http::ResponseWriter& w, http::Request& r) { chat.Serve(w, r); });
    server = std::make_unique<http::Server>(router.AsHandler());
    if (auto err = server->Listen("127.0.0.1:0")) ADD_FAILURE() << err.message();
    handler->SetChatURLForTesting(Base() + "/chat");  // before any connection thread can read it
    server->Start();
  }
  ~A2AServer() {
    server->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }

  // One JSON-RPC call; the reply's JSON.
  Json RPC(const std::string& body, http::Headers headers = {}, http::Headers* reply_headers = nullptr) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = Base() + "/a2a";
    req.body = body;
    req.headers = std::move(headers);
    req.headers.Set("Content-Type", "application/json");
    req.timeout = std::chrono::seconds(30);
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return Json();
    if (reply_headers) *reply_headers = r->headers;
    Json j;
    EXPECT_TRUE(json::Parse(r->body, &j)) << r->body;
    return j;
  }
  Json Call(const std::string& method, const Json& params, const Json& id = 1) {
    return RPC(json::Marshal(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
  }
  // The stream's events (the "result" of each frame).
  std::vector<Json> Stream(const Json& params, const Json& id = "s1") {
    http::ClientRequest req;
    req.method = "POST";
    req.url = Base() + "/a2a";
    req.body = json::Marshal(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "message/stream"}, {"params", params}});
    req.headers.Set("Content-Type", "application/json");
    req.timeout = std::chrono::seconds(30);
    auto r = http::Do(Context::Background(), req);
    std::vector<Json> out;
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return out;
    std::string line;
    while (r->body->ReadLine(&line)) {
      if (line.rfind("data: ", 0) != 0) continue;
      Json j;
      EXPECT_TRUE(json::Parse(line.substr(6), &j)) << line;
      EXPECT_EQ(j["id"], id);
      out.push_back(j["result"]);
    }
    return out;
  }
  // A row's columns by name ("" for NULL); empty map when there is none.
  std::map<std::string, std::string> Row(const std::string& id) {
    std::map<std::string, std::string> out;
    auto row = db->QueryRow(
        "SELECT id, title, type, status, priority, source, context_id, artifacts, history "
        "FROM tasks WHERE id = ?",
        {db::V(id)});
    if (!row.ok() || !row->has_value()) return out;
    const char* names[] = {"id", "title", "type", "status", "priority", "source", "context_id", "artifacts", "history"};
    for (size_t i = 0; i < 9; ++i) out[names[i]] = (**row).Text(i);
    return out;
  }

  std::shared_ptr<db::Database> db;
  std::unique_ptr<a2a::Handler> handler;
  FakeChat chat;
  http::Router router;
  std::unique_ptr<http::Server> server;

 private:
  std::string dir_;
};

inline Json MessageParams(const std::string& text, const std::string& context_id = "",
                          const std::string& task_id = "") {
  Json p = Json{{"message", {{"role", "user"}, {"messageId", "m1"}, {"parts", {{{"kind", "text"}, {"text", text}}}}}}};
  if (!context_id.empty()) p["contextId"] = context_id;
  if (!task_id.empty()) p["taskId"] = task_id;
  return p;
}

// Runs `node <script> args...` from the source tree (node_modules there) and
// returns its standard output lines parsed as JSON; the first line may be a
// plain text such as a port.
struct NodeRun {
  std::unique_ptr<proc::Child> child;
  std::vector<std::string> lines;
};

inline std::string SourceDir() { return TOLVEX_SOURCE_DIR; }

inline bool NodeAvailable() { return std::filesystem::exists(SourceDir() + "/node_modules/a2a-v03/package.json"); }

inline std::vector<Json> RunNodeScript(const std::string& script, const std::vector<std::string>& args) {
  proc::Options o;
  o.program = "node";
  o.args.push_back(SourceDir() + "/" + script);
  for (const auto& a : args) o.args.push_back(a);
  o.dir = SourceDir();
  auto c = proc::Child::Start(o);
  std::vector<Json> out;
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return out;
  std::string err_text;
  std::thread errs([&] {
    std::string l;
    while ((*c)->ReadStderrLine(&l)) err_text += l + "\n";
  });
  std::string line;
  while ((*c)->ReadStdoutLine(&line)) {
    Json j;
    if (json::Parse(line, &j)) out.push_back(j);
  }
  (*c)->Wait();
  errs.join();
  if (!err_text.empty()) std::fprintf(stderr, "node stderr: %s\n", err_text.c_str());
  return out;
}

// A long-running node script that prints its port on the first line.
class NodeServer {
 public:
  explicit NodeServer(const std::string& script, const std::vector<std::string>& args = {}) {
    proc::Options o;
    o.program = "node";
    o.args.push_back(SourceDir() + "/" + script);
    for (const auto& a : args) o.args.push_back(a);
    o.dir = SourceDir();
    auto c = proc::Child::Start(o);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_ = std::move(*c);
    std::string line;
    if (child_->ReadStdoutLine(&line)) port_ = std::atoi(line.c_str());
    errs_ = std::thread([this] {
      std::string l;
      while (child_->ReadStderrLine(&l)) std::fprintf(stderr, "node: %s\n", l.c_str());
    });
  }
  ~NodeServer() {
    if (child_) {
      child_->Kill();
      child_->Wait();
    }
    if (errs_.joinable()) errs_.join();
  }
  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<proc::Child> child_;
  std::thread errs_;
  int port_ = 0;
};

}  // namespace tolvex::testenv
