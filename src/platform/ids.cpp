/*
 * Makes random values and ids, turns bytes into hex, base-32 and base-64 text and back from
 * base-64, and computes SHA-256 digests. Random bytes come through one filler, which takes small
 * requests from a per-thread block and falls back to a direct OpenSSL call, then to the system
 * generator. The encoders are plain functions over byte views, and the two base-64 variants share
 * one encoder and one decoder that differ by alphabet and padding rule. A request id joins these
 * parts: clock text and random bytes, both put through base-32 and cut to length.
 */
#include "platform/ids.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>

#include "platform/timefmt.h"

namespace tolvex::ids {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Small requests (ids: a dozen or more per chat) are served from a per-thread
// block of generator output: each RAND_bytes call carries a fixed cost far
// above that of its bytes. A forked child drops what its parent had taken
// so that the two never hand out the same bytes; bytes handed out are wiped.
constexpr size_t kPooledMax = 32;
// Raised only in a forked child, since the handler is registered in the child slot. The child's
// copied pool then no longer matches and is dropped, while the parent's stays valid.
std::atomic<uint64_t> g_fork_generation{0};
[[maybe_unused]] const int kForkHandler =
    ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });

struct RandomPool {
  std::array<unsigned char, 512> bytes{};
  // Equal to the block size means nothing is left, so the first request fills the block.
  size_t used = bytes.size();
  uint64_t generation = 0;
};

// Needs n to be no larger than the block; the caller keeps it to kPooledMax. False means the
// generator failed and buf was not written.
bool FillFromPool(unsigned char* buf, size_t n) {
  thread_local RandomPool pool;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    OPENSSL_cleanse(pool.bytes.data(), pool.bytes.size());
    pool.used = pool.bytes.size();
    pool.generation = generation;
  }
  // A request is never split across two blocks: with 500 bytes used, a request for 16 drops the
  // remaining 12 and refills.
  if (pool.bytes.size() - pool.used < n) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) return false;
    pool.used = 0;
  }
  std::memcpy(buf, pool.bytes.data() + pool.used, n);
  OPENSSL_cleanse(pool.bytes.data() + pool.used, n);
  pool.used += n;
  return true;
}

void FillRandom(unsigned char* buf, size_t n) {
  if (n == 0) return;
  // A failed pool refill is not final; the same request goes on to the direct call below.
  if (n <= kPooledMax && FillFromPool(buf, n)) return;
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  // The system generator is the fallback should OpenSSL's ever fail.
  std::random_device rd;
  // Each call of the device yields a wider integer, of which only the low 8 bits are kept.
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(rd());
}

// Three bytes become four characters of 6 bits each. A tail of one or two bytes is filled with
// zero bits and gives two or three characters: "Ma" becomes "TWE=", or "TWE" without padding.
std::string Base64EncodeWith(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rem = n - i;
  if (rem == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rem == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes base64 in the given alphabet. Line feeds and carriage returns are
// skipped. With require_pad the text must be padded to a multiple of four;
// otherwise padding is optional but must be correct when present.
bool Base64DecodeWith(std::string_view text, const char* alphabet, bool require_pad, std::string* out) {
  std::array<int8_t, 256> rev;
  // -1 marks characters outside the alphabet, so '+' fails in the URL form and '-' in the standard
  // one.
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  size_t pad = 0;
  // Takes off at most two padding signs. A third stays in the text and is refused below as a
  // character outside the alphabet.
  while (!clean.empty() && clean.back() == '=' && pad < 2) {
    clean.pop_back();
    ++pad;
  }
  size_t body = clean.size();
  if (require_pad || pad > 0) {
    if ((body + pad) % 4 != 0) return false;
  }
  // One character over a multiple of four carries only 6 bits, too few for a byte.
  if (body % 4 == 1) return false;
  if (pad > 0 && body % 4 == 0) return false;

  // Built apart from *out, which is therefore left untouched when a bad character turns up midway.
  std::string res;
  res.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    // Old bits may run off the top of acc: at most 12 are pending here. For "TWE", the second
    // character makes 12 bits, giving 'M' and leaving 4; the third makes 10, giving 'a' and
    // leaving 2.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      res.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  *out = std::move(res);
  return true;
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  FillRandom(b, sizeof b);
  // Fixes the high half of this byte to 4 and keeps the low half random: 0xFF becomes 0x4F.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Fixes the top two bits to 10, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  FillRandom(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into kHex.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string Base32Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 31]);
    }
  }
  // The leftover bits move to the top of a last group of five. The byte 0xFF gives 31 ('7'), then
  // its last three bits become 28 ('4'): "74".
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  if (pad) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Base64EncodeWith(bytes, kBase64Std, true); }

std::string Base64URLEncode(std::string_view bytes, bool pad) { return Base64EncodeWith(bytes, kBase64URL, pad); }

bool Base64Decode(std::string_view text, std::string* out) { return Base64DecodeWith(text, kBase64Std, true, out); }

bool Base64URLDecode(std::string_view text, std::string* out) { return Base64DecodeWith(text, kBase64URL, false, out); }

// A failed digest comes back as an empty string, which Sha256Hex passes on as empty text.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Hasher::HexDigest() {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, md, &len);
  // A finished context takes no more data until it is set up again, so this is what lets the
  // hasher be reused.
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string GenerateRequestID() {
  std::string ts = Base32Encode(std::to_string(Time::Now().UnixMillis()), false);
  // The tail is kept because the leading digits hardly change. A 13-digit time gives 21
  // characters, and the last 8 cover its last five digits.
  if (ts.size() > 8) ts = ts.substr(ts.size() - 8);
  std::string rnd = Base32Encode(RandomBytes(4), false);
  // Four bytes give 7 characters, the last holding just 2 bits; the 6 kept carry 30 random bits.
  if (rnd.size() > 6) rnd = rnd.substr(0, 6);
  return "req_" + ts + "_" + rnd;
}

}  // namespace tolvex::ids
