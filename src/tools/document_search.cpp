// document_search: a search over six made-up documents with a deep input schema.
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>

#include "platform/log.h"
#include "platform/timefmt.h"
#include "platform/unicode.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tolvex::tools {

namespace {

using std::chrono::hours;

// Answers a search call from a small fixed set of sample documents that is rebuilt, with fresh
// dates, on each call. The input is read leniently: a part that is missing or of the wrong kind
// sets no condition. A document must pass the query and all given filters; the survivors are then
// sorted, cut to one page and turned into JSON. Between filtering and output the documents are
// handled by pointer, so the built list must stay alive and unmoved until the answer is complete.
struct MockDocument {
  std::string id;
  std::string title;
  std::string content;
  std::string status;
  Time created_at;
  Time updated_at;
  // Empty for documents that were never published. Such a document fails a date range on
  // published_at even if the range has no bounds.
  std::optional<Time> published_at;
  std::string author_id;
  std::string author_name;
  std::string author_email;
  std::vector<std::string> tags;
  // Kept as a number so that sorting and the gt, gte, lt and lte filters compare by size and not
  // as text.
  int64_t word_count = 0;
  std::string language;
  std::string category;
};

// The pointers refer to string literals, so a value may be copied and kept freely.
struct Author {
  const char* name;
  const char* email;
};

// Any id other than the first two gets the third author. The sample rows rely on this for
// user_789, and a new id in the rows needs its own line here.
Author AuthorOf(std::string_view id) {
  if (id == "user_123") return {"Alice Johnson", "alice.johnson@example.com"};
  if (id == "user_456") return {"Bob Martinez", "bob.martinez@example.com"};
  return {"Carol Nguyen", "carol.nguyen@example.com"};
}

// Dates are set back from now, so the ages stay the same whenever the search runs, while the
// absolute dates move. doc_006, for one, was last updated six hours ago on every call.
std::vector<MockDocument> GetMockDocuments(const Time& now) {
  auto ago = [&](int64_t h) { return now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(hours(h))); };
  // One shared moment, five days back, for all rows flagged as published. A range on published_at
  // therefore takes all of these rows or none of them.
  const Time published = ago(5 * 24);
  struct Row {
    const char* id;
    const char* title;
    const char* content;
    const char* status;
    const char* author;
    int64_t words;
    const char* category;
    std::vector<std::string> tags;
    // Ages in hours before now, not dates: 30 * 24 is thirty days ago. A larger number is an
    // earlier time, so created_h has to be at least updated_h.
    int64_t created_h, updated_h;
    // Separate from status: the archived doc_004 has a publication date as well.
    bool published;
  };
  // The order of the rows is the order of the results when no sort is asked for.
  const Row rows[] = {
      {"doc_001",
       "API Integration Guide",
       "Complete guide to integrating with our REST API endpoints.",
       "published",
       "user_123",
       2500,
       "documentation",
       {"api", "integration", "backend"},
       30 * 24,
       2 * 24,
       true},
      {"doc_002",
       "Frontend Components Draft",
       "Work in progress documentation for React components.",
       "draft",
       "user_456",
       800,
       "notes",
       {"frontend", "react", "components"},
       7 * 24,
       1 * 24,
       false},
      {"doc_003",
       "Database Schema Reference",
       "Complete database schema with all tables and relationships.",
       "published",
       "user_123",
       3200,
       "documentation",
       {"database", "schema", "backend"},
       60 * 24,
       10 * 24,
       true},
      {"doc_004",
       "Archived Legacy API Docs",
       "Documentation for deprecated v1 API endpoints.",
       "archived",
       "user_789",
       1200,
       "archive",
       {"api", "legacy", "deprecated"},
       365 * 24,
       180 * 24,
       true},
      {"doc_005",
       "Security Best Practices",
       "Guidelines for secure API development and authentication.",
       "published",
       "user_456",
       1800,
       "documentation",
       {"security", "api", "authentication"},
       14 * 24,
       3 * 24,
       true},
      {"doc_006",
       "Mobile App Integration Notes",
       "Draft notes for iOS and Android API integration.",
       "draft",
       "user_123",
       450,
       "notes",
       {"mobile", "api", "ios", "android"},
       3 * 24,
       6,
       false},
  };
  std::vector<MockDocument> docs;
  for (const Row& r : rows) {
    MockDocument d;
    d.id = r.id;
    d.title = r.title;
    d.content = r.content;
    d.status = r.status;
    d.created_at = ago(r.created_h);
    d.updated_at = ago(r.updated_h);
    if (r.published) d.published_at = published;
    d.author_id = r.author;
    Author a = AuthorOf(r.author);
    d.author_name = a.name;
    d.author_email = a.email;
    d.tags = r.tags;
    d.word_count = r.words;
    d.language = "en";
    d.category = r.category;
    docs.push_back(std::move(d));
  }
  return docs;
}

// The plain text form of a value ("<nil>", texts raw, others as
// json::FormatV writes them).
std::string TextForm(const Json* v) {
  // A filter without a value and one with a JSON null look the same from here on, and both compare
  // as this text.
  if (!v || v->is_null()) return "<nil>";
  // Taken without quotes, so a text in a filter compares directly with a document's category or
  // language.
  if (v->is_string()) return v->get<std::string>();
  return json::FormatV(*v);
}

// A number at the start of a text (after blanks); the rest is ignored.
std::optional<double> LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point, so ".5" and "5." are numbers while "+" and "." are
  // not.
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent is scanned with a second index and accepted only if it has digits. "2e3" gives
    // 2000, whereas "2e" gives 2 and leaves the letter to the ignored rest.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++exp_digits;
    if (exp_digits) i = j;
  }
  // strtod needs a terminated string, and it must see no more than the part scanned above. Given
  // all of "0x10" it would read a hexadecimal 16; here the scan stops at the x and the result is
  // 0.
  std::string num(s.substr(start, i - start));
  return std::strtod(num.c_str(), nullptr);
}

// Accepts a number or a text that starts with one, so a filter may send 1000 or "1000". Booleans,
// null and other kinds give nothing.
std::optional<double> ToFloat64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return LeadingNumber(v->get_ref<const std::string&>());
  return std::nullopt;
}

// Compares both sides as text except for the four ordering operators, which need numbers. With
// word_count 1200, gt and the value "1000 words" pass, because 1200 > 1000.
bool ApplyMetadataFilter(const Json& doc_value, std::string_view op, const Json* filter_value) {
  std::string a = TextForm(&doc_value);
  std::string b = TextForm(filter_value);
  if (op == "equals") return a == b;
  if (op == "not_equals") return a != b;
  // An empty text is found in anything, so contains with "" passes every document.
  if (op == "contains") return a.find(b) != std::string::npos;
  if (op == "starts_with") return a.compare(0, b.size(), b) == 0 && a.size() >= b.size();
  // The size test must come first: with a longer b the unsigned subtraction would wrap and compare
  // would throw for a position past the end.
  if (op == "ends_with") return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    auto x = ToFloat64(&doc_value);
    auto y = ToFloat64(filter_value);
    // A side without a number fails the filter instead of being ignored. Asking for category gt
    // "5" thus excludes every document.
    if (!x || !y) return false;
    if (op == "gt") return *x > *y;
    if (op == "gte") return *x >= *y;
    if (op == "lt") return *x < *y;
    return *x <= *y;
  }
  // An operator that is missing or unknown sets no condition.
  return true;
}

// Null and non-arrays give an empty list, which the callers read as "no restriction". An array
// holding no texts has the same effect.
std::vector<std::string> TextItems(const Json* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// An exact match, case included: the tag "API" does not find "api".
bool Contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& x : list)
    if (x == s) return true;
  return false;
}

// Both bounds are inclusive, since a document fails only when strictly before start or strictly
// after end. Each bound is optional, and one that does not parse is ignored.
bool PassesDateRange(const MockDocument& d, const Json& range) {
  std::string field = args::String(range, "field").value_or("");
  std::optional<Time> t;  // none: the earliest representable time
  if (field == "created_at") {
    t = d.created_at;
  } else if (field == "updated_at") {
    t = d.updated_at;
  } else if (field == "published_at") {
    if (!d.published_at) return false;
    t = d.published_at;
  }
  auto start = args::String(range, "start");
  if (start && !start->empty()) {
    auto s = ParseRFC3339(*start);
    // With an unknown field t is empty and counts as earlier than any start, so a valid start
    // rejects the document. An end bound, in contrast, lets it pass.
    if (s.ok() && (!t || t->Before(*s))) return false;
  }
  auto end = args::String(range, "end");
  if (end && !end->empty()) {
    auto e = ParseRFC3339(*end);
    if (e.ok() && t && t->After(*e)) return false;
  }
  return true;
}

// For tags api, integration and backend and the values ["api", "react"], "all" fails because react
// is missing, "any" passes on api, and "none" fails on api. Another or absent match word passes
// the document.
bool PassesTags(const MockDocument& d, const Json& tags) {
  std::vector<std::string> values = TextItems(args::Array(tags, "values"));
  if (values.empty()) return true;
  std::string match = args::String(tags, "match").value_or("");
  if (match == "all") {
    for (const auto& v : values)
      if (!Contains(d.tags, v)) return false;
    return true;
  }
  if (match == "any") {
    for (const auto& v : values)
      if (Contains(d.tags, v)) return true;
    return false;
  }
  if (match == "none") {
    for (const auto& v : values)
      if (Contains(d.tags, v)) return false;
    return true;
  }
  return true;
}

// The given parts must all hold. Id and email have to be equal, while name may be any piece of the
// author's name in either case. An empty text counts as not given.
bool PassesAuthor(const MockDocument& d, const Json& author) {
  auto id = args::String(author, "id");
  if (id && !id->empty() && *id != d.author_id) return false;
  auto name = args::String(author, "name");
  if (name && !name->empty() && unicode::ToLower(d.author_name).find(unicode::ToLower(*name)) == std::string::npos)
    return false;
  auto email = args::String(author, "email");
  if (email && !email->empty() && *email != d.author_email) return false;
  return true;
}

// The items are combined with AND, and one failing item rejects the document.
bool PassesMetadata(const MockDocument& d, const Json& metadata) {
  for (const auto& item : metadata) {
    if (!item.is_object()) continue;
    std::string key = args::String(item, "key").value_or("");
    Json value;
    if (key == "category") {
      value = d.category;
    } else if (key == "language") {
      value = d.language;
    } else if (key == "word_count") {
      value = d.word_count;
    } else {
      // An unknown key is skipped and does not reject, so a misspelled key widens the results.
      continue;
    }
    std::string op = args::String(item, "operator").value_or("");
    // The raw value is passed on, not its text, so numbers in the input keep their kind for the
    // ordering operators.
    if (!ApplyMetadataFilter(value, op, args::Find(item, "value"))) return false;
  }
  return true;
}

// True when a must come strictly before b in ascending order of field; nullopt
// for a field that does not sort.
std::optional<bool> Less(const MockDocument& a, const MockDocument& b, std::string_view field) {
  // Compares byte by byte, so titles starting with a capital come before any starting with a small
  // letter.
  if (field == "title") return a.title < b.title;
  if (field == "created_at") return a.created_at.Before(b.created_at);
  if (field == "updated_at") return a.updated_at.Before(b.updated_at);
  if (field == "word_count") return a.word_count < b.word_count;
  return std::nullopt;
}

// Reorders the pointers in place and leaves the documents where they are. Word counts 2500, 800,
// 3200 in ascending order need one swap, at i = 0 and j = 1, to become 800, 2500, 3200.
void SortDocuments(std::vector<const MockDocument*>& docs, std::string_view field, bool desc) {
  // Whether Less gives an answer depends on field alone, so a trial with two empty documents
  // settles it. The unchecked dereferences in the loop rest on this test.
  if (!Less(MockDocument{}, MockDocument{}, field)) return;  // not a sort field
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (size_t i = 0; i + 1 < docs.size(); ++i) {
    for (size_t j = i + 1; j < docs.size(); ++j) {
      // Descending order swaps the arguments and does not negate the answer. The test stays strict
      // that way, and two equal values are not exchanged.
      bool before = desc ? *Less(*docs[i], *docs[j], field) : *Less(*docs[j], *docs[i], field);
      if (before) std::swap(docs[i], docs[j]);
    }
  }
}

// For the log lines; the caller supplies the text that stands for an absent list or object.
std::string FormatParam(const Json* v, const char* empty) {
  if (!v) return empty;
  return json::FormatV(*v);
}

class DocumentSearchTool : public Tool {
 public:
  std::string Name() const override { return "document_search"; }
  // Searches the fixed built-in sample documents, no stored data: offered
  // to guests.
  bool OfferedToGuests() const override { return true; }
  std::string DisplayName() const override { return "Search Documents"; }
  std::string Description() const override {
    return "Search documents with complex filters including nested conditions, date ranges, and metadata "
           "matching. Useful for testing complex tool argument handling.";
  }

  // The schema is put together from the innermost parts outwards, each named part being placed
  // into the next. Execute does not consult it, so a new filter has to be added in both places.
  Json InputSchema() const override {
    using args::Prop;
    // Takes p by value and returns it, so calls can be nested to add several keys, as per_page
    // does with minimum and maximum.
    auto with = [](Json p, const char* key, Json v) {
      p[key] = std::move(v);
      return p;
    };
    // No sample document has the status "deleted", so filtering by it alone gives an empty result.
    Json status = with(Prop("array", "Filter by document status (multiple allowed)"), "items",
                       Json{{"type", "string"}, {"enum", {"draft", "published", "archived", "deleted"}}});
    Json date_range = with(Prop("object", "Filter by date range"), "properties",
                           Json{{"field", with(Prop("string", "Date field to filter on"), "enum",
                                               Json::array({"created_at", "updated_at", "published_at"}))},
                                {"start", Prop("string", "Start date (ISO 8601 format)")},
                                {"end", Prop("string", "End date (ISO 8601 format)")}});
    Json metadata_item =
        Json{{"type", "object"},
             {"properties",
              {{"key", Prop("string", "Metadata key")},
               {"operator", with(Prop("string", "Comparison operator"), "enum",
                                 Json::array({"equals", "not_equals", "contains", "starts_with", "ends_with", "gt",
                                              "gte", "lt", "lte"}))},
               {"value", Prop("string", "Value to compare against (will be parsed as appropriate type)")}}},
             {"required", {"key", "operator", "value"}}};
    Json metadata = with(Prop("array", "Filter by metadata key-value pairs"), "items", metadata_item);
    Json tags =
        with(Prop("object", "Filter by tags with AND/OR logic"), "properties",
             Json{{"match", with(Prop("string", "How to match tags"), "enum", Json::array({"all", "any", "none"}))},
                  {"values", with(Prop("array", "Tag values to match"), "items", Json{{"type", "string"}})}});
    Json author = with(Prop("object", "Filter by author"), "properties",
                       Json{{"id", Prop("string", "Author ID")},
                            {"name", Prop("string", "Author name (partial match)")},
                            {"email", Prop("string", "Author email")}});
    Json filters = with(Prop("object", "Complex filter conditions"), "properties",
                        Json{{"status", status},
                             {"date_range", date_range},
                             {"metadata", metadata},
                             {"tags", tags},
                             {"author", author}});
    Json sort_item =
        Json{{"type", "object"},
             {"properties",
              {{"field", Prop("string", "Field to sort by")},
               {"direction", with(Prop("string", "Sort direction"), "enum", Json::array({"asc", "desc"}))}}},
             {"required", {"field"}}};
    Json sort = with(Prop("array", "Sort order (multiple fields supported)"), "items", sort_item);
    Json page = with(Prop("integer", "Page number (1-based)"), "minimum", 1);
    Json per_page = with(with(Prop("integer", "Results per page"), "minimum", 1), "maximum", 100);
    Json pagination =
        with(Prop("object", "Pagination options"), "properties", Json{{"page", page}, {"per_page", per_page}});
    Json include =
        with(Prop("array", "Related data to include in response"), "items",
             Json{{"type", "string"}, {"enum", {"author", "comments", "attachments", "versions", "metadata"}}});
    return Json{{"type", "object"},
                {"properties",
                 {{"query", Prop("string", "Full-text search query")},
                  {"filters", filters},
                  {"sort", sort},
                  {"pagination", pagination},
                  {"include", include}}},
                {"required", {"query"}}};
  }

  Error Execute(const Context&, const Json& inputs, Json& result) override {
    // A missing query becomes an empty text, which matches every document and leaves the choice to
    // the filters.
    std::string query = args::String(inputs, "query").value_or("");
    // These pointers lead into inputs and are null when the part is absent or of the wrong kind,
    // so each is tested before use.
    const Json* filters = args::Object(inputs, "filters");
    const Json* sort = args::Array(inputs, "sort");
    const Json* pagination = args::Object(inputs, "pagination");
    const Json* include = args::Array(inputs, "include");

    log::Print("📄 Document Search Tool - Received params:");
    log::Printf("  Query: {}", query);
    log::Printf("  Filters: {}", FormatParam(filters, "map[]"));
    log::Printf("  Sort: {}", FormatParam(sort, "[]"));
    log::Printf("  Pagination: {}", FormatParam(pagination, "map[]"));
    log::Printf("  Include: {}", FormatParam(include, "[]"));

    std::vector<std::string> statuses;
    const Json* date_range = nullptr;
    const Json* metadata = nullptr;
    const Json* tags = nullptr;
    const Json* author = nullptr;
    if (filters) {
      statuses = TextItems(args::Array(*filters, "status"));
      date_range = args::Object(*filters, "date_range");
      metadata = args::Array(*filters, "metadata");
      tags = args::Object(*filters, "tags");
      author = args::Object(*filters, "author");
    }

    // Read once, so all dates in an answer are measured from the same moment.
    const Time now = Time::Now();
    const std::vector<MockDocument> docs = GetMockDocuments(now);
    const std::string lower_query = unicode::ToLower(query);

    // Points into docs, which is const and outlives this list, so the addresses hold until the
    // results are written.
    std::vector<const MockDocument*> matched;
    for (const auto& d : docs) {
      // Title and content are searched as plain substrings without regard to case; tags are not.
      // "api" finds doc_001, doc_004, doc_005 and doc_006.
      if (!query.empty() && unicode::ToLower(d.title).find(lower_query) == std::string::npos &&
          unicode::ToLower(d.content).find(lower_query) == std::string::npos)
        continue;
      if (!statuses.empty() && !Contains(statuses, d.status)) continue;
      if (date_range && !PassesDateRange(d, *date_range)) continue;
      if (tags && !PassesTags(d, *tags)) continue;
      if (author && !PassesAuthor(d, *author)) continue;
      if (metadata && !PassesMetadata(d, *metadata)) continue;
      matched.push_back(&d);
    }

    if (sort) {
      for (auto it = sort->rbegin(); it != sort->rend(); ++it) {
        if (!it->is_object()) continue;
        std::string field = args::String(*it, "field").value_or("");
        // Any direction other than exactly "desc", a missing one included, sorts ascending.
        bool desc = args::String(*it, "direction").value_or("") == "desc";
        SortDocuments(matched, field, desc);
      }
    }

    // Paging (values below 1 fall back to the defaults; huge ones are capped).
    constexpr int64_t kCap = 1'000'000'000;
    // Fractions are cut off before the range test: 2.9 becomes 2, and 0.5 becomes 0 and so falls
    // back to def.
    auto int_part = [&](const char* key, int64_t def) -> int64_t {
      if (!pagination) return def;
      auto v = args::Number(*pagination, key);
      if (!v || std::isnan(*v)) return def;
      double t = std::trunc(*v);
      if (t < 1) return def;
      // Capping before the cast keeps the conversion in range. It also bounds the products below
      // at 10^18, which fits in int64_t.
      return t > kCap ? kCap : static_cast<int64_t>(t);
    };
    const int64_t page = int_part("page", 1);
    const int64_t per_page = int_part("per_page", 10);
    const int64_t total = static_cast<int64_t>(matched.size());
    // Both ends are clamped to total. With 6 matches, page 2 and 4 per page, start is 4 and end is
    // 6, giving two results; on page 5 both are 6 and the page is empty.
    const int64_t start = std::min(per_page * (page - 1), total);
    const int64_t end = std::min(page * per_page, total);
    // Rounds up: 6 matches at 4 per page give (6 + 3) / 4 = 2. The divisor is at least 1 thanks to
    // int_part.
    int64_t total_pages = (total + per_page - 1) / per_page;
    // No matches still count as one page, so page 1 remains within the reported range.
    if (total_pages == 0) total_pages = 1;

    std::set<std::string> wanted;
    for (const auto& s : TextItems(include)) wanted.insert(s);
    // An empty include list means both blocks. Once anything is named, a block appears only if its
    // own name is there, so ["versions"] turns both off.
    const bool with_author = wanted.empty() || wanted.count("author");
    const bool with_metadata = wanted.empty() || wanted.count("metadata");

    Json results;  // null when the page is empty
    for (int64_t i = start; i < end; ++i) {
      // The cast is sound because start is at least 0 and end is at most the size of matched.
      const MockDocument& d = *matched[static_cast<size_t>(i)];
      Json o = {{"id", d.id},
                {"title", d.title},
                {"status", d.status},
                {"created_at", FormatRFC3339(d.created_at)},
                {"updated_at", FormatRFC3339(d.updated_at)}};
      if (with_author) o["author"] = {{"id", d.author_id}, {"name", d.author_name}, {"email", d.author_email}};
      if (with_metadata) {
        o["metadata"] = {{"word_count", d.word_count}, {"language", d.language}, {"category", d.category}};
        // Tags follow the metadata switch, though they sit beside that block and not inside it.
        o["tags"] = d.tags;
      }
      results.push_back(std::move(o));
    }

    // Echoes a filter as it was received, or null when it was absent, so the caller can see which
    // parts were recognised.
    auto or_null = [](const Json* v) { return v ? *v : Json(); };
    // Remains null, not [], when no status text was given.
    Json status_filter;
    for (const auto& s : statuses) status_filter.push_back(s);

    // The message counts all matches before paging, so it can be larger than the number of
    // results. Finding nothing is still a success.
    result =
        Json{{"success", true},
             {"message", "Found " + std::to_string(total) + " documents matching your search"},
             {"filters_applied",
              {{"query", query},
               {"status_filter", status_filter},
               {"date_range", or_null(date_range)},
               {"metadata_filters", or_null(metadata)},
               {"tags_filter", or_null(tags)},
               {"author_filter", or_null(author)}}},
             {"results", results},
             {"pagination", {{"page", page}, {"per_page", per_page}, {"total", total}, {"total_pages", total_pages}}}};
    return Error();
  }
};

}  // namespace

// The tool has no fields, so one instance can serve any number of searches.
ToolPtr NewDocumentSearchTool() { return std::make_shared<DocumentSearchTool>(); }

}  // namespace tolvex::tools
