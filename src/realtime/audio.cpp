/*
 * Turns base64 text into PCM16 samples and back, and converts samples between rates. AudioScratch
 * chains the steps: text is decoded to bytes, bytes become samples, the samples are resampled, and
 * the result goes back to bytes and, in the base64 variant, to text. The steps write their output
 * while still reading their input, so the two must not share memory. Only buffer capacity carries
 * over between chunks, so each chunk is resampled on its own, without its neighbours' samples.
 */
#include "realtime/audio.h"

#include <bit>
#include <cstring>

namespace tolvex::realtime {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  int8_t v[256];
  DecodeTable() {
    // -1 marks the bytes outside the alphabet, '=' among them; filling with 0xFF bytes makes each
    // int8_t entry -1.
    std::memset(v, -1, sizeof v);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
const DecodeTable kDecode;

// Two alphabet characters for each 12-bit value: one lookup per half group.
struct PairTable {
  char v[4096][2];
  PairTable() {
    // The high six bits pick the first character and the low six the second: 0x4D6 splits into 19
    // and 22, so its entry is "TW".
    for (int i = 0; i < 4096; ++i) {
      v[i][0] = kAlphabet[i >> 6];
      v[i][1] = kAlphabet[i & 63];
    }
  }
};
const PairTable kPairs;

}  // namespace

void Base64EncodeInto(std::string_view bytes, std::string* out) {
  // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out->resize((bytes.size() + 2) / 3 * 4);
  char* o = out->data();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kPairs.v[v >> 12], 2);
    std::memcpy(o + 2, kPairs.v[v & 0xFFF], 2);
    o += 4;
  }
  // One left-over byte fills two characters, two left-over bytes fill three, and '=' completes the
  // group.
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

namespace {

// The common case: no line breaks, length a multiple of four, padding only
// at the end. Returns false to leave the text to the general decoder.
bool DecodeFast(std::string_view text, std::string* out) {
  size_t n = text.size();
  if (n == 0) {
    out->clear();
    return true;
  }
  if (n % 4 != 0) return false;
  // n is at least 4 here, so text[n - 2] exists. For "QQ==" pad is 2 and the output size is 4 / 4
  // * 3 - 2 = 1.
  size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
  out->resize(n / 4 * 3 - pad);
  char* o = out->data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t full = pad ? n - 4 : n;
  for (size_t i = 0; i < full; i += 4) {
    int32_t a = kDecode.v[p[i]], b = kDecode.v[p[i + 1]], c = kDecode.v[p[i + 2]], d = kDecode.v[p[i + 3]];
    // Only a -1 entry sets the sign bit, so one test covers all four characters. An '=' before the
    // last group fails here too.
    if ((a | b | c | d) < 0) return false;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  if (pad) {
    size_t i = n - 4;
    int32_t a = kDecode.v[p[i]], b = kDecode.v[p[i + 1]];
    int32_t c = pad == 1 ? kDecode.v[p[i + 2]] : 0;
    if ((a | b | c) < 0) return false;
    // "QQ==" gives v = 0x410000, whose low 16 bits are zero, so it decodes to 'A'; "QR==" gives
    // 0x411000 and is refused.
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    // Strict: the unused bits must be zero.
    if (pad == 2 && (v & 0xFFFF) != 0) return false;
    if (pad == 1 && (v & 0xFF) != 0) return false;
    *o++ = static_cast<char>(v >> 16);
    if (pad == 1) *o++ = static_cast<char>(v >> 8);
  }
  return true;
}

}  // namespace

bool Base64DecodeInto(std::string_view text, std::string* out) {
  if (DecodeFast(text, out)) return true;
  // CR and LF are skipped (line-wrapped base64); everything else must be
  // canonical padded base64.
  size_t n = text.size();
  // The fast path may have written part of its output before it gave up.
  out->clear();
  out->reserve(n / 4 * 3);
  uint32_t acc = 0;
  int bits = 0, quad = 0, pad = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may stand only third or fourth in a group. A lone "QQ=" passes here but leaves
      // quad at 3 and fails the check after the loop.
      if (quad < 2) return false;
      ++pad;
      ++quad;
      if (quad == 4) {
        quad = 0;
        // Only trailing padding (and line breaks) may follow.
        for (size_t j = i + 1; j < n; ++j) {
          if (text[j] != '\r' && text[j] != '\n') return false;
        }
        break;
      }
      continue;
    }
    if (pad) return false;
    int8_t v = kDecode.v[c];
    if (v < 0) return false;
    // acc is never cleared: old bits fall off the top, and at most 12 low bits are still pending
    // at this point.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++quad;
    if (quad == 4) quad = 0;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (quad != 0) return false;
  // Unused low bits must be zero (strict decoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

void SamplesFromBytes(std::string_view bytes, std::vector<int16_t>* out) {
  size_t n = bytes.size() / 2;
  out->resize(n);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(out->data(), bytes.data(), n * 2);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < n; ++i) {
    (*out)[i] = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  }
}

void BytesFromSamples(const std::vector<int16_t>& samples, std::string* out) {
  out->resize(samples.size() * 2);
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(out->data(), samples.data(), samples.size() * 2);
    return;
  }
  char* o = out->data();
  for (int16_t s : samples) {
    auto u = static_cast<uint16_t>(s);
    *o++ = static_cast<char>(u & 0xFF);
    *o++ = static_cast<char>(u >> 8);
  }
}

void Resample(const std::vector<int16_t>& in, int from, int to, std::vector<int16_t>* out) {
  const size_t n = in.size();
  if (n == 0 || from == to || from <= 0 || to <= 0) {
    *out = in;
    return;
  }
  const double F = from, T = to;
  const auto m = static_cast<size_t>((static_cast<double>(n) * T) / F);
  out->resize(m);
  if (to > from) {
    // Output i lies at input position i * from / to, between samples k and k + 1. From 24000 to
    // 48000, {0, 100} has positions 0, 0.5, 1 and 1.5 and gives 0, 50, 100, 100: past the last
    // pair the last sample is repeated.
    for (size_t i = 0; i < m; ++i) {
      double p = (static_cast<double>(i) * F) / T;
      auto k = static_cast<size_t>(p);
      double f = p - static_cast<double>(k);
      if (k + 1 < n) {
        double a = in[k], b = in[k + 1];
        (*out)[i] = static_cast<int16_t>(a + (b - a) * f);
      } else {
        (*out)[i] = in[n - 1];
      }
    }
    return;
  }
  // Output i is the mean of the inputs from i * r up to (i + 1) * r, both rounded down. From 24000
  // to 16000 r is 1.5, so three samples give two: the first alone, then the mean of the other two.
  const double r = F / T;
  for (size_t i = 0; i < m; ++i) {
    auto a = static_cast<size_t>(static_cast<double>(i) * r);
    auto b = static_cast<size_t>(static_cast<double>(i + 1) * r);
    if (b > n) b = n;
    if (a >= n) a = n - 1;
    // An empty window becomes silence; without this the mean would divide by zero.
    if (b <= a) {
      (*out)[i] = 0;
      continue;
    }
    int64_t sum = 0;
    for (size_t j = a; j < b; ++j) sum += in[j];
    (*out)[i] = static_cast<int16_t>(sum / static_cast<int64_t>(b - a));
  }
}

bool AudioScratch::ConvertBase64(std::string_view chunk, int from, int to, std::string* result) {
  if (!Base64DecodeInto(chunk, &bytes)) return false;
  SamplesFromBytes(bytes, &in);
  Resample(in, from, to, &out);
  // bytes can be reused as output because the samples were already copied into in.
  BytesFromSamples(out, &bytes);
  Base64EncodeInto(bytes, result);
  return true;
}

void AudioScratch::ConvertRaw(std::string_view pcm, int from, int to, std::string* result) {
  SamplesFromBytes(pcm, &in);
  Resample(in, from, to, &out);
  BytesFromSamples(out, result);
}

}  // namespace tolvex::realtime
