// The rows a query returns (db.h, Row): their columns read as integers,
// reals and texts the way SQLite converts them.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db_internal.h"

namespace tolvex::db {

namespace {

// Text to integer the way SQLite casts: leading blanks, optional sign, the
// longest run of digits; a real-looking prefix ("3.9e2") is read as a real
// and truncated; no number at all gives 0.
int64_t TextToInt(const std::string& s) {
  const char* p = s.c_str();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(p, &end);
  if (end == p) return 0;
  // Prefer an exact integer parse when the prefix is integral.
  char* iend = nullptr;
  errno = 0;
  long long v = std::strtoll(p, &iend, 10);
  if (iend == end && errno == 0) return v;
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

double TextToDouble(const std::string& s) {
  const char* p = s.c_str();
  char* end = nullptr;
  double d = std::strtod(p, &end);
  if (end == p) return 0;
  return d;
}

// A real as SQLite writes it ("%!.15g": always with a decimal point).
std::string RealToText(double d) {
  if (std::isnan(d)) return "";
  if (std::isinf(d)) return d > 0 ? "Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  std::string s(buf);
  if (s.find_first_of(".") != std::string::npos) return s;
  size_t e = s.find('e');
  if (e == std::string::npos) return s + ".0";
  return s.substr(0, e) + ".0" + s.substr(e);
}

}  // namespace

int64_t Row::Int(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) {
    if (std::isnan(*p)) return 0;
    if (*p >= 9223372036854775807.0) return INT64_MAX;
    if (*p <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(*p);
  }
  if (auto p = std::get_if<std::string>(&v)) return TextToInt(*p);
  if (auto p = std::get_if<Blob>(&v)) return TextToInt(p->bytes);
  return 0;
}

double Row::Double(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return TextToDouble(*p);
  if (auto p = std::get_if<Blob>(&v)) return TextToDouble(p->bytes);
  return 0;
}

std::string Row::Text(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<Blob>(&v)) return p->bytes;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return RealToText(*p);
  return "";
}

std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::string Row::BlobBytes(size_t i) const { return Text(i); }

int Row::Index(std::string_view name) const {
  if (!names_) return -1;
  for (size_t i = 0; i < names_->size(); ++i) {
    if (IEquals((*names_)[i], name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tolvex::db
