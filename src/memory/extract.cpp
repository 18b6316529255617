#include "memory/extract.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pdf/text.h"
#include "platform/unicode.h"

namespace tolvex::memory {

using json::Json;

namespace {

RE2::Options Opts() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

// Replaces every match of `re` in *s by `rewrite`, where "\\1" stands for the
// first group (the only reference the rules use). The result is built in a
// reused buffer; a text without a match is left untouched.
void ReplaceAll(std::string* s, const RE2& re, std::string_view rewrite) {
  thread_local std::string buf;
  const re2::StringPiece text(*s);
  const int ngroups = std::min(re.NumberOfCapturingGroups(), 1) + 1;
  re2::StringPiece m[2];
  size_t pos = 0;
  bool any = false;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, ngroups)) {
    if (!any) {
      buf.clear();
      buf.reserve(s->size());
      any = true;
    }
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    buf.append(text.data() + pos, start - pos);
    for (size_t i = 0; i < rewrite.size(); ++i) {
      if (rewrite[i] == '\\' && i + 1 < rewrite.size() && rewrite[i + 1] == '1') {
        if (ngroups > 1 && m[1].data()) buf.append(m[1].data(), m[1].size());
        ++i;
      } else {
        buf += rewrite[i];
      }
    }
    size_t end = start + m[0].size();
    if (end == start) {  // an empty match: step over one byte
      if (end < text.size()) buf += text[end];
      end++;
    }
    pos = end;
  }
  if (!any) return;
  if (pos < text.size()) buf.append(text.data() + pos, text.size() - pos);
  s->swap(buf);
}

std::string FirstLineTitle(const std::string& content) {
  size_t nl = content.find('\n');
  std::string first = unicode::TrimSpace(nl == std::string::npos ? content : content.substr(0, nl));
  if (!first.empty() && first.size() < 100) return first;
  return "";
}

ExtractResult PlainText(std::string_view data) {
  ExtractResult r;
  r.content = NormalizeWhitespace(data);
  r.title = FirstLineTitle(r.content);
  r.metadata = std::make_shared<Json>(Json::object());
  return r;
}

ExtractResult Markdown(std::string_view data) {
  static const RE2 title_re(R"((?m)^#\s+(.+)$)", Opts());
  static const RE2 front_re(R"((?s)^(---\n(.+?)\n---\n))", Opts());
  ExtractResult r;
  r.metadata = std::make_shared<Json>(Json::object());
  std::string text = NormalizeWhitespace(data);
  std::string t;
  if (RE2::PartialMatch(text, title_re, &t)) r.title = unicode::TrimSpace(t);
  if (text.rfind("---\n", 0) == 0) {
    re2::StringPiece whole, block;
    if (RE2::PartialMatch(text, front_re, &whole, &block)) {
      std::string b(block.data(), block.size());
      size_t pos = 0;
      while (pos <= b.size()) {
        size_t nl = b.find('\n', pos);
        std::string line = b.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string k = unicode::TrimSpace(line.substr(0, colon));
          std::string v = unicode::TrimSpace(line.substr(colon + 1));
          (*r.metadata)[k] = v;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      if (r.title.empty()) {
        auto it = r.metadata->find("title");
        if (it != r.metadata->end() && it->is_string()) r.title = it->get<std::string>();
      }
      text.erase(0, whole.size());
    }
  }
  r.content = MarkdownToPlainText(text);
  return r;
}

ExtractResult JSONDoc(std::string_view data) {
  Json v;
  if (!json::Parse(data, &v)) return PlainText(data);
  ExtractResult r;
  r.content = JSONToText(v, 0);
  r.metadata = std::make_shared<Json>(Json::object());
  if (v.is_object()) {
    auto t = v.find("title");
    auto n = v.find("name");
    if (t != v.end() && t->is_string())
      r.title = t->get<std::string>();
    else if (n != v.end() && n->is_string())
      r.title = n->get<std::string>();
  }
  return r;
}

ExtractResult CSV(std::string_view data) {
  std::string text = NormalizeWhitespace(data);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string> cols = ParseCSVLine(lines[0]);
  std::string out = "Columns: ";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += cols[i];
  }
  out += "\n\n";
  for (size_t i = 1; i < lines.size(); ++i) {
    if (unicode::TrimSpace(lines[i]).empty()) continue;
    out += "Row " + std::to_string(i) + ":\n";
    auto fields = ParseCSVLine(lines[i]);
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f < cols.size())
        out += "  " + cols[f] + ": " + fields[f] + "\n";
      else
        out += "  Column " + std::to_string(f + 1) + ": " + fields[f] + "\n";
    }
    out += "\n";
  }
  ExtractResult r;
  r.content = std::move(out);
  r.metadata = std::make_shared<Json>(Json::object());
  (*r.metadata)["columns"] = cols;
  (*r.metadata)["row_count"] = static_cast<int64_t>(lines.size() - 1);
  return r;
}

ExtractResult HTML(std::string_view data) {
  static const RE2 title_re(R"((?i)<title[^>]*>([^<]+)</title>)", Opts());
  ExtractResult r;
  r.metadata = std::make_shared<Json>(Json::object());
  std::string t;
  if (RE2::PartialMatch(re2::StringPiece(data.data(), data.size()), title_re, &t)) r.title = unicode::TrimSpace(t);
  r.content = HTMLToPlainText(data);
  return r;
}

Result<ExtractResult> PDF(std::string_view data) {
  auto text = pdf::ExtractPDFText(data);
  if (!text.ok()) return text.error();
  if (unicode::TrimSpace(*text).empty())
    return Error::New("no text content found in PDF (may be scanned/image-based)");
  ExtractResult r;
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string line = unicode::TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line.size() < 100) {
      r.title = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  r.content = NormalizeWhitespace(*text);
  r.metadata = std::make_shared<Json>(Json::object());
  (*r.metadata)["format"] = "pdf";
  return r;
}

}  // namespace

std::string NormalizeWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // line feeds in a row so far
  size_t i = 0;
  while (i < s.size()) {
    // Copy the stretch up to the next line break in one go.
    size_t j = i;
    while (j < s.size() && s[j] != '\n' && s[j] != '\r') ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      run = 0;
      i = j;
      if (i >= s.size()) break;
    }
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;  // CR LF: one LF
    if (++run <= 2) out += '\n';
    ++i;
  }
  // Trim in place.
  std::string_view v = out;
  size_t a = 0, b = v.size();
  while (a < b && (v[a] == ' ' || v[a] == '\t' || v[a] == '\n' || v[a] == '\v' || v[a] == '\f' || v[a] == '\r')) ++a;
  while (b > a && (v[b - 1] == ' ' || v[b - 1] == '\t' || v[b - 1] == '\n' || v[b - 1] == '\v' || v[b - 1] == '\f' ||
                   v[b - 1] == '\r'))
    --b;
  bool ascii_edges = (a == v.size() || static_cast<unsigned char>(v[a]) < 0x80) &&
                     (b == 0 || static_cast<unsigned char>(v[b - 1]) < 0x80);
  if (!ascii_edges) return unicode::TrimSpace(out);  // Unicode white space at an edge
  out.erase(b);
  out.erase(0, a);
  return out;
}

std::string MarkdownToPlainText(std::string_view s) {
  static const RE2 fence(R"((?s)```.*?```)", Opts());
  static const RE2 inline_code("`([^`]+)`", Opts());
  static const RE2 heading(R"((?m)^#{1,6}\s+(.+)$)", Opts());
  static const RE2 bold(R"(\*\*([^*]+)\*\*)", Opts());
  static const RE2 italic(R"(\*([^*]+)\*)", Opts());
  static const RE2 bold_u(R"(__([^_]+)__)", Opts());
  static const RE2 italic_u(R"(_([^_]+)_)", Opts());
  static const RE2 image(R"(!\[([^\]]*)\]\([^)]+\))", Opts());
  static const RE2 link(R"(\[([^\]]+)\]\([^)]+\))", Opts());
  static const RE2 bullet(R"((?m)^[\*\-\+]\s+)", Opts());
  static const RE2 numbered(R"((?m)^\d+\.\s+)", Opts());
  std::string t(s);
  // Each rule runs only when its marker character occurs at all.
  auto has = [&](char c) { return t.find(c) != std::string::npos; };
  if (has('`')) {
    ReplaceAll(&t, fence, "[code block]");
    ReplaceAll(&t, inline_code, "\\1");
  }
  if (has('#')) ReplaceAll(&t, heading, "\\1");
  if (has('*')) {
    ReplaceAll(&t, bold, "\\1");
    ReplaceAll(&t, italic, "\\1");
  }
  if (has('_')) {
    ReplaceAll(&t, bold_u, "\\1");
    ReplaceAll(&t, italic_u, "\\1");
  }
  if (has('[')) {
    ReplaceAll(&t, image, "[image: \\1]");
    ReplaceAll(&t, link, "\\1");
  }
  ReplaceAll(&t, bullet, "- ");
  ReplaceAll(&t, numbered, "- ");
  return NormalizeWhitespace(t);
}

std::string JSONToText(const Json& v, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return json::FormatVFloat(v.get<double>());
    case Json::value_t::object: {
      std::string out;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += '\n';
        first = false;
        std::string val = JSONToText(it.value(), depth + 1);
        out += indent + it.key() + (val.find('\n') == std::string::npos ? ": " : ":\n") + val;
      }
      return out;
    }
    case Json::value_t::array: {
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += '\n';
        out += indent + "[" + std::to_string(i) + "] " + JSONToText(v[i], depth + 1);
      }
      return out;
    }
    default: return "";
  }
}

std::vector<std::string> ParseCSVLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    size_t start = i;
    char32_t c = unicode::DecodeRune(line, &i);
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(unicode::TrimSpace(cur));
      cur.clear();
    } else {
      cur.append(line.substr(start, i - start));
    }
  }
  out.push_back(unicode::TrimSpace(cur));
  return out;
}

std::string HTMLToPlainText(std::string_view s) {
  static const RE2 script(R"((?is)<script[^>]*>.*?</script>)", Opts());
  static const RE2 style(R"((?is)<style[^>]*>.*?</style>)", Opts());
  static const RE2 block(R"((?i)</(p|div|br|h[1-6]|li|tr)[^>]*>)", Opts());
  static const RE2 tag(R"(<[^>]+>)", Opts());
  std::string t(s);
  ReplaceAll(&t, script, "");
  ReplaceAll(&t, style, "");
  ReplaceAll(&t, block, "\n");
  ReplaceAll(&t, tag, "");
  // Entities in one pass.
  std::string out;
  out.reserve(t.size());
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '&') {
      bool done = false;
      for (const auto& [from, to] : kEntities) {
        if (t.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += t[i++];
  }
  return NormalizeWhitespace(out);
}

Result<ExtractResult> TextExtractor::Extract(std::string_view data, std::string_view mime) const {
  if (mime == "text/plain") return PlainText(data);
  if (mime == "text/markdown") return Markdown(data);
  if (mime == "application/json") return JSONDoc(data);
  if (mime == "text/csv") return CSV(data);
  if (mime == "text/html") return HTML(data);
  if (mime == "application/pdf") return PDF(data);
  return Error::New("unsupported MIME type: " + std::string(mime));
}

}  // namespace tolvex::memory
