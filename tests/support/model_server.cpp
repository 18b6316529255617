/*
 * Plays a language model over HTTP for tests, in the wire format that the request's path calls
 * for. Each chat request is parsed and recorded, then answered by the oldest queued reply or, with
 * none queued, by the rule; the reply is rendered for the wire and written out, with an optional
 * callback, late tail and held connection after it. Embedding requests take a path of their own
 * and are only counted. One mutex guards the queue, the records, the callbacks and the counters,
 * and the callbacks are copied under it but run outside it, so they may call back into the server.
 * Tests then search the recorded requests or wait on the counters.
 */
#include "support/model_server.h"

#include <optional>

#include <gtest/gtest.h>

namespace tolvex::test_support {

using nlohmann::json;

namespace {

// One fixed value, so rendered bodies are the same from run to run.
constexpr int64_t kCreated = 1700000000;

bool EndsWith(const std::string& s, const std::string& tail) {
  // The length check comes first because the unsigned subtraction would wrap for a path shorter
  // than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the end of the path counts, so a base URL with any prefix works: "/proxy/v1/messages" is
// still kMessages.
Wire WireOf(const std::string& path) {
  if (EndsWith(path, "/chat/completions")) return Wire::kChatCompletions;
  if (EndsWith(path, "/v1/messages")) return Wire::kMessages;
  if (EndsWith(path, ":generateContent") || EndsWith(path, ":streamGenerateContent")) return Wire::kGenerateContent;
  return Wire::kOther;
}

// The text of a message's content: a string, or the text blocks of a list.
std::string TextOf(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& b : content) {
      // Blocks are joined with nothing between them; other block types, such as tool calls, add
      // nothing.
      if (b.is_object() && b.value("type", "") == "text") out += b.value("text", "");
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// For the wires that carry arguments as an object. Parsing does not throw: text that is no JSON,
// or JSON that is no object, such as "[1]", becomes {}.
json ArgsObject(const std::string& args) {
  json j = json::parse(args, nullptr, false);
  return j.is_object() ? j : json::object();
}

// The blank line is what ends a server-sent event; without it a client keeps waiting for more of
// the same one.
std::string Event(const json& j) { return "data: " + j.dump() + "\n\n"; }
std::string Named(const std::string& name, const json& j) { return "event: " + name + "\n" + Event(j); }

// Two zero counts stand for a turn with no usage set. Only the chat completions stream leaves its
// usage out then; the other forms send the zeros.
bool HasUsage(const Turn& t) { return t.input_tokens != 0 || t.output_tokens != 0; }

// OpenAI Chat Completions: a stream of chunks, or one completion.
std::string ChatCompletions(const Turn& t, bool stream, const std::string& model) {
  const std::string finish = t.calls.empty() ? "stop" : "tool_calls";
  json usage{{"prompt_tokens", t.input_tokens},
             {"completion_tokens", t.output_tokens},
             {"total_tokens", t.input_tokens + t.output_tokens}};
  if (!stream) {
    // Content is null when the turn has no pieces at all; a single empty piece gives "" instead.
    json message{{"role", "assistant"}, {"content", t.text.empty() ? json(nullptr) : json(Join(t.text))}};
    if (!t.calls.empty()) {
      json calls = json::array();
      for (const auto& c : t.calls) {
        // The arguments stay the string the test gave, unparsed, so a test can also send a caller
        // malformed JSON.
        calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.args}}}});
      }
      message["tool_calls"] = calls;
    }
    return json{{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"created", kCreated},
                {"model", model},
                {"choices", json::array({json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                {"usage", usage}}
        .dump();
  }
  // One streamed chunk with one choice. The finish reason is null in all but the closing chunk.
  auto chunk = [&](json delta, json finish_reason) {
    return Event(json{
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"created", kCreated},
        {"model", model},
        {"choices",
         json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}});
  };
  // The role comes first, with empty content, as OpenAI streams it.
  std::string out = chunk(json{{"role", "assistant"}, {"content", ""}}, nullptr);
  for (const auto& piece : t.text) out += chunk(json{{"content", piece}}, nullptr);
  if (!t.calls.empty()) {
    json calls = json::array();
    // The index tells a client which call a delta belongs to. All calls go out whole in one chunk,
    // numbered from 0.
    for (size_t i = 0; i < t.calls.size(); ++i) {
      const auto& c = t.calls[i];
      calls.push_back(
          {{"index", i}, {"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.args}}}});
    }
    out += chunk(json{{"tool_calls", calls}}, nullptr);
  }
  // The finish reason travels alone, with an empty delta, after all text and calls.
  out += chunk(json::object(), finish);
  // Usage follows the finish in a chunk whose choices are empty, so a client must not read
  // choices[0] of it.
  if (HasUsage(t)) {
    out += Event(json{{"id", "chatcmpl-1"},
                      {"object", "chat.completion.chunk"},
                      {"created", kCreated},
                      {"model", model},
                      {"choices", json::array()},
                      {"usage", usage}});
  }
  // The end mark is not JSON, so it is written by hand and not through Event.
  return out + "data: [DONE]\n\n";
}

// Anthropic Messages: the named events of a stream, or one message.
std::string Messages(const Turn& t, bool stream, const std::string& model) {
  const std::string stop = t.calls.empty() ? "end_turn" : "tool_use";
  if (!stream) {
    json content = json::array();
    if (!t.text.empty()) content.push_back({{"type", "text"}, {"text", Join(t.text)}});
    for (const auto& c : t.calls) {
      // Here the input is an object, so arguments that do not parse arrive as {}; the streamed
      // form passes them on as they are.
      content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", ArgsObject(c.args)}});
    }
    return json{{"id", "msg_1"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", content},
                {"stop_reason", stop},
                {"stop_sequence", nullptr},
                {"usage", {{"input_tokens", t.input_tokens}, {"output_tokens", t.output_tokens}}}}
        .dump();
  }
  // The output count here is only an opening value; the turn's own count comes in message_delta at
  // the end.
  std::string out =
      Named("message_start", json{{"type", "message_start"},
                                  {"message",
                                   {{"id", "msg_1"},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"model", model},
                                    {"content", json::array()},
                                    {"stop_reason", nullptr},
                                    {"stop_sequence", nullptr},
                                    {"usage", {{"input_tokens", t.input_tokens}, {"output_tokens", 1}}}}}});
  // Numbers the content blocks across text and calls: text with two calls gives 0, 1 and 2, while
  // without text the first call is 0. Start, delta and stop of one block must share the number.
  int index = 0;
  if (!t.text.empty()) {
    out += Named(
        "content_block_start",
        json{{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += Named("ping", json{{"type", "ping"}});
    for (const auto& piece : t.text) {
      out += Named("content_block_delta", json{{"type", "content_block_delta"},
                                               {"index", index},
                                               {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    }
    out += Named("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  // Each call opens with an empty input, and its arguments follow as one text delta, which the
  // client parses once the block has stopped.
  for (const auto& c : t.calls) {
    out += Named(
        "content_block_start",
        json{{"type", "content_block_start"},
             {"index", index},
             {"content_block", {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}}}});
    out += Named("content_block_delta", json{{"type", "content_block_delta"},
                                             {"index", index},
                                             {"delta", {{"type", "input_json_delta"}, {"partial_json", c.args}}}});
    out += Named("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  out += Named("message_delta", json{{"type", "message_delta"},
                                     {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                     {"usage", {{"output_tokens", t.output_tokens}}}});
  return out + Named("message_stop", json{{"type", "message_stop"}});
}

// Gemini: GenerateContentResponse objects, streamed as server-sent events
// (the text piece by piece, the calls and the finish in the last one).
std::string GenerateContent(const Turn& t, bool stream, const std::string& model) {
  json usage{{"promptTokenCount", t.input_tokens},
             {"candidatesTokenCount", t.output_tokens},
             {"totalTokenCount", t.input_tokens + t.output_tokens}};
  // Only the last response carries the finish reason and the usage. The reason is STOP for a turn
  // with calls too, unlike on the other two wires.
  auto response = [&](json parts, bool last) {
    json candidate{{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
    if (last) candidate["finishReason"] = "STOP";
    json r{{"candidates", json::array({candidate})}, {"modelVersion", model}};
    if (last) r["usageMetadata"] = usage;
    return r;
  };
  json calls = json::array();
  // The call's id is not sent on this wire.
  for (const auto& c : t.calls) calls.push_back({{"functionCall", {{"name", c.name}, {"args", ArgsObject(c.args)}}}});
  if (!stream) {
    json parts = json::array();
    if (!t.text.empty()) parts.push_back({{"text", Join(t.text)}});
    for (const auto& c : calls) parts.push_back(c);
    return response(parts, true).dump();
  }
  std::string out;
  for (size_t i = 0; i < t.text.size(); ++i) {
    // The final text piece is the last response only when no calls follow: two pieces without
    // calls finish on the second, while with calls neither does and the calls' response finishes
    // the stream.
    const bool last = i + 1 == t.text.size() && calls.empty();
    out += "data: " + response(json::array({json{{"text", t.text[i]}}}), last).dump() + "\r\n\r\n";
  }
  // A turn with neither text nor calls still sends one response, with empty parts, so the stream
  // has a finish.
  if (!calls.empty() || t.text.empty()) out += "data: " + response(calls, true).dump() + "\r\n\r\n";
  return out;
}

void Send(http::ResponseWriter& w, int status, const std::string& content_type, const std::string& body) {
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  w.Write(body);
}

// The request as the model saw it.
ModelRequest Seen(const http::Request& r) {
  ModelRequest req;
  req.method = r.method;
  req.path = r.path;
  req.query = r.raw_query;
  req.target = r.RequestURI();
  req.headers = r.headers;
  req.raw = r.body;
  req.body = json::parse(r.body, nullptr, false);
  // A body that does not parse becomes null, so the is_object checks below treat it as having no
  // fields; raw still holds the bytes.
  if (req.body.is_discarded()) req.body = json();
  req.wire = WireOf(r.path);
  return req;
}

// The error object of the request's wire family.
json FailureBody(const Reply& reply, Wire wire) {
  const std::string& type = reply.failure_type;
  const std::string& message = reply.failure_message;
  if (wire == Wire::kMessages) return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  if (wire == Wire::kGenerateContent) {
    return {{"error", {{"code", reply.status}, {"message", message}, {"status", type}}}};
  }
  // Paths of no known wire get this shape as well.
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

// The pieces of the body of `reply` to `req`; sets the content type when
// the reply left it to the wire.
std::vector<std::string> Body(const Reply& reply, const ModelRequest& req, std::string* content_type) {
  // A turn takes precedence over a failure, and a failure over the ready-made pieces.
  std::vector<std::string> pieces = reply.pieces;
  if (reply.is_turn) {
    std::string model = req.body.is_object() ? req.body.value("model", "") : "";
    if (req.wire == Wire::kGenerateContent) {
      // "/v1beta/models/<model>:generateContent"
      const size_t slash = req.path.rfind('/');
      // This wire names the model in the path, not the body. In
      // "/v1beta/models/m1:generateContent" the slash is at 14 and the colon at 17, so 17 - 14 - 1
      // = 2 characters give "m1".
      model = req.path.substr(slash + 1, req.path.rfind(':') - slash - 1);
    }
    // A turn sent to an unknown path is streamed whatever the request says, as chat completions
    // chunks.
    const bool stream = req.Streams() || req.wire == Wire::kOther;
    // The rendered turn is a single piece, so all its events go out in one write. A test that
    // needs them apart in time uses raw pieces or Then.
    pieces = {RenderTurn(reply.turn, req.wire, stream, model)};
    if (content_type->empty()) *content_type = stream ? "text/event-stream" : "application/json";
  } else if (reply.failure) {
    pieces = {FailureBody(reply, req.wire).dump()};
  }
  // Reached without a type by raw replies that named none: a 200 is taken for a stream, any other
  // status for a JSON error.
  if (content_type->empty()) *content_type = reply.status == 200 ? "text/event-stream" : "application/json";
  return pieces;
}

}  // namespace

// ---- the request ---------------------------------------------------------------

bool ModelRequest::Streams() const {
  // Here the choice lies in the method named in the path; the other wires have a "stream" field in
  // the body.
  if (wire == Wire::kGenerateContent) return EndsWith(path, ":streamGenerateContent");
  return body.is_object() && body.value("stream", false);
}

// Gives an empty object when there is no last message, so callers can use value and contains
// without checks. The contains test must precede the lookup, as reading a missing key of a const
// json is undefined.
json ModelRequest::Last() const {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
    return json::object();
  }
  const json& last = body["messages"].back();
  return last.is_object() ? last : json::object();
}

std::string ModelRequest::LastRole() const { return Last().value("role", ""); }

std::string ModelRequest::LastText() const {
  const json last = Last();
  return last.contains("content") ? TextOf(last["content"]) : "";
}

std::string ModelRequest::LastUserText() const {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return "";
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    // Stops at the newest user message that has content. When that one holds only tool_result
    // blocks the answer is "", not the text of an earlier message.
    if (it->is_object() && it->value("role", "") == "user" && it->contains("content")) return TextOf((*it)["content"]);
  }
  return "";
}

// Looks through the whole conversation, not just its end, for either shape of a result: a message
// of role "tool", or a tool_result block inside a content list.
bool ModelRequest::HasToolResult() const {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return false;
  for (const auto& m : body["messages"]) {
    if (!m.is_object()) continue;
    if (m.value("role", "") == "tool") return true;
    if (m.contains("content") && m["content"].is_array()) {
      for (const auto& b : m["content"]) {
        if (b.is_object() && b.value("type", "") == "tool_result") return true;
      }
    }
  }
  return false;
}

// ---- replies -------------------------------------------------------------------

Reply::Reply(std::string body, bool hold_open) {
  pieces.push_back(std::move(body));
  // A line that begins with a colon is a comment in an event stream, so clients skip it.
  if (hold_open) Hold(": keep-alive\n\n");
}

Reply Reply::Say(std::string text) { return Say(std::vector<std::string>{std::move(text)}); }

Reply Reply::Say(std::vector<std::string> pieces) {
  Turn t;
  t.text = std::move(pieces);
  return Of(std::move(t));
}

Reply Reply::Call(std::string name, std::string args, std::string id) {
  Turn t;
  t.calls.push_back(ToolCall{std::move(name), std::move(args), std::move(id)});
  return Of(std::move(t));
}

Reply Reply::Of(Turn turn) {
  Reply r;
  r.is_turn = true;
  r.turn = std::move(turn);
  return r;
}

Reply Reply::Raw(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.pieces.push_back(std::move(body));
  return r;
}

Reply Reply::Lines(int status, std::vector<std::string> lines) {
  Reply r;
  r.status = status;
  // Each line is a piece of its own, so it is written and flushed apart from the others.
  for (auto& l : lines) r.pieces.push_back(std::move(l) + "\n");
  return r;
}

Reply Reply::Failure(int status, std::string message, std::string type) {
  // The wire family is known only once the request is: the body is made then.
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.failure = true;
  r.failure_type = std::move(type);
  r.failure_message = std::move(message);
  return r;
}

// The tail goes out after the body and the After callback, once the pause is over. An empty tail
// means no pause either.
Reply& Reply::Then(std::string t, std::chrono::milliseconds pause) {
  tail = std::move(t);
  tail_pause = pause;
  return *this;
}

// With an empty `keep` nothing is written during the hold, so a caller who left shows only through
// the request's context.
Reply& Reply::Hold(std::string keep, std::chrono::milliseconds every, std::chrono::milliseconds limit) {
  hold = true;
  keep_alive = std::move(keep);
  keep_alive_every = every;
  hold_limit = limit;
  return *this;
}

Reply& Reply::After(std::function<void()> f) {
  after = std::move(f);
  return *this;
}

Reply& Reply::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The counts are stored in the turn, so they show only in replies made from one; Raw, Lines and
// Failure replies do not render them.
Reply& Reply::Usage(int input_tokens, int output_tokens) {
  turn.input_tokens = input_tokens;
  turn.output_tokens = output_tokens;
  return *this;
}

// Scripts a tool round trip: a user text with USE_TOOL: gets a call, the tool's result gets its
// text echoed, and the rest, including a body without messages, gets "ok".
Reply UseToolRule(const ModelRequest& r) {
  if (r.wire == Wire::kOther) return ModelServer::DefaultRule(r);
  const json last = r.Last();
  std::string role = r.LastRole();
  std::string text = r.LastText();
  // A Messages tool result is a user message of tool_result blocks.
  if (role == "user" && last.contains("content") && last["content"].is_array()) {
    // With several results in the message, the text of the last one is kept.
    for (const auto& b : last["content"]) {
      if (b.is_object() && b.value("type", "") == "tool_result") {
        role = "tool";
        text = b.contains("content") ? TextOf(b["content"]) : "";
      }
    }
  }
  if (role == "tool") return Reply::Say("Tool said: " + text);
  const size_t at = text.find("USE_TOOL:");
  if (role != "user" || at == std::string::npos) return Reply::Say("ok");
  // 9 is the length of "USE_TOOL:". From "USE_TOOL:echo {"a":1}" the name runs to the first space,
  // giving echo, and all that follows is the arguments, {"a":1}. Without a space the rest of the
  // text is the name and the arguments are {}.
  const size_t p = at + 9;
  const size_t sp = text.find(' ', p);
  return Reply::Call(text.substr(p, sp == std::string::npos ? std::string::npos : sp - p),
                     sp == std::string::npos ? "{}" : text.substr(sp + 1));
}

std::string RenderTurn(const Turn& turn, Wire wire, bool stream, const std::string& model) {
  if (wire == Wire::kMessages) return Messages(turn, stream, model);
  if (wire == Wire::kGenerateContent) return GenerateContent(turn, stream, model);
  // Also the form for kOther, which has none of its own.
  return ChatCompletions(turn, stream, model);
}

// ---- the server ----------------------------------------------------------------

ModelServer::ModelServer(Rule rule) : rule_(rule ? std::move(rule) : Rule(DefaultRule)) {
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
  // A constructor cannot use the fatal assertions, so a failed bind is recorded as a test failure.
  if (auto err = server_->Listen("127.0.0.1:0")) ADD_FAILURE() << "scripted model: " << err.message();
  server_->Start();
  // The hook holds a plain pointer, which is good only while server_ lives.
  at_tests_end_ = AtTestsEnd([s = server_.get()] { s->Stop(); });
}

ModelServer::~ModelServer() { server_->Stop(); }

// An unknown path gets a 404 that names it, and an unscripted chat a recognizable text, so a gap
// in a test's script shows in its output.
Reply ModelServer::DefaultRule(const ModelRequest& r) {
  if (r.wire == Wire::kOther) return Reply::Raw(404, json{{"error", {{"message", "no route " + r.path}}}}.dump());
  return Reply::Say("(no script)");
}

std::string ModelServer::URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

// Replies are used once each, in the order pushed. Any request except an embedding takes one, even
// on a path of no known wire, so a stray request shifts the script.
void ModelServer::Push(Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  queue_.push_back(std::move(reply));
}

// The callback runs after the request is recorded and its queued reply taken, but before the
// answer is written. A reply pushed from it therefore serves a later request.
void ModelServer::OnRequest(std::function<void(const ModelRequest&)> f) {
  std::lock_guard<std::mutex> lk(mu_);
  on_request_ = std::move(f);
}

void ModelServer::Embed(std::function<std::vector<float>(const std::string&)> f) {
  std::lock_guard<std::mutex> lk(mu_);
  embed_ = std::move(f);
}

std::vector<ModelRequest> ModelServer::Requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

// Leaves out requests whose path matched no wire, which Requests and Count include.
std::vector<ModelRequest> ModelServer::Chats() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ModelRequest> out;
  for (const auto& r : requests_) {
    if (r.wire != Wire::kOther) out.push_back(r);
  }
  return out;
}

std::vector<json> ModelServer::Bodies() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<json> out;
  for (const auto& r : requests_) out.push_back(r.body);
  return out;
}

// Finds the oldest chat whose last message is a user's plain string containing `text`; content
// given as a list of blocks does not match. Null when there is none. Chats takes the mutex itself,
// so it must not be held here.
json ModelServer::RequestFor(const std::string& text) {
  for (const auto& r : Chats()) {
    const json last = r.Last();
    if (last.value("role", "") == "user" && last.contains("content") && last["content"].is_string() &&
        last["content"].get<std::string>().find(text) != std::string::npos) {
      return r.body;
    }
  }
  return json();
}

json ModelServer::RequestHolding(const std::vector<std::string>& texts) {
  for (const auto& r : Chats()) {
    if (!r.body.is_object() || !r.body.contains("messages")) continue;
    // The search runs over serialized JSON, so quotes and line breaks match only in escaped form:
    // a text with a newline in it is never found, while its parts on either side are.
    const std::string m = r.body["messages"].dump();
    bool all = true;
    for (const auto& t : texts) all = all && m.find(t) != std::string::npos;
    if (all) return r.body;
  }
  return json();
}

// The Messages wire has the system prompt in a field of its own. Otherwise the first message's
// text is returned without a look at its role, so a chat that has no system message gives its
// opening message.
std::string ModelServer::SystemFor(const std::string& text) {
  const json req = RequestFor(text);
  if (!req.is_object()) return "";
  if (req.contains("system")) return TextOf(req["system"]);
  if (req["messages"].empty() || !req["messages"][0]["content"].is_string()) return "";
  return req["messages"][0]["content"].get<std::string>();
}

size_t ModelServer::Count() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.size();
}

int ModelServer::Embeddings() {
  std::lock_guard<std::mutex> lk(mu_);
  return embeddings_;
}

// Counts holds begun, and nothing lowers the count when one ends. Once a hold has started, later
// waits return true at once.
bool ModelServer::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return held_ > 0; });
}

// Like the held count, this one only grows, so a test that expects a second departure must compare
// CallersGone itself.
bool ModelServer::WaitCallerGone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return callers_gone_ > 0; });
}

int ModelServer::Held() {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

int ModelServer::CallersGone() {
  std::lock_guard<std::mutex> lk(mu_);
  return callers_gone_;
}

void ModelServer::Serve(http::ResponseWriter& w, http::Request& r) {
  ModelRequest req = Seen(r);
  // Leaves before the record and the queue are touched, so embedding calls neither show up in
  // Requests nor use up a scripted reply.
  if (r.method == "POST" && r.path == "/api/embeddings") return AnswerEmbedding(w, req);

  std::optional<Reply> queued;
  std::function<void(const ModelRequest&)> on_request;
  {
    // Recording and taking the reply share one lock, so with requests in parallel the order of the
    // records matches the order in which replies were handed out.
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(req);
    if (!queue_.empty()) {
      queued = std::move(queue_.front());
      queue_.pop_front();
    }
    on_request = on_request_;
  }
  // Called without the mutex: a callback that reads Requests or pushes a reply would otherwise
  // deadlock. The same goes for the rule.
  if (on_request) on_request(req);
  const Reply reply = queued ? std::move(*queued) : rule_(req);

  std::string content_type = reply.content_type;
  const std::vector<std::string> pieces = Body(reply, req, &content_type);
  for (const auto& [name, value] : reply.headers) w.Header().Set(name, value);
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(reply.status);
  for (const auto& p : pieces) {
    // The flush sends each piece on its own rather than gathered with the next. A failed write
    // ends the body, but the After callback still runs.
    if (!w.Write(p) || !w.Flush()) break;
  }
  // With no pieces nothing above has flushed, so this sends the status and headers by themselves.
  if (pieces.empty()) w.Flush();
  if (reply.after) reply.after();
  if (!reply.tail.empty()) {
    r.ctx.SleepFor(reply.tail_pause);
    w.Write(reply.tail);
    w.Flush();
  }
  if (reply.hold) HoldOpen(w, r, reply);
}

void ModelServer::AnswerEmbedding(http::ResponseWriter& w, const ModelRequest& req) {
  std::function<std::vector<float>(const std::string&)> embed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++embeddings_;
    embed = embed_;
  }
  const std::string prompt = req.body.is_object() ? req.body.value("prompt", "") : "";
  // Without a function set, all prompts get the same vector, so they are all equally similar.
  const std::vector<float> v = embed ? embed(prompt) : std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f};
  Send(w, 200, "application/json", json{{"embedding", v}}.dump());
}

void ModelServer::HoldOpen(http::ResponseWriter& w, http::Request& r, const Reply& reply) {
  {
    // Counted after the body was written, so once WaitHeld returns true the server has finished
    // writing the body of a held reply.
    std::lock_guard<std::mutex> lk(mu_);
    ++held_;
    cv_.notify_all();
  }
  const auto end = std::chrono::steady_clock::now() + reply.hold_limit;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < end) {
    if (r.ctx.Done()) {
      gone = true;
    } else if (reply.keep_alive.empty()) {
      // With nothing to write, one sleep covers the rest of the hold; the loop then checks the
      // context and the clock again.
      r.ctx.SleepFor(end - std::chrono::steady_clock::now());
    } else if (!w.Write(reply.keep_alive) || !w.Flush()) {
      // A failed write shows that the caller has left, even if the context does not say so yet.
      gone = true;
    } else {
      r.ctx.SleepFor(reply.keep_alive_every);
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  // The context is asked again because the caller may leave during the last sleep, when the
  // deadline ends the loop with `gone` still false. One hold adds at most one.
  if (gone || r.ctx.Done()) ++callers_gone_;
  cv_.notify_all();
}

}  // namespace tolvex::test_support
