// Helpers of the memory tests: a deterministic embedder (hashed bag of
// words, so texts sharing words are near), a loopback HTTP peer that records
// what it receives, a database with the whole schema, and log capture.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "memory/embeddings.h"
#include "memory/section/section.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "support/log_capture.h"
#include "support/schema_db.h"
#include "support/scoped_env.h"

namespace tolvex::memory::testing {

// Words (lower-cased, letters and digits only) hashed into `dims` buckets,
// then a small constant so no vector is zero.
inline Vector HashEmbed(const std::string& text, size_t dims = 256) {
  Vector v(dims, 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    v[std::hash<std::string>{}(word) % dims] += 1.0f;
    word.clear();
  };
  for (char c : unicode::ToLower(text)) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      word += c;
    else
      flush();
  }
  flush();
  v[0] += 0.01f;
  return v;
}

class HashEmbedder : public EmbeddingProvider {
 public:
  explicit HashEmbedder(size_t dims = 256) : dims_(dims) {}
  Result<std::vector<Vector>> GenerateBatchEmbeddings(const Context& ctx,
                                                      const std::vector<std::string>& texts) override {
    std::vector<Vector> out;
    for (const auto& t : texts) {
      auto v = GenerateEmbedding(ctx, t);
      if (!v.ok()) return v.error();
      out.push_back(*v);
    }
    return out;
  }
  Result<Vector> GenerateEmbedding(const Context& /*ctx*/, const std::string& text) override {
    calls++;
    if (hook) {
      auto r = hook(text);
      if (!r.ok()) return r.error();
    }
    return HashEmbed(text, dims_);
  }
  std::string Name() const override { return "hash"; }

  std::atomic<int> calls{0};
  // Called before each embedding; an error fails it (tests block or fail here).
  std::function<Result<bool>(const std::string&)> hook;

 private:
  size_t dims_;
};

// A loopback HTTP peer: records every request and answers with `reply`.
class Peer {
 public:
  struct Seen {
    std::string method, path, query;
    http::Headers headers;
    std::string body;
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  };
  using ReplyFn = std::function<void(const Seen&, http::ResponseWriter&)>;

  explicit Peer(ReplyFn reply) : reply_(std::move(reply)) {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      Seen s{r.method, r.path, r.raw_query, r.headers, r.body};
      {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(s);
      }
      reply_(s, w);
    });
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    server_->Start();
  }
  ~Peer() { server_->Stop(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  ReplyFn reply_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

inline void Reply(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// A fake Ollama embeddings endpoint over HashEmbed.
inline Peer::ReplyFn OllamaReply(size_t dims = 256) {
  return [dims](const Peer::Seen& s, http::ResponseWriter& w) {
    auto j = s.Json();
    auto v = HashEmbed(j.value("prompt", ""), dims);
    nlohmann::json out;
    out["embedding"] = v;
    Reply(w, 200, out.dump());
  };
}

inline std::shared_ptr<db::Database> NewDB() { return test_support::NewSchemaDB(); }

// The default memory section, switched on.
inline memory::MemoryConfig Cfg() {
  memory::MemoryConfig c = *config::DefaultAgentConfig().section<memory::MemoryConfig>();
  c.enabled = true;
  return c;
}

using test_support::LogCapture;

using test_support::ScopedEnv;

}  // namespace tolvex::memory::testing
