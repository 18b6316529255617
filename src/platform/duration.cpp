// Durations: parsing and writing texts such as "1h30m", "500ms", "1.5s".
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/timefmt.h"

namespace tolvex {

namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1000000000;

// The text quoted for an error message: in double quotes, with quotes and
// backslashes escaped and non-ASCII and control bytes as \xNN.
std::string QuoteDuration(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Zero means an unknown unit, which ParseDuration reports. Matching is case-sensitive, and
// microseconds may be spelled with u, the micro sign (U+00B5) or the Greek mu (U+03BC).
int64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return kNanosPerSecond;
  if (u == "m") return 60 * kNanosPerSecond;
  if (u == "h") return 3600 * kNanosPerSecond;
  return 0;
}

// Writes the fraction of v/10**prec into the tail of buf[0:w) (".12345"),
// without trailing zeros or the point when it is all zero; returns the new
// start and v/10**prec.
int FmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come out lowest first, so nothing is written until the first non-zero one: v = 1500
    // with prec 3 skips two zeros, writes ".5" and leaves 1 in *rest.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Sums number-and-unit pairs as an unsigned magnitude and applies the sign last: "1h30m" adds 3600
// s and 1800 s.
Result<nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + QuoteDuration(orig)); };
  // 2^63 is one more than int64_t can hold, but it is the magnitude of its lowest value, so it has
  // to stay allowed until the sign is applied.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero may stand without a unit, also as "+0" or "-0" since the sign is gone by now; "0.0" still
  // needs one.
  if (s == "0") return nanoseconds{0};
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // [0-9]*
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap around uint64_t.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // (\.[0-9]*)?
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits beyond what f can hold are consumed but dropped; scale stops growing
        // with f, so the value loses precision instead of failing.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // ".5s" and "1.s" pass; a point with no digit on either side does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs to the next digit or point, so "1h-30m" yields the unknown unit "h-".
    if (u == 0) return Error::New("time: missing unit in duration " + QuoteDuration(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    int64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Error::New("time: unknown unit " + QuoteDuration(unit_text) + " in duration " + QuoteDuration(orig));
    }
    if (v > kLimit / uint64_t(unit)) return invalid();
    v *= uint64_t(unit);
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour. The cast
      // drops any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Returns before the check below because a magnitude of exactly 2^63 is valid only when
  // negative.
  if (neg) return nanoseconds{static_cast<int64_t>(0 - d)};
  if (d > kLimit - 1) return invalid();
  return nanoseconds{static_cast<int64_t>(d)};
}

// Fills buf from its end backwards, so the parts are produced in reverse order: unit, fraction,
// whole number, sign.
std::string FormatDuration(nanoseconds dur) {
  char buf[32];
  int w = sizeof buf;
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Negating the unsigned copy also works for the lowest int64_t, whose magnitude a signed
  // negation could not hold.
  if (neg) u = 0 - u;
  if (u < uint64_t(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before the "s" for the unit's prefix, or for the digit of "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;  // two bytes for U+00B5
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // 1500 ns has prec 3 here and gives "1.5µs".
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // Seconds are written even when zero, and minutes whenever hours are: 3600 s reads "1h0m0s".
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tolvex
