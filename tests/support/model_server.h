// A scripted model on 127.0.0.1:<any port>, for tests that run whole chats:
// what Ollama serves at /v1/chat/completions (streamed, or one JSON reply
// when the request says "stream": false) and /api/embeddings. Every chat is
// answered with one text; a chat whose last user message holds
// ScriptedModel::kHold gets no answer until its caller goes away (a chat
// under way, to cancel).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvex::http {
class Server;
}

namespace tolvex::test_support {

class ScriptedModel {
 public:
  static constexpr const char* kHold = "[hold]";

  explicit ScriptedModel(std::string answer = "Hello from the scripted model.");
  ~ScriptedModel();
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  // http://127.0.0.1:<port> (the root: "/v1" and "/api" are under it).
  std::string Root() const;
  const std::string& Answer() const { return answer_; }
  // The bodies of the chat requests so far, in order.
  std::vector<nlohmann::json> Chats();
  // Chats that are held now.
  int Held();

 private:
  std::string answer_;
  std::mutex mu_;
  std::vector<nlohmann::json> chats_;
  int held_ = 0;
  std::unique_ptr<http::Server> server_;
};

}  // namespace tolvex::test_support
