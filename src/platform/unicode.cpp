/*
 * Decodes and encodes UTF-8 and builds case mapping, character classes, quoting, trimming,
 * splitting and cutting on top. Text is walked one code point at a time through DecodeRune, which
 * moves the caller's index, and case mapping writes the results back with AppendRune. An invalid
 * byte decodes to U+FFFD with length 1, whereas a real U+FFFD takes three bytes; callers that must
 * tell them apart compare the index before and after. The class tests answer for ASCII themselves
 * and ask ICU about higher code points. No state is kept between calls.
 */
#include "platform/unicode.h"

#include <unicode/uchar.h>

namespace tolvex::unicode {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one code point at p (n bytes available) with the strict rules of
// UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Returns the
// code point and its length, or (kRuneError, 1) for an invalid byte.
inline char32_t DecodeAt(const unsigned char* p, size_t n, size_t* size) {
  // Reads p[0] unconditionally, so n must be at least 1; DecodeRune makes sure of that.
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *size = 1;
    return c0;
  }
  *size = 1;
  // The size is already 1 here, so each rejection below skips a single byte and decoding resumes
  // at the next one. 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would
  // pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return kRuneError;
  if (c0 < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kRuneError;
    *size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 < 0xF0) {
    if (n < 3) return kRuneError;
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which fits in two
    // bytes.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return kRuneError;
    *size = 3;
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n < 4) return kRuneError;
  unsigned char lo = 0x80, hi = 0xBF;
  // The narrowed second byte keeps the value between U+10000 (F0 90 80 80) and U+10FFFF (F4 8F BF
  // BF).
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return kRuneError;
  *size = 4;
  return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// map must turn ASCII into ASCII, because the fast path stores its result as one byte. The output
// can differ in length from the input: an invalid byte becomes the three bytes of U+FFFD.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    char32_t r = DecodeRune(s, &i);
    AppendRune(&out, r == kRuneError ? r : map(r));
  }
  return out;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* i) {
  // At the end of the text i does not move, so a loop must test i against the size itself or it
  // would never finish.
  if (*i >= s.size()) return kRuneError;
  size_t size = 1;
  char32_t r = DecodeAt(reinterpret_cast<const unsigned char*>(s.data()) + *i, s.size() - *i, &size);
  *i += size;
  return r;
}

void AppendRune(std::string* out, char32_t c) {
  // Surrogates and values above U+10FFFF are replaced, so what is appended is well-formed UTF-8.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kRuneError;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 0x02 and 0x2C, written as E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
  });
}

bool IsSpace(char32_t c) {
  if (c <= 0xFF) {
    switch (c) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
    }
    return false;
  }
  // Keeps values outside Unicode from reaching ICU, whose UChar32 is signed.
  if (c > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool IsUpper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  if (c > 0x10FFFF) return false;
  return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER;
}

bool IsLetter(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). The neighbours
  // '@' and '[' become 0x60 and 0x7B, just outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c > 0x10FFFF) return false;
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool IsPrint(char32_t c) {
  if (c <= 0xFF) {
    if (c >= 0x20 && c <= 0x7E) return true;
    // Leaves out 0xAD, the soft hyphen; the no-break space 0xA0 already falls outside the range.
    if (c >= 0xA1 && c <= 0xFF) return c != 0xAD;
    return false;
  }
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    // Controls, format characters, unassigned code points and all separators end here, so a space
    // other than the ASCII one is not printable.
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t r = DecodeRune(s, &i);
    // Only an invalid byte has length 1 here. A real U+FFFD in the text goes on to the printable
    // check and is copied as it is.
    if (r == kRuneError && i - start == 1) {
      unsigned char b = static_cast<unsigned char>(s[start]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(s.data() + start, i - start);
      continue;
    }
    // Each continue belongs to the while loop, so a named escape skips the numeric forms below.
    switch (r) {
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[(r >> 4) & 0xF]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    } else {
      out.append("\\U");
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    char32_t r = DecodeRune(s, &i);
    if (r == kRuneError && i - start == 1) break;  // invalid byte: not space
    if (!IsSpace(r)) break;
    start = i;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last code point before `end`.
    size_t p = end - 1;
    // Steps back over at most three continuation bytes, the most a sequence can have, and never
    // before start.
    size_t lim = end >= start + 4 ? end - 4 : start;
    while (p > lim && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    // Decoding from p checks the guess: unless the code point ends exactly at end, the tail is
    // malformed and trimming stops there.
    size_t i = p;
    char32_t r = DecodeRune(s.substr(0, end), &i);
    if (i != end) break;  // not a complete code point ending at `end`
    if (r == kRuneError && end - p == 1) break;
    if (!IsSpace(r)) break;
    end = p;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    size_t start = i;
    char32_t r = DecodeRune(s, &i);
    // An invalid byte counts as part of a word, not as a separator.
    bool space = !(r == kRuneError && i - start == 1) && IsSpace(r);
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, start - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = start;
    }
  }
  // The last word has no space after it to close it. Empty or all-blank text gives an empty
  // vector.
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string_view TruncateBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Look back at most three bytes for the lead byte of a sequence that the
  // cut would split.
  size_t lim = n >= 3 ? n - 3 : 0;
  for (size_t p = n; p > lim;) {
    --p;
    unsigned char c = static_cast<unsigned char>(s[p]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // With "a" followed by E2 82 AC and n = 3, the lead is at p = 1 and 1 + 3 > 3, so only "a" is
    // returned.
    if (p + len > n) {
      size_t i = p;
      DecodeRune(s, &i);
      // Malformed bytes are not worth keeping together; if the sequence does not decode in full,
      // the cut stays at n.
      if (i - p == len) return s.substr(0, p);  // a valid sequence across the cut
    }
    break;
  }
  return s.substr(0, n);
}

}  // namespace tolvex::unicode
