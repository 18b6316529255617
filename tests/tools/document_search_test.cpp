/*
 * Runs the document_search tool on its fixed set of six documents and compares the ids it returns,
 * in order, with expected lists. Search looks the tool up in the registry and executes it, and Ids
 * boils a reply down to its ids, so a table row needs only an input and a list. The tables cover
 * filtering, sorting and paging; the separate checks cover the shape of the reply and the input
 * schema. Much of the work is pinning down what happens to odd input, which mostly gets ignored
 * and not refused.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/timefmt.h"
#include "test_env.h"
#include "tools/tool.h"

namespace tolvex::tools {
namespace {

// Takes the tool from the registry by name, so its registration is tested along with its
// behaviour. Odd input must still give a reply; an Error counts as a test failure.
Json Search(const Json& inputs) {
  auto tool = GetTool("document_search");
  EXPECT_TRUE(tool.ok());
  Json result;
  Error err = (*tool)->Execute(Context::Background(), inputs, result);
  EXPECT_FALSE(err) << err.message();
  return result;
}

std::vector<std::string> Ids(const Json& result) {
  std::vector<std::string> ids;
  // A page without documents carries null for results, not an empty array. It becomes an empty
  // list here, which is what rows with {} as their expectation compare against.
  if (result["results"].is_null()) return ids;
  for (const auto& r : result["results"]) ids.push_back(r["id"].get<std::string>());
  return ids;
}

using V = std::vector<std::string>;

// Days are spans of 24 hours counted back from now, so DaysAgo(20) lies 480 hours in the past. A
// relative bound lets the date rows expect the same ids on whatever day they run.
std::string DaysAgo(int days) { return FormatRFC3339(Time::Now().Add(-std::chrono::hours(24 * days))); }

TEST(DocumentSearch, NoInput) {
  testing::LogCapture logs;
  // Json::object() makes an empty object, whereas empty braces would make a JSON null.
  Json r = Search(Json::object());
  EXPECT_EQ(Ids(r), (V{"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["message"], "Found 6 documents matching your search");
  // Without a pagination input the page is 1 and the page size 10, so six documents fit on one
  // page.
  EXPECT_EQ(r["pagination"], Json::parse(R"({"page":1,"per_page":10,"total":6,"total_pages":1})"));
  // Filters that were not given are echoed as null and not left out, so the set of keys stays the
  // same.
  EXPECT_EQ(r["filters_applied"],
            Json::parse(R"({"query":"","status_filter":null,"date_range":null,"metadata_filters":null,
                            "tags_filter":null,"author_filter":null})"));
  const Json& first = r["results"][0];
  EXPECT_EQ(first["title"], "API Integration Guide");
  EXPECT_EQ(first["status"], "published");
  EXPECT_EQ(first["author"]["id"], "user_123");
  // Only the kind of the name is checked; no test here depends on what the name is.
  EXPECT_TRUE(first["author"]["name"].is_string());
  EXPECT_EQ(first["metadata"], Json::parse(R"({"word_count":2500,"language":"en","category":"documentation"})"));
  EXPECT_EQ(first["tags"], Json::parse(R"(["api","integration","backend"])"));
  // Neither the content nor the publication date is part of a default result, even for a published
  // document such as this one.
  EXPECT_FALSE(first.contains("content"));
  EXPECT_FALSE(first.contains("published_at"));
  // Authors are consistent across their documents and distinct between authors.
  EXPECT_EQ(r["results"][0]["author"], r["results"][2]["author"]);
  EXPECT_NE(r["results"][0]["author"]["email"], r["results"][1]["author"]["email"]);
  EXPECT_NE(r["results"][1]["author"]["email"], r["results"][3]["author"]["email"]);
  EXPECT_TRUE(logs.Contains("📄 Document Search Tool - Received params:"));
  EXPECT_TRUE(logs.Contains("  Query: "));
}

// Unknown or malformed filter parts are mostly skipped, leaving all six documents. Two cases
// exclude everything instead: a date range on an unknown field once it has a readable bound, and a
// numeric comparison on text such as the category. A published_at range excludes doc_002 and
// doc_006 even without bounds.
TEST(DocumentSearch, Filters) {
  struct Row {
    const char* name;
    // A braced list becomes an object when each item is a pair led by a string, otherwise an
    // array: {"draft", "deleted"} stays an array of two strings. Json::array around a list with
    // one object states plainly that a list is meant.
    Json inputs;
    // Compared as a sequence, so a row checks the order of the ids as well as which ones match.
    V want;
  };
  // Metadata values are compared across kinds. doc_001 has 2500 words: it equals both 2500 and
  // 2500.0, and contains 50 because the number is matched as text. For gt, the text "1000" works
  // like the number, and " 900 words" is read as 900 despite the leading blank and the tail. A
  // condition with an unknown key or operator lets each document through, and not_equals without a
  // value does so too.
  std::vector<Row> rows = {
      {"query any case", {{"query", "api"}}, {"doc_001", "doc_004", "doc_005", "doc_006"}},
      {"query upper", {{"query", "SCHEMA"}}, {"doc_003"}},
      {"query of wrong kind", {{"query", 5}}, {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"status", {{"filters", {{"status", {"draft", "deleted"}}}}}, {"doc_002", "doc_006"}},
      {"status non-text items dropped", {{"filters", {{"status", {1, "archived"}}}}}, {"doc_004"}},
      {"filters of wrong kind",
       {{"filters", "draft"}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"published_at without bounds",
       {{"filters", {{"date_range", {{"field", "published_at"}}}}}},
       {"doc_001", "doc_003", "doc_004", "doc_005"}},
      {"created_at since 20 days",
       {{"filters", {{"date_range", {{"field", "created_at"}, {"start", DaysAgo(20)}}}}}},
       {"doc_002", "doc_005", "doc_006"}},
      {"updated_at up to 5 days ago",
       {{"filters", {{"date_range", {{"field", "updated_at"}, {"end", DaysAgo(5)}}}}}},
       {"doc_003", "doc_004"}},
      {"unknown field with a bound",
       {{"filters", {{"date_range", {{"field", "modified"}, {"start", DaysAgo(1000)}}}}}},
       {}},
      {"unknown field without bound",
       {{"filters", {{"date_range", {{"field", "modified"}}}}}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"unreadable bound ignored",
       {{"filters", {{"date_range", {{"field", "created_at"}, {"start", "yesterday"}}}}}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"tags all", {{"filters", {{"tags", {{"match", "all"}, {"values", {"api", "backend"}}}}}}}, {"doc_001"}},
      {"tags none", {{"filters", {{"tags", {{"match", "none"}, {"values", {"api"}}}}}}}, {"doc_002", "doc_003"}},
      {"tags any", {{"filters", {{"tags", {{"match", "any"}, {"values", {"react", "ios"}}}}}}}, {"doc_002", "doc_006"}},
      {"tags unknown match",
       {{"filters", {{"tags", {{"match", "some"}, {"values", {"react"}}}}}}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"author id", {{"filters", {{"author", {{"id", "user_123"}}}}}}, {"doc_001", "doc_003", "doc_006"}},
      {"author id case counts", {{"filters", {{"author", {{"id", "USER_123"}}}}}}, {}},
      {"metadata word_count gt number",
       {{"filters", {{"metadata", Json::array({{{"key", "word_count"}, {"operator", "gt"}, {"value", 1000}}})}}}},
       {"doc_001", "doc_003", "doc_004", "doc_005"}},
      {"metadata word_count gt text",
       {{"filters", {{"metadata", Json::array({{{"key", "word_count"}, {"operator", "gt"}, {"value", "1000"}}})}}}},
       {"doc_001", "doc_003", "doc_004", "doc_005"}},
      {"metadata gte keeps equal",
       {{"filters", {{"metadata", Json::array({{{"key", "word_count"}, {"operator", "gte"}, {"value", 1200}}})}}}},
       {"doc_001", "doc_003", "doc_004", "doc_005"}},
      {"metadata lt text with tail",
       {{"filters",
         {{"metadata", Json::array({{{"key", "word_count"}, {"operator", "lt"}, {"value", " 900 words"}}})}}}},
       {"doc_002", "doc_006"}},
      {"metadata category starts_with",
       {{"filters",
         {{"metadata", Json::array({{{"key", "category"}, {"operator", "starts_with"}, {"value", "doc"}}})}}}},
       {"doc_001", "doc_003", "doc_005"}},
      {"metadata category ends_with",
       {{"filters", {{"metadata", Json::array({{{"key", "category"}, {"operator", "ends_with"}, {"value", "tes"}}})}}}},
       {"doc_002", "doc_006"}},
      {"metadata gt non-number",
       {{"filters", {{"metadata", Json::array({{{"key", "category"}, {"operator", "gt"}, {"value", "a"}}})}}}},
       {}},
      {"metadata unknown key skipped",
       {{"filters", {{"metadata", Json::array({{{"key", "title"}, {"operator", "equals"}, {"value", "x"}}})}}}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"metadata unknown operator passes",
       {{"filters", {{"metadata", Json::array({{{"key", "category"}, {"operator", "matches"}, {"value", "x"}}})}}}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"metadata equals number",
       {{"filters", {{"metadata", Json::array({{{"key", "word_count"}, {"operator", "equals"}, {"value", 2500}}})}}}},
       {"doc_001"}},
      {"metadata equals float form",
       {{"filters", {{"metadata", Json::array({{{"key", "word_count"}, {"operator", "equals"}, {"value", 2500.0}}})}}}},
       {"doc_001"}},
      {"metadata contains number",
       {{"filters", {{"metadata", Json::array({{{"key", "word_count"}, {"operator", "contains"}, {"value", 50}}})}}}},
       {"doc_001", "doc_006"}},
      {"metadata not_equals missing value",
       {{"filters", {{"metadata", Json::array({{{"key", "language"}, {"operator", "not_equals"}}})}}}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"metadata non-object items skipped",
       {{"filters", {{"metadata", Json::array({"x", 3})}}}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
  };
  // EXPECT lets the loop go on after a mismatch, and the row name in the output tells which rows
  // failed.
  for (const auto& r : rows) EXPECT_EQ(Ids(Search(r.inputs)), r.want) << r.name;

  // A name substring of one author, any case.
  Json all = Search(Json::object());
  // Index 3 is doc_004 because an unfiltered search returns the documents in id order. The name is
  // read from a reply, so the test does not depend on its wording.
  std::string name = all["results"][3]["author"]["name"].get<std::string>();  // doc_004's author
  // Skipping the first letter and taking up to four from there shows that the match may start
  // inside the name, not only at its beginning.
  Json one = Search({{"filters", {{"author", {{"name", name.substr(1, 4)}}}}}});
  EXPECT_EQ(Ids(one), (V{"doc_004"})) << name;
  // The upper-cased name must still match, unlike the author id, where the table above shows that
  // case counts.
  for (auto& c : name) c = static_cast<char>(toupper(c));
  EXPECT_EQ(Ids(Search({{"filters", {{"author", {{"name", name}}}}}})), (V{"doc_004"}));
}

TEST(DocumentSearch, SortPagingAndFields) {
  struct Row {
    const char* name;
    Json inputs;
    V want;
  };
  // A sort item without a direction sorts upwards, as the title row shows. Sorting by published_at
  // changes nothing, and with two items the order follows the first. Page 2 at 4 per page skips
  // four documents and leaves doc_005 and doc_006. A page of 1.9 is cut to 1, not rounded to 2, so
  // it starts at doc_001.
  std::vector<Row> rows = {
      {"word_count desc",
       {{"sort", Json::array({{{"field", "word_count"}, {"direction", "desc"}}})}},
       {"doc_003", "doc_001", "doc_005", "doc_004", "doc_002", "doc_006"}},
      {"title asc",
       {{"sort", Json::array({{{"field", "title"}}})}},
       {"doc_001", "doc_004", "doc_003", "doc_002", "doc_006", "doc_005"}},
      {"created_at asc",
       {{"sort", Json::array({{{"field", "created_at"}}})}},
       {"doc_004", "doc_003", "doc_001", "doc_005", "doc_002", "doc_006"}},
      {"published_at leaves order",
       {{"sort", Json::array({{{"field", "published_at"}}})}},
       {"doc_001", "doc_002", "doc_003", "doc_004", "doc_005", "doc_006"}},
      {"first item prevails",
       {{"sort", Json::array({{{"field", "updated_at"}, {"direction", "desc"}}, {{"field", "title"}}})}},
       {"doc_006", "doc_002", "doc_001", "doc_005", "doc_003", "doc_004"}},
      {"page 2 of 4", {{"pagination", {{"page", 2}, {"per_page", 4}}}}, {"doc_005", "doc_006"}},
      {"page 1.9", {{"pagination", {{"page", 1.9}, {"per_page", 2}}}}, {"doc_001", "doc_002"}},
  };
  for (const auto& r : rows) EXPECT_EQ(Ids(Search(r.inputs)), r.want) << r.name;

  // Page 3 at 4 per page would start after eight documents, past the six there are. The results
  // are null, but the totals still describe the whole match: six documents at four per page make 2
  // pages.
  Json past = Search({{"pagination", {{"page", 3}, {"per_page", 4}}}});
  EXPECT_TRUE(past["results"].is_null());
  EXPECT_EQ(past["pagination"], Json::parse(R"({"page":3,"per_page":4,"total":6,"total_pages":2})"));

  // Page times page size would be about 1e36, far beyond a 64-bit integer. The offset must not
  // wrap around into a valid position, so the page has to come back empty.
  Json huge = Search({{"pagination", {{"page", 1e18}, {"per_page", 1e18}}}});
  EXPECT_TRUE(huge["results"].is_null());
  EXPECT_EQ(huge["pagination"]["total_pages"], 1);

  Json none = Search({{"query", "no such words"}});
  EXPECT_TRUE(none["results"].is_null());
  // The page count stays at 1 even when nothing matches; it does not drop to 0.
  EXPECT_EQ(none["pagination"]["total_pages"], 1);
  EXPECT_EQ(none["message"], "Found 0 documents matching your search");

  // An include list replaces the default parts and does not add to them, so naming author alone
  // removes metadata and tags.
  Json author_only = Search({{"include", {"author"}}});
  const Json& a = author_only["results"][0];
  EXPECT_TRUE(a.contains("author"));
  EXPECT_FALSE(a.contains("metadata"));
  EXPECT_FALSE(a.contains("tags"));
  // Asking for comments adds no key. What remains are the five fields a result has whatever
  // include says.
  Json comments = Search({{"include", {"comments"}}});
  std::vector<std::string> keys;
  for (auto it = comments["results"][0].begin(); it != comments["results"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (V{"created_at", "id", "status", "title", "updated_at"}));

  // A filter is echoed as it was sent: the tags filter has no values, and none are filled in. Only
  // the echo is checked here, not which documents match.
  Json applied = Search({{"query", "x"}, {"filters", {{"status", {"draft"}}, {"tags", {{"match", "any"}}}}}});
  EXPECT_EQ(applied["filters_applied"]["status_filter"], Json::parse(R"(["draft"])"));
  EXPECT_EQ(applied["filters_applied"]["tags_filter"], Json::parse(R"({"match":"any"})"));
  EXPECT_EQ(applied["filters_applied"]["query"], "x");
}

TEST(DocumentSearch, SchemaIsDeep) {
  Json s = (*GetTool("document_search"))->InputSchema();
  // The schema asks for a query, although the tool itself also runs without one, as the NoInput
  // test shows.
  EXPECT_EQ(s["required"], Json::parse(R"(["query"])"));
  // A reference into s, so s has to stay alive and unchanged while f is in use.
  const Json& f = s["properties"]["filters"]["properties"];
  EXPECT_EQ(f["status"]["items"]["enum"], Json::parse(R"(["draft","published","archived","deleted"])"));
  EXPECT_EQ(f["metadata"]["items"]["required"], Json::parse(R"(["key","operator","value"])"));
  // Only the number of operators is fixed here; the filter rows above exercise most of them by
  // name.
  EXPECT_EQ(f["metadata"]["items"]["properties"]["operator"]["enum"].size(), 9u);
  EXPECT_EQ(f["tags"]["properties"]["match"]["enum"], Json::parse(R"(["all","any","none"])"));
  EXPECT_EQ(s["properties"]["sort"]["items"]["required"], Json::parse(R"(["field"])"));
  EXPECT_EQ(s["properties"]["sort"]["items"]["properties"]["direction"]["enum"], Json::parse(R"(["asc","desc"])"));
  // Compared as a whole, so the limits 1 and 100 are part of the check. They are advice to the
  // caller: the paging test goes far past 100 and still gets a reply.
  EXPECT_EQ(s["properties"]["pagination"]["properties"]["per_page"],
            Json::parse(R"({"type":"integer","description":"Results per page","minimum":1,"maximum":100})"));
  EXPECT_FALSE(s["properties"]["filters"].contains("required"));
}

}  // namespace
}  // namespace tolvex::tools
