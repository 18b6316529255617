/*
 * Turns the raw bytes of a document into plain text with a title and metadata, using one helper
 * for each supported MIME type. TextExtractor::Extract is the entry and picks the helper; PDF is
 * the one helper that can report an error. NormalizeWhitespace finishes the text of plain,
 * Markdown, HTML and PDF input, while CSV applies it before splitting lines. HTML is stripped with
 * RE2 patterns through ReplaceAll and Markdown with hand-written scanners through ApplyRule, and
 * in both the order of the rules shapes the result.
 */
#include "memory/extract.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pdf/text.h"
#include "platform/unicode.h"

namespace tolvex::memory {

using json::Json;

namespace {

// The budget of 64 << 20 is 67,108,864 bytes, which RE2 shares between a compiled pattern and its
// DFA caches; a search that runs out of it falls back to a slower method. With error logging off,
// a pattern that does not compile gives no message and matches nothing.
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
  // text is a view of *s, so *s must stay unchanged until the swap at the end; output goes to buf,
  // which is kept per thread so that concurrent calls do not share it.
  const re2::StringPiece text(*s);
  // Asks RE2 for no more than is needed: 1 entry for a pattern without groups, 2 for one with
  // groups. Fewer submatches let RE2 search faster.
  const int ngroups = std::min(re.NumberOfCapturingGroups(), 1) + 1;
  re2::StringPiece m[2];
  size_t pos = 0;
  bool any = false;
  // pos may equal the size, so an empty match at the very end is still tried. The end++ below then
  // carries pos past the size and ends the loop.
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
        // A group that took no part in the match has a null data pointer and adds nothing.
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
  // After an empty match at the end pos is one past the size, and the subtraction would wrap
  // around without this test.
  if (pos < text.size()) buf.append(text.data() + pos, text.size() - pos);
  // The swap hands over the result and leaves the old storage in buf for the next call.
  s->swap(buf);
}

// The limit counts bytes, not characters: 99 bytes pass, while 40 characters of three bytes each
// make 120 and give no title. Later lines are not tried.
std::string FirstLineTitle(const std::string& content) {
  size_t nl = content.find('\n');
  std::string first = unicode::TrimSpace(nl == std::string::npos ? content : content.substr(0, nl));
  if (!first.empty() && first.size() < 100) return first;
  return "";
}

// Also the fallback for JSON that does not parse. The title is read from the normalized text, so
// blank lines at the top do not hide it.
ExtractResult PlainText(std::string_view data) {
  ExtractResult r;
  r.content = NormalizeWhitespace(data);
  r.title = FirstLineTitle(r.content);
  r.metadata = std::make_shared<Json>(Json::object());
  return r;
}

ExtractResult Markdown(std::string_view data) {
  static const RE2 front_re(R"((?s)^(---\n(.+?)\n---\n))", Opts());
  ExtractResult r;
  r.metadata = std::make_shared<Json>(Json::object());
  // Line ends become LF here, which both the --- prefix test and front_re depend on.
  std::string text = NormalizeWhitespace(data);
  // A level-one heading wins; the title from the front matter is used when this comes back empty.
  r.title = MarkdownTitle(text);
  if (text.rfind("---\n", 0) == 0) {
    re2::StringPiece whole, block;
    if (RE2::PartialMatch(text, front_re, &whole, &block)) {
      // The block is copied because the matched pieces point into text, which is cut below. whole
      // spans the block with both of its --- lines, so erasing that length leaves the body.
      std::string b(block.data(), block.size());
      size_t pos = 0;
      while (pos <= b.size()) {
        size_t nl = b.find('\n', pos);
        std::string line = b.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // The split is at the first colon, so "time: 10:30" gives the key time and the value
        // 10:30. Lines without a colon are passed over, a repeated key keeps its last value, and
        // values are stored as strings.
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
  // Text that is not valid JSON is kept as plain text and not refused.
  if (!json::Parse(data, &v)) return PlainText(data);
  ExtractResult r;
  r.content = JSONToText(v, 0);
  r.metadata = std::make_shared<Json>(Json::object());
  // Just the top-level object can give a title. A title that is missing or not a string falls
  // through to name.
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
    // At the last line nl is npos and substr takes the rest. At least one line is pushed even for
    // empty input, so lines[0] below exists. The views point into text, which must not change
    // while they are in use.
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
  // Row numbers follow the line's place after the header, and blank lines are skipped but still
  // counted: a header, a row, a blank line and a row give Row 1 and Row 3.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (unicode::TrimSpace(lines[i]).empty()) continue;
    out += "Row " + std::to_string(i) + ":\n";
    auto fields = ParseCSVLine(lines[i]);
    for (size_t f = 0; f < fields.size(); ++f) {
      // A row longer than the header keeps its extra fields under a number: with two columns, the
      // third field is printed as "Column 3".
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
  // The title is read from the raw markup, since the tags that mark it are gone after
  // HTMLToPlainText.
  if (RE2::PartialMatch(re2::StringPiece(data.data(), data.size()), title_re, &t)) r.title = unicode::TrimSpace(t);
  r.content = HTMLToPlainText(data);
  return r;
}

Result<ExtractResult> PDF(std::string_view data) {
  auto text = pdf::ExtractPDFText(data);
  if (!text.ok()) return text.error();
  // Text made of white space alone is an error, so a scanned document does not pass as an empty
  // success.
  if (unicode::TrimSpace(*text).empty()) return Error::New("no text content found in PDF (may be scanned/image-based)");
  ExtractResult r;
  std::string_view rest = *text;
  // Unlike FirstLineTitle, this goes on past blank and overlong lines until one of 1 to 99 bytes
  // turns up. Without one the title stays empty.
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

// Turns CR LF and lone CR into LF, keeps at most two line feeds in a row and trims both ends.
// "a\r\n\r\n\r\nb" becomes "a\n\nb". Spaces inside lines stay, and a line of spaces starts the
// count of line feeds afresh.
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
      // The stretch may have ended the input, and s[i] is read next.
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
  // The loops above trim ASCII white space alone. A byte of 0x80 or more left at an edge may
  // belong to a Unicode space such as U+00A0, so just that case pays for the full trim.
  bool ascii_edges = (a == v.size() || static_cast<unsigned char>(v[a]) < 0x80) &&
                     (b == 0 || static_cast<unsigned char>(v[b - 1]) < 0x80);
  if (!ascii_edges) return unicode::TrimSpace(out);  // Unicode white space at an edge
  // The tail goes first, because erasing the front would shift the offset b.
  out.erase(b);
  out.erase(0, a);
  return out;
}

namespace {

// The markdown rules are fixed patterns that a direct scan matches exactly as
// the regular expressions they stand for (leftmost match, the same greedy
// choices, matches never empty), at a fraction of the cost on large
// documents:
//   fence      (?s)```.*?```            -> "[code block]"
//   code       `([^`]+)`                -> $1
//   heading    (?m)^#{1,6}\s+(.+)$      -> $1
//   bold       \*\*([^*]+)\*\*          -> $1      (and __([^_]+)__)
//   italic     \*([^*]+)\*              -> $1      (and _([^_]+)_)
//   image      !\[([^\]]*)\]\([^)]+\)   -> [image: $1]
//   link       \[([^\]]+)\]\([^)]+\)    -> $1
//   bullet     (?m)^[\*\-\+]\s+         -> "- "
//   numbered   (?m)^\d+\.\s+            -> "- "
// (\s is blank, tab, LF, form feed or CR; \d an ASCII digit; "." any byte but LF.)

struct Hit {
  // Offsets into the scanned text, each pair half open. Finders without a group set gs and ge to
  // 0, so their rules must call ApplyRule with group false.
  size_t start, end;  // the match
  size_t gs, ge;      // group 1
};

constexpr size_t npos = std::string_view::npos;

// Vertical tab is left out, as it is in RE2's \s.
bool IsSp(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Replaces every match that `find` reports by before + group + after.
template <class Find>
void ApplyRule(std::string* s, Find find, std::string_view before, bool group, std::string_view after) {
  thread_local std::string buf;
  const std::string_view t(*s);
  size_t pos = 0;
  bool any = false;
  Hit h;
  // find must report a match that is not empty and starts at or after pos. pos moves to its end,
  // so an empty match would loop forever; ReplaceAll has a step for that case and this function
  // has none. Replaced text is not scanned again within the same rule.
  while (pos < t.size() && find(t, pos, &h)) {
    if (!any) {
      buf.clear();
      buf.reserve(t.size());
      any = true;
    }
    buf.append(t.data() + pos, h.start - pos);
    buf.append(before);
    if (group) buf.append(t.data() + h.gs, h.ge - h.gs);
    buf.append(after);
    pos = h.end;
  }
  if (!any) return;
  buf.append(t.data() + pos, t.size() - pos);
  s->swap(buf);
}

bool FindFence(std::string_view t, size_t from, Hit* h) {
  size_t i = t.find("```", from);
  if (i == npos) return false;
  size_t j = t.find("```", i + 3);
  // With no closing fence after the first opening one, no later pair can exist either, so the
  // search stops and the text stays as it is.
  if (j == npos) return false;
  *h = {i, j + 3, 0, 0};
  return true;
}

// d([^d]+)d
auto Single(char d) {
  return [d](std::string_view t, size_t from, Hit* h) {
    size_t i = t.find(d, from);
    while (i != npos) {
      size_t j = t.find(d, i + 1);
      if (j == npos) return false;
      if (j > i + 1) {
        *h = {i, j + 1, i + 1, j};
        return true;
      }
      // Two delimiters side by side have no content, so the second is tried as an opening one. In
      // "**a*" the pair at 0 and 1 fails, then 1 and 3 match with the group "a".
      i = j;
    }
    return false;
  };
}

// dd([^d]+)dd
auto Double(char d) {
  const char pair[3] = {d, d, '\0'};
  return [d, p = std::string(pair)](std::string_view t, size_t from, Hit* h) {
    size_t i = t.find(p, from);
    while (i != npos) {
      // The group cannot contain d, so the next d must begin the closing pair or this opening
      // fails.
      size_t j = t.find(d, i + 2);
      if (j == npos) return false;
      if (j > i + 2 && j + 1 < t.size() && t[j + 1] == d) {
        *h = {i, j + 2, i + 2, j};
        return true;
      }
      // Moves on by one byte, not two, since pairs can overlap. In "***a**" the pair at 0 has no
      // content, and the pair at 1 matches up to 6, which leaves the first star in place.
      i = t.find(p, i + 1);
    }
    return false;
  };
}

// open + ([^\]]+ or *) + "](" + [^)]+ + ")"
auto Bracketed(std::string_view open, bool allow_empty) {
  // open is captured as a view, so the characters behind it must outlive the finder; the callers
  // pass literals. In "[a](u)" the group is 1 to 2 and the match is 0 to 6.
  return [open, allow_empty](std::string_view t, size_t from, Hit* h) {
    size_t i = t.find(open, from);
    while (i != npos) {
      size_t gs = i + open.size();
      size_t j = t.find(']', gs);
      if (j == npos) return false;
      if ((allow_empty || j > gs) && j + 1 < t.size() && t[j + 1] == '(') {
        size_t k = t.find(')', j + 2);
        if (k == npos) return false;
        // An empty target as in "[a]()" is no match, so the search goes on from the next opening.
        if (k > j + 2) {
          *h = {i, k + 1, gs, j};
          return true;
        }
      }
      i = t.find(open, i + 1);
    }
    return false;
  };
}

// Calls `at(line_start, hit)` for each line start at or after `from` until it
// reports a match.
template <class At>
bool FindAtLineStart(std::string_view t, size_t from, Hit* h, At at) {
  size_t l = from;
  // After a match that ended in mid-line, from is not a line start, so the rest of that line is
  // skipped. In "- - a" the second dash is therefore not taken as a bullet.
  if (l > 0 && t[l - 1] != '\n') {
    size_t nl = t.find('\n', l);
    if (nl == npos) return false;
    l = nl + 1;
  }
  while (l < t.size()) {
    if (at(l, h)) return true;
    size_t nl = t.find('\n', l);
    if (nl == npos) return false;
    l = nl + 1;
  }
  return false;
}

// ^#{1,max}\s+(.+)$
bool HeadingAt(std::string_view t, size_t l, size_t max_hashes, Hit* h) {
  size_t k = 0;
  while (l + k < t.size() && t[l + k] == '#') ++k;
  if (k < 1 || k > max_hashes || l + k >= t.size() || !IsSp(t[l + k])) return false;
  // For "## Hi" p is 2, q and gs are 3 and e is 5, so the group is "Hi". White space may include
  // line feeds, so a lone "#" takes the next line with text as its heading.
  size_t p = l + k, q = p;
  while (q < t.size() && IsSp(t[q])) ++q;
  size_t gs;
  if (q < t.size()) {
    gs = q;
  } else {
    // The white space runs to the end: (.+) takes its last byte that is no LF.
    gs = npos;
    // s stops above p because \s+ must keep at least one byte. "#" with two spaces gives the last
    // space as the group, while "#" with one space is no match.
    for (size_t s = t.size() - 1; s > p; --s)
      if (t[s] != '\n') {
        gs = s;
        break;
      }
    if (gs == npos) return false;
  }
  size_t e = t.find('\n', gs);
  if (e == npos) e = t.size();
  *h = {l, e, gs, e};
  return true;
}

bool FindHeading(std::string_view t, size_t from, Hit* h) {
  return FindAtLineStart(t, from, h, [&](size_t l, Hit* out) { return HeadingAt(t, l, 6, out); });
}

bool FindBullet(std::string_view t, size_t from, Hit* h) {
  return FindAtLineStart(t, from, h, [&](size_t l, Hit* out) {
    char c = t[l];
    // The bounds test comes before t[l + 1] is read; t[l] itself is in range because
    // FindAtLineStart passes starts below the size. "---" is no bullet, as its second byte is not
    // white space.
    if ((c != '*' && c != '-' && c != '+') || l + 1 >= t.size() || !IsSp(t[l + 1])) return false;
    size_t j = l + 1;
    while (j < t.size() && IsSp(t[j])) ++j;
    *out = {l, j, 0, 0};
    return true;
  });
}

bool FindNumbered(std::string_view t, size_t from, Hit* h) {
  return FindAtLineStart(t, from, h, [&](size_t l, Hit* out) {
    size_t j = l;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    // For "12. a" j stops at 2, the dot and the space are found, and the match ends at 4. "1.5"
    // fails because no white space follows the dot.
    if (j == l || j + 1 >= t.size() || t[j] != '.' || !IsSp(t[j + 1])) return false;
    size_t k = j + 1;
    while (k < t.size() && IsSp(t[k])) ++k;
    *out = {l, k, 0, 0};
    return true;
  });
}

}  // namespace

std::string MarkdownTitle(std::string_view text) {
  Hit h;
  // With max_hashes 1 a "##" line does not count, and the first "#" heading in the text is taken.
  // Markers inside it stay: "# **A**" gives "**A**".
  if (!FindAtLineStart(text, 0, &h, [&](size_t l, Hit* out) { return HeadingAt(text, l, 1, out); })) return "";
  return unicode::TrimSpace(text.substr(h.gs, h.ge - h.gs));
}

std::string MarkdownToPlainText(std::string_view s) {
  std::string t(s);
  // Fences go first, since the single backtick rule would otherwise pair up the backticks of the
  // fences.
  ApplyRule(&t, FindFence, "[code block]", false, "");
  ApplyRule(&t, Single('`'), "", true, "");
  ApplyRule(&t, FindHeading, "", true, "");
  // The double form has to run before the single one: Single on "**a**" would match the inner
  // stars and leave "*a*".
  ApplyRule(&t, Double('*'), "", true, "");
  ApplyRule(&t, Single('*'), "", true, "");
  ApplyRule(&t, Double('_'), "", true, "");
  ApplyRule(&t, Single('_'), "", true, "");
  // Images come before links, because the link rule would also match inside "![a](u)" and leave
  // "!a".
  ApplyRule(&t, Bracketed("![", true), "[image: ", true, "]");
  ApplyRule(&t, Bracketed("[", false), "", true, "");
  ApplyRule(&t, FindBullet, "- ", false, "");
  ApplyRule(&t, FindNumbered, "- ", false, "");
  return NormalizeWhitespace(t);
}

// Renders a value recursively, two spaces of indent per level, so depth must not be negative. The
// indent is put before keys and array positions, not before scalars.
std::string JSONToText(const Json& v, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return json::FormatVFloat(v.get<double>());
    case Json::value_t::object: {
      std::string out;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += '\n';
        first = false;
        std::string val = JSONToText(it.value(), depth + 1);
        // A value that spans lines starts on a line of its own: {"a":{"b":1,"c":2}} becomes "a:",
        // then "  b: 1" and "  c: 2". A nested object with one scalar field on one line stays
        // beside its key.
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
    default:
      return "";
  }
}

std::vector<std::string> ParseCSVLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    size_t start = i;
    char32_t c = unicode::DecodeRune(line, &i);
    // A quote switches the state and is not copied, so "a, b",c gives the fields a, b and c with
    // the first comma kept as data.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(unicode::TrimSpace(cur));
      cur.clear();
    } else {
      // Copies the source bytes and not the decoded character, so the field's text is carried over
      // unchanged.
      cur.append(line.substr(start, i - start));
    }
  }
  // The last field has no comma after it and is added here. An empty line thus gives one empty
  // field.
  out.push_back(unicode::TrimSpace(cur));
  return out;
}

std::string HTMLToPlainText(std::string_view s) {
  static const RE2 script(R"((?is)<script[^>]*>.*?</script>)", Opts());
  static const RE2 style(R"((?is)<style[^>]*>.*?</style>)", Opts());
  static const RE2 block(R"((?i)</(p|div|br|h[1-6]|li|tr)[^>]*>)", Opts());
  static const RE2 tag(R"(<[^>]+>)", Opts());
  std::string t(s);
  // Scripts and styles must go with their contents first; the general tag rule would remove just
  // the tags and leave the code in the text.
  ReplaceAll(&t, script, "");
  ReplaceAll(&t, style, "");
  // Closing block tags become line feeds before the general rule deletes the remaining tags, or
  // paragraphs would run together.
  ReplaceAll(&t, block, "\n");
  ReplaceAll(&t, tag, "");
  // Entities in one pass.
  std::string out;
  out.reserve(t.size());
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  // Decoding after the tags are gone keeps "&lt;b&gt;" as the text "<b>". One pass means that
  // output is not decoded again: "&amp;lt;" becomes "&lt;" and not "<". An entity outside the
  // table is copied byte by byte.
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

// The type is compared exactly, so the caller has to pass it in lower case and without parameters;
// "text/plain; charset=utf-8" is reported as unsupported.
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
