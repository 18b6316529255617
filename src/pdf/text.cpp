/*
 * Finds the stream sections in a PDF's bytes, inflates those it can and collects the strings shown
 * by text operators. ExtractPDFText cuts out one section at a time and gives InflateZlib what is
 * left of the document's byte budget; ExtractTextFromContentStream then runs its patterns over the
 * result. What they capture goes through the string decoders, for TJ arrays by way of
 * ParseTJArray. A section that does not inflate is scanned as it stands, and only an exceeded
 * budget makes the call fail.
 */
#include "pdf/text.h"

#include <re2/re2.h>
#include <zlib.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tolvex::pdf {
namespace {

// The patterns must see single bytes: with RE2's default UTF-8, bytes from 0x80 up inside a string
// could fail to match.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// kNotZlib also covers damaged and truncated streams; the caller treats them alike, while
// kTooLarge ends the whole document.
enum class Inflate { kOk, kNotZlib, kTooLarge };

// Inflates a whole zlib stream into *out, at most `budget` bytes.
Inflate InflateZlib(std::string_view in, size_t budget, std::string* out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Inflate::kNotZlib;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  Inflate result = Inflate::kNotZlib;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof(buf) - zs.avail_out;
    if (got > 0) {
      // Checked before the append, so the output never grows past the budget.
      if (out->size() + got > budget) {
        result = Inflate::kTooLarge;
        break;
      }
      out->append(buf, got);
    }
    if (rc == Z_STREAM_END) {
      result = Inflate::kOk;
      break;
    }
    if (rc != Z_OK) break;                    // damaged, bad checksum
    // Used-up input alone is not the end, since zlib may still hold output that did not fit in the
    // buffer.
    if (zs.avail_in == 0 && got == 0) break;  // truncated
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace

std::string DecodePDFString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char n = s[i + 1];
    switch (n) {
      case 'n':
        out += '\n';
        ++i;
        continue;
      case 'r':
        out += '\r';
        ++i;
        continue;
      case 't':
        out += '\t';
        ++i;
        continue;
      case '(':
        out += '(';
        ++i;
        continue;
      case ')':
        out += ')';
        ++i;
        continue;
      case '\\':
        out += '\\';
        ++i;
        continue;
      default:
        break;
    }
    if (n >= '0' && n <= '7') {
      size_t j = i + 1;
      int v = 0;
      while (j < s.size() && j < i + 4 && s[j] >= '0' && s[j] <= '7') v = v * 8 + (s[j++] - '0');
      // Up to three digits were read: \101 is 65 and gives A, \351 is 233 and gives the UTF-8
      // bytes 0xC3 0xA9. Zero and values above 255, such as \400 = 256, keep their escape as
      // written.
      if (v >= 1 && v <= 255) {
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        }
        i = j - 1;
        continue;
      }
      out.append(s.substr(i, j - i));
      i = j - 1;
      continue;
    }
    // Any other backslash stays with the character after it.
    out += c;
    out += n;
    ++i;
  }
  return out;
}

std::string DecodeHexString(std::string_view s) {
  std::string digits;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\r') digits += c;
  if (digits.size() % 2) digits += '0';
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int a = val(digits[i]), b = val(digits[i + 1]);
    if (a < 0 || b < 0) return std::string();  // not hex: nothing decodes
    int v = a * 16 + b;
    // Dropping zeros makes two-byte codes with a zero high byte readable: 00480069 gives Hi.
    if (v != 0) out += static_cast<char>(v);
  }
  return out;
}

namespace {

std::string ParseTJArray(std::string_view inner) {
  static const RE2 tok(R"(\(([^)]*)\)|<([0-9A-Fa-f]+)>|(-?[\d.]+))", Latin1());
  std::string out;
  re2::StringPiece in(inner.data(), inner.size());
  re2::StringPiece lit, hex, num;
  while (RE2::FindAndConsume(&in, tok, &lit, &hex, &num)) {
    // A group outside the match has a null data pointer, but an empty literal () does not, so
    // data() is tested and not the size.
    if (lit.data() != nullptr) {
      out += DecodePDFString(std::string_view(lit.data(), lit.size()));
    } else if (hex.data() != nullptr) {
      out += DecodeHexString(std::string_view(hex.data(), hex.size()));
    } else if (num.data() != nullptr) {
      std::string n(num.data(), num.size());
      char* end = nullptr;
      double v = std::strtod(n.c_str(), &end);
      bool ok = end && *end == '\0' && n != "-" && n != "." && n != "-.";
      // A number below -100 counts as a word gap: (Hel) -20 (lo) -250 (world) gives "Hello world".
      // Text such as 1.2.3 fits the pattern but does not parse to its end, and is ignored.
      if (ok && v < -100) out += ' ';
    }
    lit = hex = num = re2::StringPiece();
  }
  return out;
}

}  // namespace

// Each pass starts again at the beginning, so text comes out grouped by operator and not in stream
// order: (A) ' followed by (B) Tj gives B, then A and a line feed.
std::string ExtractTextFromContentStream(std::string_view data) {
  static const RE2 tj(R"(\(([^)]*)\)\s*Tj)", Latin1());
  static const RE2 hexTj(R"(<([0-9A-Fa-f]+)>\s*Tj)", Latin1());
  static const RE2 arrTJ(R"(\[([^\]]+)\]\s*TJ)", Latin1());
  static const RE2 quote(R"(\(([^)]*)\)\s*')", Latin1());
  static const RE2 dquote(R"([\d.\-]+\s+[\d.\-]+\s+\(([^)]*)\)\s*")", Latin1());
  std::string out;
  re2::StringPiece cap;
  {
    re2::StringPiece in(data.data(), data.size());
    while (RE2::FindAndConsume(&in, tj, &cap)) out += DecodePDFString(std::string_view(cap.data(), cap.size()));
  }
  {
    re2::StringPiece in(data.data(), data.size());
    while (RE2::FindAndConsume(&in, hexTj, &cap)) out += DecodeHexString(std::string_view(cap.data(), cap.size()));
  }
  {
    re2::StringPiece in(data.data(), data.size());
    while (RE2::FindAndConsume(&in, arrTJ, &cap)) out += ParseTJArray(std::string_view(cap.data(), cap.size()));
  }
  {
    re2::StringPiece in(data.data(), data.size());
    while (RE2::FindAndConsume(&in, quote, &cap)) {
      out += DecodePDFString(std::string_view(cap.data(), cap.size()));
      out += '\n';
    }
  }
  {
    re2::StringPiece in(data.data(), data.size());
    while (RE2::FindAndConsume(&in, dquote, &cap)) {
      out += DecodePDFString(std::string_view(cap.data(), cap.size()));
      out += '\n';
    }
  }
  return out;
}

Result<std::string> ExtractPDFText(std::string_view data, size_t max_inflated) {
  std::string out;
  size_t inflated_total = 0;
  size_t pos = 0;
  static constexpr std::string_view kEnd = "\nendstream";
  for (;;) {
    size_t s = data.find("stream", pos);
    if (s == std::string_view::npos) break;
    size_t d = s + 6;
    if (d < data.size() && data[d] == '\r') ++d;
    // The word opens a section only when LF or CR LF follows; otherwise the search resumes one
    // byte further on.
    if (d >= data.size() || data[d] != '\n') {
      pos = s + 1;
      continue;
    }
    ++d;  // data starts here (at least one byte)
    if (d >= data.size()) break;
    size_t e = data.find(kEnd, d + 1);
    if (e == std::string_view::npos) break;  // no later stream can end either
    size_t data_end = e;
    // A CR before the closing line feed belongs to the line break, unless it is the only data
    // byte.
    if (e >= d + 2 && data[e - 1] == '\r') data_end = e - 1;
    std::string_view raw = data.substr(d, data_end - d);
    pos = e + kEnd.size();

    std::string inflated;
    // The subtraction cannot wrap, because a stream passing the remainder returns kTooLarge before
    // it is counted. With a cap of 100 and 60 used, the next stream may yield 40.
    Inflate r = InflateZlib(raw, max_inflated - inflated_total, &inflated);
    if (r == Inflate::kTooLarge)
      return Error::New(fmt::format("PDF streams inflate to more than {} bytes", max_inflated));
    std::string text;
    if (r == Inflate::kOk) {
      inflated_total += inflated.size();
      text = ExtractTextFromContentStream(inflated);
    } else {
      // Whatever a broken stream did inflate to is discarded and not counted; this branch also
      // serves streams stored uncompressed.
      text = ExtractTextFromContentStream(raw);
    }
    if (!text.empty()) {
      out += text;
      out += '\n';
    }
  }
  return out;
}

}  // namespace tolvex::pdf
