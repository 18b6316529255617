// The scripted model of the test suite: a model provider on
// 127.0.0.1:<any port> that answers chat requests with scripted turns, in
// the wire format of the route it was asked on:
//
//   POST .../chat/completions   OpenAI Chat Completions (what Ollama, Groq
//                               and the other compatible providers serve):
//                               server-sent "chat.completion.chunk" events
//                               ending in "data: [DONE]" when the request
//                               says "stream": true, else one
//                               "chat.completion" object;
//   POST .../v1/messages        Anthropic Messages: the named events
//                               message_start ... message_stop when
//                               "stream": true, else one "message" object;
//   POST ...:generateContent,   Gemini: one GenerateContentResponse, or
//        ...:streamGenerateContent  a server-sent event stream of them;
//   POST /api/embeddings        Ollama embeddings ({"embedding": [...]}).
//
// A request gets the next queued reply (Push), else the answer of the rule
// (a function of the request), else "(no script)" on a chat route and 404
// elsewhere. Queued replies are also taken on other routes (tests of a
// provider client that speaks another format script its bytes themselves).
// Every request but the embeddings is recorded, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "support/tests_end.h"

namespace tolvex::test_support {

// The wire family of a route.
enum class Wire { kChatCompletions, kMessages, kGenerateContent, kOther };

// A request the model received.
struct ModelRequest {
  std::string method;
  std::string path;
  std::string query;   // after "?", without it
  std::string target;  // path and "?query" as sent
  http::Headers headers;
  std::string raw;      // the body as sent
  nlohmann::json body;  // null when the body is not JSON
  Wire wire = Wire::kOther;

  // Whether the reply streams ("stream": true in the body; for Gemini, the
  // streaming method).
  bool Streams() const;
  // The last message of the conversation ({} when none; Chat Completions
  // and Messages).
  nlohmann::json Last() const;
  // Its role, and its text (the text blocks of a list joined).
  std::string LastRole() const;
  std::string LastText() const;
  // The text of the last user message ("" when none).
  std::string LastUserText() const;
  // Whether any message is a tool result (role "tool" in Chat Completions, a
  // "tool_result" block in Messages).
  bool HasToolResult() const;
};

// A tool call of a scripted turn; `args` is the JSON text of its arguments.
struct ToolCall {
  std::string name;
  std::string args = "{}";
  std::string id = "call_1";
};

// What the model says in one turn.
struct Turn {
  std::vector<std::string> text;  // streamed piece by piece
  std::vector<ToolCall> calls;
  // Token usage, sent when either is set.
  int input_tokens = 0;
  int output_tokens = 0;
};

// One reply of the model: a turn, written in the wire format of the request,
// or a raw body written as it stands; then what the reply does after it.
struct Reply {
  Reply() = default;
  // A raw body with status 200 (a server-sent event stream); with `hold` the
  // reply stays open after it until the caller goes away.
  Reply(std::string body, bool hold = false);  // NOLINT: a body reads as a reply

  static Reply Say(std::string text);
  static Reply Say(std::vector<std::string> pieces);
  static Reply Call(std::string name, std::string args = "{}", std::string id = "call_1");
  static Reply Of(Turn turn);
  // A raw body (content type "text/event-stream" for 200, else
  // "application/json", unless given).
  static Reply Raw(int status, std::string body, std::string content_type = "");
  // Lines, each written with "\n" after it and flushed on its own.
  static Reply Lines(int status, std::vector<std::string> lines);
  // The provider's documented error body for the request's wire family.
  static Reply Failure(int status, std::string message, std::string type = "server_error");

  // Sends `tail` this long after the body.
  Reply& Then(std::string tail, std::chrono::milliseconds pause);
  // Keeps the reply open after the body until the caller goes away (at most
  // `limit`), writing `keep_alive` every `every` ("" writes nothing).
  Reply& Hold(std::string keep_alive = "", std::chrono::milliseconds every = std::chrono::milliseconds(10),
              std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Runs once the body is written and flushed.
  Reply& After(std::function<void()> f);
  // Usage of a turn.
  Reply& Usage(int input_tokens, int output_tokens);

  // Sets a response header.
  Reply& Header(std::string name, std::string value);

  bool is_turn = false;
  Turn turn;
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;  // raw: each written and flushed
  std::string tail;
  std::chrono::milliseconds tail_pause{0};
  bool hold = false;
  std::string keep_alive;
  std::chrono::milliseconds keep_alive_every{10};
  std::chrono::milliseconds hold_limit{30000};
  std::function<void()> after;
  bool failure = false;  // Failure: the body is made for the request
  std::string failure_type;
  std::string failure_message;
};

// A rule: a last user message holding "USE_TOOL:<name> <json>" gets that
// tool call (the text after the name its arguments, "{}" when none); a
// conversation that ends in a tool result gets "Tool said: <its text>";
// anything else "ok".
Reply UseToolRule(const ModelRequest& r);

// The bytes of a turn in a wire family: a stream or one JSON object.
std::string RenderTurn(const Turn& turn, Wire wire, bool stream, const std::string& model);

class ModelServer {
 public:
  using Rule = std::function<Reply(const ModelRequest&)>;

  // `rule` answers what the queue does not (default: DefaultRule).
  explicit ModelServer(Rule rule = nullptr);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // "(no script)" on a chat route, 404 elsewhere.
  static Reply DefaultRule(const ModelRequest& r);

  // http://127.0.0.1:<port> (the root: "/v1" and "/api" are under it).
  std::string URL() const;

  // The next request gets `reply` (after those queued before it).
  void Push(Reply reply);
  // Called with each request before its reply is written.
  void OnRequest(std::function<void(const ModelRequest&)> f);
  // The embedding of a text (default: the same vector for every text, so
  // that every stored memory matches every query).
  void Embed(std::function<std::vector<float>(const std::string&)> f);

  // The requests so far (not the embeddings), oldest first.
  std::vector<ModelRequest> Requests();
  // Those on a chat route (Chat Completions, Messages or Gemini).
  std::vector<ModelRequest> Chats();
  // The bodies of all of them.
  std::vector<nlohmann::json> Bodies();
  // The body of the first chat whose last message is a user text holding
  // `text` (null when none).
  nlohmann::json RequestFor(const std::string& text);
  // The body of the first chat whose messages hold every one of `texts`.
  nlohmann::json RequestHolding(const std::vector<std::string>& texts);
  // The system prompt of the request for `text` ("" when none was sent).
  std::string SystemFor(const std::string& text);
  // The number of requests so far, and of embedding requests.
  size_t Count();
  int Embeddings();

  // Waits until a reply is held / a held reply saw its caller go away.
  bool WaitHeld(std::chrono::milliseconds limit);
  bool WaitCallerGone(std::chrono::milliseconds limit);
  // The replies held so far, and those of them whose caller went away.
  int Held();
  int CallersGone();

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);
  void AnswerEmbedding(http::ResponseWriter& w, const ModelRequest& req);
  // Keeps the reply open until the caller goes away (or its time is up).
  void HoldOpen(http::ResponseWriter& w, http::Request& r, const Reply& reply);

  Rule rule_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> queue_;
  std::vector<ModelRequest> requests_;
  std::function<void(const ModelRequest&)> on_request_;
  std::function<std::vector<float>(const std::string&)> embed_;
  int embeddings_ = 0;
  int held_ = 0;  // replies held so far
  int callers_gone_ = 0;
  std::unique_ptr<http::Server> server_;
  // One that outlives the tests (shared by the whole program) stops after
  // them (support/tests_end.h).
  AtTestsEnd at_tests_end_;
};

}  // namespace tolvex::test_support
