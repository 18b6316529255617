/*
 * Ranks stored embeddings against a query by scanning every row. Add copies a vector to the end of
 * data_ and normalises it there; Query turns text into a vector and passes it to QueryVector,
 * which normalises its own copy, so a plain dot product is the cosine. Row r of data_ belongs to
 * ids_[r] and contents_[r], so the three must grow together under the exclusive lock, while
 * readers share it.
 */
#include "memory/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tolvex::memory {

float Dot(const float* a, const float* b, size_t n) {
  float s = 0;
#pragma omp simd reduction(+ : s)
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void Normalize(float* v, size_t n) {
  // Squares are summed in double, since a float such as 1e30 squared would overflow to infinity in
  // float. For {3, 4} the sum is 25 and inv is 0.2, giving {0.6, 0.8}.
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * v[i];
  if (sum <= 0 || !std::isfinite(sum)) {
    // A NaN or infinite component zeroes the whole vector, so it scores 0 and brings no NaN into
    // the heap's comparisons, which need a strict order.
    if (!std::isfinite(sum)) std::fill(v, v + n, 0.0f);
    return;
  }
  float inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (size_t i = 0; i < n; ++i) v[i] *= inv;
}

size_t VectorIndex::Count() const {
  std::shared_lock lk(mu_);
  return ids_.size();
}

size_t VectorIndex::Dimensions() const {
  std::shared_lock lk(mu_);
  return dim_;
}

void VectorIndex::Reserve(size_t entries, size_t dims) {
  std::unique_lock lk(mu_);
  data_.reserve(entries * dims);
  ids_.reserve(entries);
  contents_.reserve(entries);
}

Error VectorIndex::Add(const std::string& id, const Vector& v, const std::string& content) {
  return Add(id, v.data(), v.size(), content);
}

Error VectorIndex::Add(const std::string& id, const float* v, size_t n, const std::string& content) {
  // Zero length must be refused first, as dim_ 0 means that no vector has been added yet.
  if (n == 0) return Error::New("embedding is empty");
  std::unique_lock lk(mu_);
  if (dim_ == 0) dim_ = n;
  if (n != dim_) return Error::New(fmt::format("embedding dimension mismatch: got {}, index holds {}", n, dim_));
  size_t off = data_.size();
  data_.insert(data_.end(), v, v + n);
  Normalize(data_.data() + off, n);
  ids_.push_back(id);
  contents_.push_back(content);
  return Error();
}

Result<std::vector<IndexHit>> VectorIndex::QueryVector(const Vector& query, int k) const {
  if (k < 1) return Error::New("number of results must be at least 1");
  std::shared_lock lk(mu_);
  size_t count = ids_.size();
  if (static_cast<size_t>(k) > count)
    return Error::New(
        fmt::format("number of results ({}) cannot be greater than the number of entries ({})", k, count));
  if (query.size() != dim_)
    return Error::New(fmt::format("query embedding dimension mismatch: got {}, index holds {}", query.size(), dim_));
  Vector q = query;
  Normalize(q.data(), q.size());

  // Top k by a min-heap of (score, row); the heap is sized once.
  struct Slot {
    float score;
    size_t row;
  };
  // "worse" orders lower scores first, and among equal scores the later row.
  auto worse = [](const Slot& a, const Slot& b) { return a.score > b.score || (a.score == b.score && a.row < b.row); };
  // The ordering puts the worst kept row at the front. With k = 2 and scores 0.9, 0.4, 0.7, the
  // third row beats the front's 0.4 and replaces it; an equal score would not, so the earlier row
  // stays.
  std::vector<Slot> heap;
  heap.reserve(k);
  const float* base = data_.data();
  const size_t d = dim_;
  for (size_t r = 0; r < count; ++r) {
    float s = Dot(base + r * d, q.data(), d);
    if (heap.size() < static_cast<size_t>(k)) {
      heap.push_back({s, r});
      std::push_heap(heap.begin(), heap.end(), worse);
    } else if (s > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = {s, r};
      std::push_heap(heap.begin(), heap.end(), worse);
    }
  }
  std::sort(heap.begin(), heap.end(),
            [](const Slot& a, const Slot& b) { return a.score > b.score || (a.score == b.score && a.row < b.row); });
  std::vector<IndexHit> out;
  out.reserve(heap.size());
  for (const auto& s : heap) out.push_back({ids_[s.row], s.score});
  return out;
}

Result<std::vector<IndexHit>> VectorIndex::Query(const std::string& text, int k) const {
  if (text.empty()) return Error::New("query text is empty");
  if (k < 1) return Error::New("number of results must be at least 1");
  // Count releases its lock before embed_ runs, so a slow embedding blocks no writer; QueryVector
  // checks k again because the index may have changed meanwhile.
  size_t count = Count();
  if (static_cast<size_t>(k) > count)
    return Error::New(
        fmt::format("number of results ({}) cannot be greater than the number of entries ({})", k, count));
  if (!embed_) return Error::New("no embedding function");
  auto v = embed_(text);
  if (!v.ok()) return Error::Wrap("couldn't create embedding of query", v.error());
  return QueryVector(*v, k);
}

}  // namespace tolvex::memory
