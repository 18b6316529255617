/*
 * Checks random ids, text encodings and SHA-256 against fixed vectors and against one another.
 * Encoders are matched with published strings and then fed back through the decoders, while random
 * output can only be judged by shape, length and the absence of repeats. The request id tests lean
 * on Base32Encode to rebuild the time part of an id, so a fault in that encoder shows up there as
 * well.
 */
#include "platform/ids.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_output.h"
#include "platform/timefmt.h"

namespace tolvex::ids {
namespace {

TEST(Ids, UUIDv4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string u = NewUUID();
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, whose top
    // two bits are 10, the variant. Hex digits must be lower case.
    EXPECT_TRUE(RE2::FullMatch(u, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  // Two 16-byte draws are equal by chance once in 2^128, so a match means the generator repeats
  // itself.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

// Ids made on several threads, and in a forked child next to its parent,
// never repeat: a child must not hand out what its parent would.
TEST(Ids, DistinctAcrossThreadsAndFork) {
  (void)NewUUID();  // this thread has generator output at hand before the fork
  // The lambda must leave through _exit: a plain return or exit could run the test program's own
  // cleanup in the child and flush output buffers copied from the parent.
  auto [child, status] = tolvex::testing::ChildOutput([](int fd) {
    std::string ids;
    for (int i = 0; i < 8; ++i) ids += NewUUID();
    // Eight ids of 36 characters make 288 bytes. A short or failed write becomes exit code 1,
    // which the status check reports before the text is cut up.
    ssize_t w = ::write(fd, ids.data(), ids.size());
    ::_exit(w == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  });
  ASSERT_EQ(status, 0);
  std::set<std::string> seen;
  // These are the parent's first ids after the fork. Had the child carried on from a copied
  // generator state, both sides would give the same eight and the set would hold fewer than 16.
  for (int i = 0; i < 8; ++i) seen.insert(NewUUID());
  // The ids are joined without a separator, so the exact length must hold before cutting at
  // multiples of 36.
  ASSERT_EQ(child.size(), 8u * 36);
  for (size_t i = 0; i < child.size(); i += 36) seen.insert(child.substr(i, 36));
  EXPECT_EQ(seen.size(), 16u);

  // Sized before the threads start, so the references they capture stay valid. Each thread fills
  // its own set and needs no lock; the sets are read only after the joins.
  std::vector<std::set<std::string>> per(4);
  std::vector<std::thread> ts;
  for (auto& s : per) {
    ts.emplace_back([&s] {
      for (int i = 0; i < 200; ++i) s.insert(NewUUID() + HexEncode(RandomBytes(8)));
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (const auto& s : per) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 800u);
}

// Unpadded Base32 is the default and a second argument of true pads to a multiple of eight: "f"
// gives "MY" or "MY======". Base64Encode pads by default, Base64URLEncode does not.
TEST(Ids, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* b32;
    const char* b32pad;
    const char* b64;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "MY", "MY======", "Zg=="},
      {"fo", "MZXQ", "MZXQ====", "Zm8="},
      {"foo", "MZXW6", "MZXW6===", "Zm9v"},
      {"foob", "MZXW6YQ", "MZXW6YQ=", "Zm9vYg=="},
      {"fooba", "MZXW6YTB", "MZXW6YTB", "Zm9vYmE="},
      {"foobar", "MZXW6YTBOI", "MZXW6YTBOI======", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(c.in), c.b32);
    EXPECT_EQ(Base32Encode(c.in, true), c.b32pad);
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    std::string back;
    ASSERT_TRUE(Base64Decode(c.b64, &back)) << c.b64;
    EXPECT_EQ(back, c.in);
    // The same string is decoded into twice, so a decoder has to replace its old content, not
    // append to it.
    ASSERT_TRUE(Base64URLDecode(Base64URLEncode(c.in), &back));
    EXPECT_EQ(back, c.in);
  }
  // The length is given because the literal starts with a NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
}

TEST(Ids, Base64AlphabetsAndBadInput) {
  // The bits regroup as 62, 63, 62, 63, the two values on which the standard and URL alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(Base64URLEncode("\xfb"), "-w");
  EXPECT_EQ(Base64URLEncode("\xfb", true), "-w==");

  std::string out;
  EXPECT_TRUE(Base64Decode("Zm9v\r\nYmFy", &out));  // line breaks skipped
  EXPECT_EQ(out, "foobar");
  EXPECT_TRUE(Base64URLDecode("-w", &out));
  EXPECT_EQ(out, "\xfb");
  EXPECT_TRUE(Base64URLDecode("-w==", &out));
  EXPECT_EQ(out, "\xfb");

  // Standard decoding insists on exact padding. "Z" carries six bits, too few for a byte;
  // "Zm9vYmFy=" pads groups that are already full; "Zg==Zg==" goes on after the padding.
  const char* bad_std[] = {"Zg", "Zg=", "Z===", "Zm9v!", "-_-_", "Zm9vYmFy=", "Zg==Zg==", "Z"};
  for (const char* b : bad_std) EXPECT_FALSE(Base64Decode(b, &out)) << b;
  // URL decoding takes full padding or none, so "Zg=", with one of its two signs, is refused.
  const char* bad_url[] = {"+/+/", "Z", "Zg=", "Zm9v====", "a b"};
  for (const char* b : bad_url) EXPECT_FALSE(Base64URLDecode(b, &out)) << b;
}

TEST(Ids, Sha256) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));
  // In pieces, of every size, gives the one-shot digest; the hasher starts
  // over after each digest.
  std::string data;
  // As 131 is odd, the low byte of i * 131 runs through all 256 values before it repeats.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 131);
  Sha256Hasher h;
  EXPECT_EQ(h.HexDigest(), Sha256Hex(""));
  // The sizes sit around SHA-256's 64-byte block, so input ends short of, on and past a block
  // edge. The last piece may be shorter: 1000 bytes in pieces of 63 leave 55.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, data.size()}) {
    for (size_t i = 0; i < data.size(); i += piece) h.Update(std::string_view(data).substr(i, piece));
    EXPECT_EQ(h.HexDigest(), Sha256Hex(data)) << piece;
  }
}

TEST(RequestID, FormAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = GenerateRequestID();
    // 4 for "req_", 8 for the time, 1 for the underscore and 6 random characters make 19.
    ASSERT_EQ(id.size(), 19u) << id;
    EXPECT_EQ(id.substr(0, 4), "req_");
    EXPECT_EQ(id[12], '_');
    for (size_t k = 4; k < id.size(); ++k) {
      if (k == 12) continue;
      char c = id[k];
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << id;
    }
    seen.insert(id);
  }
  // 30 random bits per id: 200 ids do not collide in practice.
  EXPECT_GT(seen.size(), 195u);
}

TEST(RequestID, TimePartIsBase32OfDecimalMillis) {
  int64_t before = Time::Now().UnixMillis();
  std::string id = GenerateRequestID();
  int64_t after = Time::Now().UnixMillis();
  std::set<std::string> allowed;
  // The clock may tick between the readings, so each millisecond from before to after is accepted.
  for (int64_t ms = before; ms <= after; ++ms) {
    std::string enc = ids::Base32Encode(std::to_string(ms));
    // Thirteen digits are 104 bits, or 21 characters. The last 8 start at bit 65 and so cover just
    // the last five digits, which come round again after 100 seconds.
    allowed.insert(enc.substr(enc.size() - 8));
  }
  EXPECT_TRUE(allowed.count(id.substr(4, 8))) << id;
}

}  // namespace
}  // namespace tolvex::ids
