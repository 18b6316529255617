// Embedding providers: texts to vectors through one of seven services
// (OpenAI, Gemini, Jina, Voyage, Cohere, Hugging Face, a local Ollama).
// Providers are immutable after construction and safe for concurrent use.
// API keys are read from the environment when a provider is built and travel
// only in request headers; no error text carries a key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "memory/section/section.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tolvex::memory {

using Vector = std::vector<float>;

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  // One vector per text, in the texts' order. An empty list sends nothing.
  virtual Result<std::vector<Vector>> GenerateBatchEmbeddings(const Context& ctx,
                                                              const std::vector<std::string>& texts) = 0;
  virtual Result<Vector> GenerateEmbedding(const Context& ctx, const std::string& text) = 0;
  virtual std::string Name() const = 0;
};

// Published API hosts (base URLs without a path).
inline constexpr const char* kOpenAIEmbeddingsBase = "https://api.openai.com";
inline constexpr const char* kGeminiEmbeddingsBase = "https://generativelanguage.googleapis.com";
inline constexpr const char* kJinaEmbeddingsBase = "https://api.jina.ai";
inline constexpr const char* kVoyageEmbeddingsBase = "https://api.voyageai.com";
inline constexpr const char* kCohereEmbeddingsBase = "https://api.cohere.ai";
inline constexpr const char* kHuggingFaceEmbeddingsBase = "https://router.huggingface.co";
inline constexpr const char* kDefaultOllamaURL = "http://localhost:11434";

using ProviderPtr = std::shared_ptr<EmbeddingProvider>;

// Each constructor reads its key variable; an empty or unset key fails with
// "<VAR> environment variable not set" (Jina builds without a key). An empty
// model becomes the service's default model (not for OpenAI). base_url
// replaces the published host (tests).
Result<ProviderPtr> NewOpenAIEmbeddingProvider(const std::string& model,
                                               const std::string& base_url = kOpenAIEmbeddingsBase);
Result<ProviderPtr> NewGeminiEmbeddingProvider(const std::string& model, int64_t dimensions,
                                               const std::string& base_url = kGeminiEmbeddingsBase);
Result<ProviderPtr> NewJinaEmbeddingProvider(const std::string& model,
                                             const std::string& base_url = kJinaEmbeddingsBase);
Result<ProviderPtr> NewVoyageEmbeddingProvider(const std::string& model,
                                               const std::string& base_url = kVoyageEmbeddingsBase);
Result<ProviderPtr> NewCohereEmbeddingProvider(const std::string& model,
                                               const std::string& base_url = kCohereEmbeddingsBase);
Result<ProviderPtr> NewHuggingFaceEmbeddingProvider(const std::string& model,
                                                    const std::string& base_url = kHuggingFaceEmbeddingsBase);
ProviderPtr NewOllamaEmbeddingProvider(const std::string& model, const std::string& base_url);

// The factory over the memory section (embedding_provider, embedding_model,
// embedding_dimensions, ollama_url).
Result<ProviderPtr> NewEmbeddingProvider(const memory::MemoryConfig& cfg);

}  // namespace tolvex::memory
