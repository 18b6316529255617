// Audio helpers of the voice server: PCM16 little-endian mono samples,
// sample-rate conversion and base64, all into caller-owned buffers so that a
// connection reuses its memory from chunk to chunk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::realtime {

// Sample rates a client may announce for its audio.
inline constexpr int kMinClientSampleRate = 8000;
inline constexpr int kMaxClientSampleRate = 48000;

// Standard padded base64. Decode returns false on bad input.
void Base64EncodeInto(std::string_view bytes, std::string* out);
bool Base64DecodeInto(std::string_view text, std::string* out);

// floor(len / 2) little-endian samples (an odd last byte is dropped).
void SamplesFromBytes(std::string_view bytes, std::vector<int16_t>* out);
void BytesFromSamples(const std::vector<int16_t>& samples, std::string* out);

// Converts from rate `from` to rate `to`: linear interpolation upwards,
// window means downwards (sums in 64 bits). Equal rates or no samples: copy.
// Both rates must be positive.
void Resample(const std::vector<int16_t>& in, int from, int to, std::vector<int16_t>* out);

// Reusable buffers for converting one base64 chunk after another.
struct AudioScratch {
  std::string bytes;
  std::vector<int16_t> in;
  std::vector<int16_t> out;

  // Base64 PCM at `from` to base64 PCM at `to` in *result. False when the
  // chunk is not base64 (then *result is untouched).
  bool ConvertBase64(std::string_view chunk, int from, int to, std::string* result);
  // Raw PCM bytes at `from` to raw PCM bytes at `to`.
  void ConvertRaw(std::string_view pcm, int from, int to, std::string* result);
};

}  // namespace tolvex::realtime
