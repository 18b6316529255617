// Per-message tool selection and the tool manifest.
#include "tools/loader.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace tolvex::tools {

namespace {

// Each default stands in when the matching setting is zero or negative: LoadTools uses the tool
// count, LoadByBM25 the other two.
constexpr int kDefaultMaxTools = 15;
constexpr int kDefaultTopK = 5;
constexpr double kDefaultThreshold = 1.5;

// Eight bytes at a time: the texts are mostly ASCII English.
bool IsASCII(std::string_view s) {
  size_t i = 0;
  // Bytes are only OR-ed together and tested once at the end: a single byte with bit 7 set
  // anywhere leaves that bit set in its lane.
  uint64_t acc = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  // The tail lands in the lowest byte of acc, which the mask below covers as well.
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

// Lower-cases in place: ASCII directly, anything else through Unicode rules.
void LowerInPlace(std::string& s) {
  // The word loop below relies on this test. With bytes up to 0x7f the largest sum is 0x7f + 0x3f
  // = 0xbe, so no addition carries into the neighbouring byte; a byte of 0x80 or more could carry
  // and corrupt it.
  if (!IsASCII(s)) {
    s = unicode::ToLower(s);
    return;
  }
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Every byte is below 0x80: bit 7 of (b + 0x3f) says b >= 'A', bit 7 of
    // (b + 0x25) says b > 'Z'; where exactly one holds, set bit 5.
    uint64_t ge_a = w + 0x3f3f3f3f3f3f3f3fULL;
    // For 'A', 0x41 + 0x3f = 0x80 sets bit 7 while 0x41 + 0x25 = 0x66 does not, so it counts as
    // upper case. For '[', 0x5b + 0x25 = 0x80 sets both, and the XOR cancels them.
    uint64_t gt_z = w + 0x2525252525252525ULL;
    uint64_t upper = (ge_a ^ gt_z) & 0x8080808080808080ULL;
    // 0x80 shifted right by two is 0x20, the distance between 'A' and 'a'.
    w |= upper >> 2;
    std::memcpy(s.data() + i, &w, 8);
  }
  for (; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 'A' && b <= 'Z') s[i] = static_cast<char>(b + 32);
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  LowerInPlace(out);
  return out;
}

// A text in double quotes for messages (printable characters kept, the usual
// escapes otherwise).
std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = unicode::DecodeRune(s, &i);
    // U+FFFD can be a real character of the text or the decoder's sign for bad input. Only the
    // real one spans the three bytes EF BF BD; otherwise the raw byte is printed as a hex escape.
    if (c == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
          // The original bytes are copied, so a multi-byte character stays as it was instead of
          // being encoded again.
          out.append(s.substr(at, i - at));
        }
    }
  }
  return out + "\"";
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokens and the BM25 index

namespace {

struct TermBytes {
  bool table[256] = {};
  constexpr TermBytes() {
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
  }
};
constexpr TermBytes kTermBytes;

// The cast keeps the index within 0 to 255 where plain char is signed. Bytes of multi-byte
// characters are not in the table, so they separate terms: "café" yields "caf".
inline bool IsTermByte(char c) { return kTermBytes.table[static_cast<unsigned char>(c)]; }

// Calls f for every term (a run of a-z/0-9 longer than one byte) of a
// lower-cased text, in order.
template <class F>
void ForEachTerm(std::string_view lower, F&& f) {
  size_t i = 0, n = lower.size();
  while (i < n) {
    while (i < n && !IsTermByte(lower[i])) ++i;
    size_t start = i;
    while (i < n && IsTermByte(lower[i])) ++i;
    // The views passed to f point into the caller's text and are valid only as long as that text
    // is. One-byte runs are dropped, so "a b2 c" yields just "b2".
    if (i - start > 1) f(lower.substr(start, i - start));
  }
}

// The lower-cased document text: the name split at ':', '-' and '_', the
// description and the names of the schema's properties, joined by blanks.
std::string DocumentText(const ToolDefinition& def) {
  std::string text;
  text.reserve(def.name.size() + def.description.size() + 64);
  for (char c : def.name) text += (c == ':' || c == '-' || c == '_') ? ' ' : c;
  text += ' ';
  text += def.description;
  const Json& schema = SchemaOf(def);
  // A schema that is not an object, or has no "properties" object, adds nothing; the tool is still
  // indexed by name and description.
  if (schema.is_object()) {
    auto props = schema.find("properties");
    if (props != schema.end() && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        text += ' ';
        text += it.key();
      }
    }
  }
  LowerInPlace(text);
  return text;
}

}  // namespace

std::vector<std::string> Tokenize(std::string_view text) {
  std::string lower = Lower(text);
  std::vector<std::string> terms;
  // Each term is copied into a string because the views refer to the local lower-cased text, which
  // ends with this function.
  ForEachTerm(lower, [&](std::string_view t) { terms.emplace_back(t); });
  return terms;
}

// Makes one document per definition, even where names repeat, and counts its terms with the same
// ForEachTerm that Tokenize uses. Query and documents must be split alike, or terms would fail to
// match.
BM25Index BM25Index::FromTools(const std::vector<ToolDefinition>& tools) {
  BM25Index idx;
  idx.documents_.reserve(tools.size());
  double total = 0;
  for (const auto& def : tools) {
    ToolDocument doc;
    doc.tool_name = def.name;
    doc.text = DocumentText(def);
    ForEachTerm(doc.text, [&](std::string_view) { ++doc.length; });
    total += doc.length;
    idx.documents_.push_back(std::move(doc));
  }
  // An empty list gives an average of 0; the scoring code tests for that before dividing by it.
  idx.avg_doc_len_ = idx.documents_.empty() ? 0 : total / static_cast<double>(idx.documents_.size());
  return idx;
}

BM25Index BM25Index::FromRegistry(const Registry& registry) { return FromTools(registry.ListTools()); }

int BM25Index::TermFreq(const ToolDocument& doc, std::string_view term) {
  int tf = 0;
  ForEachTerm(doc.text, [&](std::string_view t) { tf += (t == term); });
  return tf;
}

int BM25Index::DocFreq(std::string_view term) const {
  int df = 0;
  for (const auto& doc : documents_) df += TermFreq(doc, term) > 0;
  return df;
}

// Sums the BM25 weight of each query term for one document, rescanning the texts through TermFreq
// and DocFreq. ScoreAll computes the same formula for the whole index in one pass, so a change to
// either must be made in both.
double BM25Index::Score(const std::vector<std::string>& query_terms, const ToolDocument& doc) const {
  const double n = static_cast<double>(documents_.size());
  double score = 0;
  for (const auto& term : query_terms) {
    int tf = TermFreq(doc, term);
    if (tf <= 0) continue;
    int df = DocFreq(term);
    if (df <= 0) continue;
    // The idf is not clamped: it is zero for a term in exactly half of the documents and negative
    // beyond that. With n = 10 and df = 6 it is ln(4.5/6.5) = -0.37, so very common terms lower
    // the score.
    double idf = std::log((n - df + 0.5) / (df + 0.5));
    double norm = avg_doc_len_ > 0 ? doc.length / avg_doc_len_ : 0;
    // More occurrences help less and less, and longer documents are damped. At average length with
    // k1 = 1.5, one occurrence multiplies the idf by 2.5/2.5 = 1 and two by 5/3.5 = 1.43.
    score += idf * tf * (k1_ + 1) / (tf + k1_ * (1 - b_ + b_ * norm));
  }
  return score;
}

std::vector<double> BM25Index::ScoreAll(const std::vector<std::string>& query_terms) const {
  // Distinct query terms, and which of them each query position refers to.
  std::vector<std::string_view> distinct;
  // For the query "read file read" distinct becomes {read, file} and slot_of {0, 1, 0}, so each
  // term is counted once but still scored per position.
  std::vector<size_t> slot_of;
  for (const auto& t : query_terms) {
    size_t k = 0;
    while (k < distinct.size() && distinct[k] != t) ++k;
    if (k == distinct.size()) distinct.push_back(t);
    slot_of.push_back(k);
  }
  const size_t nterms = distinct.size();
  // A token can only be a query term when its length and first byte are those
  // of one: a 64 x 256 bit filter spares most comparisons.
  std::vector<uint64_t> filter(256, 0);
  // Lengths of 63 and more share the last bit, which keeps the shift below 64. The filter may
  // therefore let a wrong token through, but it cannot reject a query term; the full comparison
  // further down decides.
  auto key = [](std::string_view t) {
    return std::pair<size_t, unsigned>{static_cast<unsigned char>(t[0]),
                                       static_cast<unsigned>(std::min<size_t>(t.size(), 63))};
  };
  for (auto t : distinct) {
    auto [first, len] = key(t);
    filter[first] |= uint64_t{1} << len;
  }

  const size_t ndocs = documents_.size();
  // A flat table with one row per document and one column per distinct term.
  std::vector<int> tf(ndocs * nterms, 0);
  std::vector<int> df(nterms, 0);
  for (size_t d = 0; d < ndocs; ++d) {
    // Needs at least one term, as the table would otherwise be empty; GetTopK returns before this
    // call when the query has none.
    int* row = &tf[d * nterms];
    ForEachTerm(documents_[d].text, [&](std::string_view tok) {
      auto [first, len] = key(tok);
      if (!((filter[first] >> len) & 1)) return;
      for (size_t k = 0; k < nterms; ++k) {
        if (distinct[k] == tok) {
          ++row[k];
          return;
        }
      }
    });
    // Adds at most one per document however often the term occurs. This has to be complete for all
    // documents before the idf values are computed, hence the second loop over them.
    for (size_t k = 0; k < nterms; ++k) df[k] += row[k] > 0;
  }

  const double n = static_cast<double>(ndocs);
  std::vector<double> idf(nterms);
  for (size_t k = 0; k < nterms; ++k) idf[k] = std::log((n - df[k] + 0.5) / (df[k] + 0.5));
  std::vector<double> scores(ndocs, 0.0);
  for (size_t d = 0; d < ndocs; ++d) {
    const int* row = &tf[d * nterms];
    double norm = avg_doc_len_ > 0 ? documents_[d].length / avg_doc_len_ : 0;
    double score = 0;
    for (size_t slot : slot_of) {  // repeats of a query term count each time
      int f = row[slot];
      if (f <= 0 || df[slot] <= 0) continue;
      score += idf[slot] * f * (k1_ + 1) / (f + k1_ * (1 - b_ + b_ * norm));
    }
    scores[d] = score;
  }
  return scores;
}

std::vector<ToolDefinition> BM25Index::GetTopK(std::string_view query, int k,
                                               const std::vector<ToolDefinition>& all_tools, double threshold) const {
  std::vector<std::string> terms = Tokenize(query);
  log::Printf("🔍 BM25 query terms: {}", json::FormatListV(terms));
  if (terms.empty()) {
    log::Print("🔍 BM25: no query terms after tokenization");
    return {};
  }
  // The names are borrowed from documents_, which stays unchanged during this const call.
  struct Scored {
    const std::string* name;
    double score;
  };
  std::vector<double> scores = ScoreAll(terms);
  std::vector<Scored> matched;
  for (size_t d = 0; d < documents_.size(); ++d) {
    // A document without a query term scores 0, so it would pass if the threshold were zero or
    // negative. LoadByBM25 always hands over a positive one.
    if (scores[d] >= threshold) matched.push_back({&documents_[d].tool_name, scores[d]});
  }
  log::Printf("🔍 BM25 matched {} tools (threshold={:.2f}):", matched.size(), threshold);
  for (size_t i = 0; i < matched.size() && i < 10; ++i) log::Printf("   {:.3f} {}", matched[i].score, *matched[i].name);

  // Best first; equal scores keep index order.
  std::stable_sort(matched.begin(), matched.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // The cut must follow the sort to keep the best hits. A negative k means no limit, and 0 keeps
  // nothing.
  if (k >= 0 && matched.size() > static_cast<size_t>(k)) matched.resize(static_cast<size_t>(k));

  std::vector<ToolDefinition> out;
  for (const auto& m : matched) {
    // The last definition of that name, as a map from name to definition gives it.
    for (auto it = all_tools.rbegin(); it != all_tools.rend(); ++it) {
      // A document whose name is absent from all_tools is dropped silently, so the result can hold
      // fewer than k tools.
      if (it->name == *m.name) {
        out.push_back(*it);
        break;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The loader

ToolLoader ToolLoader::WithTools(std::optional<LoaderSettings> settings, const std::vector<ToolDefinition>& tools) {
  ToolLoader l;
  l.settings_ = std::move(settings);
  // Only the "bm25" strategy pays for building an index; for the others bm25_ stays empty. The
  // test reads l.settings_ because the parameter has been moved from.
  if (l.settings_ && l.settings_->strategy == "bm25") {
    l.bm25_ = BM25Index::FromTools(tools);
    log::Printf("🔍 BM25 index built with {} tools (including MCP)", tools.size());
  }
  return l;
}

ToolLoader ToolLoader::WithRegistry(std::optional<LoaderSettings> settings, const Registry* registry) {
  ToolLoader l;
  l.settings_ = std::move(settings);
  l.registry_ = registry;
  if (l.settings_ && l.settings_->strategy == "bm25" && registry) l.bm25_ = BM25Index::FromRegistry(*registry);
  return l;
}

namespace {

// Binary search for the first entry whose name is not less than key; correct only on the
// name-sorted list that LoadTools prepares.
auto LowerBound(const std::vector<std::pair<std::string_view, const ToolDefinition*>>& available,
                std::string_view key) {
  return std::lower_bound(available.begin(), available.end(), key,
                          [](const auto& entry, std::string_view k) { return entry.first < k; });
}

}  // namespace

// Resolves one configured entry. An exact name wins first, even one containing '*'; an entry
// without a star must match exactly. Otherwise one trailing star is removed and the rest is a
// literal prefix: "fs_*" selects fs_read and fs_write, and "*" has an empty prefix and selects
// everything.
std::vector<const ToolDefinition*> ToolLoader::ExpandGlob(std::string_view pattern, const Available& available) const {
  auto exact = LowerBound(available, pattern);
  if (exact != available.end() && exact->first == pattern) return {exact->second};
  if (pattern.find('*') == std::string_view::npos) return {};
  std::string_view prefix = pattern;
  if (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
  std::vector<const ToolDefinition*> out;
  // Sorted by name: the matches form one run starting at the prefix.
  for (auto it = LowerBound(available, prefix); it != available.end(); ++it) {
    if (it->first.substr(0, prefix.size()) != prefix) break;
    out.push_back(it->second);
  }
  return out;
}

std::string NormalizeRE2Pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Skip escaped characters so that "\(?<" stays as it is.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += pattern[i];
      out += pattern[++i];
      continue;
    }
    // "(?<=" and "(?<!" start lookbehinds rather than named groups, so they are left alone. A
    // group already written as "(?P<" does not match this test and passes through unchanged.
    if (pattern.compare(i, 3, "(?<") == 0 && i + 3 < pattern.size() && pattern[i + 3] != '=' && pattern[i + 3] != '!') {
      out += "(?P<";
      // Together with the loop's own increment this steps over the three bytes of "(?<".
      i += 2;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

std::vector<const ToolDefinition*> ToolLoader::LoadByRegex(std::string_view message, const Available& available) const {
  std::vector<const ToolDefinition*> out;
  if (!settings_ || !settings_->regex) return out;
  RE2::Options opts;
  // RE2 would otherwise write its own message for a bad pattern; the error is reported through the
  // log call below instead.
  opts.set_log_errors(false);
  for (const auto& rule : settings_->regex->rules) {
    RE2 re(NormalizeRE2Pattern(rule.pattern), opts);
    if (!re.ok()) {
      log::Printf("⚠️  Invalid regex pattern: {}, error: {}", rule.pattern, re.error());
      // A broken pattern disables only its own rule; later rules still run.
      continue;
    }
    // The match may start anywhere in the message; a rule that needs the whole text must anchor
    // itself with ^ and $.
    if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), re)) continue;
    for (const auto& entry : rule.tools) {
      for (const auto* def : ExpandGlob(entry, available)) {
        // Comparing pointers is enough to find duplicates, since available holds a single
        // definition per name.
        if (std::find(out.begin(), out.end(), def) == out.end()) out.push_back(def);
      }
    }
  }
  return out;
}

std::vector<const ToolDefinition*> ToolLoader::LoadByKeyword(std::string_view message,
                                                             const Available& available) const {
  std::vector<const ToolDefinition*> out;
  if (!settings_ || !settings_->keyword) return out;
  std::string lower = Lower(message);
  for (const auto& rule : settings_->keyword->rules) {
    bool fires = false;
    for (const auto& kw : rule.keywords) {
      // This is a substring test, not a word test: the keyword "cat" also fires on "category".
      // Both sides are lower-cased, so case does not matter.
      if (lower.find(Lower(kw)) != std::string::npos) {
        fires = true;
        break;
      }
    }
    if (!fires) continue;
    for (const auto& entry : rule.tools) {
      for (const auto* def : ExpandGlob(entry, available)) {
        if (std::find(out.begin(), out.end(), def) == out.end()) out.push_back(def);
      }
    }
  }
  return out;
}

std::vector<ToolDefinition> ToolLoader::LoadByBM25(std::string_view message,
                                                   const std::vector<ToolDefinition>& all) const {
  if (!bm25_) {
    log::Print("🔍 BM25: index is nil");
    return {};
  }
  int top_k = kDefaultTopK;
  double threshold = kDefaultThreshold;
  if (settings_ && settings_->bm25) {
    // The limit is applied while the value is still 64 bits wide, so a huge setting cannot turn
    // into a negative int, which GetTopK would read as "no limit".
    if (settings_->bm25->top_k > 0) top_k = static_cast<int>(std::min<int64_t>(settings_->bm25->top_k, INT32_MAX));
    double t = settings_->bm25->threshold;
    if (t > 0 && !std::isnan(t)) threshold = t;
  }
  log::Printf("🔍 BM25 search: query={}, topK={}, threshold={:.2f}", Quote(message), top_k, threshold);
  auto hits = bm25_->GetTopK(message, top_k, all, threshold);
  log::Printf("🔍 BM25 results: {} tools matched", hits.size());
  return hits;
}

std::vector<ToolDefinition> ToolLoader::LoadTools(std::string_view message,
                                                  const std::vector<ToolDefinition>& all_tools) const {
  if (!settings_ || settings_->mode != "on_demand") return all_tools;

  // The entries borrow names and addresses from all_tools, so that vector must not change during
  // the call.
  Available available;
  available.reserve(all_tools.size());
  for (const auto& def : all_tools) available.emplace_back(def.name, &def);
  // By name; among equal names the later definition wins.
  std::stable_sort(available.begin(), available.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  {
    Available unique;
    unique.reserve(available.size());
    for (const auto& e : available) {
      if (!unique.empty() && unique.back().first == e.first) {
        // The stable sort left equal names in list order, so overwriting the kept entry leaves the
        // last definition.
        unique.back() = e;
      } else {
        unique.push_back(e);
      }
    }
    available.swap(unique);
  }

  // Keyed by name, so a tool chosen both by always_load and by the strategy appears once, and the
  // result comes out in name order.
  std::map<std::string_view, const ToolDefinition*> selected;
  auto select = [&](const ToolDefinition* def) { selected[def->name] = def; };
  for (const auto& entry : settings_->always_load) {
    for (const auto* def : ExpandGlob(entry, available)) select(def);
  }

  // Declared outside the branch because selected holds pointers into this vector until the
  // definitions are copied out at the end.
  std::vector<ToolDefinition> bm25_hits;
  const std::string& strategy = settings_->strategy;
  if (strategy == "regex") {
    for (const auto* def : LoadByRegex(message, available)) select(def);
  } else if (strategy == "keyword") {
    for (const auto* def : LoadByKeyword(message, available)) select(def);
  } else if (strategy == "bm25") {
    bm25_hits = LoadByBM25(message, all_tools);
    for (const auto& def : bm25_hits) select(&def);
  } else {
    log::Printf("⚠️  Unknown tool loading strategy: {}, falling back to full", strategy);
    // The whole list is returned here: always_load selections and the max_tools limit have no
    // effect in this case.
    return all_tools;
  }

  // The limit counts always_load tools too and cuts in name order, not by score: with a limit of
  // 2, selected tools a, b and c give a and b.
  size_t max_tools = settings_->max_tools > 0 ? static_cast<size_t>(settings_->max_tools) : kDefaultMaxTools;
  std::vector<ToolDefinition> out;
  for (const auto& [name, def] : selected) {
    if (out.size() >= max_tools) break;
    out.push_back(*def);
  }
  log::Printf("🔧 Tool loading: mode={}, strategy={}, loaded={}/{} tools", settings_->mode, strategy, out.size(),
              all_tools.size());
  return out;
}

std::vector<ToolDefinition> LoadToolsWithSettings(const std::optional<LoaderSettings>& settings,
                                                  std::string_view message, const std::vector<ToolDefinition>& tools) {
  if (!settings || settings->mode.empty() || settings->mode == "full") return tools;
  return ToolLoader::WithTools(settings, tools).LoadTools(message, tools);
}

std::vector<ToolDefinition> LoadToolsForMessage(std::string_view message, const std::vector<ToolDefinition>& tools) {
  auto llm = config::GetConfig().LLMSnapshot();
  return LoadToolsWithSettings(llm->tool_loading, message, tools);
}

// ---------------------------------------------------------------------------
// Manifest

std::string ExtractFirstSentence(std::string_view d) {
  size_t i = 0;
  while (i < d.size()) {
    size_t at = i;
    char32_t c;
    unsigned char b = static_cast<unsigned char>(d[i]);
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      c = unicode::DecodeRune(d, &i);
    }
    // The terminator is left out, and any '.' counts, even inside a number: "Reads v1.5 files"
    // gives "Reads v1". The position test skips a terminator at the very start, which would give
    // an empty sentence.
    if ((c == '.' || c == '?' || c == '\n') && at > 0) return std::string(d.substr(0, at));
    if (at > 100) {
      // Looks back for the last blank so that no word is cut. Stopping at 51 keeps at least that
      // many bytes and also keeps the unsigned j from wrapping below zero.
      for (size_t j = at; j >= 51; --j) {
        if (d[j] == ' ') return std::string(d.substr(0, j)) + "...";
      }
      return std::string(d.substr(0, 100)) + "...";
    }
  }
  return std::string(d);
}

std::string GenerateToolManifest(const std::vector<ToolDefinition>& tools) {
  std::string out;
  for (const auto& t : tools) {
    out += "- **";
    out += t.name;
    out += "**: ";
    out += ExtractFirstSentence(t.description);
    out += '\n';
  }
  return out;
}

}  // namespace tolvex::tools
