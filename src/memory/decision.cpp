/*
 * Decides what in a conversation is worth remembering and hands back candidates; storing them is
 * left to the caller. ShouldRemember picks one of two ways. The differential way cuts the user's
 * text into sentences, filters them and keeps those that are unlike what the index already holds.
 * The other way sends the whole conversation to a language model, over one of three request
 * formats, and reads candidates from the JSON in its answer.
 */
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "memory/memory.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace tolvex::memory {

using json::Json;

namespace {

std::string CutDots(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) + "..." : s; }

bool Contains(const std::string& s, const char* sub) { return s.find(sub) != std::string::npos; }

// Matches anywhere in the text, also inside a longer word. The callers pass lower-cased text, so
// the entries must be lower case too.
bool ContainsAny(const std::string& s, std::initializer_list<const char*> subs) {
  for (const char* x : subs)
    if (Contains(s, x)) return true;
  return false;
}

bool IsQuestion(const std::string& sentence) {
  std::string t = unicode::TrimSpace(sentence);
  if (!t.empty() && t.back() == '?') return true;
  std::string l = unicode::ToLower(t);
  for (const char* p : {"what ", "how ", "why ", "when ", "where ", "who ", "can you ", "could you ", "would you ",
                        "is there ", "are there "})
    if (l.rfind(p, 0) == 0) return true;
  return false;
}

// An unset variable reads as an empty one, so callers need a single test. Building a string from
// the null that getenv returns would be undefined.
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

constexpr const char* kDecisionSystem = "You are a memory extraction assistant. Return only valid JSON.";

// The "%s" is a plain marker that ShouldRememberModel replaces with the conversation, not a format
// string. It must stay in the text: without it the search gives npos and the replacement throws.
constexpr const char* kDecisionPrompt =
    R"(Analyze this conversation and identify NEW, specific information worth remembering.

AVOID creating memories for:
- Generic greetings without specific content
- Information that is too vague or general
- Duplicate information that would likely already be known

CREATE memories for specific, concrete information:
- User preferences: "I prefer Python for backend work", "I like concise explanations"
- Personal/work details: "I work at Acme Corp", "We use PostgreSQL 15"
- Behavioral instructions: "Always include error handling in code examples"
- Technical facts: "Our API endpoint is https://api.example.com/v2"
- Project decisions: "We decided to use Redis for session storage"
- Current work context: "I'm migrating our database from MySQL to PostgreSQL"

IMPORTANT: Be specific and avoid duplicates. For example, instead of a fact like "User's favorite color is blue", create ONE memory: "User prefers the color blue" in the preference category.

Categories: fact, preference, instruction, context

Return JSON array of distinct memories:
- content: specific information (avoid duplicates, be precise)
- summary: optional brief summary
- importance: 0.3-0.8 based on usefulness
- category: fact/preference/instruction/context

Conversation:
%s

Return JSON array:)";

// Fails only when no response came back. With any HTTP status the body is returned and the status
// is written to `*status`, so each caller has to check for 200 itself.
Result<std::string> PostDecision(const std::string& url, const http::Headers& headers, const Json& body,
                                 const std::string& /*status_prefix*/, int* status) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.headers.Set("Content-Type", "application/json");
  req.body = json::Marshal(body);
  // The call runs on a background context rather than one handed in by the caller, so this timeout
  // is what bounds the wait.
  req.timeout = std::chrono::seconds(30);
  auto resp = http::Fetch(Context::Background(), req, 16 * 1024 * 1024);
  if (!resp.ok()) return Error::Wrap("failed to send request", resp.error());
  *status = resp->status;
  return resp->body;
}

}  // namespace

std::vector<std::string> MemoryManager::ExtractSentences(const std::string& input) {
  std::string text;
  text.reserve(input.size() + 16);
  for (char c : input) {
    if (c == '\n')
      text += ". ";
    else if (c != '\r')
      text += c;
  }
  std::vector<std::string> out;
  std::string cur;
  auto finish = [&] {
    std::string t = unicode::TrimSpace(cur);
    // Blank lines leave pieces that are just ".", which are dropped here.
    if (!t.empty() && t != ".") out.push_back(t);
    cur.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = unicode::DecodeRune(text, &i);
    cur.append(text, start, i - start);
    if (c == '.' || c == '!' || c == ';') {
      // An end mark counts only before white space or at the end of the text, which keeps "v1.5"
      // and host names in one piece.
      if (i >= text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\n') finish();
    }
  }
  // Text after the last end mark is still a sentence.
  std::string rest = unicode::TrimSpace(cur);
  if (!rest.empty()) out.push_back(rest);
  return out;
}

std::string MemoryManager::InferCategory(const std::string& sentence) {
  std::string l = unicode::ToLower(sentence);
  if (ContainsAny(l,
                  {"i prefer", "i like", "i love", "i hate", "i don't like", "my favorite", "i usually", "i always"}))
    return "preference";
  if (ContainsAny(l,
                  {"please always", "make sure to", "remember to", "don't forget", "never ", "you should", "you must"}))
    return "instruction";
  if (ContainsAny(l, {"i'm working on", "i am working on", "my project", "our project", "the project", "my team",
                      "my company", "at work"}))
    return "context";
  return "fact";
}

double MemoryManager::CalculateImportance(const std::string& sentence, double s) const {
  std::string l = unicode::ToLower(sentence);
  double v = 0.5 + 0.2 * (1 - s);
  if (ContainsAny(l, {"my ", "i am", "i'm"})) v += 0.1;
  if (ContainsAny(l, {"always", "never", "must"})) v += 0.1;
  if (Contains(sentence, "://") || Contains(sentence, "@") || ContainsAny(l, {"api", "database", "password", "key"}))
    v += 0.1;
  // The value is raised to the configured minimum, so the differential way needs no importance
  // filter later. The cap comes last and wins over a minimum above 0.9.
  const double floor = cfg()->min_importance;
  if (v < floor) v = floor;
  if (v > 0.9) v = 0.9;
  return v;
}

// Answers whether the sentence is new, together with its similarity to the nearest stored memory.
// An error means that this could not be found out, not that the sentence is known.
Result<std::pair<bool, double>> MemoryManager::CheckNovelty(const std::string& sentence, double threshold) {
  auto idx = CurrentIndex();
  // With nothing stored everything is new, and the embedding call is saved.
  if (!idx || idx->Count() == 0) return std::make_pair(true, 0.0);
  // Embedded first, then the index is read under the read lock.
  if (sentence.empty()) return Error::New("query text is empty");
  auto v = GenerateEmbedding(sentence);
  if (!v.ok()) return Error::Wrap("couldn't create embedding of query", v.error());
  // The lock is taken only now so that it is not held here during the embedding call. The index
  // may have changed or gone in the meantime, hence the second test.
  std::shared_lock lk(mu_);
  if (!index_ || index_->Count() == 0) return std::make_pair(true, 0.0);
  // One hit is enough: when the nearest memory is below the threshold, the others are too.
  auto hits = index_->QueryVector(*v, 1);
  if (!hits.ok()) return hits.error();
  if (hits->empty()) return std::make_pair(true, 0.0);
  double s = static_cast<double>((*hits)[0].similarity);
  // A similarity equal to the threshold counts as known: 0.8 against 0.8 is not novel.
  return std::make_pair(s < threshold, s);
}

// When memory is disabled or not yet initialized, the answer is an empty list and not an error, so
// callers treat it like a chat with nothing to learn.
Result<std::vector<MemoryCandidate>> MemoryManager::ShouldRemember(const std::vector<Json>& messages,
                                                                   const std::string& thread_id) {
  const auto settings = cfg();
  if (!initialized_ || !settings->enabled) return std::vector<MemoryCandidate>{};
  // An empty mode means differential; any value other than "differential" leads to the model.
  std::string mode = settings->decision_mode.empty() ? "differential" : settings->decision_mode;
  log::Printf("[Memory] Decision mode: {}", mode);
  if (mode == "differential") return ShouldRememberDifferential(messages, thread_id);
  return ShouldRememberModel(messages);
}

// Works without a language model, but each sentence that passes the filters may cost an embedding.
// It reports no errors: a sentence whose check fails is logged and left out, and the rest go on.
std::vector<MemoryCandidate> MemoryManager::ShouldRememberDifferential(const std::vector<Json>& messages,
                                                                       const std::string& /*thread_id*/) {
  log::Printf("[Memory] Using differential mode for novelty detection");
  const auto settings = cfg();
  // Values that are zero or negative fall back to the defaults, so 0 does not switch the threshold
  // or the word count off.
  double threshold = settings->novelty_threshold > 0 ? settings->novelty_threshold : 0.8;
  int64_t min_words = settings->min_sentence_words >= 1 ? settings->min_sentence_words : 4;
  bool skip_q = settings->skip_questions;
  log::Printf("[Memory] Differential config: threshold={:.2f}, minWords={}, skipQuestions={}", threshold, min_words,
              skip_q);
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    // Only what the user said is learnt from. Content that is not a string, such as a list of
    // blocks, is passed over.
    if (json::GetString(m, "role") != "user") continue;
    const Json* c = json::Find(m, "content");
    if (!c || !c->is_string() || c->get<std::string>().empty()) continue;
    texts.push_back(c->get<std::string>());
  }
  std::vector<MemoryCandidate> out;
  if (texts.empty()) {
    log::Printf("[Memory] No user text to process");
    return out;
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ' ';
    joined += texts[i];
  }
  auto sentences = ExtractSentences(joined);
  log::Printf("[Memory] Extracted {} sentences from user messages", sentences.size());
  // The cheap filters run over all sentences before the first novelty check, since that check may
  // call the embedding service.
  std::vector<std::string> kept;
  for (const auto& s : sentences) {
    size_t words = unicode::Fields(s).size();
    if (static_cast<int64_t>(words) < min_words) {
      log::Printf("[Memory] Skipping short sentence ({} words): {}", words, CutDots(s, 50));
      continue;
    }
    if (skip_q && IsQuestion(s)) {
      log::Printf("[Memory] Skipping question: {}", CutDots(s, 50));
      continue;
    }
    kept.push_back(s);
  }
  log::Printf("[Memory] {} sentences after filtering", kept.size());
  if (kept.empty()) return out;
  for (const auto& s : kept) {
    auto r = CheckNovelty(s, threshold);
    if (!r.ok()) {
      log::Printf("[Memory] Error checking novelty: {}", r.error().message());
      continue;
    }
    auto [novel, sim] = *r;
    if (!novel) {
      log::Printf("[Memory] Not novel (similarity={:.3f} >= {:.3f}): {}", sim, threshold, CutDots(s, 50));
      continue;
    }
    log::Printf("[Memory] Novel content (similarity={:.3f} < {:.3f}): {}", sim, threshold, CutDots(s, 80));
    MemoryCandidate c;
    c.content = s;
    c.category = InferCategory(s);
    // The similarity from the novelty check feeds the importance, so no second lookup is needed.
    c.importance = CalculateImportance(s, sim);
    out.push_back(std::move(c));
  }
  log::Printf("[Memory] Differential mode found {} novel candidates", out.size());
  return out;
}

// ---------------------------------------------------------------------------
// The decision by a model.

Result<std::vector<MemoryCandidate>> MemoryManager::ShouldRememberModel(const std::vector<Json>& messages) {
  // Ordered JSON keeps `content` before `role` in the prompt text. Unlike the differential way,
  // messages of every role are included.
  json::OrderedJson conv = json::OrderedJson::array();
  for (const auto& m : messages) {
    json::OrderedJson o = json::OrderedJson::object();
    const Json* c = m.is_object() ? json::Find(m, "content") : nullptr;
    // Missing content becomes null, and a message that is no object becomes an entry with two
    // nulls instead of being dropped.
    o["content"] = c ? json::ToOrdered(*c) : json::OrderedJson();
    o["role"] = m.is_object() ? json::ToOrdered(m.value("role", Json())) : json::OrderedJson();
    conv.push_back(std::move(o));
  }
  std::string prompt = kDecisionPrompt;
  // The search ends at the marker of the template before any message is inserted, so a "%s" within
  // the conversation stays as it is.
  prompt.replace(prompt.find("%s"), 2, json::Marshal(conv));
  auto answer = CallCompletionAPI(prompt);
  // A failed call is passed on as an error, while an answer that cannot be read gives an empty
  // list further down.
  if (!answer.ok()) {
    log::Printf("[Memory] Decision model error: {}", answer.error().message());
    return answer.error();
  }
  log::Printf("[Memory] Decision model response: {}", *answer);
  std::vector<MemoryCandidate> parsed;
  // All or nothing: one element that does not convert rejects the whole array. The elements gather
  // in `tmp`, so `parsed` changes only on success and a second try starts clean.
  auto parse = [&](std::string_view text, std::string* err) {
    Json j;
    if (!json::Parse(text, &j, err)) return false;
    if (!j.is_array()) {
      *err = "json: cannot unmarshal into []MemoryCandidate";
      return false;
    }
    std::vector<MemoryCandidate> tmp;
    for (const auto& x : j) {
      MemoryCandidate c;
      // A null element becomes a candidate with default values; the importance filter below
      // decides on it.
      if (x.is_null()) {
        tmp.push_back(c);
        continue;
      }
      if (!CandidateFromJson(x, &c)) {
        *err = "json: cannot unmarshal into MemoryCandidate";
        return false;
      }
      tmp.push_back(std::move(c));
    }
    parsed = std::move(tmp);
    return true;
  };
  std::string err;
  if (!parse(*answer, &err)) {
    // Models often wrap the array in prose or a code fence. The second try takes everything from
    // the first '[' to the last ']', both included, so `Here: [{"content":"x"}] Done` is still
    // read.
    size_t a = answer->find('[');
    size_t b = answer->rfind(']');
    if (a == std::string::npos || b == std::string::npos || a >= b) {
      log::Printf("[Memory] No JSON array found in response");
      return std::vector<MemoryCandidate>{};
    }
    if (!parse(std::string_view(*answer).substr(a, b - a + 1), &err)) {
      log::Printf("[Memory] Failed to parse memory candidates: {}", err);
      return std::vector<MemoryCandidate>{};
    }
  }
  log::Printf("[Memory] Parsed {} candidates from response", parsed.size());
  std::vector<MemoryCandidate> out;
  const double min_importance = cfg()->min_importance;
  for (auto& c : parsed) {
    // An importance equal to the minimum is kept. Here low values are dropped, where
    // CalculateImportance would raise them.
    if (c.importance >= min_importance) {
      out.push_back(std::move(c));
    } else {
      log::Printf("[Memory] Filtered out candidate (importance {:.2f} < {:.2f}): {}", c.importance, min_importance,
                  c.content);
    }
  }
  log::Printf("[Memory] Returning {} candidates after filtering (min importance: {:.2f})", out.size(), min_importance);
  return out;
}

// Finds a provider and a model, then hands the prompt to the function that speaks that provider's
// format. Without a provider it fails before any request is made.
Result<std::string> MemoryManager::CallCompletionAPI(const std::string& prompt) {
  std::string main_provider = config::GetConfig().GetLLMConfig().provider;
  std::string provider = config::GetAvailableDecisionProvider(main_provider);
  if (provider.empty())
    return Error::New("no API key available for memory decisions (tried: anthropic, openai, gemini)");
  std::string model;
  const auto settings = cfg();
  // The configured model is used only when a decision model is set and the decision provider is
  // neither empty nor "auto". Otherwise the small model of the provider found above is taken.
  if (!settings->decision_provider.empty() && settings->decision_provider != "auto" &&
      !settings->decision_model.empty())
    model = settings->decision_model;
  else
    model = config::GetSmallModel(provider);
  log::Printf("[Memory] Using {}/{} for memory decision", provider, model);
  // Anthropic and Gemini have request formats of their own; all other providers are addressed in
  // the OpenAI format.
  if (provider == "anthropic") return CallAnthropic(prompt, model);
  if (provider == "gemini") return CallGemini(prompt, model);
  return CallOpenAICompatible(prompt, model, provider);
}

// The system text is a top-level field, since the Anthropic Messages API takes no system role in
// `messages`. That API also requires `max_tokens`, so it cannot be left out.
Result<std::string> MemoryManager::CallAnthropic(const std::string& prompt, const std::string& model) {
  std::string key = Env(config::APIKeyEnvVar("anthropic"));
  if (key.empty()) return Error::New("ANTHROPIC_API_KEY not set");
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = 1024;
  body["system"] = kDecisionSystem;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  http::Headers h;
  h.Set("x-api-key", key);
  h.Set("anthropic-version", "2023-06-01");
  int status = 0;
  auto r = PostDecision(endpoints_.anthropic, h, body, "Anthropic", &status);
  if (!r.ok()) return r.error();
  if (status != 200) return Error::New(fmt::format("Anthropic API error (status {}): {}", status, *r));
  Json j;
  std::string err;
  if (!json::Parse(*r, &j, &err) || !j.is_object()) return Error::Wrap("failed to parse response", Error::New(err));
  const Json* content = json::Find(j, "content");
  // An empty list is caught here, before its first element is read.
  if (!content || !content->is_array() || content->empty()) return Error::New("no content returned from Anthropic");
  return json::GetString((*content)[0], "text");
}

// The system text goes in front of the prompt within a single part. The model is named in the URL
// path and not in the body.
Result<std::string> MemoryManager::CallGemini(const std::string& prompt, const std::string& model) {
  std::string key = Env(config::APIKeyEnvVar("gemini"));
  if (key.empty()) return Error::New("GEMINI_API_KEY not set");
  Json part = Json::object();
  part["text"] = std::string(kDecisionSystem) + "\n\n" + prompt;
  Json body = Json::object();
  body["contents"] = Json::array({Json{{"parts", Json::array({part})}}});
  body["generationConfig"] = Json{{"temperature", 0.3}, {"maxOutputTokens", 1024}};
  // The key goes in a header, never in the URL.
  http::Headers h;
  h.Set("x-goog-api-key", key);
  int status = 0;
  auto r =
      PostDecision(endpoints_.gemini_base + "/v1beta/models/" + model + ":generateContent", h, body, "Gemini", &status);
  if (!r.ok()) return r.error();
  if (status != 200) return Error::New(fmt::format("Gemini API error (status {}): {}", status, *r));
  Json j;
  std::string err;
  if (!json::Parse(*r, &j, &err) || !j.is_object()) return Error::Wrap("failed to parse response", Error::New(err));
  const Json* cands = json::Find(j, "candidates");
  if (!cands || !cands->is_array() || cands->empty()) return Error::New("no content returned from Gemini");
  const Json* content = json::Find((*cands)[0], "content");
  // Each level is tested before the next is read, so a candidate without content or parts ends in
  // an error and not in a null access.
  const Json* parts = content && content->is_object() ? json::Find(*content, "parts") : nullptr;
  if (!parts || !parts->is_array() || parts->empty()) return Error::New("no content returned from Gemini");
  return json::GetString((*parts)[0], "text");
}

// Builds its request itself rather than through PostDecision, which takes plain JSON, so that the
// body keeps the order of its fields.
Result<std::string> MemoryManager::CallOpenAICompatible(const std::string& prompt, const std::string& model,
                                                        const std::string& provider) {
  std::string var = config::APIKeyEnvVar(provider);
  // A provider without a known variable name is treated like one whose key is not set.
  std::string key = var.empty() ? "" : Env(var);
  if (key.empty()) return Error::New(provider + " API key not set");
  std::string url;
  // Configured endpoints replace the built-in table as a whole. In both, a provider without an
  // entry of its own uses the "openai" one. If the configured endpoints lack that too, the URL
  // stays empty, while the built-in table must have it, since `at` throws otherwise.
  if (!endpoints_.chat.empty()) {
    auto it = endpoints_.chat.find(provider);
    url = it != endpoints_.chat.end()       ? it->second
          : endpoints_.chat.count("openai") ? endpoints_.chat.at("openai")
                                            : "";
  } else {
    const auto& t = config::ProviderChatEndpoints();
    auto it = t.find(provider);
    url = it != t.end() ? it->second : t.at("openai");
  }
  json::OrderedJson body = json::OrderedJson::object();
  body["model"] = model;
  body["messages"] = json::OrderedJson::array({json::OrderedJson{{"role", "system"}, {"content", kDecisionSystem}},
                                               json::OrderedJson{{"role", "user"}, {"content", prompt}}});
  body["temperature"] = 0.3;
  if (provider == "fireworks") body["reasoning_effort"] = "none";
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + key);
  req.body = json::Marshal(body);
  req.timeout = std::chrono::seconds(30);
  auto resp = http::Fetch(Context::Background(), req, 16 * 1024 * 1024);
  if (!resp.ok()) return Error::Wrap("failed to send request", resp.error());
  if (resp->status != 200)
    return Error::New(fmt::format("{} API error (status {}): {}", provider, resp->status, resp->body));
  Json j;
  std::string err;
  if (!json::Parse(resp->body, &j, &err) || !j.is_object())
    return Error::Wrap("failed to parse response", Error::New(err));
  const Json* choices = json::Find(j, "choices");
  if (!choices || !choices->is_array() || choices->empty())
    return Error::New("no completion returned from " + provider);
  const Json* msg = json::Find((*choices)[0], "message");
  // A choice without a message gives an empty text, not an error; ShouldRememberModel finds no
  // array in it and returns no candidates.
  return msg && msg->is_object() ? json::GetString(*msg, "content") : std::string();
}

}  // namespace tolvex::memory
