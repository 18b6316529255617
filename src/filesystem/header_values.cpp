// Header values of multipart parts: media types with their parameters,
// extended (RFC 2231) parameter values, file names.
#include "filesystem/header_values.h"

#include <cctype>

namespace tolvex::filesystem::detail {

namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F become where char is signed.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Returns -1 for anything that is not a hexadecimal digit, which PercentDecode takes as a bad
// escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; false on a bad escape.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41"
    // passes. On failure `out` keeps what was decoded before the bad escape.
    if (i + 2 >= in.size()) return false;
    int hi = HexDigit(in[i + 1]);
    int lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// An extended value "charset'language'percent-encoded" (RFC 2231, RFC 5987):
// the decoded text when the charset is UTF-8 or US-ASCII.
bool DecodeExtendedValue(std::string_view v, std::string* out) {
  // For "UTF-8''a%20b.txt" the quotes are at 5 and 6, so the charset is "utf-8", the language is
  // empty and ignored, and the text from 7 on decodes to "a b.txt". An empty charset is refused.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos || q1 == 0) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  return PercentDecode(v.substr(q2 + 1), out);
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Plain parameters go straight into `params`, while names with a "*" are held back until the whole
// header is read, so the extended form wins whichever came first. `params` is not cleared, and a
// false return can leave `type` and some parameters already set.
bool ParseMediaType(std::string_view v, std::string* type, std::map<std::string, std::string>* params) {
  size_t semi = v.find(';');
  *type = Lower(Trim(v.substr(0, semi)));
  if (type->empty()) return false;
  if (semi == std::string_view::npos) return true;
  std::string_view rest = v.substr(semi + 1);
  // Extended and continued parameters by their plain name.
  std::map<std::string, std::map<std::string, std::string>> extended;
  // Holds the lower-cased names as sent, "*" included, so "name" and "name*" may stand together
  // but "Name" and "name" count as duplicates.
  std::map<std::string, std::string> seen;
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key = Lower(Trim(rest.substr(0, eq)));
    if (key.empty()) return false;
    rest = Trim(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (c == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return false;
      // `i` is at the closing quote; after it only spaces, tabs, a ";" or the end may follow.
      rest = rest.substr(i + 1);
      rest = Trim(rest);
      if (!rest.empty()) {
        if (rest.front() != ';') return false;
        rest.remove_prefix(1);
      }
    } else {
      size_t end = rest.find(';');
      value = std::string(Trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (seen.count(key)) return false;  // duplicate parameter
    seen[key] = value;
    if (size_t star = key.find('*'); star != std::string::npos) {
      extended[key.substr(0, star)][key] = value;
    } else {
      (*params)[key] = value;
    }
  }
  for (const auto& [base, pieces] : extended) {
    // The single extended form takes precedence over numbered pieces. When its decoding fails, a
    // plain value stored by the first loop stays.
    if (auto it = pieces.find(base + "*"); it != pieces.end()) {
      // A single extended value; one that cannot be decoded is dropped.
      std::string decoded;
      if (DecodeExtendedValue(it->second, &decoded)) (*params)[base] = std::move(decoded);
      continue;
    }
    // Continuations: name*0, name*1, ... each plain or (with a trailing "*")
    // encoded; only the first encoded piece names a charset.
    std::string joined;
    bool any = false;
    // Pieces are looked up by number because the map's text order would put "name*10" before
    // "name*2". The first missing number ends the value: with *0 and *2 only *0 is used, and
    // without *0 the plain value stays.
    for (int n = 0;; ++n) {
      std::string plain = base + "*" + std::to_string(n);
      if (auto p = pieces.find(plain); p != pieces.end()) {
        joined += p->second;
        any = true;
        continue;
      }
      auto e = pieces.find(plain + "*");
      if (e == pieces.end()) break;
      any = true;
      std::string decoded;
      // "name*0*=UTF-8''a%20" followed by "name*1=b.txt" joins to "a b.txt".
      if (n == 0 ? DecodeExtendedValue(e->second, &decoded) : PercentDecode(e->second, &decoded)) joined += decoded;
    }
    if (any) (*params)[base] = std::move(joined);
  }
  return true;
}

std::string BaseName(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // "a/b/" gives "b". A name of slashes alone has been cut to "/" by now and is returned as that,
  // not as an empty string.
  size_t slash = name.rfind('/');
  if (slash != std::string::npos && name.size() > 1) name = name.substr(slash + 1);
  return name;
}

}  // namespace tolvex::filesystem::detail
