// The scripted model of the guest tests: chat completions and Ollama
// embeddings on one port. It obeys "USE_TOOL:<name> <json>" in the last user
// message, answers a tool result with "Tool said: <result>", anything else
// with "ok", and records every chat request it was sent. The embedding
// endpoint gives every text the same vector, so every stored memory matches
// every query.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/json.h"
#include "support/model_stream.h"

namespace tolvex::test_support {

class ScriptedModel {
 public:
  using Json = nlohmann::json;

  ScriptedModel() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    server_.Start();
  }
  ~ScriptedModel() { server_.Stop(); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  // The first chat request whose last message is a user text holding `text`.
  Json RequestFor(const std::string& text) {
    return FirstWhere([&](const Json& b) {
      const Json& m = b["messages"];
      return !m.empty() && m.back().value("role", "") == "user" && m.back()["content"].is_string() &&
             m.back()["content"].get<std::string>().find(text) != std::string::npos;
    });
  }
  // The first chat request whose messages hold every one of `texts`.
  Json RequestHolding(const std::vector<std::string>& texts) {
    return FirstWhere([&](const Json& b) {
      const std::string m = b["messages"].dump();
      for (const auto& t : texts) {
        if (m.find(t) == std::string::npos) return false;
      }
      return true;
    });
  }
  // The system prompt of the request for `text` ("" when none was sent).
  std::string SystemFor(const std::string& text) {
    const Json req = RequestFor(text);
    if (!req.is_object() || req["messages"].empty() || !req["messages"][0]["content"].is_string()) return "";
    return req["messages"][0]["content"].get<std::string>();
  }
  int Embeddings() const { return embeddings_.load(); }

 private:
  Json FirstWhere(const std::function<bool(const Json&)>& match) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& b : chats_) {
      if (b.is_object() && b.contains("messages") && match(b)) return b;
    }
    return Json();
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    Json body = Json::parse(r.body, nullptr, false);
    if (r.path == "/api/embeddings") {
      ++embeddings_;
      json::SendJSON(w, 200, Json{{"embedding", {1.0, 0.0, 0.0, 0.0}}});
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      chats_.push_back(body);
    }
    const Json msgs = body.is_object() && body.contains("messages") ? body["messages"] : Json::array();
    const Json last = msgs.empty() ? Json::object() : msgs.back();
    const std::string content = last["content"].is_string() ? last["content"].get<std::string>() : "";
    std::string out;
    const size_t at = content.find("USE_TOOL:");
    if (last.value("role", "") == "user" && at != std::string::npos) {
      const size_t p = at + 9;
      const size_t sp = content.find(' ', p);
      const std::string name = content.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
      const std::string args = sp == std::string::npos ? "{}" : content.substr(sp + 1);
      Json call{
          {"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
      out += Chunk(Json{{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
      out += Chunk(Json{{"id", "c1"},
                        {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}});
    } else {
      const std::string reply = last.value("role", "") == "tool" ? "Tool said: " + content : "ok";
      out += Chunk(Json{{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", {{"content", reply}}}}}}});
      out += Chunk(
          Json{{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}}});
    }
    out += "data: [DONE]\n\n";
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write(out);
  }

  std::mutex mu_;
  std::vector<Json> chats_;
  std::atomic<int> embeddings_{0};
  http::Server server_;
};

}  // namespace tolvex::test_support
