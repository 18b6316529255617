/*
 * Turns JSON-RPC text into typed values and back, leaving the sending and receiving to its
 * callers. Incoming text is classified first; a reply keeps its whole object in raw, which
 * DecodeResponse splits into id, result and error, and the result then goes to the parser for the
 * method that was called. Outgoing messages are built as ordered objects, so their keys are
 * written in the order they are assigned. In the result parsers a null result gives an empty value
 * and any other non-object is an error, while a missing or mistyped optional string reads as
 * empty.
 */
#include "mcp/wire.h"

#include <chrono>

#include "config/config.h"

namespace tolvex::mcp {

namespace {

// A missing key, a null and a value of another type all give "", so callers cannot tell them from
// an empty string.
std::string StringOr(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// The dots come on top of n: with n = 5, "abcdefgh" becomes "abcde...", which is 8 bytes long.
std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

// The kind is set only near the end, so each early return hands back kInvalid, without raw.
Message ClassifyMessage(std::string_view text) {
  Message m;
  Json j;
  if (!json::Parse(text, &j) || !j.is_object()) return m;
  auto id = j.find("id");
  bool has_id = false;
  // A null id counts as no id, so {"id":null,"method":"x"} is a notification.
  if (id != j.end() && !id->is_null()) {
    // This test must come before is_number_integer, which is true for unsigned values too and
    // would skip the range check.
    if (id->is_number_unsigned()) {
      auto u = id->get<uint64_t>();
      // Ids are kept signed. 9223372036854775808 is one above INT64_MAX and would turn negative in
      // the cast, so the message stays kInvalid.
      if (u > static_cast<uint64_t>(INT64_MAX)) return m;
      m.id = static_cast<int64_t>(u);
    } else if (id->is_number_integer()) {
      m.id = id->get<int64_t>();
    } else {
      return m;  // a string or fractional id: not ours to decode
    }
    has_id = true;
  }
  auto method = j.find("method");
  if (method != j.end() && method->is_string()) m.method = method->get<std::string>();
  auto params = j.find("params");
  if (params != j.end()) m.params = *params;
  // An empty or non-string method counts as absent here, so with an id such a message is a
  // response.
  if (has_id) {
    m.kind = m.method.empty() ? MessageKind::kResponse : MessageKind::kServerRequest;
  } else {
    m.kind = m.method.empty() ? MessageKind::kOther : MessageKind::kNotification;
  }
  // The move waits until here because id, method and params are iterators into j.
  m.raw = std::move(j);
  return m;
}

Result<Response> DecodeResponse(const Json& raw) {
  Response r;
  auto id = raw.find("id");
  if (id == raw.end() || !id->is_number_integer()) return Error::New("json: id is not an integer");
  r.id = id->get<int64_t>();
  auto res = raw.find("result");
  if (res != raw.end()) r.result = *res;
  auto err = raw.find("error");
  // An explicit null error means success, the same as no error member. A result sent beside a real
  // error is kept as well, so callers need to look at error first.
  if (err != raw.end() && !err->is_null()) {
    if (!err->is_object()) return Error::New("json: cannot unmarshal error member");
    RPCError e;
    auto code = err->find("code");
    if (code != err->end()) {
      if (!code->is_number()) return Error::New("json: cannot unmarshal error code");
      // A code written as a float is cut toward zero: -32600.0 is read as -32600.
      e.code = code->is_number_float() ? static_cast<int64_t>(code->get<double>()) : code->get<int64_t>();
    }
    e.message = StringOr(*err, "message");
    r.error = e;
  }
  return r;
}

std::string EncodeRequest(int64_t id, std::string_view method, const std::optional<OrderedJson>& params) {
  OrderedJson j = OrderedJson::object();
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  j["method"] = std::string(method);
  // An object that is present but empty is still written, as "params":{}; only an unset optional
  // drops the key.
  if (params) j["params"] = *params;
  return json::Marshal(j);
}

std::string EncodeNotification(std::string_view method, const std::optional<OrderedJson>& params) {
  OrderedJson j = OrderedJson::object();
  j["jsonrpc"] = "2.0";
  j["method"] = std::string(method);
  if (params) j["params"] = *params;
  return json::Marshal(j);
}

// Expects a kServerRequest: the id is echoed so the server can match the answer, and in a message
// without an id it would read 0.
std::string AnswerServerRequest(const Message& request) {
  OrderedJson j = OrderedJson::object();
  j["jsonrpc"] = "2.0";
  j["id"] = request.id;
  if (request.method == "roots/list") {
    OrderedJson r = OrderedJson::object();
    r["roots"] = OrderedJson::array();
    j["result"] = r;
  } else if (request.method == "ping") {
    j["result"] = OrderedJson::object();
  } else {
    OrderedJson e = OrderedJson::object();
    e["code"] = -32601;
    e["message"] = "Method not found";
    j["error"] = e;
  }
  return json::Marshal(j);
}

OrderedJson InitializeParams(bool stdio) {
  OrderedJson p = OrderedJson::object();
  p["protocolVersion"] = std::string(kProtocolVersion);
  OrderedJson caps = OrderedJson::object();
  if (stdio) {
    OrderedJson roots = OrderedJson::object();
    roots["listChanged"] = true;
    caps["roots"] = roots;
  }
  // Written even when empty, so without stdio the server receives "capabilities":{}.
  p["capabilities"] = caps;
  OrderedJson info = OrderedJson::object();
  info["name"] = std::string(kClientName);
  info["version"] = config::GetVersion();
  p["clientInfo"] = info;
  return p;
}

OrderedJson ToolCallParams(std::string_view name, const Json& arguments, std::string_view progress_token) {
  OrderedJson p = OrderedJson::object();
  p["name"] = std::string(name);
  // Null, an empty object and a value that is not an object all leave the key out.
  if (arguments.is_object() && !arguments.empty()) p["arguments"] = json::ToOrdered(arguments);
  if (!progress_token.empty()) {
    OrderedJson meta = OrderedJson::object();
    meta["progressToken"] = std::string(progress_token);
    p["_meta"] = meta;
  }
  return p;
}

std::string ProgressToken(std::string_view tool_name) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "tool_" + std::string(tool_name) + "_" + std::to_string(ms);
}

Result<ServerInfo> ParseInitializeResult(const Json& result) {
  ServerInfo info;
  if (result.is_null()) return info;
  if (!result.is_object()) return Error::New("json: cannot unmarshal into InitializeResult");
  auto si = result.find("serverInfo");
  if (si != result.end() && si->is_object()) {
    info.name = StringOr(*si, "name");
    info.version = StringOr(*si, "version");
  }
  auto caps = result.find("capabilities");
  if (caps != result.end() && caps->is_object()) {
    auto tools = caps->find("tools");
    if (tools != caps->end() && tools->is_object()) {
      auto changed = tools->find("listChanged");
      // Only a literal true counts; a missing key is caught before the iterator is read.
      info.tools_list_changed = changed != tools->end() && changed->is_boolean() && changed->get<bool>();
    }
  }
  return info;
}

// Appends to tools, so one vector can collect several pages. When a bad entry fails the page, the
// entries before it have already been added.
Error ParseToolsList(const Json& result, std::vector<ToolDefinition>* tools, std::string* next_cursor) {
  // Cleared first, so that a null result or an error cannot leave the previous page's cursor
  // behind.
  next_cursor->clear();
  if (result.is_null()) return {};
  if (!result.is_object()) return Error::New("json: cannot unmarshal into ToolsListResult");
  auto list = result.find("tools");
  if (list != result.end() && !list->is_null()) {
    if (!list->is_array()) return Error::New("json: tools is not an array");
    for (const auto& t : *list) {
      if (!t.is_object()) return Error::New("json: a tool is not an object");
      ToolDefinition d;
      d.name = StringOr(t, "name");
      d.title = StringOr(t, "title");
      d.display_name = StringOr(t, "displayName");
      d.description = StringOr(t, "description");
      auto schema = t.find("inputSchema");
      if (schema != t.end() && schema->is_object()) d.input_schema = *schema;
      tools->push_back(std::move(d));
    }
  }
  *next_cursor = StringOr(result, "nextCursor");
  return {};
}

// A failure on any page discards the tools gathered so far; callers get the full list or an error.
Result<std::vector<ToolDefinition>> ListAllTools(
    const std::function<Result<Json>(const std::optional<OrderedJson>& params)>& page) {
  std::vector<ToolDefinition> tools;
  std::string cursor;
  for (;;) {
    // Made anew for each page. It holds its own copy of the cursor, which ParseToolsList then
    // overwrites with the next one.
    std::optional<OrderedJson> params;
    if (!cursor.empty()) {
      params = OrderedJson::object();
      (*params)["cursor"] = cursor;
    }
    auto result = page(params);
    if (!result.ok()) return result.error();
    if (Error e = ParseToolsList(*result, &tools, &cursor)) return Error::Wrap("failed to parse tools list", e);
    if (cursor.empty()) return tools;
  }
}

Result<ToolCallResult> ParseToolCallResult(const Json& result) {
  ToolCallResult r;
  if (result.is_null()) return r;
  if (!result.is_object()) return Error::New("json: cannot unmarshal into ToolCallResult");
  auto content = result.find("content");
  if (content != result.end() && !content->is_null()) {
    if (!content->is_array()) return Error::New("json: content is not an array");
    // The blocks are checked before the copy, so r.content ends up null or an array holding
    // nothing but objects.
    for (const auto& b : *content) {
      if (!b.is_object()) return Error::New("json: a content block is not an object");
    }
    r.content = *content;
  }
  if (auto meta = result.find("_meta"); meta != result.end()) r.meta = *meta;
  auto is_error = result.find("isError");
  // A tool that reports failure is still a successful parse: callers must check is_error as well
  // as the Result.
  if (is_error != result.end() && is_error->is_boolean()) r.is_error = is_error->get<bool>();
  return r;
}

ParsedNotification ParseNotification(std::string_view method, const Json& params) {
  ParsedNotification n;
  if (method == "notifications/message") {
    n.kind = "log";
    if (params.is_object()) {
      n.level = StringOr(params, "level");
      auto data = params.find("data");
      if (data != params.end()) {
        if (data->is_string()) {
          n.message = data->get<std::string>();
        } else if (!data->is_null()) {
          // Structured data is passed on as JSON text: {"a":1} becomes the message {"a":1}.
          n.message = json::Marshal(*data);
        }
      }
      std::string logger = StringOr(params, "logger");
      // The logger's name stands in only when there is no message text, so that the entry is not
      // blank.
      if (n.message.empty() && !logger.empty()) n.message = "[" + logger + "]";
    }
    return n;
  }
  if (method == "notifications/progress") {
    n.kind = "progress";
    if (params.is_object()) {
      n.message = StringOr(params, "message");
      auto p = params.find("progress");
      double progress = (p != params.end() && p->is_number()) ? p->get<double>() : 0;
      auto t = params.find("total");
      n.total = (t != params.end() && t->is_number()) ? t->get<double>() : 0;
      // With a total, progress becomes a fraction: 3 of 12 gives 0.25, and total stays 12. Without
      // a positive total the raw 3 is passed on, which also avoids dividing by zero.
      n.progress = n.total > 0 ? progress / n.total : progress;
    }
    return n;
  }
  // Any other method becomes a log entry with its name in brackets and no level; its params are
  // dropped.
  n.kind = "log";
  n.message = "[" + std::string(method) + "]";
  return n;
}

Json NormalizeContentBlock(const Json& block) {
  Json out = Json::object();
  // A block that is not an object still gives a valid one, {"type":""}.
  out["type"] = block.is_object() ? StringOr(block, "type") : "";
  if (!block.is_object()) return out;
  for (const char* key : {"text", "data", "mimeType"}) {
    std::string v = StringOr(block, key);
    if (!v.empty()) out[key] = v;
  }
  auto res = block.find("resource");
  if (res != block.end() && res->is_object()) {
    Json r = Json::object();
    for (const char* key : {"uri", "mimeType", "text", "blob"}) {
      std::string v = StringOr(*res, key);
      if (!v.empty()) r[key] = v;
    }
    // Written whenever the block had a resource object, even if none of its four strings was
    // filled and r is empty.
    out["resource"] = r;
  }
  auto ann = block.find("annotations");
  if (ann != block.end() && ann->is_object() && !ann->empty()) out["annotations"] = *ann;
  return out;
}

}  // namespace tolvex::mcp
