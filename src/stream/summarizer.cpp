/*
 * Asks a language model for a short title and activity line for a conversation thread. The
 * constructor settles provider, key, model and endpoint; GenerateThreadSummary then turns the
 * latest messages into a prompt, sends it down one of two API paths and parses the reply. A failed
 * request comes back as an error, but a reply that cannot be parsed becomes a fallback summary.
 * The only state shared between instances here is the endpoint override, kept behind a mutex.
 */
#include "stream/summarizer.h"

#include "stream/anthropic_call.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "stream/compaction.h"
#include "stream/media.h"

namespace tolvex::stream {

namespace {

std::mutex g_mu;
std::string g_endpoint_override;

// Returns a copy, so the caller can go on using the address after the lock is released, even if
// another thread sets a new one.
std::string EndpointOverride() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_endpoint_override;
}

// The field names must match the keys that CallAndParse looks up in the reply.
const char* kSystemText =
    "You summarize conversations. Always include a JSON object in your response with exactly these fields: title, "
    "activity.";

// The limit n counts bytes, and the dots come on top: with n = 200, a text of 250 bytes becomes
// 203 bytes long, while one of exactly 200 is returned unchanged.
std::string CutWithDots(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Quote(const std::string& s) {
  // A JSON string literal: for ordinary texts the same double-quoted form
  // that unicode::Quote writes.
  return MarshalValue(Json(s));
}

}  // namespace

// The address replaces the complete URL on both API paths, not just the host. An empty string
// brings the normal addresses back.
void SetSummarizerEndpointForTesting(const std::string& url) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_endpoint_override = url;
}

Summarizer::Summarizer(const std::string& preferred) {
  provider_ = config::GetAvailableDecisionProvider(preferred);
  // Returning here leaves a summarizer without a provider. It can still be called, but
  // GenerateThreadSummary refuses at once.
  if (provider_.empty()) {
    log::Print("⚠️  Summarizer: no provider available for thread activity");
    return;
  }
  api_key_ = config::ProviderAPIKey(provider_);
  model_ = config::GetSmallModel(provider_);
  const auto& eps = config::ProviderChatEndpoints();
  if (provider_ == "gemini") {
    // The native generateContent template does not fit the chat-completions
    // request; Gemini's OpenAI-compatible endpoint does.
    endpoint_ = "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions";
  } else if (auto it = eps.find(provider_); it != eps.end()) {
    endpoint_ = it->second;
  } else if (auto o = eps.find("openai"); o != eps.end()) {
    // A provider without an entry of its own borrows the OpenAI address. If that is missing too,
    // endpoint_ stays empty and CallOpenAICompatibleAPI reports it before sending. The Anthropic
    // path does not use endpoint_ at all.
    endpoint_ = o->second;
  }
  log::Printf("📝 Summarizer: using {}/{} for thread activity", provider_, model_);
}

// Compaction (compaction.cpp) walks messages the same way but stays apart: it
// keeps tool inputs and longer results for the model to go on from, while a
// title needs tool names and short results only, from any provider. The
// Anthropic call they share is one (anthropic_call.h).
std::string ExtractTextForSummary(const Message& m) {
  if (m.content.IsText()) return m.content.Text();
  std::vector<std::string> parts;
  if (m.content.IsBlocks()) {
    for (const auto& b : m.content.Blocks()) {
      if (b.type == "text") {
        parts.push_back(b.text);
      } else if (b.type == "tool_use") {
        parts.push_back("[Used tool: " + b.name + "]");
      } else if (b.type == "tool_result" && b.content && b.content->is_string()) {
        // This limit applies to one result. BuildPrompt later cuts the joined text of the whole
        // message again.
        parts.push_back("[Result: " + CutWithDots(b.content->get_ref<const std::string&>(), 200) + "]");
      }
    }
  } else if (m.content.IsGenericList()) {
    for (const auto& o : m.content.GenericValue()) {
      if (!o.is_object()) continue;
      const std::string type = json::GetString(o, "type");
      if (type == "text") {
        if (auto t = o.find("text"); t != o.end() && t->is_string()) parts.push_back(t->get<std::string>());
      } else if (type == "tool_use") {
        parts.push_back("[Used tool: " + json::GetString(o, "name") + "]");
      } else if (type == "tool_result") {
        if (auto c = o.find("content"); c != o.end()) {
          // Results in a generic list that are not texts are rendered as plain text, whereas the
          // block branch above takes only text results.
          std::string text = c->is_string() ? c->get<std::string>() : json::FormatV(*c);
          parts.push_back("[Result: " + CutWithDots(text, 200) + "]");
        }
      }
    }
  } else {
    // Absent content and generic values that are not lists end here. BuildPrompt skips a message
    // whose text is empty.
    return "";
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

std::string StripThinkTags(std::string_view text) {
  std::string s(text);
  for (;;) {
    auto open = s.find("<think>");
    if (open == std::string::npos) break;
    auto close = s.find("</think>", open);
    if (close == std::string::npos) {
      // An opening tag without its end, as in a reply cut off in mid-thought, drops everything
      // after it. Without this the unfinished reasoning would pass for the answer.
      s.erase(open);
      break;
    }
    // The 8 is the length of "</think>". In "a<think>b</think>c" the tags start at 1 and 9, so 16
    // bytes go and "ac" remains. The search then starts over, which handles several tagged parts.
    s.erase(open, close + 8 - open);
  }
  return unicode::TrimSpace(s);
}

// Tries a fenced block first, then the span from the first { to the last }, and otherwise returns
// the trimmed text. The result is only a candidate: whether it is valid JSON is left to the parser
// in CallAndParse.
std::string ExtractJSON(std::string_view text) {
  std::string s = unicode::TrimSpace(StripThinkTags(text));
  if (std::string_view(s).starts_with("```")) {
    std::vector<std::string> collected;
    bool inside = false;
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (std::string_view(unicode::TrimSpace(line)).starts_with("```")) {
        // Opening and closing fences both flip the flag, and the fence lines themselves are not
        // collected, so a language tag as in ```json disappears too. Lines from several fenced
        // blocks are joined.
        inside = !inside;
      } else if (inside) {
        collected.push_back(line);
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    // A reply such as ```{"title": "x"}``` on a single line collects nothing, because its one line
    // counts as a fence. It falls through to the brace search below, which finds the object.
    if (!collected.empty()) {
      std::string out;
      for (size_t i = 0; i < collected.size(); ++i) {
        if (i) out.push_back('\n');
        out += collected[i];
      }
      return out;
    }
  }
  auto first = s.find('{');
  auto last = s.rfind('}');
  // Taking the outermost braces keeps nested objects whole and drops chatter around them: Sure:
  // {"title": "x"} Done. gives {"title": "x"}.
  if (first != std::string::npos && last != std::string::npos && last > first) return s.substr(first, last - first + 1);
  return s;
}

std::string Summarizer::BuildPrompt(const std::string& thread_id, const std::vector<Message>& messages) {
  // The prefix of the thread id decides how many messages are shown, how long each may be and
  // which template is used.
  const bool task = std::string_view(thread_id).starts_with("task_") ||
                    std::string_view(thread_id).starts_with("spawn_") ||
                    std::string_view(thread_id).starts_with("scheduler_");
  const size_t window = task ? 12 : 6;
  const size_t cut = task ? 800 : 500;
  const size_t n = messages.size();
  // With 20 messages a task thread starts at index 8 and another thread at 14. The comparison is
  // needed because n - window is unsigned and would wrap around for short threads.
  const size_t from = n > window ? n - window : 0;
  std::string transcript;
  for (size_t i = from; i < n; ++i) {
    std::string text = ExtractTextForSummary(messages[i]);
    if (text.empty()) continue;
    text = CutWithDots(text, cut);
    // Numbers count from the start of the whole conversation, not of the window, so 20 messages in
    // a chat show as #15 to #20. This agrees with the closing line that names the latest number. A
    // skipped message leaves a gap.
    transcript += fmt::format("#{} [{}]: {}\n", i + 1, Upper(messages[i].role), text);
  }
  transcript += fmt::format("\n(Total messages: {}. Message #{} is the MOST RECENT.)\n", n, n);
  if (task) {
    // Doubled braces come out as single ones, since fmt reads a single brace as a field. The
    // transcript is an argument, so braces inside messages need no doubling.
    return fmt::format(
        "TASK EXECUTION THREAD:\n{}\nSummarize as a JSON object:\n"
        "- \"title\": 3-6 words naming the task's goal\n"
        "- \"activity\": 2-5 words about the outcome\n"
        "Be specific but very short. Do NOT say \"task completed\" or \"executed successfully\".\n\n"
        "Examples:\n"
        "{{\"title\": \"Daily news summary\", \"activity\": \"Fetched 5 articles\"}}\n"
        "{{\"title\": \"Competitor analysis\", \"activity\": \"Found 3 price changes\"}}\n"
        "{{\"title\": \"Database cleanup\", \"activity\": \"Deleted expired entries\"}}\n"
        "{{\"title\": \"Email campaign\", \"activity\": \"Failed: auth error\"}}\n"
        "{{\"title\": \"Dummy task\", \"activity\": \"Ping test succeeded\"}}\n\nYour JSON:",
        transcript);
  }
  return fmt::format(
      "CONVERSATION:\n{}\nSummarize this conversation as a JSON object with two fields:\n"
      "- \"title\": 3-6 words naming the thread's topic\n"
      "- \"activity\": 2-5 words about the LAST exchange only\n\n"
      "Examples:\n"
      "{{\"title\": \"Pull request review\", \"activity\": \"Suggested test fixes\"}}\n"
      "{{\"title\": \"Weather in Berlin\", \"activity\": \"Reported rain forecast\"}}\n"
      "{{\"title\": \"Recurring report task\", \"activity\": \"Created weekly task\"}}\n\nYour JSON:",
      transcript);
}

Result<SummaryResult> Summarizer::GenerateThreadSummary(const std::string& thread_id,
                                                        const std::vector<Message>& messages) const {
  // Both checks on the setup, and the one on messages below, come before any network traffic.
  if (provider_.empty() || api_key_.empty()) return Error::New("no provider/API key configured for summarization");
  if (messages.empty()) return Error::New("no messages to summarize");
  return CallAndParse(BuildPrompt(thread_id, messages));
}

Result<SummaryResult> Summarizer::CallAndParse(const std::string& prompt) const {
  auto reply = CallAPI(prompt);
  if (!reply.ok()) return Error::Wrap("API call failed", reply.error());
  const std::string text = StripThinkTags(*reply);
  log::Printf("📝 DEBUG Summarizer raw response ({}/{}): {}", provider_, model_, CutWithDots(text, 300));
  const std::string js = ExtractJSON(text);
  log::Printf("📝 DEBUG Summarizer extractJSON: {}", CutWithDots(js, 300));
  Json parsed;
  std::string perr;
  bool ok = json::Parse(js, &parsed, &perr) && parsed.is_object();
  SummaryResult r;
  if (ok) {
    auto t = parsed.find("title");
    auto a = parsed.find("activity");
    // A missing or null field is accepted and left empty, but another kind rejects the whole
    // reply: {"title": 5, "activity": "x"} goes to the fallback even though its activity is
    // usable.
    if ((t != parsed.end() && !t->is_null() && !t->is_string()) ||
        (a != parsed.end() && !a->is_null() && !a->is_string())) {
      ok = false;
      perr = "json: cannot unmarshal value into a string field";
    } else {
      if (t != parsed.end() && t->is_string()) r.title = t->get<std::string>();
      if (a != parsed.end() && a->is_string()) r.activity = a->get<std::string>();
    }
  } else if (perr.empty()) {
    // Reached when the text was valid JSON but not an object, such as a list, so that the log line
    // below has a reason to show.
    perr = "json: cannot unmarshal into SummaryResult";
  }
  if (!ok) {
    log::Printf("⚠️  Summarizer JSON parse failed: {} — raw: {}", perr, CutWithDots(text, 200));
    SummaryResult fallback;
    // The fallback counts as success for the caller: it carries no title from the reply, only the
    // first 100 bytes of the text after think tags were removed.
    fallback.activity = CutWithDots(text, 100);
    return fallback;
  }
  log::Printf("📝 Summarizer result: title={} activity={}", Quote(r.title), Quote(r.activity));
  return r;
}

Result<std::string> Summarizer::CallAPI(const std::string& prompt) const {
  return provider_ == "anthropic" ? CallAnthropicAPI(prompt) : CallOpenAICompatibleAPI(prompt);
}

Result<std::string> Summarizer::CallAnthropicAPI(const std::string& prompt) const {
  json::OrderedJson body;
  body["model"] = model_;
  body["max_tokens"] = 300;
  body["temperature"] = 0;
  // Anthropic takes the system text as a field beside the messages, while the OpenAI form below
  // sends it as the first message.
  body["system"] = kSystemText;
  body["messages"] = json::OrderedJson::array({json::OrderedJson{{"role", "user"}, {"content", prompt}}});
  const std::string over = EndpointOverride();
  auto reply = PostAnthropicMessages(over.empty() ? AnthropicBaseURL() + "/v1/messages" : over, api_key_, body,
                                     std::chrono::seconds(30));
  if (!reply.ok()) return reply.error();
  const Json& parsed = *reply;
  // Using end() for a reply that is not an object lets the next line treat it like one without
  // "content".
  auto c = parsed.is_object() ? parsed.find("content") : parsed.end();
  if (c == parsed.end() || !c->is_array() || c->empty()) return Error::New("empty response from Anthropic");
  return json::GetString((*c)[0], "text");
}

Result<std::string> Summarizer::CallOpenAICompatibleAPI(const std::string& prompt) const {
  json::OrderedJson body;
  body["model"] = model_;
  body["max_tokens"] = 2000;
  body["stream"] = false;
  body["temperature"] = 0;
  // The JSON library reads a braced list of pairs that begin with a text as an object, which makes
  // the two messages; array() keeps the list around them an array.
  body["messages"] = json::OrderedJson::array({json::OrderedJson{{"role", "system"}, {"content", kSystemText}},
                                               json::OrderedJson{{"role", "user"}, {"content", prompt}}});
  if (provider_ == "fireworks") body["reasoning_effort"] = "none";
  const std::string over = EndpointOverride();
  const std::string url = over.empty() ? endpoint_ : over;
  // An override also serves a provider that has no endpoint, since this test comes after it is
  // applied.
  if (url.empty()) return Error::New("no completion endpoint for provider " + provider_);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + api_key_);
  req.body = json::Marshal(body);
  // The call runs on the background context, so this timeout is the limit set here on how long it
  // may take.
  req.timeout = std::chrono::seconds(30);
  auto resp = http::Fetch(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  log::Printf("📝 DEBUG Summarizer API response status={} body_len={}", resp->status, resp->body.size());
  if (resp->status != 200) return Error::New(fmt::format("{} API error {}: {}", provider_, resp->status, resp->body));
  log::Printf("📝 DEBUG Summarizer API raw body: {}", CutWithDots(resp->body, 500));
  Json parsed;
  if (!json::Parse(resp->body, &parsed) || !parsed.is_object())
    return Error::New(fmt::format("JSON unmarshal failed: invalid reply — body: {}", CutWithDots(resp->body, 300)));
  auto choices = parsed.find("choices");
  if (choices == parsed.end() || !choices->is_array() || choices->empty())
    return Error::New(fmt::format("empty response from {} — body: {}", provider_, CutWithDots(resp->body, 300)));
  const Json& first = (*choices)[0];
  std::string content;
  // find gives end() on a value that is not an object, so an odd first choice yields empty content
  // rather than an error. CallAndParse then ends in its fallback with an empty activity.
  if (auto m = first.find("message"); m != first.end() && m->is_object()) content = json::GetString(*m, "content");
  log::Printf("📝 DEBUG Summarizer finish_reason={} content_len={}", json::GetString(first, "finish_reason"),
              content.size());
  return content;
}

}  // namespace tolvex::stream
