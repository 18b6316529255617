/*
 * Client for the services that speak the OpenAI chat-completions format; the differences between
 * vendors are rules on the base URL and the model name. GetRawStream copies the base URL once,
 * BuildRequest makes the request from that copy and PostStreaming sends it. The body is written as
 * text in a fixed order: the model, the messages one by one, then the other settings, encoded as
 * an object of their own and spliced on. A message takes one of four forms, depending on its role,
 * its block types and whether past reasoning goes back in think tags. The functions at the end
 * create clients from the table of provider facts.
 */
#include "providers/openai_compat/client.h"

#include <fmt/core.h>

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/log.h"
#include "providers/common/translators.h"
#include "tools/tool.h"

namespace tolvex::providers {

using stream::ContentBlock;
using stream::Message;

namespace {

// Base-URL markers of the vendor rules (plain substring tests).
constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
// The full host name decides whether the built-in web search is offered. The shorter domain below
// also matches other hosts under it and decides about think tags.
constexpr std::string_view kMoonshotAPIHost = "api.moonshot.ai";
constexpr std::string_view kMoonshotDomain = "moonshot.ai";
constexpr std::string_view kFireworksDomain = "fireworks.ai";
constexpr std::string_view kTogetherDomain = "together.xyz";
constexpr std::string_view kDeepSeekDomain = "deepseek.com";
// Not a domain: a base URL with this word anywhere in it matches. Model names are lower-cased
// before their tests, but base URLs are compared as they are written.
constexpr std::string_view kMiniMaxMarker = "minimax";

}  // namespace

// ---------------------------------------------------------------------------
// Rules

bool NeedsFixedTemperature(std::string_view model) {
  // For these models RequestSettings leaves the temperature out. "Kimi-K2-Instruct" matches,
  // "kimi-latest" does not.
  std::string m = Lower(model);
  return Contains(m, "kimi") && (Contains(m, "k2") || Contains(m, "thinking"));
}

bool NeedsMaxCompletionTokens(std::string_view model) {
  std::string m = Lower(model);
  for (std::string_view p : {"gpt-4o", "gpt-5", "o1", "o3"}) {
    // rfind with position 0 can match only at the start, so this tests for a prefix: "o3-mini"
    // matches, while "openai/o3-mini" and "gpt-4.1" do not.
    if (m.rfind(p, 0) == 0) return true;
  }
  return false;
}

bool IsThinkingModel(std::string_view model) {
  std::string m = Lower(model);
  // The patterns cover several spellings of version 2.5. "kimi-k2-instruct" has none of them and
  // falls through to the general tests at the end, which it fails as well, so it is no thinking
  // model.
  if (Contains(m, "kimi")) {
    for (std::string_view p : {"thinking", "k2.5", "k2-5", "k2p5", "k25"}) {
      if (Contains(m, p)) return true;
    }
  }
  if (Contains(m, "glm") && (Contains(m, "thinking") || Contains(m, "heretic"))) return true;
  if (Contains(m, "deepseek") && Contains(m, "r1")) return true;
  if (Contains(m, "minimax")) return true;
  if (Contains(m, "qwen") && Contains(m, "thinking")) return true;
  // The fallback for names of other families. The hyphen is part of the pattern, so "foo-thinking"
  // matches and "foothinking" does not.
  return Contains(m, "-thinking") || Contains(m, "-reasoning");
}

std::string GetReasoningHistoryForModel(std::string_view model) {
  std::string m = Lower(model);
  if (Contains(m, "kimi")) return "preserved";
  // Accepts the version with a dot or with a p: "glm-4.7" and "glm-4p7" give preserved, "glm-4.6"
  // gives interleaved.
  if (Contains(m, "glm") && (Contains(m, "4.7") || Contains(m, "4p7")) && !Contains(m, "minimax")) return "preserved";
  return "interleaved";
}

bool NeedsThinkTagsInContent(std::string_view base_url, std::string_view model) {
  // These vendors are tested before the model: for them past reasoning goes into the separate
  // reasoning_content member, even for a thinking model.
  if (Contains(base_url, kFireworksDomain) || Contains(base_url, kTogetherDomain) ||
      Contains(base_url, kMiniMaxMarker) || Contains(base_url, kMoonshotDomain)) {
    return false;
  }
  return IsThinkingModel(model);
}

bool ShouldStripReasoningBetweenTurns(std::string_view base_url, std::string_view model) {
  // Both have to match: a DeepSeek model served by another host keeps its past reasoning.
  return Contains(base_url, kDeepSeekDomain) && Contains(Lower(model), "deepseek");
}

bool VeniceModelSupportsTools(std::string_view model) { return !Contains(Lower(model), "venice-uncensored"); }

// Converts the content of a tool result, working on the raw JSON and not on decoded blocks. The
// result is an array in every case; a value that is no array gives an empty one, and elements of
// other types are left out.
OrderedJson ConvertToOpenAIMultimodal(const Json& items) {
  OrderedJson parts = OrderedJson::array();
  if (!items.is_array()) return parts;
  for (const Json& el : items) {
    if (!el.is_object()) continue;
    std::string type = json::GetString(el, "type");
    if (type == "text") {
      const Json* t = json::Find(el, "text");
      if (t && t->is_string()) parts.push_back(TextPart(t->get<std::string>()));
    } else if (type == "image") {
      const Json* src = json::Find(el, "source");
      if (!src || !src->is_object()) continue;
      std::string mt = json::GetString(*src, "media_type");
      std::string data = json::GetString(*src, "data");
      // Both are needed to form the data URL, so an image that has only a web address is left out.
      if (mt.empty() || data.empty()) continue;
      parts.push_back(ImagePart(DataURL(mt, data)));
    } else if (type == "document") {
      // The fallback word for a source without a media type. For application/pdf the note begins
      // "[application/pdf document provided".
      std::string mt = "document";
      if (const Json* src = json::Find(el, "source"); src && src->is_object()) {
        const Json* v = json::Find(*src, "media_type");
        if (v && v->is_string()) mt = v->get<std::string>();
      }
      parts.push_back(TextPart(
          fmt::format("[{} document provided - this provider does not support native document processing]", mt)));
    }
  }
  return parts;
}

// ---------------------------------------------------------------------------
// Client

OpenAICompatibleProvider::OpenAICompatibleProvider(std::string api_key, std::string base_url, std::string key_env_var,
                                                   std::string auth_header, std::string auth_prefix)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      auth_header_(std::move(auth_header)),
      auth_prefix_(std::move(auth_prefix)),
      key_env_var_(std::move(key_env_var)) {}

// Either one is enough, because a local server may need a base URL but no key. GetRawStream
// refuses under the opposite condition, when both are empty, so the two tests have to change
// together.
bool OpenAICompatibleProvider::IsConfigured() const { return !api_key_.empty() || !BaseURL().empty(); }

std::string OpenAICompatibleProvider::BaseURL() const {
  // The copy is made while the shared lock is held. Readers do not block each other, and the
  // returned string is not touched by a later SetBaseURL.
  std::shared_lock lk(base_mu_);
  return base_url_;
}

void OpenAICompatibleProvider::SetBaseURL(std::string url) {
  std::unique_lock lk(base_mu_);
  base_url_ = std::move(url);
}

namespace {

// About the size of the request body: the texts of the messages and a
// little for what encloses them. The body is reserved once instead of grown
// by doubling, which holds the old and the new storage at once.
size_t EstimatedBodySize(const std::vector<stream::Message>& messages) {
  // The fixed amounts, 1024 for the body, 64 for a message and 48 for a block, stand for the JSON
  // around the texts. Generic lists, tool inputs and tool results are not counted; with many of
  // these the string simply grows past the reservation.
  size_t n = 1024;
  for (const auto& m : messages) {
    n += 64 + m.reasoning_content.size();
    if (m.content.IsText()) {
      n += m.content.Text().size();
    } else if (m.content.IsBlocks()) {
      for (const auto& b : m.content.Blocks()) {
        n += 48 + b.text.size();
        if (b.source) n += b.source->data.size() + b.source->url.size();
      }
    }
  }
  // One message with 4000 bytes of text and no reasoning gives 1024 + 64 + 4000 = 5088, plus a
  // sixteenth, 318, which makes 5406.
  return n + n / 16;  // room for escapes
}

bool HasBlockType(const Message& m, std::string_view type) {
  // Answers for typed blocks only. A message with a generic list is therefore sent by the plain
  // path of AppendMessages, where the translator decodes its elements.
  if (!m.content.IsBlocks()) return false;
  for (const ContentBlock& b : m.content.Blocks()) {
    if (b.type == type) return true;
  }
  return false;
}

bool GenericListHasToolResult(const Message& m) {
  if (!m.content.IsGenericList()) return false;
  for (const Json& el : m.content.GenericValue()) {
    if (el.is_object() && json::GetString(el, "type") == "tool_result") return true;
  }
  return false;
}

// The line break after the closing tag puts the answer that follows on a line of its own.
std::string ThinkBlock(const std::string& reasoning) { return "<think>\n" + reasoning + "\n</think>\n"; }

// What one message sends back of its past reasoning.
struct PastReasoning {
  std::string text;
  // Says only that there are details to send; the JSON itself stays in the message and is read
  // from there.
  bool has_details = false;
};

// The reasoning of message i, cleared when the vendor refuses it before a
// user turn (DeepSeek) and the next message is no tool result.
PastReasoning ReasoningToSend(const std::vector<Message>& messages, size_t i, bool strip) {
  const Message& m = messages[i];
  PastReasoning r{m.reasoning_content, m.HasReasoningDetails()};
  // Only an assistant message with a successor can lose its reasoning; the last message of the
  // history keeps it.
  if (strip && m.role == "assistant" && !r.text.empty() && i + 1 < messages.size() && messages[i + 1].role == "user" &&
      !GenericListHasToolResult(messages[i + 1])) {
    // Clears the text and the flag together, so neither reasoning_content, think tags nor
    // reasoning_details are sent for this message. The stored message does not change.
    r = PastReasoning{};
    log::Print("🧠 Stripped reasoning_content from assistant message before user turn (DeepSeek compat)");
  }
  return r;
}

void AddReasoningDetails(const Message& m, const PastReasoning& r, OrderedJson& om) {
  // The flag has to be tested first: the pointer below is dereferenced without a test of its own.
  if (!r.has_details) return;
  om["reasoning_details"] = OrderedJson(*m.reasoning_details);
  log::Printf("🧠 Including reasoning_details in API message: {} entries", m.reasoning_details->size());
}

// An assistant message with tool calls: its text blocks joined, the calls
// as "tool_calls", past reasoning in think tags or in "reasoning_content".
OrderedJson ToolCallMessage(const Message& m, const PastReasoning& r, bool think_tags,
                            const stream::ToolNameMap& names) {
  // Needs typed blocks, which the caller has made sure of with HasBlockType. Blocks that are
  // neither text nor tool_use are not carried over.
  OrderedJson calls = OrderedJson::array();
  std::string text;
  for (const ContentBlock& b : m.content.Blocks()) {
    if (b.type == "tool_use") {
      // The API wants the arguments as a text that holds JSON, not as an object: the input
      // {"path":"a"} is sent as the string "{\"path\":\"a\"}". The name is changed to its wire
      // form, as in the tool list, so that the model sees one name for one tool.
      calls.push_back(
          OrderedJson{{"function", OrderedJson{{"arguments", b.input ? json::Marshal(*b.input) : std::string("null")},
                                               {"name", WireNameOfCall(names, b.name, kOpenAIToolNames)}}},
                      {"id", b.id},
                      {"type", "function"}});
    } else if (b.type == "text") {
      // Joined without a separator; spaces or line breaks between blocks have to be in the texts.
      text += b.text;
    }
  }
  OrderedJson om = OrderedJson::object();
  om["role"] = "assistant";
  // Past reasoning goes to exactly one place, into the content or into its own member, so the
  // model does not read it twice.
  if (!r.text.empty() && think_tags) {
    om["content"] = ThinkBlock(r.text) + text;
    log::Printf("🧠 Reconstructed <think> tags in content: {} chars reasoning", r.text.size());
  } else {
    // Set even when there is no text, so the message has a content string in each case.
    om["content"] = text;
    if (!r.text.empty()) {
      om["reasoning_content"] = r.text;
      log::Printf("🧠 Including reasoning_content in API message: {} chars", r.text.size());
    }
  }
  AddReasoningDetails(m, r, om);
  om["tool_calls"] = std::move(calls);
  return om;
}

// One "tool" message per tool_result block of a user message.
std::vector<OrderedJson> ToolResultMessages(const Message& m) {
  std::vector<OrderedJson> out;
  for (const ContentBlock& b : m.content.Blocks()) {
    if (b.type != "tool_result") continue;
    OrderedJson om = OrderedJson::object();
    om["role"] = "tool";
    // Looks for at least one image or document. A list of text elements alone stays a single
    // string holding its JSON; one image is enough to turn the whole list into content parts.
    bool multimodal = false;
    if (b.content && b.content->is_array()) {
      for (const Json& el : *b.content) {
        std::string t = el.is_object() ? json::GetString(el, "type") : std::string();
        if (t == "image" || t == "document") {
          multimodal = true;
          break;
        }
      }
    }
    if (multimodal) {
      om["content"] = ConvertToOpenAIMultimodal(*b.content);
    } else if (b.content && b.content->is_string()) {
      om["content"] = b.content->get<std::string>();
    } else {
      // An object, a number or a list without media is sent as its JSON text, and a missing
      // content as the text null.
      om["content"] = b.content ? json::Marshal(*b.content) : std::string("null");
    }
    // The id has to equal the "id" written by ToolCallMessage, as that is how the service pairs a
    // result with its call.
    om["tool_call_id"] = b.tool_use_id;
    out.push_back(std::move(om));
  }
  return out;
}

// An assistant message whose past reasoning goes back in think tags in
// front of its translated content.
OrderedJson ThinkTaggedMessage(const Message& m, const PastReasoning& r, const OpenAITranslator& translator) {
  OrderedJson content = translator.TranslateMessage(m);
  // The translator gives a string or an array of parts. A string gets the think block as a prefix,
  // an array gets it as a new first part; either way the reasoning comes before the answer.
  if (content.is_string()) {
    content = ThinkBlock(r.text) + content.get<std::string>();
  } else if (content.is_array()) {
    content.insert(content.begin(), TextPart(ThinkBlock(r.text)));
  }
  log::Printf("🧠 Reconstructed <think> tags in content: {} chars reasoning", r.text.size());
  OrderedJson om = OrderedJson::object();
  om["role"] = m.role;
  om["content"] = std::move(content);
  AddReasoningDetails(m, r, om);
  return om;
}

// {"role","content"[,"reasoning_content"][,"reasoning_details"]} appended
// to `out`, the content encoded part by part.
void AppendPlainMessage(const Message& m, const PastReasoning& r, const OpenAITranslator& translator,
                        std::string* out) {
  // Written by hand as JSON text, so each variable piece must come from json::Quote or
  // json::Marshal to be escaped properly. Every optional member brings its own leading comma.
  out->append(R"({"role":)");
  out->append(json::Quote(m.role));
  out->append(R"(,"content":)");
  translator.AppendMessageContent(m, out);
  // An assistant message with reasoning for a service that wants think tags does not get here,
  // since AppendMessages sends it to one of the tagged forms. Reasoning on messages of other roles
  // is not sent.
  if (m.role == "assistant" && !r.text.empty()) {
    out->append(R"(,"reasoning_content":)");
    out->append(json::Quote(r.text));
    log::Printf("🧠 Including reasoning_content in API message: {} chars", r.text.size());
  }
  if (m.role == "assistant" && r.has_details) {
    out->append(R"(,"reasoning_details":)");
    out->append(json::Marshal(OrderedJson(*m.reasoning_details)));
    log::Printf("🧠 Including reasoning_details in API message: {} entries", m.reasoning_details->size());
  }
  out->push_back('}');
}

// The elements of a JSON array written one after another into a text.
class ArrayWriter {
 public:
  // Writes into the caller's string, which must outlive the writer. The brackets are the caller's
  // part; the writer adds only elements and the commas between them.
  explicit ArrayWriter(std::string* out) : out_(out) {}
  // Starts the next element; the caller writes it to out().
  std::string* Next() {
    // The comma is written when an element starts, so each call of Next must be followed by
    // exactly one JSON value. A call without one would leave a stray comma.
    if (!first_) out_->push_back(',');
    first_ = false;
    return out_;
  }
  void Add(const OrderedJson& element) { Next()->append(json::Marshal(element)); }

 private:
  std::string* out_;
  bool first_ = true;
};

// The members of the body after "model" and "messages".
OrderedJson RequestSettings(const std::string& base_url, const config::LLMConfig& llm, OrderedJson tool_list) {
  const std::string& model = llm.model;
  // Both must hold, because the newer member names are used only toward OpenAI's own host. There
  // "o3-mini" with a limit of 4096 sends max_completion_tokens 4096, a medium reasoning effort and
  // no temperature; on any other host the same model sends max_tokens 4096.
  const bool max_completion = Contains(base_url, kOpenAIAPIHost) && NeedsMaxCompletionTokens(model);
  OrderedJson body = OrderedJson::object();
  if (max_completion) {
    if (llm.max_tokens != 0) body["max_completion_tokens"] = llm.max_tokens;
  } else if (llm.max_tokens != 0) {
    body["max_tokens"] = llm.max_tokens;
  }
  // An unset temperature is left out too, so the service applies its default.
  if (!max_completion && !NeedsFixedTemperature(model) && llm.temperature) body["temperature"] = *llm.temperature;
  body["stream"] = true;
  // Asks for the token counts at the end of the stream; a streamed chat completion does not report
  // them otherwise.
  body["stream_options"] = OrderedJson{{"include_usage", true}};
  // With no tools the member is left out altogether instead of being sent as an empty list.
  if (!tool_list.empty()) body["tools"] = std::move(tool_list);
  if (max_completion) body["reasoning_effort"] = "medium";
  // The host test comes first because reasoning_history is sent to this vendor alone; the model
  // then decides between the two values.
  if (Contains(base_url, kFireworksDomain) && IsThinkingModel(model)) {
    std::string history = GetReasoningHistoryForModel(model);
    log::Printf("🧠 Fireworks: using reasoning_history={} for model: {}", history, model);
    body["reasoning_history"] = history;
  }
  if (Contains(base_url, kMiniMaxMarker) && IsThinkingModel(model)) {
    log::Printf("🧠 MiniMax direct: setting reasoning_split=true for model: {}", model);
    body["reasoning_split"] = true;
  }
  return body;
}

}  // namespace

OrderedJson OpenAICompatibleProvider::ToolList(const std::string& base_url, const stream::ToolDefinitions& tools,
                                               const stream::BuiltinTools& builtins,
                                               const stream::ToolNameMap& names) const {
  OrderedJson tool_list = OrderedJson::array();
  for (const auto& def : tools) {
    OrderedJson fn = OrderedJson::object();
    // The wire name comes from the same map that AppendMessages uses for earlier calls, so history
    // and declarations agree.
    fn["name"] = names.Wire(def.name);
    fn["description"] = def.description;
    fn["parameters"] = OrderedJson(tools::SchemaOf(def));
    tool_list.push_back(OrderedJson{{"type", "function"}, {"function", std::move(fn)}});
  }
  // Everywhere but at the Moonshot API host, built-in tools are only logged and the request goes
  // out with the function tools alone.
  if (!Contains(base_url, kMoonshotAPIHost)) {
    if (!builtins.empty()) {
      log::Printf("Warning: {} provider doesn't support built-in tools, ignoring {} built-in tools", key_env_var_,
                  builtins.size());
    }
    return tool_list;
  }
  for (const auto& b : builtins) {
    if (b.name == "web_search") {
      log::Print("🌐 Moonshot: injecting $web_search builtin_function tool");
      // The service runs this tool itself, so the entry has a name and a type of its own but
      // neither description nor parameters.
      tool_list.push_back(
          OrderedJson{{"function", OrderedJson{{"name", "$web_search"}}}, {"type", "builtin_function"}});
    } else {
      log::Printf("Warning: Moonshot provider doesn't support built-in tool: {}, ignoring", b.name);
    }
  }
  return tool_list;
}

void OpenAICompatibleProvider::AppendMessages(const std::string& base_url, const std::string& model,
                                              const std::vector<Message>& messages, const stream::ToolNameMap& names,
                                              std::string* body) const {
  // Both rules depend only on the base URL and the model, so they are settled once for the whole
  // history.
  const bool strip = ShouldStripReasoningBetweenTurns(base_url, model);
  const bool think_tags = NeedsThinkTagsInContent(base_url, model);
  OpenAITranslator translator;
  // Shares its string with body. The brackets are pushed directly, while everything between them
  // has to go through the writer, or its commas would be wrong.
  ArrayWriter list(body);
  bool had_system = false;
  body->push_back('[');
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    // Gets the whole list because the decision for message i looks at message i + 1.
    const PastReasoning reasoning = ReasoningToSend(messages, i, strip);
    // The order of the tests matters: an assistant message with calls must be caught here, since
    // the think-tag branch further down would otherwise take it and lose tool_calls.
    if (m.role == "assistant" && HasBlockType(m, "tool_use")) {
      list.Add(ToolCallMessage(m, reasoning, think_tags, names));
    } else if (m.role == "user" && HasBlockType(m, "tool_result")) {
      // A user message with three results becomes three tool messages, so the array sent can be
      // longer than the history.
      for (const OrderedJson& om : ToolResultMessages(m)) list.Add(om);
    } else if (m.role == "assistant" && !reasoning.text.empty() && think_tags) {
      list.Add(ThinkTaggedMessage(m, reasoning, translator));
    } else {
      // Only this branch can meet a system message, as the others ask for the role assistant or
      // user.
      had_system = had_system || m.role == "system";
      // Next writes the comma while the arguments are evaluated, so it stands before the message
      // that is then appended.
      AppendPlainMessage(m, reasoning, translator, list.Next());
    }
  }
  body->push_back(']');
  if (had_system) log::Printf("{} API - System message included in messages", key_env_var_);
}

Result<PreparedRequest> OpenAICompatibleProvider::BuildRequest(const std::string& base_url,
                                                               const std::vector<Message>& messages,
                                                               const stream::ToolDefinitions& tools,
                                                               const stream::BuiltinTools& builtins) const {
  auto llm = config::GetConfig().LLMSnapshot();
  const stream::ToolNameMap names = MapToolNames(tools);
  // Made before the body is begun, then moved into the settings below.
  OrderedJson tool_list = ToolList(base_url, tools, builtins, names);
  // The messages are encoded one at a time straight into the body's text:
  // a long history is never held as a document as well.
  std::string body;
  // Must come before the text is put in, as its purpose is to avoid growing a large string step by
  // step.
  body.reserve(EstimatedBodySize(messages));
  body = R"({"model":)";
  body.append(json::Quote(llm->model));
  body.append(R"(,"messages":)");
  AppendMessages(base_url, llm->model, messages, names, &body);
  const std::string rest = json::Marshal(RequestSettings(base_url, *llm, std::move(tool_list)));
  // A size of 2 means an empty object, {}. Otherwise its opening brace is skipped and a comma put
  // in its place: {"stream":true} is appended as ,"stream":true} and its last brace closes the
  // body.
  if (rest.size() > 2) {
    body.push_back(',');
    body.append(rest, 1, std::string::npos);
  } else {
    body.push_back('}');
  }
  PreparedRequest req;
  req.body = std::move(body);
  req.url = base_url + "/chat/completions";
  req.headers.Set("Content-Type", "application/json");
  // Without a key no such header is sent, which suits a local server that asks for none.
  if (!api_key_.empty()) req.headers.Set(auth_header_, auth_prefix_ + api_key_);
  return req;
}

Result<stream::RawStream> OpenAICompatibleProvider::GetRawStream(const Context& ctx, std::vector<Message>& messages,
                                                                 const stream::ToolDefinitions& tools,
                                                                 const stream::BuiltinTools& builtins) {
  // Read once, so the check, the URL and all vendor rules of this request use the same value even
  // if SetBaseURL runs meanwhile.
  const std::string base = BaseURL();
  if (api_key_.empty() && base.empty()) return Error::New(key_env_var_ + " not set");
  auto req = BuildRequest(base, messages, tools, builtins);
  if (!req.ok()) return Error::Wrap("error preparing request", req.error());
  log::Printf("🔗 {} API call: {} (model: {})", key_env_var_, req->url, config::GetConfig().LLMSnapshot()->model);
  // Sends the prepared request; the callback reads the headers of the response. It captures this,
  // so the provider has to stay alive for as long as it may be called.
  return PostStreaming(ctx, req->url, std::move(req->headers), std::move(req->body),
                       ErrorNames{"error calling " + key_env_var_ + " API", key_env_var_ + " API error"},
                       [this](const http::ClientResponse& r) {
                         std::string v = r.headers.Get("fireworks-cached-prompt-tokens");
                         int64_t n = 0;
                         auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                         // The header counts only if its whole value is a number above zero: "120"
                         // is stored, while "0", "120 tokens" and a missing header leave the last
                         // stored count as it was.
                         if (!v.empty() && ec == std::errc() && p == v.data() + v.size() && n > 0) {
                           last_cached_tokens_.store(n);
                           log::Printf("📊 Fireworks cache: {} prompt tokens cached", n);
                         }
                       });
}

Result<stream::RawStream> VeniceProvider::GetRawStream(const Context& ctx, std::vector<Message>& messages,
                                                       const stream::ToolDefinitions& tools,
                                                       const stream::BuiltinTools& builtins) {
  std::string model = config::GetConfig().LLMSnapshot()->model;
  if (!VeniceModelSupportsTools(model)) {
    log::Printf("Venice: model {} does not support tool calls, stripping tools", model);
    // The base class is named explicitly. A plain call would be dispatched to this override again
    // and never end. The empty lists drop function tools and built-in tools alike, while the
    // messages are passed on as they are.
    return OpenAICompatibleProvider::GetRawStream(ctx, messages, {}, {});
  }
  return OpenAICompatibleProvider::GetRawStream(ctx, messages, tools, builtins);
}

// ---------------------------------------------------------------------------
// Constructors

namespace {

// A client as the provider's row of the facts describes it: the key read
// from its variable now, the base URL from its variable (Ollama) or the
// published one.
template <class T>
std::shared_ptr<T> FromFacts(const ProviderFacts& f) {
  // The variable is read when the client is made, so changing it later does not affect this
  // client. The name is copied into a string to get the terminated text that Getenv takes.
  std::string key = f.key_var.empty() ? std::string() : Getenv(std::string(f.key_var).c_str());
  std::string base = f.base_url_var.empty() ? std::string() : Getenv(std::string(f.base_url_var).c_str());
  if (base.empty()) base = std::string(f.base_url);
  // Appended to either source, so a base URL given by variable is written without this path.
  base += f.api_root_path;
  return std::make_shared<T>(std::move(key), std::move(base), std::string(ClientEnvVar(f)));
}

template <class T>
std::shared_ptr<T> FromFacts(std::string_view name) {
  // The lookup result is dereferenced directly, so the name must have a row in the facts. The
  // callers below pass fixed names; a new one needs its row first.
  return FromFacts<T>(*FindProviderFacts(name));
}

}  // namespace

std::shared_ptr<OpenAICompatibleProvider> NewChatCompletionsProvider(const ProviderFacts& f) {
  // Venice needs a class of its own because it overrides GetRawStream to drop tools for some
  // models. Other rows get the general client here and differ through their base URL, key and
  // names.
  if (f.name == "venice") return FromFacts<VeniceProvider>(f);
  return FromFacts<OpenAICompatibleProvider>(f);
}

// This function and those after it differ only in the class they create and the row they read.
// None of them checks for a key; IsConfigured and GetRawStream do that later.
std::shared_ptr<CerebrasProvider> NewCerebrasProvider() { return FromFacts<CerebrasProvider>("cerebras"); }
std::shared_ptr<FireworksProvider> NewFireworksProvider() { return FromFacts<FireworksProvider>("fireworks"); }
std::shared_ptr<GroqProvider> NewGroqProvider() { return FromFacts<GroqProvider>("groq"); }
std::shared_ptr<MistralProvider> NewMistralProvider() { return FromFacts<MistralProvider>("mistral"); }
std::shared_ptr<MoonshotProvider> NewMoonshotProvider() { return FromFacts<MoonshotProvider>("moonshot"); }
std::shared_ptr<NovitaProvider> NewNovitaProvider() { return FromFacts<NovitaProvider>("novita"); }
std::shared_ptr<OllamaProvider> NewOllamaProvider() { return FromFacts<OllamaProvider>("ollama"); }
// No provider name selects it ("openai" is the Responses client's).
std::shared_ptr<OpenAIProvider> NewOpenAIProvider() { return FromFacts<OpenAIProvider>("openai"); }
std::shared_ptr<TogetherProvider> NewTogetherProvider() { return FromFacts<TogetherProvider>("together"); }
std::shared_ptr<VeniceProvider> NewVeniceProvider() { return FromFacts<VeniceProvider>("venice"); }
std::shared_ptr<XAIProvider> NewXAIProvider() { return FromFacts<XAIProvider>("xai"); }
std::shared_ptr<ZAIProvider> NewZAIProvider() { return FromFacts<ZAIProvider>("zai"); }

}  // namespace tolvex::providers
