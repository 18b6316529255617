// The exact in-memory similarity index: every stored vector is compared with
// the query by cosine similarity. Vectors are kept contiguously as 32-bit
// floats, normalised once when added, so a query is one pass of dot products
// over one array. All vectors of one index have the same length (fixed by the
// first one added); a vector of another length is refused. Safe for
// concurrent use.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "memory/embeddings.h"
#include "platform/error.h"

namespace tolvex::memory {

struct IndexHit {
  std::string id;
  float similarity = 0;
};

class VectorIndex {
 public:
  // Turns a query text into its vector.
  using EmbedFunc = std::function<Result<Vector>(const std::string& text)>;

  explicit VectorIndex(EmbedFunc embed = nullptr) : embed_(std::move(embed)) {}

  size_t Count() const;
  size_t Dimensions() const;
  void Reserve(size_t entries, size_t dims);

  // Errors: empty vector, a length other than the index's.
  Error Add(const std::string& id, const Vector& v, const std::string& content);
  Error Add(const std::string& id, const float* v, size_t n, const std::string& content);

  // The k entries most similar to the vector, most similar first (ties: the
  // entry added first). Fails when k < 1, k exceeds the entries, or the
  // vector's length differs from the index's.
  Result<std::vector<IndexHit>> QueryVector(const Vector& q, int k) const;
  // Embeds the text with the embedding function, then QueryVector. Fails
  // also for an empty text and when embedding fails.
  Result<std::vector<IndexHit>> Query(const std::string& text, int k) const;

  // The contiguous rows (Count() * Dimensions() floats); for measurements.
  const float* RawData() const { return data_.data(); }

 private:
  EmbedFunc embed_;
  mutable std::shared_mutex mu_;
  size_t dim_ = 0;
  std::vector<float> data_;  // Count() * dim_ floats, each row of unit length (or zero)
  std::vector<std::string> ids_;
  std::vector<std::string> contents_;
};

// Dot product of two float arrays of length n.
float Dot(const float* a, const float* b, size_t n);
// Scales v to unit length (a zero vector stays zero).
void Normalize(float* v, size_t n);

}  // namespace tolvex::memory
