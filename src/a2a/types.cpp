/*
 * Turns the protocol's structs into JSON and back. The writers build ordered objects from the
 * outside in, an event calling the writer for its status or artifact, and that one the writers for
 * messages and parts; the readers go down the same way, and the first member of the wrong type
 * ends the read with an error. The functions that take text parse it first and then use those
 * readers. Free-form members travel as JSON text: marshalled when read, and parsed again when
 * written so that they are embedded as values, not as quoted strings. No state is shared between
 * calls.
 */
#include "a2a/types.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "platform/ids.h"

namespace tolvex::a2a {

using json::Json;
using json::OrderedJson;

namespace {

// ---- writing --------------------------------------------------------------

OrderedJson RawToOrdered(const std::string& text) {
  // Text that is empty or does not parse becomes JSON null, so a response whose id text is ""
  // still goes out with "id":null.
  OrderedJson j;
  if (text.empty() || !json::Parse(text, &j)) return OrderedJson();
  return j;
}

// Decides whether a free-form member is left out when writing. Empty text, text that does not
// parse, null, {}, [] and an empty JSON string all count as empty; 0 and false do not.
bool RawEmpty(const std::string& text) {
  if (text.empty()) return true;
  Json j;
  if (!json::Parse(text, &j)) return true;
  if (j.is_null()) return true;
  // The library's empty() is false for a string value even when it holds no characters, so strings
  // need the second test on the text itself.
  if (j.is_object() || j.is_array() || j.is_string())
    return j.empty() || (j.is_string() && j.get_ref<const std::string&>().empty());
  return false;
}

// ---- reading --------------------------------------------------------------

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    // Signed, unsigned and floating-point numbers are separate types in the library; they share
    // this branch.
    default:
      return "number";
  }
}

// The field is just the nearest key, not a path: a message with "role":5 gives "json: cannot
// unmarshal number into field role of type string".
Error Mismatch(const Json& v, std::string_view field, std::string_view want) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, want));
}

// Members read leniently: missing or null leaves the default.
Error ReadString(const Json& obj, const char* key, std::string* out) {
  // On a value that is not an object, find returns end(), which would read as a missing member.
  // The callers therefore check the shape before they read members.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Mismatch(*it, key, "string");
  *out = it->get<std::string>();
  return Error();
}

Error ReadBool(const Json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return Mismatch(*it, key, "bool");
  *out = it->get<bool>();
  return Error();
}

// The optional keeps a missing number apart from 0. A number written with a fraction is refused
// even when it is whole: 3 passes, 3.0 does not.
Error ReadInt(const Json& obj, const char* key, std::optional<int64_t>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (it->is_number_integer() || it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return Error();
  }
  return Mismatch(*it, key, "int");
}

// Keeps an object as text without looking at its members. A {} is stored as "{}", which RawEmpty
// later counts as empty, so it is not written out again.
Error ReadRawObject(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_object()) return Mismatch(*it, key, "object");
  *out = json::Marshal(*it);
  return Error();
}

// Null passes as well as an object. Each reader that calls this tests for null next and returns a
// struct with its defaults.
Error RequireObject(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return Error();
  return Mismatch(j, what, "object");
}

// Converts the elements with read_one, in order, and stops at the first that fails. The elements
// before it are already in *out by then, so a caller must drop its half-filled struct on error, as
// the readers below do. A null element becomes a default T, because the readers passed in accept
// null.
template <class T, class F>
Error ReadList(const Json& obj, const char* key, std::vector<T>* out, F read_one) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return Mismatch(*it, key, "array");
  for (const auto& e : *it) {
    auto r = read_one(e);
    if (!r.ok()) return r.error();
    out->push_back(std::move(*r));
  }
  return Error();
}

// Leaves the enclosing function when expr yields a set error, so it fits only in functions whose
// return type can be made from an Error. The do/while makes it one statement, usable with a
// semicolon after an unbraced if.
#define TRY(expr)                     \
  do {                                \
    if (Error e_ = (expr)) return e_; \
  } while (0)

Result<TaskStatus> StatusFromJson(const Json& j) {
  TRY(RequireObject(j, "status"));
  TaskStatus s;
  if (j.is_null()) return s;
  TRY(ReadString(j, "state", &s.state));
  TRY(ReadString(j, "timestamp", &s.timestamp));
  auto it = j.find("message");
  // Without the null test, MessageFromJson would accept null and return an empty message; the
  // optional would then be set and ToJson would write a message nobody sent.
  if (it != j.end() && !it->is_null()) {
    auto m = MessageFromJson(*it);
    if (!m.ok()) return m.error();
    s.message = std::move(*m);
  }
  return s;
}

// Parses the whole text first, and only if that fails looks for the bracket that closes the
// leading object or array and parses that slice alone. So {"a":1} xyz yields {"a":1}.
Result<Json> ParseFirstValue(std::string_view text) {
  Json j;
  std::string err;
  // A request's text that is not UTF-8 is refused, never kept changed.
  if (json::ParseStrict(text, &j, &err)) return j;
  // Only the first value counts: cut the text after the value that begins it.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Only an object or array can be cut this way. A number or string with text after it falls
  // through to the first parse's error.
  if (i < text.size() && (text[i] == '{' || text[i] == '[')) {
    int depth = 0;
    bool in_str = false;
    for (size_t k = i; k < text.size(); ++k) {
      char c = text[k];
      if (in_str) {
        if (c == '\\') {
          ++k;
        } else if (c == '"') {
          in_str = false;
        }
        // Brackets inside a string are not counted: in {"t":"}"} the value ends at the second
        // closing brace.
        continue;
      }
      if (c == '"') {
        in_str = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Both kinds of bracket share one depth, so a wrong pair such as [1} also reaches 0 here;
        // the strict parse of the slice then refuses it.
        if (--depth == 0) {
          Json first;
          std::string err2;
          // k is the closing bracket's own index, hence the + 1: with two leading spaces before
          // {}, i is 2, k is 3 and the slice is 2 long.
          if (json::ParseStrict(text.substr(i, k - i + 1), &first, &err2)) return first;
          return Error::New(err2);
        }
      }
    }
  }
  // Reached when no bracket opens the text or the opening one is never closed. The first parse's
  // message is reported, with a general one in its place if it is empty.
  return Error::New(err.empty() ? "unexpected end of JSON input" : err);
}

}  // namespace

// ---- ToJson ---------------------------------------------------------------

OrderedJson ToJson(const Part& p) {
  OrderedJson o = OrderedJson::object();
  o["kind"] = p.kind;
  // A text part with no text goes out as {"kind":"text"}. The closing chunk of a streamed answer
  // carries just such a part.
  if (!p.text.empty()) o["text"] = p.text;
  if (p.file) {
    OrderedJson f = OrderedJson::object();
    if (!p.file->name.empty()) f["name"] = p.file->name;
    if (!p.file->mime_type.empty()) f["mimeType"] = p.file->mime_type;
    if (!p.file->bytes.empty()) f["bytes"] = p.file->bytes;
    if (!p.file->uri.empty()) f["uri"] = p.file->uri;
    o["file"] = std::move(f);
  }
  if (!RawEmpty(p.data_json)) o["data"] = RawToOrdered(p.data_json);
  if (!RawEmpty(p.metadata_json)) o["metadata"] = RawToOrdered(p.metadata_json);
  return o;
}

OrderedJson ToJson(const Message& m) {
  OrderedJson o = OrderedJson::object();
  o["role"] = m.role;
  if (!m.message_id.empty()) o["messageId"] = m.message_id;
  // The list is written even when it has no elements, as [], unlike the id above it.
  OrderedJson parts = OrderedJson::array();
  for (const auto& p : m.parts) parts.push_back(ToJson(p));
  o["parts"] = std::move(parts);
  return o;
}

OrderedJson ToJson(const Artifact& a) {
  OrderedJson o = OrderedJson::object();
  if (!a.artifact_id.empty()) o["artifactId"] = a.artifact_id;
  if (!a.name.empty()) o["name"] = a.name;
  if (!a.description.empty()) o["description"] = a.description;
  OrderedJson parts = OrderedJson::array();
  for (const auto& p : a.parts) parts.push_back(ToJson(p));
  o["parts"] = std::move(parts);
  // The first streamed piece has index 0 and append false, so neither key appears; the second
  // carries "index":1 and "append":true. ArtifactFromJson reads missing keys as 0 and false, so
  // nothing is lost.
  if (a.index != 0) o["index"] = a.index;
  if (a.append) o["append"] = true;
  if (a.last_chunk) o["lastChunk"] = true;
  return o;
}

OrderedJson ToJson(const TaskStatus& s) {
  OrderedJson o = OrderedJson::object();
  o["state"] = s.state;
  if (s.message) o["message"] = ToJson(*s.message);
  if (!s.timestamp.empty()) o["timestamp"] = s.timestamp;
  return o;
}

OrderedJson ToJson(const Task& t) {
  OrderedJson o = OrderedJson::object();
  o["kind"] = "task";
  o["id"] = t.id;
  if (!t.context_id.empty()) o["contextId"] = t.context_id;
  o["status"] = ToJson(t.status);
  if (!t.history.empty()) {
    OrderedJson h = OrderedJson::array();
    for (const auto& m : t.history) h.push_back(ToJson(m));
    o["history"] = std::move(h);
  }
  if (!t.artifacts.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& x : t.artifacts) a.push_back(ToJson(x));
    o["artifacts"] = std::move(a);
  }
  if (!RawEmpty(t.metadata_json)) o["metadata"] = RawToOrdered(t.metadata_json);
  return o;
}

OrderedJson ToJson(const TaskStatusUpdateEvent& e) {
  OrderedJson o = OrderedJson::object();
  // The kind tells the two stream events apart, but the readers do not check it. An artifact
  // update given to StatusUpdateFromJson yields an empty status, not an error, so look at the kind
  // before choosing a reader.
  o["kind"] = "status-update";
  o["taskId"] = e.task_id;
  o["status"] = ToJson(e.status);
  // Written when false too, unlike the flags of an artifact.
  o["final"] = e.final;
  return o;
}

OrderedJson ToJson(const TaskArtifactUpdateEvent& e) {
  OrderedJson o = OrderedJson::object();
  o["kind"] = "artifact-update";
  o["taskId"] = e.task_id;
  o["artifact"] = ToJson(e.artifact);
  return o;
}

OrderedJson ToJson(const MessageSendParams& p) {
  OrderedJson o = OrderedJson::object();
  o["message"] = ToJson(p.message);
  if (!p.context_id.empty()) o["contextId"] = p.context_id;
  if (!p.task_id.empty()) o["taskId"] = p.task_id;
  // Whether the optional is set decides here, not its content: a configuration with nothing in it
  // is written as {}.
  if (p.configuration) {
    OrderedJson c = OrderedJson::object();
    if (!p.configuration->accepted_output_modes.empty())
      c["acceptedOutputModes"] = p.configuration->accepted_output_modes;
    // A blocking of false or a history length of 0 is still written if it was set, because leaving
    // the key out would say that the sender expressed no wish.
    if (p.configuration->blocking) c["blocking"] = *p.configuration->blocking;
    if (p.configuration->history_length) c["historyLength"] = *p.configuration->history_length;
    if (p.configuration->push_notification_config) {
      OrderedJson pn = OrderedJson::object();
      pn["url"] = p.configuration->push_notification_config->url;
      if (!p.configuration->push_notification_config->token.empty()) {
        pn["token"] = p.configuration->push_notification_config->token;
      }
      c["pushNotificationConfig"] = std::move(pn);
    }
    o["configuration"] = std::move(c);
  }
  return o;
}

OrderedJson ToJson(const JSONRPCRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["jsonrpc"] = r.jsonrpc;
  o["id"] = RawToOrdered(r.id_json);
  o["method"] = r.method;
  if (!RawEmpty(r.params_json)) o["params"] = RawToOrdered(r.params_json);
  return o;
}

OrderedJson ToJson(const JSONRPCResponse& r) {
  OrderedJson o = OrderedJson::object();
  o["jsonrpc"] = "2.0";
  o["id"] = RawToOrdered(r.id_json);
  // Tested for empty text, not with RawEmpty: an empty list or object is a valid result, and
  // dropping it would leave a successful response without its result.
  if (!r.result_json.empty()) o["result"] = RawToOrdered(r.result_json);
  if (r.error) {
    OrderedJson e = OrderedJson::object();
    e["code"] = r.error->code;
    e["message"] = r.error->message;
    o["error"] = std::move(e);
  }
  return o;
}

// ---- readers --------------------------------------------------------------

Result<Part> PartFromJson(const Json& j) {
  // A bad element is reported under the name of the list that holds it: "parts":["x"] gives "json:
  // cannot unmarshal string into field parts of type object".
  TRY(RequireObject(j, "parts"));
  Part p;
  if (j.is_null()) return p;
  TRY(ReadString(j, "kind", &p.kind));
  TRY(ReadString(j, "text", &p.text));
  auto f = j.find("file");
  // An empty file object still sets the optional, and is written back as "file":{}.
  if (f != j.end() && !f->is_null()) {
    if (!f->is_object()) return Mismatch(*f, "file", "object");
    FileContent fc;
    TRY(ReadString(*f, "name", &fc.name));
    TRY(ReadString(*f, "mimeType", &fc.mime_type));
    TRY(ReadString(*f, "bytes", &fc.bytes));
    TRY(ReadString(*f, "uri", &fc.uri));
    p.file = std::move(fc);
  }
  TRY(ReadRawObject(j, "data", &p.data_json));
  TRY(ReadRawObject(j, "metadata", &p.metadata_json));
  return p;
}

Result<Message> MessageFromJson(const Json& j) {
  // Only shapes are checked. An empty object reads as a message with no role and no parts, so a
  // caller that needs either must test for it.
  TRY(RequireObject(j, "message"));
  Message m;
  if (j.is_null()) return m;
  TRY(ReadString(j, "role", &m.role));
  TRY(ReadString(j, "messageId", &m.message_id));
  TRY(ReadList(j, "parts", &m.parts, PartFromJson));
  return m;
}

Result<Artifact> ArtifactFromJson(const Json& j) {
  TRY(RequireObject(j, "artifact"));
  Artifact a;
  if (j.is_null()) return a;
  TRY(ReadString(j, "artifactId", &a.artifact_id));
  TRY(ReadString(j, "name", &a.name));
  TRY(ReadString(j, "description", &a.description));
  TRY(ReadList(j, "parts", &a.parts, PartFromJson));
  // ReadInt fills an optional, while the field is a plain number: missing and null both become 0.
  std::optional<int64_t> idx;
  TRY(ReadInt(j, "index", &idx));
  a.index = idx.value_or(0);
  TRY(ReadBool(j, "append", &a.append));
  TRY(ReadBool(j, "lastChunk", &a.last_chunk));
  return a;
}

Result<Task> TaskFromJson(const Json& j) {
  TRY(RequireObject(j, "result"));
  Task t;
  if (j.is_null()) return t;
  TRY(ReadString(j, "id", &t.id));
  TRY(ReadString(j, "contextId", &t.context_id));
  auto st = j.find("status");
  // Null needs no test of its own, since StatusFromJson turns it into an empty status.
  if (st != j.end()) {
    auto s = StatusFromJson(*st);
    if (!s.ok()) return s.error();
    t.status = std::move(*s);
  }
  TRY(ReadList(j, "history", &t.history, MessageFromJson));
  TRY(ReadList(j, "artifacts", &t.artifacts, ArtifactFromJson));
  TRY(ReadRawObject(j, "metadata", &t.metadata_json));
  return t;
}

Result<TaskStatusUpdateEvent> StatusUpdateFromJson(const Json& j) {
  // Errors name the field "result" because that is the envelope member StreamFrame puts the event
  // in.
  TRY(RequireObject(j, "result"));
  TaskStatusUpdateEvent e;
  if (j.is_null()) return e;
  TRY(ReadString(j, "taskId", &e.task_id));
  auto st = j.find("status");
  if (st != j.end()) {
    auto s = StatusFromJson(*st);
    if (!s.ok()) return s.error();
    e.status = std::move(*s);
  }
  TRY(ReadBool(j, "final", &e.final));
  return e;
}

Result<TaskArtifactUpdateEvent> ArtifactUpdateFromJson(const Json& j) {
  TRY(RequireObject(j, "result"));
  TaskArtifactUpdateEvent e;
  if (j.is_null()) return e;
  TRY(ReadString(j, "taskId", &e.task_id));
  auto a = j.find("artifact");
  if (a != j.end()) {
    auto art = ArtifactFromJson(*a);
    if (!art.ok()) return art.error();
    e.artifact = std::move(*art);
  }
  return e;
}

namespace {
Result<Json> ParamsObject(std::string_view params_json) {
  // ParseRequest leaves the params text empty when the member is missing or null, so both end here
  // as an error. The text "null" itself is accepted below and read as an empty object.
  if (params_json.empty()) return Error::New("unexpected end of JSON input");
  Json j;
  std::string err;
  if (!json::Parse(params_json, &j, &err)) return Error::New(err);
  if (!j.is_object() && !j.is_null()) return Mismatch(j, "params", "object");
  if (j.is_null()) j = Json::object();
  return j;
}
}  // namespace

Result<MessageSendParams> MessageSendParamsFromText(std::string_view params_json) {
  auto j = ParamsObject(params_json);
  if (!j.ok()) return j.error();
  MessageSendParams p;
  auto m = j->find("message");
  // A missing message is no error here: it leaves one without parts, just as a null does.
  if (m != j->end()) {
    auto msg = MessageFromJson(*m);
    if (!msg.ok()) return msg.error();
    p.message = std::move(*msg);
  }
  TRY(ReadString(*j, "contextId", &p.context_id));
  TRY(ReadString(*j, "taskId", &p.task_id));
  auto c = j->find("configuration");
  if (c != j->end() && !c->is_null()) {
    if (!c->is_object()) return Mismatch(*c, "configuration", "object");
    SendMessageConfig cfg;
    auto modes = c->find("acceptedOutputModes");
    if (modes != c->end() && !modes->is_null()) {
      if (!modes->is_array()) return Mismatch(*modes, "acceptedOutputModes", "array");
      // Unlike the lists read through ReadList, a null element is refused.
      for (const auto& s : *modes) {
        if (!s.is_string()) return Mismatch(s, "acceptedOutputModes", "string");
        cfg.accepted_output_modes.push_back(s.get<std::string>());
      }
    }
    // Read by hand because ReadBool fills a plain bool, which could not keep a missing value apart
    // from false.
    auto b = c->find("blocking");
    if (b != c->end() && !b->is_null()) {
      if (!b->is_boolean()) return Mismatch(*b, "blocking", "bool");
      cfg.blocking = b->get<bool>();
    }
    TRY(ReadInt(*c, "historyLength", &cfg.history_length));
    auto pn = c->find("pushNotificationConfig");
    if (pn != c->end() && !pn->is_null()) {
      if (!pn->is_object()) return Mismatch(*pn, "pushNotificationConfig", "object");
      PushNotificationConfig pc;
      TRY(ReadString(*pn, "url", &pc.url));
      TRY(ReadString(*pn, "token", &pc.token));
      cfg.push_notification_config = std::move(pc);
    }
    p.configuration = std::move(cfg);
  }
  return p;
}

Result<TaskGetParams> TaskGetParamsFromText(std::string_view params_json) {
  auto j = ParamsObject(params_json);
  if (!j.ok()) return j.error();
  TaskGetParams p;
  // A missing id reads as "" and is not an error, so the caller has to handle an empty id.
  TRY(ReadString(*j, "id", &p.id));
  TRY(ReadInt(*j, "historyLength", &p.history_length));
  return p;
}

Result<TaskCancelParams> TaskCancelParamsFromText(std::string_view params_json) {
  auto j = ParamsObject(params_json);
  if (!j.ok()) return j.error();
  TaskCancelParams p;
  TRY(ReadString(*j, "id", &p.id));
  return p;
}

// Reads the envelope only. The version and the method name are not checked, and the params stay
// text until one of the params readers takes them.
Result<JSONRPCRequest> ParseRequest(std::string_view body) {
  auto v = ParseFirstValue(body);
  if (!v.ok()) return v.error();
  const Json& j = *v;
  // A null body is refused here, although the record readers accept null.
  if (!j.is_object()) return Mismatch(j, "request", "object");
  JSONRPCRequest r;
  TRY(ReadString(j, "jsonrpc", &r.jsonrpc));
  TRY(ReadString(j, "method", &r.method));
  auto id = j.find("id");
  // The text keeps the id's JSON type, so "7" with its quotes and the number 7 are echoed
  // differently. A missing id keeps the default "null" and cannot be told from one sent as null.
  if (id != j.end()) r.id_json = json::Marshal(*id);
  auto params = j.find("params");
  if (params != j.end() && !params->is_null()) r.params_json = json::Marshal(*params);
  return r;
}

// Makes a single attempt at the text, without ParseRequest's second try on the first value. A
// response with both a result and an error, or with neither, is accepted, so the caller must check
// which is set.
Result<JSONRPCResponse> ParseResponse(std::string_view body) {
  Json j;
  std::string err;
  if (!json::Parse(body, &j, &err)) return Error::New(err);
  if (!j.is_object()) return Mismatch(j, "response", "object");
  JSONRPCResponse r;
  auto id = j.find("id");
  if (id != j.end()) r.id_json = json::Marshal(*id);
  auto res = j.find("result");
  if (res != j.end() && !res->is_null()) r.result_json = json::Marshal(*res);
  auto e = j.find("error");
  // An empty error object still counts as an error, with code 0 and no message.
  if (e != j.end() && !e->is_null()) {
    if (!e->is_object()) return Mismatch(*e, "error", "object");
    RPCError re;
    auto code = e->find("code");
    if (code != e->end() && !code->is_null()) {
      if (!code->is_number_integer()) return Mismatch(*code, "code", "int");
      re.code = code->get<int>();
    }
    TRY(ReadString(*e, "message", &re.message));
    r.error = std::move(re);
  }
  return r;
}

// All or nothing: one bad element fails the whole list. Null text is refused too, whereas ReadList
// takes a null list as empty.
Result<std::vector<Artifact>> ArtifactsFromText(std::string_view text) {
  Json j;
  std::string err;
  if (!json::Parse(text, &j, &err)) return Error::New(err);
  if (!j.is_array()) return Mismatch(j, "artifacts", "array");
  std::vector<Artifact> out;
  for (const auto& e : j) {
    auto a = ArtifactFromJson(e);
    if (!a.ok()) return a.error();
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<Message>> MessagesFromText(std::string_view text) {
  Json j;
  std::string err;
  if (!json::Parse(text, &j, &err)) return Error::New(err);
  // This names the list in the error; an element that is not an object is reported by
  // MessageFromJson as field "message".
  if (!j.is_array()) return Mismatch(j, "history", "array");
  std::vector<Message> out;
  for (const auto& e : j) {
    auto m = MessageFromJson(e);
    if (!m.ok()) return m.error();
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Marshal(const OrderedJson& j) { return json::Marshal(j); }

std::string StreamFrame(std::string_view id_json, const OrderedJson& result) {
  JSONRPCResponse r;
  r.id_json = std::string(id_json);
  // Built here, not through ToJson of a response, which takes its result as text and would need
  // the value marshalled and parsed once more.
  OrderedJson o = OrderedJson::object();
  o["jsonrpc"] = "2.0";
  o["id"] = RawToOrdered(r.id_json);
  o["result"] = result;
  // The blank line ends a server-sent event. One data line is enough, because JSON escapes line
  // breaks inside strings.
  return "data: " + json::Marshal(o) + "\n\n";
}

// ---- helpers --------------------------------------------------------------

std::string MessageText(const Message& m) {
  std::string out;
  bool first = true;
  for (const auto& p : m.parts) {
    // Empty parts are passed over before the separator is added, so "a", "" and "b" join as "a\nb"
    // with no blank line between them.
    if (p.kind != "text" || p.text.empty()) continue;
    if (!first) out += "\n";
    out += p.text;
    first = false;
  }
  return out;
}

Part TextPart(std::string text) {
  Part p;
  p.kind = "text";
  p.text = std::move(text);
  return p;
}

Message AgentMessage(std::string message_id, std::string text) {
  Message m;
  m.role = "agent";
  m.message_id = std::move(message_id);
  m.parts.push_back(TextPart(std::move(text)));
  return m;
}

std::string StateToRowStatus(std::string_view state) {
  if (state == kStateWorking) return "running";
  if (state == kStateSubmitted) return "pending";
  if (state == kStateCanceled) return "cancelled";
  // "completed" and "failed" are spelled alike on both sides, so they need no case; an unknown
  // state passes through unchanged.
  return std::string(state);
}

std::string RowStatusToState(std::string_view status) {
  if (status == "pending") return kStateSubmitted;
  if (status == "running") return kStateWorking;
  if (status == "cancelled") return kStateCanceled;
  return std::string(status);
}

namespace {
// In the usual text form of a UUID these are the hex digits before the first dash, giving ids
// shaped like msg_1a2b3c4d.
std::string Short() { return ids::NewUUID().substr(0, 8); }
}  // namespace

std::string NewTaskID() { return "task_a2a_" + Short(); }
std::string NewContextID() { return "ctx_" + Short(); }
std::string NewMessageID() { return "msg_" + Short(); }
std::string NewArtifactID() { return "artifact_" + Short(); }

}  // namespace tolvex::a2a
