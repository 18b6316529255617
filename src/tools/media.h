// Pieces of the test media tools, exposed for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tolvex::tools {

// Body bytes read by analyze_image_url at most, and pixels it decodes at most.
inline constexpr size_t kMaxImageBytes = 32u * 1024 * 1024;
inline constexpr int64_t kMaxImagePixels = 50'000'000;

// RGBA pixels of a test pattern ("solid", "random", "checkerboard", anything
// else a gradient); `seed` drives the random pattern.
std::vector<uint8_t> RenderTestPattern(int width, int height, std::string_view pattern, std::string_view color,
                                       uint64_t seed);
Result<std::string> EncodePNG(const std::vector<uint8_t>& rgba, int width, int height);

// The one-page PDF of generate_test_pdf.
std::string BuildSimplePDF(std::string_view title, std::string_view content);

struct DecodedImageInfo {
  std::string format;  // "png", "jpeg", "gif"
  int width = 0;
  int height = 0;
};
// Detects PNG, JPEG or GIF by the first bytes and decodes the image; refuses
// images of more than max_pixels pixels before decoding them.
Result<DecodedImageInfo> DecodeImage(std::string_view bytes, int64_t max_pixels);

}  // namespace tolvex::tools
