// Over 700 lines: our JSON layer in one place (parsing, the selective and
// element-by-element readers, encoding as the wire formats expect it).
#include "platform/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/ids.h"
#include "platform/json_select.h"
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

// ---------------------------------------------------------------------------
// Parse

// Nesting limit of parsed text. nlohmann's copy, comparison and dump recurse
// per level; connection threads run on small stacks (256 KiB), where a few
// hundred levels already exhaust the stack in unoptimised builds.
constexpr size_t kMaxDepth = 200;

// One pass over the text before the parser sees it: rejects nesting deeper
// than kMaxDepth, and mends what the decoder accepts but nlohmann rejects
// (invalid UTF-8 and unpaired surrogate escapes inside strings, both read as
// U+FFFD), or, with `bad` kRefuse, refuses them. Returns false with *err on
// too deep a value or refused text; sets *fixed (and *changed) when the text
// had to be mended.
bool Prescan(std::string_view text, std::string* fixed, bool* changed, std::string* err, BadText bad) {
  size_t depth = 0;
  bool in_string = false;
  *changed = false;
  std::string& out = *fixed;
  size_t copied = 0;  // text[0:copied] is already in out (when changed)
  auto begin_change = [&](size_t at) {
    if (!*changed) {
      out.clear();
      out.reserve(text.size() + 16);
      *changed = true;
    }
    out.append(text.data() + copied, at - copied);
  };
  auto hex4 = [&](size_t at, unsigned* v) {
    if (at + 4 > text.size()) return false;
    unsigned r = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[at + k];
      r <<= 4;
      if (c >= '0' && c <= '9')
        r |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        r |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        r |= unsigned(c - 'A' + 10);
      else
        return false;
    }
    *v = r;
    return true;
  };

  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) {
          if (err) *err = "exceeded max depth";
          return false;
        }
      } else if (c == ']' || c == '}') {
        if (depth > 0) --depth;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < n && text[i + 1] == 'u') {
        unsigned u = 0;
        if (hex4(i + 2, &u) && u >= 0xD800 && u <= 0xDFFF) {
          unsigned lo = 0;
          bool paired = u <= 0xDBFF && i + 12 <= n && text[i + 6] == '\\' && text[i + 7] == 'u' && hex4(i + 8, &lo) &&
                        lo >= 0xDC00 && lo <= 0xDFFF;
          if (paired) {
            i += 12;
            continue;
          }
          if (bad == BadText::kRefuse) {
            if (err) *err = fmt::format("unpaired surrogate escape {} at byte {}", text.substr(i, 6), i);
            return false;
          }
          begin_change(i);
          out.append("\\ufffd");
          i += 6;
          copied = i;
          continue;
        }
      }
      i += 2;  // the escaped character (validated by the parser)
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t j = i;
    char32_t r = unicode::DecodeRune(text, &j);
    if (r == 0xFFFD && j - i == 1) {
      if (bad == BadText::kRefuse) {
        if (err) *err = fmt::format("invalid UTF-8 at byte {}", i);
        return false;
      }
      begin_change(i);
      out.append("\xEF\xBF\xBD");
      copied = j;
    }
    i = j;
  }
  if (*changed) out.append(text.data() + copied, n - copied);
  return true;
}

template <class J>
bool ParseImpl(std::string_view text, J* out, std::string* err, BadText bad) {
  std::string fixed;
  bool changed = false;
  if (!Prescan(text, &fixed, &changed, err, bad)) return false;
  std::string_view src = changed ? std::string_view(fixed) : text;
  try {
    J parsed = J::parse(src.begin(), src.end());
    if (out) *out = std::move(parsed);
    return true;
  } catch (const std::exception& e) {
    if (err) {
      std::string msg = e.what();
      // Drop nlohmann's "[json.exception.parse_error.101] " tag.
      if (!msg.empty() && msg[0] == '[') {
        auto close = msg.find("] ");
        if (close != std::string::npos) msg.erase(0, close + 2);
      }
      *err = std::move(msg);
    }
    return false;
  }
}

template <class J>
const J* FindImpl(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

template <class J>
std::string GetStringImpl(const J& obj, std::string_view key, std::string def) {
  const J* v = FindImpl(obj, key);
  return v && v->is_string() ? v->template get<std::string>() : def;
}

template <class J>
double GetNumberImpl(const J& obj, std::string_view key, double def) {
  const J* v = FindImpl(obj, key);
  return v && v->is_number() ? v->template get<double>() : def;
}

template <class J>
bool GetBoolImpl(const J& obj, std::string_view key, bool def) {
  const J* v = FindImpl(obj, key);
  return v && v->is_boolean() ? v->template get<bool>() : def;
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

bool Parse(std::string_view text, Json* out, std::string* err) { return ParseImpl(text, out, err, BadText::kMend); }

bool Parse(std::string_view text, OrderedJson* out, std::string* err) {
  return ParseImpl(text, out, err, BadText::kMend);
}

bool ParseStrict(std::string_view text, Json* out, std::string* err) {
  return ParseImpl(text, out, err, BadText::kRefuse);
}

bool ParseStrict(std::string_view text, OrderedJson* out, std::string* err) {
  return ParseImpl(text, out, err, BadText::kRefuse);
}

namespace {

// Walks the text as the parser reads it and notes every key an object
// already holds.
class DuplicateKeyScan : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> found;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(false); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) found.push_back(Child(k));
    f.key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool array = false;
    size_t next = 0;  // the index of the next element of a list
    std::set<std::string> keys;
    std::string key;   // the key whose value comes next
    std::string path;  // of this object or list
  };
  std::string Child(const std::string& key) const {
    const std::string& base = frames_.back().path;
    return base.empty() ? key : base + "." + key;
  }
  // The path of the value that starts now, taking its place in a list.
  std::string Place() {
    if (frames_.empty()) return "";
    Frame& f = frames_.back();
    if (f.array) return f.path + "[" + std::to_string(f.next++) + "]";
    return Child(f.key);
  }
  bool Value() {
    Place();
    return true;
  }
  bool Open(bool array) {
    Frame f;
    f.array = array;
    f.path = Place();
    frames_.push_back(std::move(f));
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }
  std::vector<Frame> frames_;
};

}  // namespace

std::vector<std::string> DuplicateKeys(std::string_view text) {
  std::string fixed;
  bool changed = false;
  if (!Prescan(text, &fixed, &changed, nullptr, BadText::kMend)) return {};
  std::string_view src = changed ? std::string_view(fixed) : text;
  DuplicateKeyScan scan;
  try {
    if (!Json::sax_parse(src.begin(), src.end(), &scan)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return std::move(scan.found);
}

bool ParseWithListElements(std::string_view text, std::string_view member,
                           const std::function<void(Json& element, size_t index)>& each, Json* out, std::string* err,
                           const std::function<void()>& on_list, BadText bad) {
  std::string fixed;
  bool changed = false;
  if (!Prescan(text, &fixed, &changed, err, bad)) return false;
  std::string_view src = changed ? std::string_view(fixed) : text;
  // The list's own depth: 0 for a top-level list, 1 for a member of the
  // top-level object. Its elements end at one level deeper.
  const int list_depth = member.empty() ? 0 : 1;
  bool next_is_list = member.empty();  // the coming value at list_depth is the list
  bool in_list = false;
  size_t index = 0;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    if (depth == list_depth) {
      if (event == E::key) {
        next_is_list = parsed.is_string() && parsed.get_ref<const std::string&>() == member;
      } else if (event == E::array_start && next_is_list) {
        in_list = true;
        index = 0;
        if (on_list) on_list();
      } else if (event == E::array_end || event == E::object_start || event == E::value || event == E::object_end) {
        in_list = false;
        next_is_list = false;
      }
      return true;
    }
    if (in_list && depth == list_depth + 1 && (event == E::object_end || event == E::array_end || event == E::value)) {
      each(parsed, index++);
      return false;  // dropped: the list is never held whole
    }
    return true;
  };
  try {
    Json parsed = Json::parse(src.begin(), src.end(), cb);
    if (out) *out = std::move(parsed);
    return true;
  } catch (const std::exception& e) {
    if (err) {
      std::string msg = e.what();
      if (!msg.empty() && msg[0] == '[') {
        auto close = msg.find("] ");
        if (close != std::string::npos) msg.erase(0, close + 2);
      }
      *err = std::move(msg);
    }
    return false;
  }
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

const Json* Find(const Json& obj, std::string_view key) { return FindImpl(obj, key); }
const OrderedJson* Find(const OrderedJson& obj, std::string_view key) { return FindImpl(obj, key); }

std::string GetString(const Json& obj, std::string_view key, std::string def) {
  return GetStringImpl(obj, key, std::move(def));
}
double GetNumber(const Json& obj, std::string_view key, double def) { return GetNumberImpl(obj, key, def); }
bool GetBool(const Json& obj, std::string_view key, bool def) { return GetBoolImpl(obj, key, def); }
std::string GetString(const OrderedJson& obj, std::string_view key, std::string def) {
  return GetStringImpl(obj, key, std::move(def));
}
double GetNumber(const OrderedJson& obj, std::string_view key, double def) { return GetNumberImpl(obj, key, def); }
bool GetBool(const OrderedJson& obj, std::string_view key, bool def) { return GetBoolImpl(obj, key, def); }

int64_t GetInt(const Json& obj, std::string_view key, int64_t def) {
  const Json* v = Find(obj, key);
  if (!v || !v->is_number()) return def;
  if (v->is_number_integer()) return v->get<int64_t>();
  return static_cast<int64_t>(v->get<double>());
}

OrderedJson ToOrdered(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      OrderedJson o = OrderedJson::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = ToOrdered(it.value());
      return o;
    }
    case Json::value_t::array: {
      OrderedJson a = OrderedJson::array();
      for (const auto& el : j) a.push_back(ToOrdered(el));
      return a;
    }
    case Json::value_t::string:
      return j.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<int64_t>();
    case Json::value_t::number_unsigned:
      return j.get<uint64_t>();
    case Json::value_t::number_float:
      return j.get<double>();
    default:
      return OrderedJson();
  }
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
