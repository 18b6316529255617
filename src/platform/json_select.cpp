#include "platform/json_select.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvex::json {

namespace {

// Reads the text one byte at a time over the reader's chunks.
class Source {
 public:
  explicit Source(const std::function<bool(std::string*)>& next) : next_(next) {}
  // The next byte, or -1 at the end.
  int Peek() {
    while (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (done_ || !next_(&buf_)) {
        done_ = true;
        buf_.clear();
        return -1;
      }
    }
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int Get() {
    int c = Peek();
    if (c >= 0) {
      ++pos_;
      if (sink_) sink_->push_back(static_cast<char>(c));
    }
    return c;
  }
  void SkipSpace() {
    for (int c = Peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = Peek()) Get();
  }
  // While set, every byte read is also appended here.
  void CopyTo(std::string* sink) { sink_ = sink; }

 private:
  const std::function<bool(std::string*)>& next_;
  std::string buf_;
  size_t pos_ = 0;
  bool done_ = false;
  std::string* sink_ = nullptr;
};

// Reads past a string whose opening quote was read.
bool SkipString(Source& s) {
  for (;;) {
    int c = s.Get();
    if (c < 0) return false;
    if (c == '"') return true;
    if (c == '\\' && s.Get() < 0) return false;
  }
}

// Reads past one value (its text is checked only for balance: the members
// kept are parsed in full afterwards).
bool SkipValue(Source& s) {
  s.SkipSpace();
  int c = s.Peek();
  if (c == '"') {
    s.Get();
    return SkipString(s);
  }
  if (c == '{' || c == '[') {
    std::vector<char> open;
    do {
      c = s.Get();
      if (c < 0) return false;
      if (c == '"') {
        if (!SkipString(s)) return false;
      } else if (c == '{' || c == '[') {
        open.push_back(static_cast<char>(c));
      } else if (c == '}' || c == ']') {
        if (open.empty() || (open.back() == '{') != (c == '}')) return false;
        open.pop_back();
      }
    } while (!open.empty());
    return true;
  }
  // A number or a literal: up to the next delimiter.
  bool any = false;
  for (c = s.Peek(); c >= 0 && c != ',' && c != '}' && c != ']' && c != ' ' && c != '\t' && c != '\n' && c != '\r';
       c = s.Peek()) {
    s.Get();
    any = true;
  }
  return any;
}

bool Fail(std::string* err, const char* why) {
  if (err) *err = why;
  return false;
}

}  // namespace

bool ParseMembers(const std::function<bool(std::string*)>& next, std::initializer_list<std::string_view> keep,
                  Json* out, std::string* err) {
  std::vector<std::string_view> names(keep);
  Source s(next);
  s.SkipSpace();
  if (s.Get() != '{') return Fail(err, "not a JSON object");
  // The kept members as one small object text, parsed at the end.
  std::string kept = "{";
  s.SkipSpace();
  if (s.Peek() == '}') {
    s.Get();
  } else {
    for (;;) {
      s.SkipSpace();
      if (s.Peek() != '"') return Fail(err, "invalid object key");
      std::string key;
      s.CopyTo(&key);
      s.Get();
      bool key_ok = SkipString(s);
      s.CopyTo(nullptr);
      if (!key_ok || key.size() > 4096) return Fail(err, "invalid object key");
      Json name;
      if (!Parse(key, &name) || !name.is_string()) return Fail(err, "invalid object key");
      s.SkipSpace();
      if (s.Get() != ':') return Fail(err, "expected ':'");
      s.SkipSpace();
      const auto& n = name.get_ref<const std::string&>();
      bool wanted = std::find(names.begin(), names.end(), std::string_view(n)) != names.end();
      if (wanted) {
        if (kept.size() > 1) kept += ',';
        kept += key;
        kept += ':';
        s.CopyTo(&kept);
      }
      bool value_ok = SkipValue(s);
      s.CopyTo(nullptr);
      if (!value_ok) return Fail(err, "invalid value");
      s.SkipSpace();
      int c = s.Get();
      if (c == '}') break;
      if (c != ',') return Fail(err, "expected ',' or '}'");
    }
  }
  s.SkipSpace();
  if (s.Peek() >= 0) return Fail(err, "text after the object");
  kept += '}';
  Json parsed;
  if (!Parse(kept, &parsed, err)) return false;
  if (out) *out = std::move(parsed);
  return true;
}

}  // namespace tolvex::json
