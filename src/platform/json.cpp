// Reading JSON: Parse and ParseStrict, with the pass before the parser that
// bounds the nesting and mends or refuses text that is not UTF-8; the scan
// for keys an object holds twice; the element-by-element reader of a long
// list (json_select.h); and the typed reads of an object's members. Writing
// is in json_encode.cpp.
#include "platform/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <utility>
#include <vector>

#include "platform/json_select.h"
#include "platform/unicode.h"

namespace tolvex::json {

namespace {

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

}  // namespace tolvex::json
