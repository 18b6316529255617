/*
 * Reads provider JSON that may contain broken text. ParseLenient tries the text as it stands and
 * only after a failure runs RepairJsonText and parses once more. The repair makes one pass over
 * the bytes, dealing with escapes, ASCII and multi-byte UTF-8 separately.
 */
#include "providers/common/parser_util.h"

#include "platform/unicode.h"

namespace tolvex::stream::parser_util {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (i at the backslash), or -1.
int EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string RepairJsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size()) {
      const int unit = EscapeAt(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = EscapeAt(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
        continue;
      }
      // Any other escape is copied whole, so an escaped backslash never
      // starts an escape of its own.
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t r = unicode::DecodeRune(s, &i);
    // The width matters: a genuine U+FFFD in the input takes three bytes and is copied, while an
    // undecodable byte advances by one.
    if (r == 0xFFFD && i - start == 1) {
      unicode::AppendRune(&out, 0xFFFD);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

Json ParseLenient(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  std::string fixed = RepairJsonText(text);
  // Nothing was repaired, so a second parse would fail the same way.
  if (fixed == text) return j;
  return Json::parse(fixed, nullptr, false);
}

}  // namespace tolvex::stream::parser_util
