#include "support/model_server.h"

#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/model_stream.h"

namespace tolvex::test_support {

using nlohmann::json;

namespace {

// The text of the last user message ("" when it is not text).
std::string LastUserText(const json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return "";
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const json& c = (*it)["content"];
    if (c.is_string()) return c.get<std::string>();
    std::string text;
    if (c.is_array()) {
      for (const auto& part : c) {
        if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
      }
    }
    return text;
  }
  return "";
}

void SendJSON(http::ResponseWriter& w, int status, const json& j) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(j.dump());
}

}  // namespace

ScriptedModel::ScriptedModel(std::string answer) : answer_(std::move(answer)) {
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (r.method == "POST" && r.path == "/api/embeddings") {
      SendJSON(w, 200, json{{"embedding", {0.5, 0.5, 0.5, 0.5}}});
      return;
    }
    if (r.method != "POST" || r.path != "/v1/chat/completions") {
      SendJSON(w, 404, json{{"error", {{"message", "no route " + r.path}}}});
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      chats_.push_back(body);
    }
    if (LastUserText(body).find(kHold) != std::string::npos) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++held_;
      }
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      w.Flush();
      r.ctx.Wait();
      std::lock_guard<std::mutex> lk(mu_);
      --held_;
      return;
    }
    const std::string model = body.is_object() ? body.value("model", "") : "";
    if (body.is_object() && body.value("stream", false)) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      w.Write(TextChunk(answer_) + FinishChunk("stop") + UsageChunk(12, 6) + kDone);
      return;
    }
    SendJSON(w, 200,
             json{{"id", "c1"},
                  {"object", "chat.completion"},
                  {"model", model},
                  {"choices", json::array({json{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", answer_}}},
                                                {"finish_reason", "stop"}}})},
                  {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 6}, {"total_tokens", 18}}}});
  });
  if (auto err = server_->Listen("127.0.0.1:0")) ADD_FAILURE() << "scripted model: " << err.message();
  server_->Start();
}

ScriptedModel::~ScriptedModel() { server_->Stop(); }

std::string ScriptedModel::Root() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

std::vector<json> ScriptedModel::Chats() {
  std::lock_guard<std::mutex> lk(mu_);
  return chats_;
}

int ScriptedModel::Held() {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

}  // namespace tolvex::test_support
