// Writing JSON the way the peers of our wire formats read it: strings
// escaped (invalid UTF-8 as U+FFFD), numbers exact or in their shortest
// form, Marshal compact or indented; and the plain text form of values
// (FormatV) that log lines and error texts print.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/ids.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace tolvex::json {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// ---------------------------------------------------------------------------
// Strings

// True for the ASCII bytes that are written as they are.
inline bool SafeASCII(unsigned char c, bool escape_html) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (escape_html && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

void AppendQuotedImpl(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (SafeASCII(b, escape_html)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          // Other control bytes and <, >, & as \u00XX.
          out.append("\\u00");
          out.push_back(kHexLower[b >> 4]);
          out.push_back(kHexLower[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t j = i;
    char32_t r = unicode::DecodeRune(s, &j);
    if (r == 0xFFFD && j - i == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      i = j;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i = j;
      start = i;
      continue;
    }
    i = j;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Numbers

// The shortest decimal digits that read back as v (v finite, non-zero), and
// the decimal exponent: v = 0.d1d2d3... * 10^dp.
struct Digits {
  char d[32];
  int nd = 0;
  int dp = 0;
};

Digits ShortestDigits(double v) {
  Digits out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  // Mantissa: d[.ddd]
  while (p < end && *p != 'e') {
    if (*p != '.') out.d[out.nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end && *p == 'e') {
    ++p;
    std::from_chars(*p == '+' ? p + 1 : p, end, exp);
  }
  // Trim trailing zeros of the mantissa (to_chars gives none, but be safe).
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  out.dp = exp + 1;
  return out;
}

// %e with the shortest digits: d.ddde±XX (at least two exponent digits).
void AppendE(std::string& out, const Digits& dg) {
  out.push_back(dg.d[0]);
  if (dg.nd > 1) {
    out.push_back('.');
    out.append(dg.d + 1, dg.nd - 1);
  }
  out.push_back('e');
  int exp = dg.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out.append(std::to_string(exp));
  }
}

// %f with the shortest digits.
void AppendF(std::string& out, const Digits& dg) {
  if (dg.dp > 0) {
    int m = std::min(dg.nd, dg.dp);
    out.append(dg.d, m);
    for (int k = m; k < dg.dp; ++k) out.push_back('0');
  } else {
    out.push_back('0');
  }
  int frac = std::max(dg.nd - dg.dp, 0);
  if (frac > 0) {
    out.push_back('.');
    for (int k = 1; k <= frac; ++k) {
      int idx = dg.dp + k - 1;
      out.push_back(idx >= 0 && idx < dg.nd ? dg.d[idx] : '0');
    }
  }
}

void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  if (v < 0) out.push_back('-');
  Digits dg = ShortestDigits(v);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    size_t at = out.size();
    AppendE(out, dg);
    // e-07 becomes e-7: the exponent without leading zeros.
    size_t n = out.size();
    if (n - at >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  } else {
    AppendF(out, dg);
  }
}

// The plain text form of a float: %g with the shortest digits, exponent form when the
// decimal exponent is below -4 or at least 6 (1e+06, 123456, 1e-05, 0.0001).
void AppendVFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  if (v < 0) out.push_back('-');
  Digits dg = ShortestDigits(v);
  int exp = dg.dp - 1;
  if (exp < -4 || exp >= 6) {
    AppendE(out, dg);
  } else {
    AppendF(out, dg);
  }
}

// ---------------------------------------------------------------------------
// Marshal

template <class J>
void AppendScalar(std::string& out, const J& v, bool escape_html) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out.append("null");
      break;
    case value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      break;
    case value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case value_t::number_float:
      AppendJSONFloat(out, v.template get<double>());
      break;
    case value_t::string:
      AppendQuotedImpl(out, v.template get_ref<const std::string&>(), escape_html);
      break;
    case value_t::binary: {
      const auto& bin = v.get_binary();
      std::string_view raw(reinterpret_cast<const char*>(bin.data()), bin.size());
      AppendQuotedImpl(out, ids::Base64Encode(raw), escape_html);
      break;
    }
    default:
      out.append("null");
  }
}

// Iterative, so deep values cannot exhaust a small thread stack.
// About the compact encoded size of a value: its texts and keys, quotes
// and separators, a few bytes per other value (nesting past `depth` is not
// counted).
template <class J>
size_t EstimateEncodedSize(const J& v, int depth = 0) {
  if (v.is_string()) return v.template get_ref<const std::string&>().size() + 2;
  if (depth > 64) return 2;
  size_t n = 2;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      n += it.key().size() + 4 + EstimateEncodedSize(it.value(), depth + 1);
    return n;
  }
  if (v.is_array()) {
    for (const auto& e : v) n += 1 + EstimateEncodedSize(e, depth + 1);
    return n;
  }
  return 8;
}

// A large encoding is reserved at once: grown by doubling, a text holds its
// old and new storage together at each step.
template <class J>
void ReserveForLarge(std::string& out, const J& v) {
  if (!(v.is_string() || v.is_object() || v.is_array())) return;
  const size_t n = EstimateEncodedSize(v);
  if (n >= (256u << 10)) out.reserve(n + n / 16);
}

template <class J>
void MarshalImpl(std::string& out, const J& root, const MarshalOptions& opts) {
  using nlohmann::detail::value_t;
  const bool pretty = !opts.indent.empty() || !opts.prefix.empty();
  struct Frame {
    const J* node;
    typename J::const_iterator it;
    typename J::const_iterator end;
    bool object;
    bool first;
  };
  std::vector<Frame> stack;

  auto newline = [&](size_t depth) {
    out.push_back('\n');
    out.append(opts.prefix);
    for (size_t k = 0; k < depth; ++k) out.append(opts.indent);
  };
  // Writes v; containers with members are opened and pushed.
  auto write = [&](const J& v) {
    if (v.type() == value_t::object || v.type() == value_t::array) {
      bool obj = v.type() == value_t::object;
      if (v.empty()) {
        out.append(obj ? "{}" : "[]");
        return;
      }
      out.push_back(obj ? '{' : '[');
      stack.push_back(Frame{&v, v.cbegin(), v.cend(), obj, true});
      return;
    }
    AppendScalar(out, v, opts.escape_html);
  };

  write(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      bool obj = f.object;
      stack.pop_back();
      if (pretty) newline(stack.size());
      out.push_back(obj ? '}' : ']');
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (pretty) newline(stack.size());
    if (f.object) {
      AppendQuotedImpl(out, f.it.key(), opts.escape_html);
      out.push_back(':');
      if (pretty) out.push_back(' ');
    }
    const J& child = f.it.value();
    ++f.it;  // before write(), which may grow the stack and move f
    write(child);
  }
}

// ---------------------------------------------------------------------------
// Plain text form of values

template <class J>
void FormatVImpl(std::string& out, const J& root) {
  using nlohmann::detail::value_t;
  // Work list of either a value to print or a literal text to append.
  struct Item {
    const J* value;
    std::string_view text;
  };
  std::vector<Item> work;
  work.push_back(Item{&root, {}});
  while (!work.empty()) {
    Item item = work.back();
    work.pop_back();
    if (!item.value) {
      out.append(item.text);
      continue;
    }
    const J& v = *item.value;
    switch (v.type()) {
      case value_t::null:
      case value_t::discarded:
        out.append("<nil>");
        break;
      case value_t::boolean:
        out.append(v.template get<bool>() ? "true" : "false");
        break;
      case value_t::number_integer:
        AppendVFloat(out, static_cast<double>(v.template get<int64_t>()));
        break;
      case value_t::number_unsigned:
        AppendVFloat(out, static_cast<double>(v.template get<uint64_t>()));
        break;
      case value_t::number_float:
        AppendVFloat(out, v.template get<double>());
        break;
      case value_t::string:
        out.append(v.template get_ref<const std::string&>());
        break;
      case value_t::binary: {
        out.push_back('[');
        bool first = true;
        for (auto b : v.get_binary()) {
          if (!first) out.push_back(' ');
          first = false;
          out.append(std::to_string(static_cast<unsigned>(b)));
        }
        out.push_back(']');
        break;
      }
      case value_t::array: {
        out.push_back('[');
        // Push in reverse: closing bracket first, then members last-to-first.
        work.push_back(Item{nullptr, "]"});
        for (size_t k = v.size(); k-- > 0;) {
          work.push_back(Item{&v[k], {}});
          if (k > 0) work.push_back(Item{nullptr, " "});
        }
        break;
      }
      case value_t::object: {
        out.append("map[");
        std::vector<std::pair<std::string_view, const J*>> members;
        members.reserve(v.size());
        for (auto it = v.cbegin(); it != v.cend(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        work.push_back(Item{nullptr, "]"});
        for (size_t k = members.size(); k-- > 0;) {
          work.push_back(Item{members[k].second, {}});
          work.push_back(Item{nullptr, ":"});
          work.push_back(Item{nullptr, members[k].first});
          if (k > 0) work.push_back(Item{nullptr, " "});
        }
        break;
      }
      default:
        out.append("<nil>");
    }
  }
}

}  // namespace

std::string Marshal(const Json& j, const MarshalOptions& opts) {
  std::string out;
  ReserveForLarge(out, j);
  MarshalImpl(out, j, opts);
  return out;
}

std::string Marshal(const OrderedJson& j, const MarshalOptions& opts) {
  std::string out;
  ReserveForLarge(out, j);
  MarshalImpl(out, j, opts);
  return out;
}

std::string FormatFloat(double v) {
  std::string out;
  AppendJSONFloat(out, v);
  return out;
}

std::string FormatVFloat(double v) {
  std::string out;
  AppendVFloat(out, v);
  return out;
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedImpl(out, s, escape_html);
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool in_bad_run = false;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      in_bad_run = false;
      ++i;
      continue;
    }
    size_t j = i;
    char32_t r = unicode::DecodeRune(s, &j);
    if (r == 0xFFFD && j - i == 1) {
      if (!in_bad_run) out.append("\xEF\xBF\xBD");
      in_bad_run = true;
    } else {
      out.append(s.data() + i, j - i);
      in_bad_run = false;
    }
    i = j;
  }
  return out;
}

std::string FormatV(const Json& j) {
  std::string out;
  FormatVImpl(out, j);
  return out;
}

std::string FormatV(const OrderedJson& j) {
  std::string out;
  FormatVImpl(out, j);
  return out;
}

std::string FormatListV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace tolvex::json
