// Each embedding provider's request and reply against a loopback server.
#include <gtest/gtest.h>

#include "memory/embeddings.h"
#include "memory/section/section.h"
#include "testutil.h"

namespace tolvex::memory {
namespace {

using namespace testing;
using nlohmann::json;

// An OpenAI-shaped reply: one item per input, listed in reverse order so
// placement by index is exercised.
Peer::ReplyFn OpenAIShaped(int fail_on_request = -1, int status = 500) {
  // The returned handler outlives this call and may be copied, so the counter sits behind a
  // shared_ptr and copies count together. It is atomic because requests may be served on other
  // threads.
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n, fail_on_request, status](const Peer::Seen& s, http::ResponseWriter& w) {
    int i = (*n)++;
    // Requests are numbered from 0, so the default of -1 never matches and no request fails.
    if (i == fail_on_request) return Reply(w, status, R"({"error":"boom"})");
    auto in = s.Json()["input"];
    json data = json::array();
    // Runs from the last input to the first. For three inputs the indexes come as 2, 1, 0, and a
    // client that trusted the list order would swap the first and last vectors.
    for (int k = static_cast<int>(in.size()) - 1; k >= 0; --k)
      data.push_back({{"embedding", HashEmbed(in[k].get<std::string>(), 8)}, {"index", k}});
    Reply(w, 200, json{{"data", data}}.dump());
  };
}

TEST(Embeddings, OpenAIBatchesOfHundredPlacedByIndex) {
  ScopedEnv key("OPENAI_API_KEY", "sk-test-secret");
  Peer peer(OpenAIShaped());
  auto p = NewOpenAIEmbeddingProvider("text-embedding-3-small", peer.URL());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->Name(), "openai");
  std::vector<std::string> texts;
  // The texts differ, so a vector put in the wrong place, within a batch or across batches, fails
  // the comparison below.
  for (int i = 0; i < 250; ++i) texts.push_back("text number " + std::to_string(i));
  auto r = (*p)->GenerateBatchEmbeddings(Context::Background(), texts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ((*r)[i], HashEmbed(texts[i], 8)) << i;
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/v1/embeddings");
    EXPECT_EQ(q.headers.Get("Authorization"), "Bearer sk-test-secret");
    EXPECT_EQ(q.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(q.Json()["model"], "text-embedding-3-small");
    sizes.push_back(q.Json()["input"].size());
  }
  // 250 texts in batches of at most 100 make 100 + 100 + 50. The order of sizes also shows that
  // the batches arrive one after another in input order.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  // Nothing sent for an empty list.
  auto empty = (*p)->GenerateBatchEmbeddings(Context::Background(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(peer.Requests().size(), 3u);
}

TEST(Embeddings, OpenAIFailuresNameTheBatchAndNeverTheKey) {
  ScopedEnv key("OPENAI_API_KEY", "sk-test-secret");
  // Request number 1, the second one, fails. It holds the texts 100 to 199, and the message gives
  // the end as exclusive: 100-200. One failed batch fails the whole call, although the first one
  // succeeded.
  Peer peer(OpenAIShaped(1, 500));
  auto p = NewOpenAIEmbeddingProvider("m", peer.URL());
  ASSERT_TRUE(p.ok());
  std::vector<std::string> texts(250, "x");
  auto r = (*p)->GenerateBatchEmbeddings(Context::Background(), texts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(batch 100-200 failed: OpenAI API error (status 500): {"error":"boom"})");
  // One item fewer than texts.
  Peer short_peer([](const Peer::Seen&, http::ResponseWriter& w) {
    Reply(w, 200, R"({"data":[{"embedding":[1,2],"index":0},{"embedding":[3,4],"index":1}]})");
  });
  auto p2 = NewOpenAIEmbeddingProvider("m", short_peer.URL());
  auto r2 = (*p2)->GenerateBatchEmbeddings(Context::Background(), {"a", "b", "c"});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "batch 0-3 failed: expected 3 embeddings, got 2");
  // An index outside the batch is refused, not written anywhere.
  Peer bad_peer(
      [](const Peer::Seen&, http::ResponseWriter& w) { Reply(w, 200, R"({"data":[{"embedding":[1],"index":7}]})"); });
  auto p3 = NewOpenAIEmbeddingProvider("m", bad_peer.URL());
  auto r3 = (*p3)->GenerateEmbedding(Context::Background(), "a");
  // The batch has one text, so 0 is the only valid index and 7 would land past the end of the
  // result.
  ASSERT_FALSE(r3.ok());
  // A refused connection.
  auto p4 = NewOpenAIEmbeddingProvider("m", "http://127.0.0.1:1");
  auto r4 = (*p4)->GenerateEmbedding(Context::Background(), "a");
  ASSERT_FALSE(r4.ok());
  // Only the prefix is compared, because the rest of the message depends on how the system words a
  // refused connection.
  EXPECT_NE(r4.error().message().find("request failed: "), std::string::npos);
  // Pointers avoid copying the errors. They stay valid because the four results live to the end of
  // the test.
  for (auto* e : {&r.error(), &r2.error(), &r3.error(), &r4.error()})
    EXPECT_EQ(e->message().find("sk-test-secret"), std::string::npos);
}

TEST(Embeddings, KeysAreRequiredExceptForJinaAndOllama) {
  // Clears keys that the machine running the tests may have, since one of them would let its
  // provider be created.
  ScopedEnv a("OPENAI_API_KEY", nullptr), b("GEMINI_API_KEY", nullptr), c("VOYAGE_API_KEY", nullptr),
      d("COHERE_API_KEY", nullptr), e("HUGGINGFACE_API_KEY", nullptr), f("JINA_API_KEY", nullptr);
  // A missing key is reported when the provider is created, before a request could be sent.
  EXPECT_EQ(NewOpenAIEmbeddingProvider("").error().message(), "OPENAI_API_KEY environment variable not set");
  EXPECT_EQ(NewGeminiEmbeddingProvider("", 0).error().message(), "GEMINI_API_KEY environment variable not set");
  EXPECT_EQ(NewVoyageEmbeddingProvider("").error().message(), "VOYAGE_API_KEY environment variable not set");
  EXPECT_EQ(NewCohereEmbeddingProvider("").error().message(), "COHERE_API_KEY environment variable not set");
  EXPECT_EQ(NewHuggingFaceEmbeddingProvider("").error().message(), "HUGGINGFACE_API_KEY environment variable not set");
  Peer peer(OpenAIShaped());
  auto jina = NewJinaEmbeddingProvider("", peer.URL());
  ASSERT_TRUE(jina.ok());
  ASSERT_TRUE((*jina)->GenerateEmbedding(Context::Background(), "hello").ok());
  auto q = peer.Requests().at(0);
  // Without a key the header is left out altogether, not sent as a Bearer with nothing after it.
  EXPECT_FALSE(q.headers.Has("Authorization"));
  EXPECT_EQ(q.Json()["model"], "jina-embeddings-v3");
}

TEST(Embeddings, FactoryChoosesByExactName) {
  memory::MemoryConfig cfg;
  // Both values are refused with the same message: no provider is picked on the user's behalf.
  for (const char* n : {"", "auto"}) {
    cfg.embedding_provider = n;
    EXPECT_EQ(NewEmbeddingProvider(cfg).error().message(),
              "embedding_provider must be explicitly configured in memory settings (options: openai, gemini, jina, "
              "voyage, cohere, huggingface, ollama)");
  }
  // Names are compared with their case, so this spelling of openai is unsupported.
  cfg.embedding_provider = "OpenAI";
  EXPECT_EQ(NewEmbeddingProvider(cfg).error().message(),
            "unsupported embedding provider: OpenAI (supported: openai, gemini, jina, voyage, cohere, huggingface, "
            "ollama)");
  ScopedEnv k("COHERE_API_KEY", "co-key");
  // Has to exist before the provider is created, because the line checked below is logged during
  // creation.
  LogCapture logs;
  cfg.embedding_provider = "cohere";
  auto p = NewEmbeddingProvider(cfg);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Name(), "cohere");
  EXPECT_TRUE(logs.Contains("[Memory] Using cohere/embed-english-v3.0 for embeddings"));
  cfg.embedding_provider = "ollama";
  // An empty URL does not stop the provider from being created.
  cfg.ollama_url = "";
  auto o = NewEmbeddingProvider(cfg);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)->Name(), "ollama");
}

TEST(Embeddings, GeminiSendsItsKeyInAHeaderNeverInTheURL) {
  ScopedEnv k("GEMINI_API_KEY", "gm-secret");
  Peer peer([](const Peer::Seen& s, http::ResponseWriter& w) {
    auto j = s.Json();
    // One server plays both endpoints and tells them apart by the end of the path. The batch form
    // wraps its vectors in a list, the single form holds one object.
    if (s.path.find(":batchEmbedContents") != std::string::npos) {
      json embs = json::array();
      for (auto& r : j["requests"]) embs.push_back({{"values", HashEmbed(r["content"]["parts"][0]["text"], 4)}});
      return Reply(w, 200, json{{"embeddings", embs}}.dump());
    }
    // The text "empty" asks for a reply with status 200 but no values, which the provider has to
    // treat as an error.
    if (j["content"]["parts"][0]["text"] == "empty") return Reply(w, 200, R"({"embedding":{"values":[]}})");
    Reply(w, 200, json{{"embedding", {{"values", HashEmbed(j["content"]["parts"][0]["text"], 4)}}}}.dump());
  });
  // The empty model name selects the default seen in the paths below. The server answers with 4
  // values although 256 are requested, and the calls still succeed, so the length of a vector is
  // not checked against the setting.
  auto p = NewGeminiEmbeddingProvider("", 256, peer.URL());
  ASSERT_TRUE(p.ok());
  auto one = (*p)->GenerateEmbedding(Context::Background(), "hello world");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(*one, HashEmbed("hello world", 4));
  auto batch = (*p)->GenerateBatchEmbeddings(Context::Background(), {"a", "b"});
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  EXPECT_EQ((*batch)[1], HashEmbed("b", 4));
  EXPECT_EQ((*p)->GenerateEmbedding(Context::Background(), "empty").error().message(),
            "no embedding returned from Gemini");
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-embedding-2-preview:embedContent");
  EXPECT_EQ(reqs[0].Json()["output_dimensionality"], 256);
  // The single form names the model in the path only. In the batch form each request repeats it in
  // the body with the prefix "models/".
  EXPECT_FALSE(reqs[0].Json().contains("model"));
  EXPECT_EQ(reqs[1].path, "/v1beta/models/gemini-embedding-2-preview:batchEmbedContents");
  const json batch_body = reqs[1].Json();  // the loop below must not range over a temporary's member
  for (auto& r : batch_body["requests"]) {
    EXPECT_EQ(r["model"], "models/gemini-embedding-2-preview");
    EXPECT_EQ(r["output_dimensionality"], 256);
  }
  for (auto& r : reqs) {
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.headers.Get("x-goog-api-key"), "gm-secret");
    EXPECT_FALSE(r.headers.Has("Authorization"));
  }
  // Without dimensions no output_dimensionality key.
  auto p0 = NewGeminiEmbeddingProvider("m", 0, peer.URL());
  ASSERT_TRUE((*p0)->GenerateBatchEmbeddings(Context::Background(), {"x"}).ok());
  // back() is the request just sent. A dimension of 0 means unset, so the key has to be absent and
  // not sent as 0.
  EXPECT_FALSE(peer.Requests().back().Json()["requests"][0].contains("output_dimensionality"));
}

TEST(Embeddings, VoyageAndCohereForms) {
  ScopedEnv k1("VOYAGE_API_KEY", "vo"), k2("COHERE_API_KEY", "co");
  Peer voyage(OpenAIShaped());
  auto v = NewVoyageEmbeddingProvider("", voyage.URL());
  // Two more than the batch limit of 128, so a second request carries the remaining 2.
  std::vector<std::string> texts(130, "t");
  ASSERT_TRUE((*v)->GenerateBatchEmbeddings(Context::Background(), texts).ok());
  auto vr = voyage.Requests();
  ASSERT_EQ(vr.size(), 2u);
  EXPECT_EQ(vr[0].Json()["input"].size(), 128u);
  EXPECT_EQ(vr[0].Json()["model"], "voyage-3.5-lite");
  EXPECT_EQ(vr[0].headers.Get("Authorization"), "Bearer vo");

  Peer cohere([](const Peer::Seen& s, http::ResponseWriter& w) {
    json e = json::array();
    auto body = s.Json();
    // The vectors come as a bare list without indexes, so their order is the only link to the
    // texts.
    for (auto& t : body["texts"]) e.push_back(HashEmbed(t.get<std::string>(), 4));
    json out = json::object();
    out["embeddings"] = e;
    Reply(w, 200, out.dump());
  });
  auto c = NewCohereEmbeddingProvider("", cohere.URL());
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("w" + std::to_string(i));
  auto r = (*c)->GenerateBatchEmbeddings(Context::Background(), many);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // With batches of 96, text 99 is the fourth of the second request (96 + 3). Finding it at place
  // 99 shows that the second batch is appended after the first.
  EXPECT_EQ((*r)[99], HashEmbed("w99", 4));
  auto cr = cohere.Requests();
  ASSERT_EQ(cr.size(), 2u);
  EXPECT_EQ(cr[0].path, "/v1/embed");
  EXPECT_EQ(cr[0].Json()["texts"].size(), 96u);
  EXPECT_EQ(cr[0].Json()["input_type"], "search_document");
  EXPECT_EQ(cr[0].Json()["model"], "embed-english-v3.0");
}

TEST(Embeddings, HuggingFaceFormsAndLoadingModel) {
  ScopedEnv k("HUGGINGFACE_API_KEY", "hf");
  // Picks the server's reply: 0 is one flat vector, 1 a list of three vectors, 2 a status of 503,
  // and 3 valid JSON of the wrong shape. The test changes it between calls, and it is atomic
  // because the handler may run on another thread.
  std::atomic<int> mode{0};
  Peer peer([&](const Peer::Seen& /*s*/, http::ResponseWriter& w) {
    if (mode == 0) return Reply(w, 200, "[0.5, 0.25]");
    if (mode == 1) return Reply(w, 200, "[[1,2],[3,4],[5,6]]");
    if (mode == 2) return Reply(w, 503, "loading");
    Reply(w, 200, "{\"oops\":1}");
  });
  auto p = NewHuggingFaceEmbeddingProvider("", peer.URL());
  auto one = (*p)->GenerateEmbedding(Context::Background(), "a");
  ASSERT_TRUE(one.ok()) << one.error().message();
  // 0.5 and 0.25 are exact in binary, so comparing floats for equality is sound here.
  EXPECT_EQ(*one, (Vector{0.5f, 0.25f}));
  EXPECT_EQ(peer.Requests()[0].path, "/hf-inference/models/BAAI/bge-small-en-v1.5");
  // A single text still travels as a list of one.
  EXPECT_EQ(peer.Requests()[0].Json(), (json{{"inputs", {"a"}}}));
  mode = 1;
  auto three = (*p)->GenerateBatchEmbeddings(Context::Background(), {"a", "b", "c"});
  ASSERT_TRUE(three.ok());
  EXPECT_EQ((*three)[2], (Vector{5, 6}));
  mode = 0;
  // The flat vector counts as one embedding, which suits one text but not three.
  EXPECT_EQ((*p)->GenerateBatchEmbeddings(Context::Background(), {"a", "b", "c"}).error().message(),
            "batch 0-3 failed: expected 3 embeddings, got 1");
  mode = 2;
  // Status 503 has a message of its own that tells the user to retry. The prefix "batch 0-1" shows
  // that a single text takes the batch path.
  EXPECT_EQ((*p)->GenerateEmbedding(Context::Background(), "a").error().message(),
            "batch 0-1 failed: HuggingFace model is loading, please retry in a few seconds: loading");
  mode = 3;
  EXPECT_NE((*p)->GenerateEmbedding(Context::Background(), "a").error().message().find("failed to parse response: "),
            std::string::npos);
}

TEST(Embeddings, OllamaOneRequestPerText) {
  std::atomic<bool> empty{false};
  Peer peer([&](const Peer::Seen& s, http::ResponseWriter& w) {
    if (empty) return Reply(w, 200, R"({"embedding":[]})");
    // OllamaReply(8) returns a handler, which is called at once with this request.
    OllamaReply(8)(s, w);
  });
  auto p = NewOllamaEmbeddingProvider("", peer.URL());
  // Called directly on p: this factory needs no key and returns the provider itself, not a result
  // to be checked first.
  auto r = p->GenerateBatchEmbeddings(Context::Background(), {"one", "two"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[1], HashEmbed("two", 8));
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/embeddings");
  // The whole body is compared, so an additional key would fail the test too.
  EXPECT_EQ(reqs[0].Json(), (json{{"model", "nomic-embed-text"}, {"prompt", "one"}}));
  empty = true;
  EXPECT_EQ(p->GenerateEmbedding(Context::Background(), "x").error().message(), "no embedding returned from Ollama");
  // The batch call puts the position of the failing text in front of the message that the single
  // call gives.
  EXPECT_EQ(p->GenerateBatchEmbeddings(Context::Background(), {"x"}).error().message(),
            "embedding 0 failed: no embedding returned from Ollama");
}

}  // namespace
}  // namespace tolvex::memory
