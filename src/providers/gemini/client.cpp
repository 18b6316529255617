/*
 * Builds and sends the streaming Gemini request for a conversation. Runs of tool-result messages
 * are first joined and sorted by the calls they answer, then each message is translated to a
 * content entry and the tool names in it are changed to their wire form. System parts leave the
 * list and become the system instruction; generation settings and tool declarations follow. The
 * call order and the translator's id-to-name map are carried from message to message, so the
 * history has to come in conversation order. Building is kept apart from sending, so that a
 * request can be made without network traffic.
 */
#include "providers/gemini/client.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>

#include "config/config.h"
#include "platform/http.h"
#include "platform/log.h"
#include "providers/common/translators.h"
#include "tools/tool.h"

namespace tolvex::providers {

using stream::Message;

// Recurses into object values and into objects that are elements of an array; other values are
// copied as they are. Example:
// {"$schema":"s","properties":{"a":{"type":"string","examples":["x"]}}} becomes
// {"properties":{"a":{"type":"string"}}}. The input is left unchanged.
Json CleanSchemaForGemini(const Json& schema) {
  if (!schema.is_object()) return Json::object();
  Json out = Json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (it.key() == "examples" || it.key() == "$schema") continue;
    const Json& v = it.value();
    if (v.is_object()) {
      out[it.key()] = CleanSchemaForGemini(v);
    } else if (v.is_array()) {
      Json list = Json::array();
      for (const Json& el : v) list.push_back(el.is_object() ? CleanSchemaForGemini(el) : el);
      out[it.key()] = std::move(list);
    } else {
      out[it.key()] = v;
    }
  }
  return out;
}

GeminiProvider::GeminiProvider(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

std::shared_ptr<GeminiProvider> NewGeminiProvider(std::string api_key) {
  return std::make_shared<GeminiProvider>(std::move(api_key));
}

namespace {

// A short form of the parts for the log: kinds and names, not contents, for example "text,
// functionCall:read_file". The first key that matches decides the kind.
std::string PartKinds(const OrderedJson& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    if (p.contains("text")) {
      out += "text";
    } else if (p.contains("functionCall")) {
      out += "functionCall:" + p["functionCall"].value("name", std::string());
    } else if (p.contains("functionResponse")) {
      out += "functionResponse:" + p["functionResponse"].value("name", std::string());
    } else if (p.contains("inlineData")) {
      out += "inlineData:" + p["inlineData"].value("mimeType", std::string());
    }
  }
  return out;
}

// The blocks of a "user" message made only of tool results (typed or
// generic); false for any other message.
bool ToolResultsOnly(const Message& m, std::vector<stream::ContentBlock>* blocks) {
  if (m.role != "user" || !(m.content.IsBlocks() || m.content.IsGenericList())) return false;
  std::vector<stream::ContentBlock> list = ListBlocks(m.content);
  // Without this test an empty list would pass the loop below and count as a message of tool
  // results. The output is written only on success, so a false result leaves the caller's vector
  // as it was.
  if (list.empty()) return false;
  for (const auto& b : list) {
    if (b.type != "tool_result") return false;
  }
  *blocks = std::move(list);
  return true;
}

// The ids of the tool calls of a model message, in call order.
std::vector<std::string> CallIDs(const Message& m) {
  std::vector<std::string> ids;
  // Text content gives no blocks and thus no ids, which clears the order kept by the caller.
  for (const auto& b : ListBlocks(m.content)) {
    if (b.type == "tool_use") ids.push_back(b.id);
  }
  return ids;
}

}  // namespace

Result<PreparedRequest> GeminiProvider::BuildRequest(const std::vector<Message>& messages,
                                                     const stream::ToolDefinitions& tools, bool log_details) const {
  // Taken once, so that the settings in the body and the model name in the URL come from the same
  // snapshot.
  auto llm = config::GetConfig().LLMSnapshot();
  GeminiTranslator translator = NewGeminiTranslator();
  const stream::ToolNameMap names = MapToolNames(tools);

  OrderedJson contents = OrderedJson::array();
  // Stays null until a system message with parts turns up; the body gets a system_instruction only
  // if it is no longer null.
  OrderedJson system_parts;
  // The conversation keeps one message per tool result; Gemini wants every
  // answer to one model turn's calls in one content entry, in call order.
  std::vector<std::string> call_order;  // the calls of the last model message
  std::deque<Message> joined;           // stable addresses
  // Points into messages or into joined. A deque keeps its elements in place when it grows at the
  // end, whereas a vector could move them and leave these pointers dangling.
  std::vector<const Message*> sequence;
  sequence.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    std::vector<stream::ContentBlock> results;
    if (!ToolResultsOnly(messages[i], &results)) {
      // Only a model message replaces the order, so results that come after some other message are
      // still sorted by the latest model turn.
      if (messages[i].role == "assistant") call_order = CallIDs(messages[i]);
      sequence.push_back(&messages[i]);
      continue;
    }
    // Counts the joined messages, not their results, as one message may hold several. The inner
    // loop also advances i, so the outer loop goes on after the whole run.
    size_t n = 1;
    for (std::vector<stream::ContentBlock> more; i + 1 < messages.size() && ToolResultsOnly(messages[i + 1], &more);
         ++i, ++n) {
      for (auto& b : more) results.push_back(std::move(b));
    }
    // The rank is the position of the result's id among the calls; an unknown id gets
    // call_order.size() and goes last. With calls a, b, c and results c, x, a the ranks are 2, 3,
    // 0 and the order becomes a, c, x. The stable sort keeps equal ranks in order of arrival.
    auto rank = [&](const stream::ContentBlock& b) {
      return static_cast<size_t>(std::find(call_order.begin(), call_order.end(), b.tool_use_id) - call_order.begin());
    };
    std::stable_sort(results.begin(), results.end(),
                     [&](const stream::ContentBlock& x, const stream::ContentBlock& y) { return rank(x) < rank(y); });
    if (n > 1 && log_details) log::Printf("   ✓ Joined {} tool result messages into one content entry", n);
    // A single result message is rebuilt too, since its own results may be out of order.
    Message& m = joined.emplace_back();
    m.role = "user";
    m.content = stream::MessageContent(std::move(results));
    sequence.push_back(&m);
  }
  for (const Message* mp : sequence) {
    const Message& m = *mp;
    OrderedJson entry = translator.TranslateMessage(m.role, m.content, m.reasoning_content, m.reasoning_details);
    OrderedJson& parts = entry["parts"];
    // Earlier calls and their answers go by the names on the wire.
    for (auto& part : parts) {
      // Names are changed only after translation: the translator finds a result's name through its
      // map of conversation names, and calls and results then get the same mapping.
      for (const char* key : {"functionCall", "functionResponse"}) {
        auto it = part.find(key);
        if (it == part.end() || !it->is_object()) continue;
        auto n = it->find("name");
        if (n != it->end() && n->is_string()) *n = WireNameOfCall(names, n->get<std::string>(), kGeminiToolNames);
      }
    }
    if (m.role == "system") {
      // A later system message with parts takes the place of an earlier one; one without parts
      // changes nothing.
      if (!parts.empty()) system_parts = std::move(parts);
      continue;
    }
    // Parts are empty when each block was dropped, for example a message whose only block is an
    // image given by URL.
    if (parts.empty()) {
      if (log_details) log::Printf("   ⚠ Skipping {} message with empty parts", m.role);
      continue;
    }
    if (log_details) log::Printf("   ✓ Translated {} message to Gemini format with {} parts", m.role, parts.size());
    contents.push_back(std::move(entry));
  }

  OrderedJson body = OrderedJson::object();
  // Counted before the move on the next line, for the log further down.
  const size_t n_contents = contents.size();
  body["contents"] = std::move(contents);
  if (!system_parts.is_null())
    body["system_instruction"] = OrderedJson{{"role", ""}, {"parts", std::move(system_parts)}};
  OrderedJson gen = OrderedJson::object();
  // A setting that is not configured is left out, so the service applies its own default; for
  // max_tokens 0 means not configured.
  if (llm->temperature) gen["temperature"] = *llm->temperature;
  if (llm->max_tokens != 0) gen["maxOutputTokens"] = llm->max_tokens;
  body["generationConfig"] = std::move(gen);
  if (!tools.empty()) {
    OrderedJson decls = OrderedJson::array();
    for (const auto& def : tools) {
      OrderedJson fn = OrderedJson::object();
      fn["name"] = names.Wire(def.name);
      fn["description"] = def.description;
      fn["parameters"] = OrderedJson(CleanSchemaForGemini(tools::SchemaOf(def)));
      decls.push_back(std::move(fn));
    }
    // All functions go into one tool entry, which is why the log below counts 0 or 1 tools.
    body["tools"] = OrderedJson::array({OrderedJson{{"functionDeclarations", std::move(decls)}}});
  }

  // The URL made below ends in alt=sse, which asks for server-sent events: the "data: " lines that
  // GeminiStreamProcessor reads.
  PreparedRequest req;
  req.body = json::Marshal(body);
  if (log_details) {
    log::Printf("📤 Gemini API request: model={}, messages={}, tools={}, size={} bytes", llm->model, n_contents,
                tools.empty() ? 0 : 1, req.body.size());
    size_t i = 0;
    for (const auto& c : body["contents"]) {
      log::Printf("   [{}] role={} parts=[{}]", i++, c["role"].get<std::string>(), PartKinds(c["parts"]));
    }
  }
  // The model name is one path segment: escaped, so that it cannot change
  // the path or add a query.
  req.url = base_url_ + "/v1beta/models/" + http::PathEscape(llm->model) + ":streamGenerateContent?alt=sse";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-goog-api-key", api_key_);
  return req;
}

Result<stream::RawStream> GeminiProvider::GetRawStream(const Context& ctx, std::vector<Message>& messages,
                                                       const stream::ToolDefinitions& tools,
                                                       const stream::BuiltinTools& builtins) {
  // Checked before any work, so a client without a key neither translates nor connects.
  if (api_key_.empty()) return Error::New("GEMINI_API_KEY not set");
  log::Printf("🔍 Gemini: Received {} messages for translation", messages.size());
  // This loop serves the log only: the kind of each content and a short preview, with text cut
  // after 100 bytes.
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    std::string kind, preview;
    if (m.content.IsText()) {
      kind = "string";
      preview = m.content.Text().size() > 100 ? m.content.Text().substr(0, 100) + "..." : m.content.Text();
    } else if (m.content.IsBlocks()) {
      kind = "[]ContentBlock";
      preview = fmt::format("[{} content blocks]", m.content.Blocks().size());
    } else if (m.content.IsGenericList()) {
      kind = "[]interface {}";
      preview = fmt::format("[{} interface blocks]", m.content.GenericValue().size());
    } else {
      kind = m.content.IsNull() ? "<nil>" : "interface {}";
    }
    log::Printf("   [{}] role={} type={} preview={}", i, m.role, kind, preview);
  }
  // Built-in tools do not stop the request: they are logged here and not passed to BuildRequest.
  if (!builtins.empty()) {
    log::Printf("⚠️  Gemini provider doesn't support built-in tools, ignoring {} built-in tools", builtins.size());
  }
  auto req = BuildRequest(messages, tools, /*log_details=*/true);
  if (!req.ok()) return Error::Wrap("error preparing request", req.error());
  // Headers and body are moved out of the prepared request, which is not used afterwards. The last
  // argument logs the text of an error response.
  auto body = PostStreaming(ctx, req->url, std::move(req->headers), std::move(req->body),
                            ErrorNames{"error calling Gemini API", "Gemini API error"}, nullptr,
                            [](int, const std::string& text) { log::Printf("❌ Gemini API error response: {}", text); });
  if (body.ok()) log::Print("✅ Gemini API connection established, streaming response...");
  return body;
}

}  // namespace tolvex::providers
