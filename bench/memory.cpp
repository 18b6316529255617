// Long-term memory: exact top-10 retrieval over 100,000 stored vectors of
// 1,536 dimensions next to a plain sequential read of the same bytes, and
// extraction plus chunking of a 10 MB Markdown document.
#include <benchmark/benchmark.h>

#include <random>

#include "memory/extract.h"
#include "memory/index.h"

namespace {

using namespace tolvex::memory;

constexpr size_t kRows = 100000;
constexpr size_t kDims = 1536;

// Builds the index on the first call and shares it between the retrieval and sequential read
// benchmarks. Both call it before their timed loop, so filling it is not measured. It is never
// deleted: the 100,000 x 1,536 floats (614.4 MB) stay until the process ends.
VectorIndex& Index() {
  static VectorIndex* idx = [] {
    auto* i = new VectorIndex();
    i->Reserve(kRows, kDims);
    std::mt19937 rng(42);
    std::normal_distribution<float> nd;
    Vector v(kDims);
    for (size_t r = 0; r < kRows; ++r) {
      for (auto& x : v) x = nd(rng);
      i->Add("m" + std::to_string(r), v, "");
    }
    return i;
  }();
  return *idx;
}

// The seed must differ from the 42 used in Index(): with the same seed the first 1,536 draws would
// repeat row m0, and the query would equal a stored vector.
Vector Query() {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  Vector q(kDims);
  for (auto& x : q) x = nd(rng);
  return q;
}

void BM_Top10Retrieval_100kx1536(benchmark::State& state) {
  auto& idx = Index();
  Vector q = Query();
  for (auto _ : state) {
    auto r = idx.QueryVector(q, 10);
    benchmark::DoNotOptimize(r);
  }
  // Counts the whole matrix for each query, 614.4 MB, so the rate can be set beside that of
  // BM_SequentialRead_SameBytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * kRows * kDims * sizeof(float));
}
BENCHMARK(BM_Top10Retrieval_100kx1536)->Unit(benchmark::kMillisecond);

// The floor: reading the same bytes once, summing them.
void BM_SequentialRead_SameBytes(benchmark::State& state) {
  auto& idx = Index();
  const float* p = idx.RawData();
  const size_t n = kRows * kDims;
  // Four independent 8-wide accumulators: the read is bound by memory,
  // not by the latency of one running sum.
  typedef float v8 __attribute__((vector_size(32), aligned(4)));
  for (auto _ : state) {
    v8 a{}, b{}, c{}, d{};
    // The aligned(4) in v8 matters here: p is only known to be aligned for float, and a plain
    // 32-byte vector type would let the compiler use loads that fault on other addresses.
    const v8* v = reinterpret_cast<const v8*>(p);
    // n / 8 is 19,200,000 vectors, a multiple of 4, so 4,800,000 passes cover everything. With
    // other sizes, up to 31 trailing floats would go unread.
    for (size_t i = 0; i + 4 <= n / 8; i += 4) {
      a += v[i];
      b += v[i + 1];
      c += v[i + 2];
      d += v[i + 3];
    }
    // All four sums must reach s, or the compiler could drop the reads behind an unused one.
    v8 s = a + b + c + d;
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * sizeof(float));
}
BENCHMARK(BM_SequentialRead_SameBytes)->Unit(benchmark::kMillisecond);

// Appends whole sections until the size is reached, so the result is at least `bytes` long and may
// run over by part of a section. The fixed seed gives the same text on each call.
std::string MarkdownDoc(size_t bytes) {
  std::string out = "---\ntitle: Handbook\nowner: ops\n---\n# Operations Handbook\n\n";
  std::mt19937 rng(3);
  const char* words[] = {"deploy", "server",  "queue",   "the",   "staging", "cache",  "database", "restart",
                         "check",  "release", "metrics", "alert", "backup",  "policy", "team",     "Review"};
  int section = 0;
  while (out.size() < bytes) {
    out += "## Section " + std::to_string(++section) + "\n\n";
    for (int p = 0; p < 4; ++p) {
      std::string para;
      for (int s = 0; s < 5; ++s) {
        std::string sentence = "The";
        // The 16 must match the length of words; change both together.
        for (int w = 0; w < 12; ++w) sentence += std::string(" ") + words[rng() % 16];
        if (s == 2) sentence += " with **bold** and `code` and a [link](http://example.com)";
        para += sentence + ". ";
      }
      out += para + "\n\n";
    }
    out += "- first item\n- second item\n1. numbered\n\n```\nsome code here\n```\n\n";
  }
  return out;
}

void BM_IngestMarkdown_10MB_ExtractAndChunk(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the document is then generated only once.
  static const std::string doc = MarkdownDoc(10 * 1000 * 1000);
  TextExtractor ex;
  DocumentChunker chunker(1000, 200, 50);
  size_t chunks = 0;
  for (auto _ : state) {
    auto r = ex.Extract(doc, "text/markdown");
    auto c = chunker.ChunkText(r->content);
    chunks = c.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  // The rate is per byte of Markdown put in, not of extracted text.
  state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}
BENCHMARK(BM_IngestMarkdown_10MB_ExtractAndChunk)->Unit(benchmark::kMillisecond);

void BM_ExtractOnly(benchmark::State& state) {
  static const std::string doc = MarkdownDoc(10 * 1000 * 1000);
  TextExtractor ex;
  for (auto _ : state) benchmark::DoNotOptimize(ex.Extract(doc, "text/markdown"));
  state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}
BENCHMARK(BM_ExtractOnly)->Unit(benchmark::kMillisecond);
void BM_ChunkOnly(benchmark::State& state) {
  static const std::string doc = MarkdownDoc(10 * 1000 * 1000);
  DocumentChunker chunker(1000, 200, 50);
  // Chunks the raw Markdown, while the combined benchmark chunks extracted text, so this time and
  // BM_ExtractOnly's need not add up to the combined one.
  for (auto _ : state) benchmark::DoNotOptimize(chunker.ChunkText(doc));
  state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}
BENCHMARK(BM_ChunkOnly)->Unit(benchmark::kMillisecond);

}  // namespace
