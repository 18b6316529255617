// The exact similarity index against a brute-force cosine computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "memory/index.h"
#include "memory/memory.h"

namespace tolvex::memory {
namespace {

// Works in double so rounding stays well below the 1e-5 tolerance used later. The caller must pass
// vectors of equal length and nonzero norm: a zero vector would give 0/0, which is NaN.
double Cosine(const Vector& a, const Vector& b) {
  double d = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) d += double(a[i]) * b[i], na += double(a[i]) * a[i], nb += double(b[i]) * b[i];
  return d / std::sqrt(na * nb);
}

TEST(VectorIndex, TopKMatchesBruteForceCosine) {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  const size_t n = 2000, dim = 37;  // a length that is no multiple of the vector width
  std::vector<Vector> rows(n, Vector(dim));
  VectorIndex idx;
  for (size_t i = 0; i < n; ++i) {
    // The factor runs from 1 to 5, so row lengths differ widely and a ranking by raw dot product
    // would favour the long rows.
    for (auto& x : rows[i]) x = nd(rng) * (1 + i % 5);  // unnormalised on purpose
    // Add returns an error that reads as true when set, so false means the row was accepted.
    ASSERT_FALSE(idx.Add("id" + std::to_string(i), rows[i], "c"));
  }
  for (int trial = 0; trial < 5; ++trial) {
    Vector q(dim);
    for (auto& x : q) x = nd(rng);
    std::vector<std::pair<double, size_t>> want;
    for (size_t i = 0; i < n; ++i) want.push_back({Cosine(rows[i], q), i});
    std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first > b.first; });
    auto got = idx.QueryVector(q, 10);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 10u);
    for (size_t k = 0; k < 10; ++k) {
      // Ids are compared rank by rank, which works because random rows practically never tie.
      EXPECT_EQ((*got)[k].id, "id" + std::to_string(want[k].second));
      EXPECT_NEAR((*got)[k].similarity, want[k].first, 1e-5);
    }
  }
}

TEST(VectorIndex, RefusesOtherLengthsAndBadQueries) {
  // Apart from "fail", every text embeds to the same unit vector, so query "x" equals row a
  // (similarity 1) and is orthogonal to row b (similarity 0).
  VectorIndex idx([](const std::string& t) -> Result<Vector> {
    if (t == "fail") return Error::New("embedder down");
    return Vector{1, 0, 0};
  });
  EXPECT_FALSE(idx.Add("a", Vector{1, 0, 0}, "a"));
  EXPECT_FALSE(idx.Add("b", Vector{0, 1, 0}, "b"));
  EXPECT_EQ(idx.Add("c", Vector{1, 0}, "c").message(), "embedding dimension mismatch: got 2, index holds 3");
  EXPECT_TRUE(idx.Add("d", Vector{}, "d"));
  // The two refused rows left nothing behind.
  EXPECT_EQ(idx.Count(), 2u);
  EXPECT_FALSE(idx.QueryVector(Vector{1, 0}, 1).ok());
  EXPECT_FALSE(idx.Query("", 1).ok());
  EXPECT_FALSE(idx.Query("x", 0).ok());
  EXPECT_FALSE(idx.Query("x", 3).ok());  // more than the entries
  EXPECT_FALSE(idx.Query("fail", 1).ok());
  auto r = idx.Query("x", 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].id, "a");
  EXPECT_FLOAT_EQ((*r)[0].similarity, 1.0f);
  EXPECT_FLOAT_EQ((*r)[1].similarity, 0.0f);
}

TEST(VectorIndex, TiesKeepInsertionOrderAndZeroVectorsScoreZero) {
  VectorIndex idx;
  // Scaling does not matter here: {2, 2} and the query {1, 1} point the same way, so all five rows
  // tie at similarity 1.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(idx.Add(std::to_string(i), Vector{2, 2}, ""));
  ASSERT_FALSE(idx.Add("zero", Vector{0, 0}, ""));
  auto r = idx.QueryVector(Vector{1, 1}, 6);
  ASSERT_TRUE(r.ok());
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*r)[i].id, std::to_string(i));
  EXPECT_EQ((*r)[5].id, "zero");
  EXPECT_EQ((*r)[5].similarity, 0.0f);
}

TEST(Encoding, Float32BlobRoundTripAndTrailingBytes) {
  Vector v{1.5f, -2.25f, 3.0e-8f};
  std::string b = Float32ToBytes(v);
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ(b.substr(0, 4), std::string("\x00\x00\xc0\x3f", 4));  // little-endian 1.5
  EXPECT_EQ(BytesToFloat32(b), v);
  // Ten bytes hold two whole floats; the two bytes left over are dropped.
  EXPECT_EQ(BytesToFloat32(b.substr(0, 10)).size(), 2u);
}

}  // namespace
}  // namespace tolvex::memory
