// Plain text out of a PDF's content streams by a light pattern scan (no
// object model, fonts or page order): every stream is inflated when it is
// zlib data (else read raw) and the strings shown by the text operators Tj,
// TJ, ' and " are collected. Inflation is capped per document, so a
// decompression bomb ends that document's extraction with an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvex::pdf {

// Most bytes that the streams of one document may inflate to, together.
inline constexpr size_t kMaxInflatedBytes = 64 * 1024 * 1024;

// The collected text: each stream's non-empty text followed by a line feed.
// Fails only when inflation passes the cap: "PDF streams inflate to more
// than %d bytes".
Result<std::string> ExtractPDFText(std::string_view data, size_t max_inflated = kMaxInflatedBytes);

// The text shown by the operators of one content stream (five passes: Tj
// literals, Tj hex strings, TJ arrays, ' and ").
std::string ExtractTextFromContentStream(std::string_view data);
// Literal string escapes (\n \r \t \( \) \\ and octal codes 1-255 as UTF-8).
std::string DecodePDFString(std::string_view s);
// Hex digits to bytes (blanks and line breaks removed, odd count padded
// with 0, zero bytes dropped).
std::string DecodeHexString(std::string_view s);

}  // namespace tolvex::pdf
