/*
 * Reads one JSON object in a single pass without copying: the top-level members become views into
 * the text, and nested objects and arrays are only checked and kept as raw text. FlatObject::Scan
 * runs a Scanner over the whole text, and the lookups then search the collected members. It takes
 * only part of JSON, so a false result does not mean that the text is invalid: a string with an
 * escape or a non-ASCII character is refused too. The text must outlive the members taken from it.
 */
#include "realtime/flat_json.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvex::realtime {

namespace {

// Bounds the recursion of Value, Array and Object. The top object has depth 1, so 16 nested levels
// pass and a 17th is refused.
constexpr int kMaxDepth = 16;

// Eight bytes at a time: whether any byte is zero, equal to b, or below n
// (n <= 128); exact as yes-or-no answers.
constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
// A borrow can also mark a byte above a real zero, but never without a real zero below it. The
// result therefore tells whether there is a match, not where.
inline uint64_t HasZero(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
inline uint64_t HasByte(uint64_t x, uint8_t b) { return HasZero(x ^ (kOnes * b)); }
inline uint64_t HasLess(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHighs; }

// The rule for a single byte; the 16-byte and 8-byte loops in PlainPrefix must accept the same
// set.
inline bool Plain(unsigned char c, bool html) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
}

// A cursor over the text. After a failed call i_ may stand in the middle of a value, so a failure
// has to end the whole scan.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return i_ == t_.size(); }

  // A string at i_; *out gets its contents.
  bool String(std::string_view* out) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    const size_t i = start + PlainPrefix(t_.substr(start), false);
    if (i >= t_.size() || t_[i] != '"') return false;  // escape, control, non-ASCII or unterminated
    *out = t_.substr(start, i - start);
    i_ = i + 1;
    return true;
  }

  bool Digits() {
    size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // A number the full parser takes too (it refuses those beyond a double).
  bool Number() {
    const size_t start = i_;
    if (!NumberSyntax()) return false;
    double v = 0;
    // The syntax check comes first because from_chars alone would stop early and accept a prefix.
    // A number such as 1e999 has valid syntax but is out of range and is refused here.
    return std::from_chars(t_.data() + start, t_.data() + i_, v).ec == std::errc();
  }

  bool NumberSyntax() {
    Eat('-');
    if (Eat('0')) {
      // JSON allows no leading zeros: "0" and "-0.5" pass, "01" does not.
      if (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') return false;
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    // Only the prefix is compared. "truex" passes here, but the caller then finds neither a comma
    // nor a closing bracket and refuses it.
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // One value at i_ (white space already skipped).
  bool Value(int depth, FlatObject::Kind* kind, std::string_view* out) {
    if (i_ >= t_.size()) return false;
    size_t start = i_;
    char c = t_[i_];
    bool ok;
    if (c == '"') {
      *kind = FlatObject::Kind::kString;
      return String(out);
    }
    if (c == '{') {
      *kind = FlatObject::Kind::kObject;
      // No member list is passed down, so only top-level members are collected.
      ok = Object(depth + 1, nullptr);
    } else if (c == '[') {
      *kind = FlatObject::Kind::kArray;
      ok = Array(depth + 1);
    } else if (c == 't') {
      *kind = FlatObject::Kind::kTrue;
      ok = Literal("true");
    } else if (c == 'f') {
      *kind = FlatObject::Kind::kFalse;
      ok = Literal("false");
    } else if (c == 'n') {
      *kind = FlatObject::Kind::kNull;
      ok = Literal("null");
    } else {
      *kind = FlatObject::Kind::kNumber;
      // Any other first character is tried as a number, which also refuses stray ones such as the
      // ']' in "[1,]".
      ok = Number();
    }
    *out = t_.substr(start, i_ - start);
    return ok;
  }

  bool Array(int depth) {
    if (depth > kMaxDepth || !Eat('[')) return false;
    Space();
    if (Eat(']')) return true;
    for (;;) {
      Space();
      FlatObject::Kind k;
      std::string_view v;
      if (!Value(depth, &k, &v)) return false;
      Space();
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
    }
  }

  // An object at i_; its members go to *members when given (the top level).
  bool Object(int depth, std::vector<FlatObject::Member>* members) {
    if (depth > kMaxDepth || !Eat('{')) return false;
    Space();
    if (Eat('}')) return true;
    for (;;) {
      Space();
      FlatObject::Member m;
      if (!String(&m.key)) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      if (!Value(depth, &m.kind, &m.value)) return false;
      // Duplicate keys are all kept, in text order; Find decides between them.
      if (members) members->push_back(m);
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

size_t PlainPrefix(std::string_view s, bool html) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: printable is above 0x1F and below 0x7F as signed
  // bytes (bytes from 0x80 are negative).
  const __m128i above = _mm_set1_epi8(0x1F), below = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, above), _mm_cmplt_epi8(v, below));
    __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if (html) {
      bad = _mm_or_si128(
          bad, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(bad, ok)));
    // A set bit in mask is a plain byte, so the lowest zero bit is the first one that is not. With
    // mask 0xFFFB that is bit 2, and the result is i + 2.
    if (mask != 0xFFFF) return i + static_cast<size_t>(__builtin_ctz(~mask));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    uint64_t bad = (v & kHighs) | HasLess(v, 0x20) | HasByte(v, 0x7F) | HasByte(v, '"') | HasByte(v, '\\');
    if (html) bad |= HasByte(v, '<') | HasByte(v, '>') | HasByte(v, '&');
    // The word test does not say which byte failed, so the byte loop below finds it. That loop
    // also handles the last few bytes.
    if (bad) break;
  }
  while (i < n && Plain(static_cast<unsigned char>(p[i]), html)) ++i;
  return i;
}

// On failure members_ may still hold the members read before the error, so lookups mean something
// only after true.
bool FlatObject::Scan(std::string_view text) {
  members_.clear();
  Scanner s(text);
  s.Space();
  if (!s.Object(1, &members_)) return false;
  s.Space();
  return s.AtEnd();
}

const FlatObject::Member* FlatObject::Find(std::string_view key) const {
  // Searching from the end lets the last duplicate win: {"a":1,"a":2} gives 2. The returned
  // pointer is valid until the next Scan.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

std::optional<std::string_view> FlatObject::String(std::string_view key) const {
  const Member* m = Find(key);
  // A missing key and a value of another kind give the same empty result; there is no conversion
  // between kinds.
  if (!m || m->kind != Kind::kString) return std::nullopt;
  return m->value;
}

std::optional<double> FlatObject::Number(std::string_view key) const {
  const Member* m = Find(key);
  if (!m || m->kind != Kind::kNumber) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(m->value.data(), m->value.data() + m->value.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace tolvex::realtime
