// The provider and model catalogue against model-list servers on loopback.
#include "settings/providers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http.h"
#include "platform/json.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tolvex::settings {
namespace {

using json::Json;

// A loopback server answering by path and counting what it was asked.
class ListServer {
 public:
  // Requests are handled on the server's own threads, so the state shared with the test body sits
  // behind mu_. A path without a registered reply gets 404 and an empty body.
  ListServer()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            // The hit is counted before the delay, and the lock is dropped before sleeping. A test
            // can therefore see through Hits() that a request has arrived while its answer is
            // still held back.
            std::lock_guard<std::mutex> lk(mu_);
            ++hits_[r.path];
            last_headers_ = r.headers;
            last_query_ = r.raw_query;
          }
          if (delay_.count()) std::this_thread::sleep_for(delay_);
          std::string body;
          int status = 200;
          {
            // The reply is looked up after the delay, so a Reply() made while a request sleeps
            // still decides its answer.
            std::lock_guard<std::mutex> lk(mu_);
            auto it = replies_.find(r.path);
            if (it == replies_.end()) {
              status = 404;
            } else {
              body = it->second;
            }
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          w.Write(body);
        }) {
    // Port 0 lets the system pick a free port, which URL() then reads back. Listen returns
    // something false on success.
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    server_.Start();
  }
  ~ListServer() { server_.Stop(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  void Reply(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    replies_[path] = std::move(body);
  }
  // Asking for a path never requested inserts a zero and returns it, so callers need no special
  // case.
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    return hits_[path];
  }
  http::Headers LastHeaders() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_headers_;
  }
  std::string LastQuery() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_query_;
  }
  // Read by the handler without the lock, so set it before the first request goes out.
  std::chrono::milliseconds delay_{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, int> hits_;
  http::Headers last_headers_;
  std::string last_query_;
  // Declared last so that the mutex and maps its handler uses are built before it and destroyed
  // after it.
  http::Server server_;
};

// The returned function holds its own copy of the map, so it may outlive the argument. An unset
// name reads as an empty string, the same as a variable set to nothing.
ModelCatalogue::Env EnvOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Runs the handler in the calling thread with no socket between. The query goes in raw, so callers
// must escape values that need it.
http::RecordingWriter Call(const http::Handler& h, const std::string& path, const std::string& query = "",
                           const std::string& method = "GET", const Context& ctx = Context::Background()) {
  http::Request r;
  r.ctx = ctx;
  r.method = method;
  r.path = path;
  r.raw_query = query;
  http::RecordingWriter w;
  h(w, r);
  return w;
}

// A body that does not parse is recorded as a failure together with its text, but the test goes
// on.
Json Body(const http::RecordingWriter& w) {
  Json j;
  EXPECT_TRUE(json::Parse(w.body(), &j)) << w.body();
  return j;
}

TEST(ModelCatalogue, WithoutKeysEverythingIsTheDefaultCatalogue) {
  ModelCatalogue cat(CatalogueHosts::Defaults(), EnvOf({}));
  auto j = Body(Call(cat.HandleProviders(), "/providers"));
  // An ASSERT, because the checks below index into this array as far as entry 11.
  ASSERT_EQ(j["llm"].size(), 14u);
  EXPECT_EQ(j["llm"][0]["id"], "anthropic");
  EXPECT_EQ(j["llm"][0]["models"][0],
            (Json{{"value", "claude-opus-4-6"}, {"label", "Claude Opus 4.6 (Most Capable)"}, {"recommended", true}}));
  // The flag is left out for other models rather than sent as false.
  EXPECT_FALSE(j["llm"][0]["models"][1].contains("recommended"));
  EXPECT_FALSE(j["llm"][8]["models"][0].contains("recommended"));  // Venice preselects nothing
  EXPECT_EQ(j["llm"][11]["id"], "ollama");
  EXPECT_EQ(j["llm"][11]["no_api_key"], true);
  EXPECT_EQ(j["llm"][11]["custom_url"], true);
  int keyed = 0;
  for (const auto& e : j["embedding"]) keyed += e["has_api_key"].get<bool>();
  // One embedding entry reports a key even though the environment is empty.
  EXPECT_EQ(keyed, 1);
  EXPECT_EQ(j["embedding"][6]["env_var"], "");

  auto models = cat.HandleProviderModels();
  // The path needs a segment after the provider name. Without one the answer is 400, while the
  // groq request below shows that the segment need not be "models".
  EXPECT_EQ(Call(models, "/providers/groq").Status(), 400);
  // With neither a live list nor defaults, models is null and not an empty array.
  EXPECT_EQ(Body(Call(models, "/providers/openrouter/models")),
            (Json{{"live", false}, {"models", nullptr}, {"provider", "openrouter"}}));
  auto groq = Body(Call(models, "/providers/groq/anything"));
  EXPECT_EQ(groq["live"], false);
  EXPECT_EQ(groq["models"][0]["value"], "openai/gpt-oss-20b");
  EXPECT_EQ(Call(cat.HandleProviders(), "/providers", "", "POST").Status(), 405);
}

TEST(ModelCatalogue, LiveListsAreFetchedOnceAndCached) {
  ListServer fake;
  // Two of these seven entries survive. The embedding, whisper and realtime ids are dropped by
  // name, whatever their case, "old" because it is marked offline, and the last because its id is
  // empty.
  fake.Reply("/v1/models", R"({"data":[
      {"id":"gpt-5","model_spec":{"name":"GPT Five","description":"d","traits":["fast"],"availableContextTokens":4000,
        "capabilities":{"supportsVision":true,"supportsFunctionCalling":true,"supportsWebSearch":true}}},
      {"id":"text-embedding-3-large"},{"id":"WHISPER-1"},{"id":"gpt-4o-realtime"},{"id":"gpt-4o-transcribe"},
      {"id":"old","model_spec":{"offline":true}},{"id":""}]})");
  CatalogueHosts hosts = CatalogueHosts::Defaults();
  // The base URL ends in /v1 and the catalogue adds /models itself.
  hosts.compat["openai"] = fake.URL() + "/v1";
  ModelCatalogue cat(hosts, EnvOf({{"OPENAI_API_KEY", "sk-test"}}));
  auto got = cat.FetchModelsForProvider("openai");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(fake.LastHeaders().Get("Authorization"), "Bearer sk-test");
  // Comparing the serialised text also pins the key order and shows that no recommended flag is
  // added to a live model.
  EXPECT_EQ(ToJson((*got)[0]).dump(), R"({"value":"gpt-5","label":"GPT Five","description":"d","context_size":4000,)"
                                      R"("capabilities":["vision","tools","web"],"tags":["fast"]})");
  EXPECT_EQ((*got)[1].value, "gpt-4o-transcribe");
  // This entry carries no name, so the label is made from the id.
  EXPECT_EQ((*got)[1].label, "Gpt 4o Transcribe");

  auto j = Body(Call(cat.HandleProviders(), "/providers"));
  EXPECT_EQ(j["llm"][1]["models"].size(), 2u);
  EXPECT_EQ(fake.Hits("/v1/models"), 1);  // served from the cache
  // "yes" does not force a new fetch and the cached list answers. The "true" sent next does, which
  // raises the count to 2.
  auto m = Body(Call(cat.HandleProviderModels(), "/providers/openai/models", "refresh=yes"));
  EXPECT_EQ(m["live"], true);
  EXPECT_EQ(fake.Hits("/v1/models"), 1);
  (void)Call(cat.HandleProviderModels(), "/providers/openai/models", "refresh=true");
  EXPECT_EQ(fake.Hits("/v1/models"), 2);

  // An expired entry is served while one refresh runs in the background.
  cat.SetTTL(std::chrono::milliseconds(0));
  // With a lifetime of zero the cached list is already expired. This reply is a bare array without
  // the "data" wrapper, but only the hit count is checked after it.
  fake.Reply("/v1/models", R"([{"id":"gpt-6"}])");
  auto stale = Body(Call(cat.HandleProviders(), "/providers"));
  EXPECT_EQ(stale["llm"][1]["models"][0]["value"], "gpt-5");
  // The refresh runs in the background, so the third hit can be counted on only after waiting for
  // it.
  cat.Wait();
  EXPECT_EQ(fake.Hits("/v1/models"), 3);
}

TEST(ModelCatalogue, OneRequestInFlightPerProvider) {
  ListServer fake;
  // The delay holds the first request open long enough for the other callers to arrive while it is
  // in flight. Without it, late callers could simply be served from the cache and the sharing
  // would go untested.
  fake.delay_ = std::chrono::milliseconds(200);
  fake.Reply("/openai/v1/models", R"({"data":[{"id":"llama-x"}]})");
  CatalogueHosts hosts = CatalogueHosts::Defaults();
  hosts.compat["groq"] = fake.URL() + "/openai/v1";
  ModelCatalogue cat(hosts, EnvOf({{"GROQ_API_KEY", "g"}}));
  std::vector<std::thread> callers;
  std::atomic<int> live{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (cat.FetchModelsForProvider("groq")) ++live;
    });
  }
  // The threads use cat and live by reference, so they must be joined before either is read or
  // destroyed.
  for (auto& t : callers) t.join();
  EXPECT_EQ(live.load(), 6);
  EXPECT_EQ(fake.Hits("/openai/v1/models"), 1);
}

TEST(ModelCatalogue, FailedOrEmptyFetchesFallBackToDefaults) {
  ListServer fake;
  fake.Reply("/v1/models", R"({"data":[]})");
  CatalogueHosts hosts = CatalogueHosts::Defaults();
  hosts.compat["xai"] = fake.URL() + "/v1";
  // No reply is registered under this path, so the server answers 404. The xai case differs: its
  // request succeeds but lists no models.
  hosts.anthropic = fake.URL() + "/missing";
  ModelCatalogue cat(hosts, EnvOf({{"XAI_API_KEY", "x"}, {"ANTHROPIC_API_KEY", "a"}}));
  EXPECT_FALSE(cat.FetchModelsForProvider("xai"));
  EXPECT_FALSE(cat.FetchModelsForProvider("anthropic"));  // 404
  auto m = Body(Call(cat.HandleProviderModels(), "/providers/xai/models"));
  EXPECT_EQ(m["live"], false);
  EXPECT_EQ(m["models"][0]["value"], "grok-4-1-fast-reasoning");
}

// The orderly stop cuts short a list fetch under way and waits for it to
// end: it loads nothing and logs no failure (a fetch the stop ended failed
// no one); a fetch after the stop finds no list.
TEST(ModelCatalogue, TheStopCutsAFetchUnderWayShortWithoutAFailureLine) {
  ListServer fake;
  fake.delay_ = std::chrono::seconds(2);
  fake.Reply("/v1/models", R"({"data":[{"id":"grok-9"}]})");
  CatalogueHosts hosts = CatalogueHosts::Defaults();
  hosts.compat["xai"] = fake.URL() + "/v1";
  ModelCatalogue cat(hosts, EnvOf({{"XAI_API_KEY", "x"}}));
  // Capturing must begin before the warm-up, or a line logged early in the fetch would be missed.
  test_support::LogCapture logs;
  cat.WarmModelCache();
  // The hit is counted before the two-second delay, so once it shows, the request is certainly
  // under way and unanswered when Stop() is called.
  ASSERT_TRUE(test_support::WaitFor([&] { return fake.Hits("/v1/models") == 1; }));
  cat.Stop();
  EXPECT_FALSE(logs.Contains("Model fetch")) << logs.Text();
  EXPECT_FALSE(cat.FetchModelsForProvider("xai"));
  EXPECT_FALSE(logs.Contains("Model fetch")) << logs.Text();
}

TEST(ModelCatalogue, GeminiKeyTravelsInAHeader) {
  ListServer fake;
  // The second model is dropped because it does not support generateContent. The first has an
  // empty displayName, so its label comes from the id once the "models/" prefix is removed:
  // "gemini-9" becomes "Gemini 9".
  fake.Reply("/v1beta/models", R"({"models":[
      {"name":"models/gemini-9","displayName":"","inputTokenLimit":1000,"thinking":true,
       "supportedGenerationMethods":["generateContent"]},
      {"name":"models/embedder","supportedGenerationMethods":["embedContent"]}]})");
  CatalogueHosts hosts = CatalogueHosts::Defaults();
  hosts.gemini = fake.URL();
  ModelCatalogue cat(hosts, EnvOf({{"GEMINI_API_KEY", "secret-key"}}));
  auto got = cat.FetchModelsForProvider("gemini");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].value, "gemini-9");
  EXPECT_EQ((*got)[0].label, "Gemini 9");
  // "reasoning" follows from the thinking flag, while "vision" is reported although nothing in the
  // entry mentions it.
  EXPECT_EQ((*got)[0].capabilities, (std::vector<std::string>{"vision", "reasoning"}));
  EXPECT_EQ(fake.LastHeaders().Get("x-goog-api-key"), "secret-key");
  // URLs often end up in logs and proxies, so the key must not appear in the query.
  EXPECT_EQ(fake.LastQuery().find("secret-key"), std::string::npos);
}

TEST(ModelCatalogue, OllamaModelsAndHostileAnswers) {
  ListServer fake;
  fake.Reply("/api/tags", R"({"models":[{"name":"llama3.1:8b","size":4917756641,
      "details":{"parameter_size":"8.0B","quantization_level":"Q4_K_M"}},{"name":"tiny","size":0,
      "details":{"quantization_level":"Q8"}}]})");
  ModelCatalogue cat(CatalogueHosts::Defaults(), EnvOf({}));
  auto h = cat.HandleOllamaModels();
  // A path or query in the given URL does not reach the server: only /api/tags is asked.
  auto j = Body(Call(h, "/providers/ollama/models", "url=" + http::QueryEscape(fake.URL() + "/x?y=1")));
  EXPECT_EQ(j["url"], fake.URL());
  ASSERT_EQ(j["models"].size(), 2u);
  // The size is in binary units: 4917756641 / 2^30 is about 4.58, shown as 4.6GB.
  EXPECT_EQ(j["models"][0]["label"], "llama3.1:8b (8.0B, Q4_K_M) [4.6GB]");
  // A size of zero adds no bracket, and a quantization level without a parameter size adds nothing
  // either.
  EXPECT_EQ(j["models"][1]["label"], "tiny");

  EXPECT_EQ(Call(h, "/providers/ollama/models", "url=file:///etc/passwd").Status(), 400);
  // A URL carrying a user name and password is refused as a bad request, not tried and reported as
  // unreachable.
  EXPECT_EQ(Call(h, "/providers/ollama/models", "url=" + http::QueryEscape("http://u:p@127.0.0.1:1")).Status(), 400);
  fake.Reply("/api/tags", "<html>not json</html>");
  auto bad = Call(h, "/providers/ollama/models", "url=" + http::QueryEscape(fake.URL()));
  EXPECT_EQ(bad.Status(), 502);
  // The upstream text must not be passed on to the caller.
  EXPECT_EQ(bad.body().find("<html>"), std::string::npos);
  // The two megabytes of spaces leave the JSON valid, so the 500 comes from the size of the answer
  // and not from its syntax, which would give 502.
  fake.Reply("/api/tags", "{\"models\":[" + std::string(2 * 1024 * 1024, ' ') + "]}");
  EXPECT_EQ(Call(h, "/providers/ollama/models", "url=" + http::QueryEscape(fake.URL())).Status(), 500);
  auto down = Call(h, "/providers/ollama/models", "url=http://127.0.0.1:1");
  EXPECT_EQ(down.Status(), 503);
  // The error body still carries an empty models array, so a client can read the same field either
  // way.
  EXPECT_EQ(Body(down), (Json{{"error", "Cannot connect to Ollama at http://127.0.0.1:1"}, {"models", Json::array()}}));
}

// The Ollama address a guest names may not lead to this machine or the
// networks behind it; the configured address is the owner's own.
TEST(ModelCatalogue, GuestOllamaURLsReachOnlyPublicAddresses) {
  ListServer fake;
  fake.Reply("/api/tags", R"({"models":[{"name":"tiny"}]})");
  CatalogueHosts hosts = CatalogueHosts::Defaults();
  hosts.ollama = fake.URL();
  ModelCatalogue cat(hosts, EnvOf({}));
  auto h = cat.HandleOllamaModels();
  const Context guest = Context::Background().WithValue(kGuestKey, true);
  const std::string port = fake.URL().substr(fake.URL().rfind(':') + 1);
  // Three spellings of the loopback address: literal, by name, and IPv4 mapped into IPv6. The
  // owner's requests below reach the server through each, which proves that the guest's failures
  // come from the address rule and not from an unreachable server.
  const std::vector<std::string> local = {fake.URL(), "http://localhost:" + port, "http://[::ffff:127.0.0.1]:" + port};
  // IPv6 loopback, a private network, a link-local address and the unspecified address. These are
  // tried only as a guest, since nothing need answer there.
  const std::vector<std::string> elsewhere = {"http://[::1]:" + port, "http://10.0.0.1:11434", "http://169.254.169.254",
                                              "http://0.0.0.0:" + port};
  for (const auto& url : local) {
    auto owner = Call(h, "/providers/ollama/models", "url=" + http::QueryEscape(url));
    EXPECT_EQ(owner.Status(), 200) << url << ": " << owner.body();
  }
  EXPECT_EQ(fake.Hits("/api/tags"), 3);
  std::vector<std::string> all = local;
  all.insert(all.end(), elsewhere.begin(), elsewhere.end());
  for (const auto& url : all) {
    auto r = Call(h, "/providers/ollama/models", "url=" + http::QueryEscape(url), "GET", guest);
    EXPECT_EQ(r.Status(), 503) << url;
    // A refused address gives the same status and text as a server that is down, so the guest
    // cannot tell the two apart.
    EXPECT_EQ(Body(r), (Json{{"error", "Cannot connect to Ollama at " + url}, {"models", Json::array()}}));
  }
  EXPECT_EQ(Call(h, "/providers/ollama/models", "url=file:///etc/passwd", "GET", guest).Status(), 400);
  // Still the owner's three hits: none of the guest's requests got as far as the server.
  EXPECT_EQ(fake.Hits("/api/tags"), 3);
  // Without a URL of its own the guest gets the configured server's list.
  auto configured = Call(h, "/providers/ollama/models", "", "GET", guest);
  EXPECT_EQ(configured.Status(), 200) << configured.body();
  EXPECT_EQ(fake.Hits("/api/tags"), 4);
}

TEST(ModelCatalogue, LabelsAndFilters) {
  // Labels keep only what follows the last slash, split it at dashes and underscores, drop empty
  // pieces and capitalise the first letter of each word. The rest stays as it is, so "v3p1"
  // becomes "V3p1" and "70B" is unchanged.
  struct {
    const char* id;
    const char* label;
  } labels[] = {{"claude-sonnet-4-5", "Claude Sonnet 4 5"},
                {"accounts/fireworks/models/llama-v3p1-8b-instruct", "Llama V3p1 8b Instruct"},
                {"gpt-4o", "Gpt 4o"},
                {"meta-llama/Llama-3.3-70B-Instruct-Turbo", "Llama 3.3 70B Instruct Turbo"},
                {"--a__b--", "A B"}};
  for (const auto& c : labels) EXPECT_EQ(ModelIDToLabel(c.id), c.label) << c.id;
  for (const char* id : {"whisper-1", "TTS-1", "dall-e-3", "text-embedding-ada", "omni-moderation", "ada-x"}) {
    EXPECT_FALSE(FilterChatModels(id)) << id;
  }
  // A transcribe model passes the filter, unlike whisper, and "o3-mini" shows that the gpt prefix
  // is not required.
  for (const char* id : {"gpt-4o-transcribe", "gpt-5", "o3-mini"}) EXPECT_TRUE(FilterChatModels(id)) << id;
}

}  // namespace
}  // namespace tolvex::settings
