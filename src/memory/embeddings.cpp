/*
 * Turns texts into float vectors by calling embedding services over HTTP, with one factory that
 * picks the service by its configured name. Five of the services are a BatchProvider around a send
 * function, while Gemini and Ollama have classes of their own. A call runs through InBatches, or
 * through Ollama's one-by-one loop, to PostJSON, and a parser then checks the shape of the reply
 * before vectors are handed back in text order. Failures travel as Result values, and one failed
 * request fails the whole call with no partial result. Keys are read while a provider is built, so
 * a later change of the environment has no effect on it.
 */
#include "memory/embeddings.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>

#include "memory/section/section.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::memory {
namespace {

using json::Json;
using std::chrono::seconds;

// An unset variable and one set to an empty string both come back as an empty string, so
// RequireKey needs a single test. The value is copied at once, since the pointer from getenv may
// not survive a later change of the environment.
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// A provider name that is not in the table gets the openai entry. That entry must exist, because
// at() throws when it is missing and nothing here catches it.
std::string DefaultModel(const std::string& provider) {
  const auto& t = config::DefaultEmbeddingModels();
  auto it = t.find(provider);
  if (it != t.end()) return it->second;
  return t.at("openai");
}

// What came back from a completed request, whatever its status. PostJSON does not treat a 404 or
// 500 as an error, so its callers must test status before they use body as a result.
struct Reply {
  int status = 0;
  std::string body;
};

// One POST with a JSON body; the whole body is read.
Result<Reply> PostJSON(const Context& ctx, const std::string& url, const http::Headers& headers, const Json& body,
                       seconds timeout, const char* transport_prefix) {
  std::string text;
  // An exception from marshalling is turned into an Error here, so callers deal with a Result
  // alone.
  try {
    text = json::Marshal(body);
  } catch (const std::exception& e) {
    return Error::Wrap("failed to marshal request", Error::New(e.what()));
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  // The caller's headers are copied first and Content-Type is set on the copy, so the caller's
  // object stays as it was.
  req.headers = headers;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(text);
  req.timeout = timeout;
  auto resp = http::Do(ctx, req);
  if (!resp.ok()) return Error::Wrap(transport_prefix, resp.error());
  auto all = resp->ReadAll(64 * 1024 * 1024);
  if (!all.ok()) return Error::Wrap("failed to read response", all.error());
  return Reply{resp->status, std::move(*all)};
}

// A POST whose 200 reply must be a JSON object: another status is the
// service's API error; a reply that is not an object fails to parse.
Result<Json> PostForObject(const Context& ctx, const std::string& url, const http::Headers& headers, const Json& body,
                           seconds timeout, const char* transport_prefix, const char* service);

// Converts a JSON list to floats, narrowing from double. One element that is not a number fails
// the whole list, while an empty list gives an empty vector, so a caller that must reject an empty
// embedding has to test for it before coming here.
Result<Vector> ToVector(const Json& arr) {
  if (!arr.is_array()) return Error::New("embedding is not a list of numbers");
  Vector v;
  v.reserve(arr.size());
  for (const auto& x : arr) {
    if (!x.is_number()) return Error::New("embedding is not a list of numbers");
    v.push_back(static_cast<float>(x.get<double>()));
  }
  return v;
}

Error CountError(size_t want, size_t got) {
  return Error::New(fmt::format("expected {} embeddings, got {}", want, got));
}

// Items {embedding, index} placed by index.
Result<std::vector<Vector>> ParseIndexed(const std::string& body, size_t n) {
  Json j;
  std::string perr;
  if (!json::Parse(body, &j, &perr) || !j.is_object())
    return Error::Wrap("failed to parse response", Error::New(perr.empty() ? "reply is not an object" : perr));
  // A missing or null data field counts as zero embeddings and gives a count error, while a field
  // of another type is a parse error.
  const Json* data = json::Find(j, "data");
  if (!data || !data->is_array()) {
    if (data && !data->is_null()) return Error::Wrap("failed to parse response", Error::New("data is not a list"));
    return CountError(n, 0);
  }
  // This size test, together with the range and duplicate tests below, means that n items fill n
  // distinct slots. For n = 2, indexes 1 and 0 are put back in order, while 1 and 1 fail on the
  // second item.
  if (data->size() != n) return CountError(n, data->size());
  std::vector<Vector> out(n);
  std::vector<bool> seen(n, false);
  for (const auto& item : *data) {
    if (!item.is_object()) return Error::Wrap("failed to parse response", Error::New("item is not an object"));
    int64_t idx = json::GetInt(item, "index", 0);
    // The range is tested before seen[idx] is read, since indexing a vector does no bounds check.
    // An item without an index counts as 0, so a second such item is caught as a duplicate.
    if (idx < 0 || static_cast<size_t>(idx) >= n || seen[idx])
      return Error::New(fmt::format("invalid embedding index {} in reply", idx));
    seen[idx] = true;
    const Json* e = json::Find(item, "embedding");
    // An item without an embedding field still uses up its index, and its slot keeps the empty
    // vector it was made with.
    if (!e) continue;
    auto v = ToVector(*e);
    if (!v.ok()) return Error::Wrap("failed to parse response", v.error());
    out[idx] = std::move(*v);
  }
  return out;
}

// Lists of vectors taken in reply order, from obj[key] (or each obj[key][i][sub]).
Result<std::vector<Vector>> ParseOrdered(const Json& list, size_t n, const char* sub) {
  if (!list.is_array()) return Error::Wrap("failed to parse response", Error::New("not a list"));
  // The lengths must match, because position is the sole link between a vector and its text. With
  // sub null an element is itself a vector, as for Cohere; with sub set the vector sits in that
  // field of the element, as for Gemini's values.
  if (list.size() != n) return CountError(n, list.size());
  std::vector<Vector> out;
  out.reserve(n);
  for (const auto& item : list) {
    const Json* arr = &item;
    if (sub) {
      arr = item.is_object() ? json::Find(item, sub) : nullptr;
      if (!arr) {
        // An empty vector holds the place of an element without the field, so that later vectors
        // keep their positions.
        out.emplace_back();
        continue;
      }
    }
    auto v = ToVector(*arr);
    if (!v.ok()) return Error::Wrap("failed to parse response", v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

using SendFn = std::function<Result<std::vector<Vector>>(const Context&, const std::vector<std::string>&)>;

// The texts sent in batches of at most `batch`, one request each; the
// vectors come back in the order of the texts.
Result<std::vector<Vector>> InBatches(const Context& ctx, const std::vector<std::string>& texts, size_t batch,
                                      const SendFn& send) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  // Ranges are half open and the last may be short: 250 texts with a batch of 100 go out as 0-100,
  // 100-200 and 200-250. batch must be above zero, or i would not advance. An empty list skips the
  // loop, so no request is made.
  for (size_t i = 0; i < texts.size(); i += batch) {
    size_t end = std::min(texts.size(), i + batch);
    std::vector<std::string> part(texts.begin() + i, texts.begin() + end);
    auto r = send(ctx, part);
    // The first failing batch ends the call and drops the vectors gathered so far. The message
    // names the range of texts, and the original error is kept as the cause.
    if (!r.ok()) return Error::WithCause(fmt::format("batch {}-{} failed: {}", i, end, r.error().message()), r.error());
    // The number of vectors is not compared here. The send function has to return one for each
    // text in part, and the ones built below check that themselves.
    for (auto& v : *r) out.push_back(std::move(v));
  }
  return out;
}

// A provider that sends batches of at most `batch` texts, one request each.
class BatchProvider : public EmbeddingProvider {
 public:
  using SendFn = memory::SendFn;
  // The name, the batch limit and the send function are what sets one such provider apart from
  // another. The send function must own what it needs, since it outlives the function that made
  // it.
  BatchProvider(std::string name, size_t batch, SendFn send)
      : name_(std::move(name)), batch_(batch), send_(std::move(send)) {}

  Result<std::vector<Vector>> GenerateBatchEmbeddings(const Context& ctx,
                                                      const std::vector<std::string>& texts) override {
    return InBatches(ctx, texts, batch_, send_);
  }
  Result<Vector> GenerateEmbedding(const Context& ctx, const std::string& text) override {
    // A single text takes the same route as a batch of one, so its errors also carry the prefix
    // "batch 0-1 failed".
    auto r = GenerateBatchEmbeddings(ctx, {text});
    if (!r.ok()) return r.error();
    // Guards the access to element 0 below against a send function that succeeds with no vectors.
    if (r->empty()) return CountError(1, 0);
    return std::move((*r)[0]);
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  size_t batch_;
  SendFn send_;
};

std::string StatusError(const char* service, int status, const std::string& body) {
  return fmt::format("{} API error (status {}): {}", service, status, body);
}

Result<Json> PostForObject(const Context& ctx, const std::string& url, const http::Headers& headers, const Json& body,
                           seconds timeout, const char* transport_prefix, const char* service) {
  auto r = PostJSON(ctx, url, headers, body, timeout, transport_prefix);
  if (!r.ok()) return r.error();
  // Status is tested before the body is parsed, so an error page that is not JSON is reported with
  // its status and text and not as a parse failure.
  if (r->status != 200) return Error::New(StatusError(service, r->status, r->body));
  Json j;
  std::string perr;
  if (!json::Parse(r->body, &j, &perr) || !j.is_object())
    return Error::Wrap("failed to parse response", Error::New(perr));
  return j;
}

// OpenAI, Jina and Voyage share one wire form.
BatchProvider::SendFn OpenAIStyle(const char* service, std::string url, std::string model, std::string key) {
  // The closure owns copies of the URL, model and key, because it is stored in the provider and
  // runs after this function has returned. service is kept as a bare pointer, so it must be a
  // string literal or live as long as the closure.
  return [service, url = std::move(url), model = std::move(model), key = std::move(key)](
             const Context& ctx, const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    Json body = Json::object();
    body["model"] = model;
    body["input"] = texts;
    http::Headers h;
    // With an empty key no Authorization header is sent; Jina can be built that way.
    if (!key.empty()) h.Set("Authorization", "Bearer " + key);
    auto r = PostJSON(ctx, url, h, body, seconds(30), "request failed");
    if (!r.ok()) return r.error();
    if (r->status != 200) return Error::New(StatusError(service, r->status, r->body));
    return ParseIndexed(r->body, texts.size());
  };
}

class GeminiProvider : public EmbeddingProvider {
 public:
  GeminiProvider(std::string base, std::string model, int64_t dims, std::string key)
      : base_(std::move(base)), model_(std::move(model)), dims_(dims), key_(std::move(key)) {}

  Result<std::vector<Vector>> GenerateBatchEmbeddings(const Context& ctx,
                                                      const std::vector<std::string>& texts) override {
    // The lambda holds a bare this, which works because InBatches runs it before returning and
    // does not keep it.
    return InBatches(ctx, texts, 100,
                     [this](const Context& c, const std::vector<std::string>& part) { return Batch(c, part); });
  }

  Result<Vector> GenerateEmbedding(const Context& ctx, const std::string& text) override {
    // A single text uses a separate endpoint whose reply holds one embedding object, so InBatches
    // and its error prefix are not involved. The model is left out of the body, as the URL already
    // names it.
    auto got = Post(ctx, ":embedContent", Request(text, false));
    if (!got.ok()) return got.error();
    const Json& j = *got;
    const Json* e = json::Find(j, "embedding");
    // values stays null when embedding is missing or is not an object. A missing or empty list is
    // reported as no embedding; a value of the wrong kind goes on to ToVector and becomes a parse
    // error.
    const Json* values = (e && e->is_object()) ? json::Find(*e, "values") : nullptr;
    if (!values || (values->is_array() && values->empty())) return Error::New("no embedding returned from Gemini");
    auto v = ToVector(*values);
    if (!v.ok()) return Error::Wrap("failed to parse response", v.error());
    return v;
  }
  std::string Name() const override { return "gemini"; }

 private:
  // One text's request: its content, the dimensions when set, and in a
  // batch the model it names.
  Json Request(const std::string& text, bool with_model) const {
    // For the text "hi", model m and dimensions 256, a batch entry is
    // {"model":"models/m","content":{"parts":[{"text":"hi"}]},"output_dimensionality":256}.
    // Json::array keeps parts a list although it holds one element.
    Json part = Json::object();
    part["text"] = text;
    Json content = Json::object();
    content["parts"] = Json::array({part});
    Json r = Json::object();
    if (with_model) r["model"] = "models/" + model_;
    r["content"] = std::move(content);
    // Zero or a negative value leaves the field out, so the service decides the vector length.
    if (dims_ > 0) r["output_dimensionality"] = dims_;
    return r;
  }
  // The key travels in the x-goog-api-key header, never in the URL.
  Result<Json> Post(const Context& ctx, const char* method, const Json& body) const {
    http::Headers h;
    h.Set("x-goog-api-key", key_);
    // method brings its own leading colon: model m with :embedContent gives the path
    // /v1beta/models/m:embedContent.
    return PostForObject(ctx, base_ + "/v1beta/models/" + model_ + method, h, body, seconds(30), "request failed",
                         "Gemini");
  }
  Result<std::vector<Vector>> Batch(const Context& ctx, const std::vector<std::string>& texts) {
    Json reqs = Json::array();
    // Requests are added in text order, and ParseOrdered relies on the reply keeping that order.
    for (const auto& t : texts) reqs.push_back(Request(t, true));
    Json body = Json::object();
    body["requests"] = std::move(reqs);
    auto got = Post(ctx, ":batchEmbedContents", body);
    if (!got.ok()) return got.error();
    const Json& j = *got;
    const Json* list = json::Find(j, "embeddings");
    if (!list || list->is_null()) return CountError(texts.size(), 0);
    return ParseOrdered(*list, texts.size(), "values");
  }

  std::string base_, model_;
  int64_t dims_;
  std::string key_;
};

class OllamaProvider : public EmbeddingProvider {
 public:
  OllamaProvider(std::string base, std::string model) : base_(std::move(base)), model_(std::move(model)) {}
  Result<std::vector<Vector>> GenerateBatchEmbeddings(const Context& ctx,
                                                      const std::vector<std::string>& texts) override {
    std::vector<Vector> out;
    out.reserve(texts.size());
    // Each text is a request of its own, sent one after another, so the time grows with the number
    // of texts. A failure at text i stops the loop, drops the earlier vectors and puts the
    // zero-based i in the message.
    for (size_t i = 0; i < texts.size(); ++i) {
      auto r = GenerateEmbedding(ctx, texts[i]);
      if (!r.ok()) return Error::WithCause(fmt::format("embedding {} failed: {}", i, r.error().message()), r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  Result<Vector> GenerateEmbedding(const Context& ctx, const std::string& text) override {
    Json body = Json::object();
    body["model"] = model_;
    body["prompt"] = text;
    auto got = PostForObject(ctx, base_ + "/api/embeddings", http::Headers(), body, seconds(60),
                             "ollama request failed", "Ollama");
    if (!got.ok()) return got.error();
    const Json& j = *got;
    const Json* e = json::Find(j, "embedding");
    // An empty list has to be refused here, because ToVector would accept it as a valid empty
    // vector.
    if (!e || e->is_null() || (e->is_array() && e->empty())) return Error::New("no embedding returned from Ollama");
    auto v = ToVector(*e);
    if (!v.ok()) return Error::Wrap("failed to parse response", v.error());
    return v;
  }
  std::string Name() const override { return "ollama"; }

 private:
  std::string base_, model_;
};

Result<std::string> RequireKey(const std::string& provider) {
  // The variable name for openai is written out, while the others are looked up in config. The
  // error carries that name, so the user can see which variable to set.
  std::string var = provider == "openai" ? "OPENAI_API_KEY" : config::APIKeyEnvVar(provider);
  std::string key = Env(var);
  if (key.empty()) return Error::New(var + " environment variable not set");
  return key;
}

}  // namespace

// model is passed on as given, even when empty; NewEmbeddingProvider fills in the default for
// OpenAI. base_url is joined by plain concatenation, so it must not end in a slash.
Result<ProviderPtr> NewOpenAIEmbeddingProvider(const std::string& model, const std::string& base_url) {
  auto key = RequireKey("openai");
  if (!key.ok()) return key.error();
  return ProviderPtr(
      std::make_shared<BatchProvider>("openai", 100, OpenAIStyle("OpenAI", base_url + "/v1/embeddings", model, *key)));
}

Result<ProviderPtr> NewGeminiEmbeddingProvider(const std::string& model, int64_t dimensions,
                                               const std::string& base_url) {
  auto key = RequireKey("gemini");
  if (!key.ok()) return key.error();
  return ProviderPtr(
      std::make_shared<GeminiProvider>(base_url, model.empty() ? DefaultModel("gemini") : model, dimensions, *key));
}

Result<ProviderPtr> NewJinaEmbeddingProvider(const std::string& model, const std::string& base_url) {
  // The key is read without RequireKey, so a missing one does not stop construction. JINA_API_KEY
  // is used when the config lookup gives no variable name.
  std::string key = Env(config::APIKeyEnvVar("jina").empty() ? "JINA_API_KEY" : config::APIKeyEnvVar("jina"));
  return ProviderPtr(std::make_shared<BatchProvider>(
      "jina", 100,
      OpenAIStyle("Jina", base_url + "/v1/embeddings", model.empty() ? DefaultModel("jina") : model, key)));
}

Result<ProviderPtr> NewVoyageEmbeddingProvider(const std::string& model, const std::string& base_url) {
  auto key = RequireKey("voyage");
  if (!key.ok()) return key.error();
  // Shares OpenAI's wire form but has a larger batch limit: 300 texts go out as 128, 128 and 44.
  return ProviderPtr(std::make_shared<BatchProvider>(
      "voyage", 128,
      OpenAIStyle("Voyage", base_url + "/v1/embeddings", model.empty() ? DefaultModel("voyage") : model, *key)));
}

Result<ProviderPtr> NewCohereEmbeddingProvider(const std::string& model, const std::string& base_url) {
  auto key = RequireKey("cohere");
  if (!key.ok()) return key.error();
  std::string m = model.empty() ? DefaultModel("cohere") : model;
  std::string url = base_url + "/v1/embed";
  std::string k = *key;
  // Cohere needs its own sender because its request names the list texts and its reply holds bare
  // vectors in request order, where the OpenAI form uses input and indexed items. Copies are
  // captured, since the locals end with this function.
  auto send = [url, m, k](const Context& ctx, const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    Json body = Json::object();
    body["model"] = m;
    body["texts"] = texts;
    body["input_type"] = "search_document";
    http::Headers h;
    h.Set("Authorization", "Bearer " + k);
    auto got = PostForObject(ctx, url, h, body, seconds(30), "request failed", "Cohere");
    if (!got.ok()) return got.error();
    const Json& j = *got;
    const Json* list = json::Find(j, "embeddings");
    if (!list || list->is_null()) return CountError(texts.size(), 0);
    return ParseOrdered(*list, texts.size(), nullptr);
  };
  return ProviderPtr(std::make_shared<BatchProvider>("cohere", 96, send));
}

Result<ProviderPtr> NewHuggingFaceEmbeddingProvider(const std::string& model, const std::string& base_url) {
  auto key = RequireKey("huggingface");
  if (!key.ok()) return key.error();
  std::string m = model.empty() ? DefaultModel("huggingface") : model;
  // The model is part of the path here and not of the body, so it is fixed in the URL when the
  // provider is built.
  std::string url = base_url + "/hf-inference/models/" + m;
  std::string k = *key;
  auto send = [url, k](const Context& ctx, const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    Json body = Json::object();
    body["inputs"] = texts;
    http::Headers h;
    h.Set("Authorization", "Bearer " + k);
    auto r = PostJSON(ctx, url, h, body, seconds(60), "request failed");
    if (!r.ok()) return r.error();
    // 503 is tested ahead of the general status check so that the user is told to wait and try
    // again; no retry happens here.
    if (r->status == 503) return Error::New("HuggingFace model is loading, please retry in a few seconds: " + r->body);
    if (r->status != 200) return Error::New(StatusError("HuggingFace", r->status, r->body));
    Json j;
    std::string perr;
    bool parsed = json::Parse(r->body, &j, &perr);
    std::vector<Vector> out;
    // Two reply shapes are accepted: a list of lists gives one vector per row, and a flat list of
    // numbers gives a single vector. An empty list passes all_of, since no element breaks the
    // condition, and ends in the count check below. A list that mixes rows and numbers takes the
    // flat branch and fails in ToVector.
    if (parsed && j.is_array() && std::all_of(j.begin(), j.end(), [](const Json& x) { return x.is_array(); })) {
      for (const auto& row : j) {
        auto v = ToVector(row);
        if (!v.ok()) return Error::New("failed to parse response: " + v.error().message() + " (body: " + r->body + ")");
        out.push_back(std::move(*v));
      }
    } else if (parsed && j.is_array()) {
      auto v = ToVector(j);
      if (!v.ok()) return Error::New("failed to parse response: " + v.error().message() + " (body: " + r->body + ")");
      out.push_back(std::move(*v));
    } else {
      // perr is empty when the text parsed but had the wrong shape, such as an object, so a
      // message is supplied.
      if (perr.empty()) perr = "reply is not a list of vectors";
      return Error::New("failed to parse response: " + perr + " (body: " + r->body + ")");
    }
    // Neither branch above looks at the number of texts. A flat list in answer to two texts gives
    // one vector, which this test turns into "expected 2 embeddings, got 1".
    if (out.size() != texts.size()) return CountError(texts.size(), out.size());
    return out;
  };
  return ProviderPtr(std::make_shared<BatchProvider>("huggingface", 32, send));
}

ProviderPtr NewOllamaEmbeddingProvider(const std::string& model, const std::string& base_url) {
  // Ollama needs no key, so there is no error to report and the pointer is returned without a
  // Result.
  return std::make_shared<OllamaProvider>(base_url.empty() ? kDefaultOllamaURL : base_url,
                                          model.empty() ? DefaultModel("ollama") : model);
}

Result<ProviderPtr> NewEmbeddingProvider(const memory::MemoryConfig& cfg) {
  std::string name = cfg.embedding_provider;
  // "auto" is refused just like an empty name: a provider has to be chosen in the settings, and
  // none is guessed from the keys that are set.
  if (name.empty() || name == "auto")
    return Error::New(
        "embedding_provider must be explicitly configured in memory settings (options: openai, gemini, jina, voyage, "
        "cohere, huggingface, ollama)");
  // The default is filled in before the dispatch, so the log line shows the model that will be
  // used, and OpenAI, whose constructor adds no default, gets one too.
  std::string model = cfg.embedding_model.empty() ? DefaultModel(name) : cfg.embedding_model;
  log::Printf("[Memory] Using {}/{} for embeddings", name, model);
  // The hosted services are left on their default base URL. Ollama alone takes its address from
  // the configuration, and Gemini alone is given the dimensions.
  if (name == "openai") return NewOpenAIEmbeddingProvider(model);
  if (name == "gemini") return NewGeminiEmbeddingProvider(model, cfg.embedding_dimensions);
  if (name == "jina") return NewJinaEmbeddingProvider(model);
  if (name == "voyage") return NewVoyageEmbeddingProvider(model);
  if (name == "cohere") return NewCohereEmbeddingProvider(model);
  if (name == "huggingface") return NewHuggingFaceEmbeddingProvider(model);
  if (name == "ollama") return NewOllamaEmbeddingProvider(model, cfg.ollama_url);
  return Error::New("unsupported embedding provider: " + name +
                    " (supported: openai, gemini, jina, voyage, cohere, huggingface, ollama)");
}

}  // namespace tolvex::memory
