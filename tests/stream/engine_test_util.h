// Shared fixtures of the engine tests: the scripted model served over HTTP on
// loopback, a provider client that talks to it, a temporary thread
// store, and helpers that normalise the chat event stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "config/config.h"
#include "services/threads/store.h"
#include "migrations/schema.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "stream/contracts.h"
#include "stream/message.h"
#include "support/model_server.h"
#include "support/temp_dir.h"
#include "tools/tool.h"

namespace tolvex::stream::testing {

using json::Json;

// One scripted reply of the fake provider: its lines are written one by one
// (each with "\n" after it, flushed on its own).
struct Script {
  int status = 200;
  std::vector<std::string> lines;
  // Runs after the lines were written and flushed (e.g. cancels the request).
  std::function<void()> after_lines;
  // Keeps the reply open after the lines until the client goes away.
  bool hang = false;
};

// The scripted model served at "/v1/stream" in the shapes the tests write;
// a request with nothing scripted gets a 500 "no script".
class FakeModelServer : public test_support::ModelServer {
 public:
  FakeModelServer()
      : ModelServer([](const test_support::ModelRequest&) { return test_support::Reply::Lines(500, {"no script"}); }) {}

  std::string URL() const { return ModelServer::URL() + "/v1/stream"; }
  void Push(Script s) {
    auto reply = test_support::Reply::Lines(s.status, std::move(s.lines));
    if (s.after_lines) reply.After(std::move(s.after_lines));
    // Keep-alive bytes; a gone client makes the request context done.
    if (s.hang) reply.Hold("\n", std::chrono::milliseconds(20), std::chrono::seconds(20));
    ModelServer::Push(std::move(reply));
  }
  std::vector<Json> Requests() { return Bodies(); }
  int Calls() { return static_cast<int>(Count()); }
  // True once a hanging reply saw its client go away.
  bool SawDisconnect() { return CallersGone() > 0; }
};

// A provider client of the fake server: the conversation goes out as JSON;
// a status other than 200 is "Test API error: <status> - <body>".
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string url) : url_(std::move(url)) {}
  Result<RawStream> GetRawStream(const Context& ctx, std::vector<Message>& messages, const ToolDefinitions& tools,
                                 const BuiltinTools&) override {
    json::OrderedJson body;
    body["messages"] = json::OrderedJson::array();
    for (const auto& m : messages) body["messages"].push_back(ToJson(m));
    body["tools"] = json::OrderedJson::array();
    for (const auto& t : tools) body["tools"].push_back(t.name);
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers.Set("Content-Type", "application/json");
    req.body = json::Marshal(body);
    auto resp = http::Do(ctx, req);
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) {
      auto text = resp->ReadAll();
      return Error::New("Test API error: " + std::to_string(resp->status) + " - " + (text.ok() ? *text : ""));
    }
    return std::move(resp->body);
  }

 private:
  std::string url_;
};

// A temporary directory removed at the end of the scope.
// A thread store over a fresh database file.
struct TestStore {
  test_support::TempDir dir;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<services::threads::DatabaseMessageSaver> saver;
  TestStore() {
    auto r = migrations::InitDBAt(dir.File("app.db"));
    if (!r.ok()) throw std::runtime_error(r.error().message());
    db = *r;
    saver = services::threads::NewDatabaseMessageSaver(db);
  }
  std::string NewThread() { return *saver->CreateThread("test"); }
  // "role: <content as stored JSON or text>" per saved message, oldest first.
  std::vector<std::string> Rows(const std::string& thread_id) {
    std::vector<std::string> out;
    auto r = db->QueryAll("SELECT role, content FROM messages WHERE thread_id = ? ORDER BY rowid", {thread_id});
    if (!r.ok()) return {"query failed: " + r.error().message()};
    for (const auto& row : *r) out.push_back(row.Text(0) + ": " + row.Text(1));
    return out;
  }
  // The same, each followed by " meta: <metadata>" when it has any.
  std::vector<std::string> RowsWithMetadata(const std::string& thread_id) {
    std::vector<std::string> out;
    auto r =
        db->QueryAll("SELECT role, content, metadata FROM messages WHERE thread_id = ? ORDER BY rowid", {thread_id});
    if (!r.ok()) return {"query failed: " + r.error().message()};
    for (const auto& row : *r) {
      std::string line = row.Text(0) + ": " + row.Text(1);
      const std::string meta = row.Text(2);
      if (!meta.empty() && meta != "{}" && meta != "null") line += " meta: " + meta;
      out.push_back(std::move(line));
    }
    return out;
  }
};

// The events of a recorded chat stream, each a compact JSON text with the
// timestamp replaced by 0. Fails (adds "BAD FRAME") on a malformed frame.
inline std::vector<std::string> Events(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      out.push_back("BAD FRAME: " + body.substr(pos));
      break;
    }
    std::string frame = body.substr(pos, end - pos);
    pos = end + 2;
    if (frame.rfind("data: ", 0) != 0) {
      out.push_back("BAD FRAME: " + frame);
      continue;
    }
    frame.erase(0, 6);
    Json j;
    if (!json::Parse(frame, &j)) {
      out.push_back("BAD JSON: " + frame);
      continue;
    }
    static const RE2 kTs(R"("timestamp":\d+\})");
    if (!RE2::Replace(&frame, kTs, "\"timestamp\":0}")) out.push_back("NO TIMESTAMP LAST: " + frame);
    out.push_back(frame);
  }
  return out;
}

// Only the "type" of each event.
inline std::vector<std::string> Types(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& e : Events(body)) {
    Json j;
    out.push_back(json::Parse(e, &j) ? json::GetString(j, "type") : e);
  }
  return out;
}

// Quiets the process log within a scope (keeps it for failures).
struct QuietLog {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  QuietLog() {
    auto l = lines;
    auto m = mu;
    log::SetSinkForTesting([l, m](std::string_view s) {
      std::lock_guard<std::mutex> lk(*m);
      l->emplace_back(s);
    });
  }
  ~QuietLog() { log::SetSinkForTesting(nullptr); }
  bool Contains(std::string_view needle) const {
    std::lock_guard<std::mutex> lk(*mu);
    for (const auto& s : *lines)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
};

// Points the configuration at a temporary file once per process.
void EnsureTestConfig();

}  // namespace tolvex::stream::testing
