/*
 * Exercises how tools are chosen: given settings, a user message and a tool list, which
 * definitions come back and in what order. Fixture supplies the list, OnDemand and the rule
 * helpers build settings, and Names reduces a result to names, so one comparison covers both
 * membership and order. Most load tests go through LoadToolsWithSettings, where the picks of a
 * strategy are merged with always_load, sorted by name and capped. Tokenizing, BM25 scoring and
 * the manifest text are tested directly. Expected lists depend on the fixture's exact names and
 * texts, so editing a tool there can shift several tests.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "test_env.h"
#include "tools/loader.h"

namespace tolvex::tools {
namespace {

using V = std::vector<std::string>;

// The name doubles as the display name. Leaving props out gives a schema with an empty properties
// object, not null.
ToolDefinition Def(const std::string& name, const std::string& description, Json props = Json::object()) {
  return ToolDefinition::Make(name, name, description, Json{{"type", "object"}, {"properties", props}});
}

V Names(const std::vector<ToolDefinition>& defs) {
  V out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

// The names are not in alphabetical order, so a test can tell a list returned untouched
// (send_email first) from a sorted selection (calendar_add_event first). The shared github__
// prefix gives glob patterns two tools to hit.
std::vector<ToolDefinition> Fixture() {
  return {
      Def("send_email", "Send an email message to a recipient.", {{"to", {}}, {"subject", {}}}),
      Def("get_weather", "Get the current weather forecast for a city.", {{"city", {}}}),
      Def("github__create_issue", "Create a new issue in a GitHub repository.", {{"repo", {}}, {"title", {}}}),
      Def("github__list_repos", "List repositories of a GitHub user.", {{"user", {}}}),
      Def("calendar_add_event", "Add an event to the calendar.", {{"date", {}}}),
      Def("ping", "Simple ping tool that returns pong."),
  };
}

// The strategy's own section (regex, keyword or bm25) stays unset here; a test that needs rules
// must fill it in before use.
LoaderSettings OnDemand(std::string strategy) {
  LoaderSettings s;
  s.mode = "on_demand";
  s.strategy = std::move(strategy);
  return s;
}

config::RegexRule RegexRule(std::string pattern, V tools) {
  config::RegexRule r;
  r.pattern = std::move(pattern);
  r.tools = std::move(tools);
  return r;
}

config::KeywordRule KeywordRule(V keywords, V tools) {
  config::KeywordRule r;
  r.keywords = std::move(keywords);
  r.tools = std::move(tools);
  return r;
}

// Without settings, in a mode other than on_demand, or with an unrecognised strategy name, the
// input list comes back whole and in its own order.
TEST(LoadTools, ModesThatOfferEverything) {
  auto tools = Fixture();
  V all = Names(tools);
  std::optional<LoaderSettings> none;
  EXPECT_EQ(Names(LoadToolsWithSettings(none, "hi", tools)), all);
  for (const char* mode : {"", "full", "whatever"}) {
    LoaderSettings s = OnDemand("regex");
    s.mode = mode;
    // A cap of 1 would leave a single tool if it applied; expecting the whole list shows that
    // max_tools has no effect in these modes.
    s.max_tools = 1;
    EXPECT_EQ(Names(LoadToolsWithSettings(s, "hi", tools)), all) << mode;
  }
  testing::LogCapture logs;
  LoaderSettings unknown = OnDemand("");
  // The fallback must offer the whole list, not just the always_load entry.
  unknown.always_load = {"ping"};
  EXPECT_EQ(Names(LoadToolsWithSettings(unknown, "hi", tools)), all);
  EXPECT_TRUE(logs.Contains("⚠️  Unknown tool loading strategy: , falling back to full"));
  // Strategy names are matched by case, so BM25 in capitals is not bm25 and also falls back.
  LoaderSettings upper = OnDemand("BM25");
  EXPECT_EQ(Names(LoadToolsWithSettings(upper, "hi", tools)), all);
}

// The keyword section has no rules, so whatever is returned comes from always_load alone. A star
// at the end matches by prefix, and a pattern without one must equal the name. A tool hit several
// times, as ping is by ping, ping and p*, appears once.
TEST(LoadTools, AlwaysLoadAndGlobs) {
  auto tools = Fixture();
  struct Row {
    V always;
    V want;
  } rows[] = {
      {{"ping"}, {"ping"}},
      {{"github__*"}, {"github__create_issue", "github__list_repos"}},
      {{"*"},
       {"calendar_add_event", "get_weather", "github__create_issue", "github__list_repos", "ping", "send_email"}},
      {{"git*hub"}, {}},  // a star inside stays literal
      {{"nothing*", "nope"}, {}},
      {{"ping", "ping", "p*"}, {"ping"}},
  };
  for (const auto& r : rows) {
    LoaderSettings s = OnDemand("keyword");
    s.keyword = config::KeywordConfig{};
    s.always_load = r.always;
    EXPECT_EQ(Names(LoadToolsWithSettings(s, "message", tools)), r.want);
  }
}

TEST(LoadTools, RegexStrategy) {
  auto tools = Fixture();
  LoaderSettings s = OnDemand("regex");
  s.regex = config::RegexConfig{};
  // The unclosed first pattern is skipped with a warning while the rules after it still apply.
  // Hits are merged and sorted: for "weather and email" the email rule stands earlier in the list,
  // yet get_weather leads the result. missing_tool is in no definition and is dropped.
  s.regex->rules = {RegexRule("(unclosed", {"ping"}), RegexRule(R"((?i)\bemail\b)", {"send_email"}),
                    RegexRule(R"((?<verb>create|open) (an )?issue)", {"github__*"}),
                    RegexRule("weather", {"get_weather", "missing_tool"})};
  struct Row {
    const char* message;
    V want;
  } rows[] = {
      {"Please EMAIL bob", {"send_email"}},
      {"open an issue for this", {"github__create_issue", "github__list_repos"}},
      {"Weather?", {}},  // case-sensitive unless the pattern says otherwise
      {"weather and email", {"get_weather", "send_email"}},
      {"", {}},
  };
  for (const auto& r : rows) {
    // A new capture for each row shows that the warning is logged on each call, even for an empty
    // message, and not just the first time.
    testing::LogCapture logs;
    EXPECT_EQ(Names(LoadToolsWithSettings(s, r.message, tools)), r.want) << r.message;
    EXPECT_TRUE(logs.Contains("⚠️  Invalid regex pattern: (unclosed, error: ")) << r.message;
  }
  // A group opened with (?< gains the P and one already spelled (?P< is kept. A parenthesis
  // escaped by a backslash is literal text, so the ?< after it must not be rewritten.
  EXPECT_EQ(NormalizeRE2Pattern("(?<a>x)(?P<b>y)\\(?<c"), "(?P<a>x)(?P<b>y)\\(?<c");
}

TEST(LoadTools, KeywordStrategyLowerCasesBothSides) {
  auto tools = Fixture();
  LoaderSettings s = OnDemand("keyword");
  s.keyword = config::KeywordConfig{};
  // ÉTÉ meets the message's été only if lower-casing goes beyond ASCII. The keyword repo is found
  // inside repositories, so keywords match as substrings, not whole words.
  s.keyword->rules = {KeywordRule({"CALENDAR", "meeting"}, {"calendar_*"}), KeywordRule({"ÉTÉ"}, {"get_weather"}),
                      KeywordRule({"repo"}, {"github__list_repos"})};
  struct Row {
    const char* message;
    V want;
  } rows[] = {
      {"add to my Calendar", {"calendar_add_event"}},
      {"plan a MEETING", {"calendar_add_event"}},
      {"l'été sera chaud", {"get_weather"}},
      {"list my repositories", {"github__list_repos"}},
      {"nothing here", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(Names(LoadToolsWithSettings(s, r.message, tools)), r.want) << r.message;

  // Bytes next to the capital letters are not case-mapped.
  LoaderSettings edges = OnDemand("keyword");
  edges.keyword = config::KeywordConfig{};
  // Catches lower-casing that sets bit 0x20 without a range check: @ (0x40) would become a
  // backtick (0x60) and [ (0x5B) would become { (0x7B), and the keyword would then match the
  // second message too.
  edges.keyword->rules = {KeywordRule({"@[`{ MIXED z"}, {"ping"})};
  EXPECT_EQ(Names(LoadToolsWithSettings(edges, "prefix text @[`{ mixed Z suffix", tools)), (V{"ping"}));
  EXPECT_EQ(Names(LoadToolsWithSettings(edges, "prefix text `{`{ mixed Z suffix", tools)), (V{}));

  LoaderSettings empty_kw = OnDemand("keyword");
  empty_kw.keyword = config::KeywordConfig{};
  // An empty keyword is a substring of any message, so its rule fires whatever the text is.
  empty_kw.keyword->rules = {KeywordRule({""}, {"ping"})};
  EXPECT_EQ(Names(LoadToolsWithSettings(empty_kw, "anything", tools)), (V{"ping"}));
}

// Tools are added from tool_19 down to tool_00. always_load takes the ten tool_0 names and the
// keyword rule the ten tool_1 names, 20 together. Sorting comes before the cap, so tool_15 to
// tool_19 are cut.
TEST(LoadTools, CapFallsOnNameOrder) {
  std::vector<ToolDefinition> tools;
  for (int i = 0; i < 20; ++i) {
    char name[32];
    snprintf(name, sizeof name, "tool_%02d", 19 - i);
    tools.push_back(Def(name, "d"));
  }
  LoaderSettings s = OnDemand("keyword");
  s.keyword = config::KeywordConfig{};
  s.keyword->rules = {KeywordRule({"go"}, {"tool_1*"})};
  s.always_load = {"tool_0*"};
  auto got = LoadToolsWithSettings(s, "go", tools);
  ASSERT_EQ(got.size(), 15u);  // max_tools 0 means 15
  EXPECT_EQ(got.front().name, "tool_00");
  EXPECT_EQ(got.back().name, "tool_14");
  // always_load gives no exemption from the cap: just three of its ten matches survive.
  s.max_tools = 3;
  EXPECT_EQ(Names(LoadToolsWithSettings(s, "go", tools)), (V{"tool_00", "tool_01", "tool_02"}));
}

// Tokens are lower-cased runs of ASCII letters and digits, and runs of one character are dropped.
// The bytes of é act as separators, so résumé breaks into r and sum, and only sum is kept. The
// last row sets the characters just outside A-Z and a-z next to the letters to pin the range
// limits.
TEST(Tokenize, Table) {
  struct Row {
    const char* text;
    V want;
  } rows[] = {
      {"Send an E-mail to Bob!", {"send", "an", "mail", "to", "bob"}},
      {"a_b x y2", {"y2"}},
      {"café résumé", {"caf", "sum"}},
      {"ÉCOLE ok", {"cole", "ok"}},
      {"", {}},
      {"MCP__server:tool-name", {"mcp", "server", "tool", "name"}},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@AZ[az`09{", {"abcdefghijklmnopqrstuvwxyz", "az", "az", "09"}},
  };
  for (const auto& r : rows) EXPECT_EQ(Tokenize(r.text), r.want) << r.text;
}

TEST(BM25, ScoresAsSpecified) {
  std::vector<ToolDefinition> two = {Def("alpha_tool", "shared words here"), Def("beta_tool", "shared other")};
  BM25Index idx = BM25Index::FromTools(two);
  ASSERT_EQ(idx.documents().size(), 2u);
  // Documents: "alpha tool shared words here" (5), "beta tool shared other" (4).
  EXPECT_EQ(idx.documents()[0].length, 5);
  EXPECT_DOUBLE_EQ(idx.avg_doc_len(), 4.5);
  EXPECT_EQ(idx.DocFreq("shared"), 2);
  // A term in both documents has a negative idf.
  double idf_shared = std::log(0.5 / 2.5);
  // With N=2 and df=2 the idf is ln((2-2+0.5)/(2+0.5)) = ln 0.2, about -1.609. The length norm is
  // 0.25 + 0.75*5/4.5 = 1.083, so the score is -1.609*2.5/2.625, about -1.533.
  double norm0 = 1 - 0.75 + 0.75 * 5 / 4.5;
  double want = idf_shared * 1 * 2.5 / (1 + 1.5 * norm0);
  EXPECT_NEAR(idx.Score({"shared"}, idx.documents()[0]), want, 1e-12);
  EXPECT_LT(idx.Score({"shared"}, idx.documents()[0]), 0);
  // Repeated query terms count each time; unknown terms add nothing.
  double idf_alpha = std::log(1.5 / 1.5);  // 0 with N=2, df=1
  EXPECT_NEAR(idx.Score({"alpha", "nothing"}, idx.documents()[0]), idf_alpha, 1e-12);
  EXPECT_NEAR(idx.Score({"shared", "shared"}, idx.documents()[0]), 2 * want, 1e-12);
}

TEST(BM25, StrategySelectsRankedTools) {
  // The term github occurs in two tools. Among the 6 fixture tools its idf would be ln(4.5/2.5) =
  // 0.59; among 16 it is ln(14.5/2.5) = 1.76.
  auto tools = Fixture();
  // More documents so that a rare term scores well.
  for (int i = 0; i < 10; ++i) tools.push_back(Def("filler_" + std::to_string(i), "generic helper utility"));
  LoaderSettings s = OnDemand("bm25");
  // Top 2 with threshold 0.5. These limits bear on the ranked tools; ping is added on top, so
  // three names come back, sorted by name and not by score.
  s.bm25 = config::BM25Config{2, 0.5};
  s.always_load = {"ping"};
  testing::LogCapture logs;
  auto got = LoadToolsWithSettings(s, "Create a GitHub issue in my repository", tools);
  EXPECT_EQ(Names(got), (V{"github__create_issue", "github__list_repos", "ping"}));
  EXPECT_TRUE(logs.Contains("🔍 BM25 index built with 16 tools (including MCP)"));
  EXPECT_TRUE(
      logs.Contains(R"(🔍 BM25 search: query="Create a GitHub issue in my repository", topK=2, threshold=0.50)"));
  EXPECT_TRUE(logs.Contains("🔍 BM25 query terms: [create github issue in my repository]"));
  EXPECT_TRUE(logs.Contains("🔍 BM25 results: 2 tools matched"));

  // The ranking itself: best first.
  BM25Index idx = BM25Index::FromTools(tools);
  auto ranked = idx.GetTopK("create issue", 5, tools, 0.1);
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(ranked[0].name, "github__create_issue");

  // No terms: nothing but always_load.
  EXPECT_EQ(Names(LoadToolsWithSettings(s, "a ! ?", tools)), (V{"ping"}));
  // Defaults (threshold 1.5, top 5) when the section is absent.
  LoaderSettings d = OnDemand("bm25");
  testing::LogCapture logs2;
  LoadToolsWithSettings(d, "weather", tools);
  EXPECT_TRUE(logs2.Contains("topK=5, threshold=1.50"));
}

// The first three tools share a description and a token count, so they tie on "records". Ties must
// keep insertion order: zeta_tool stays ahead of alpha_tool, also when the limit of 2 cuts the
// list.
TEST(BM25, EqualScoresKeepIndexOrder) {
  std::vector<ToolDefinition> tools;
  for (const char* n : {"zeta_tool", "alpha_tool", "mid_tool"}) tools.push_back(Def(n, "fetch records quickly"));
  // Without these five, "records" would be in 3 of 3 documents and its idf ln(0.5/3.5) would be
  // negative, below the threshold. With 8 documents it is ln(5.5/3.5) = 0.45.
  for (int i = 0; i < 5; ++i) tools.push_back(Def("other_" + std::to_string(i), "unrelated"));
  BM25Index idx = BM25Index::FromTools(tools);
  EXPECT_EQ(Names(idx.GetTopK("records", 2, tools, 0.01)), (V{"zeta_tool", "alpha_tool"}));
  EXPECT_EQ(Names(idx.GetTopK("records", 10, tools, 0.01)), (V{"zeta_tool", "alpha_tool", "mid_tool"}));
}

// A full stop or question mark before a blank ends the sentence, as does a newline; an exclamation
// mark does not. Text still too long is cut at a late blank if there is one, otherwise at 100
// characters. In the 40-a row the blank at offset 40 is too early, so 40 + 1 + 59 = 100 characters
// are kept.
TEST(Manifest, FirstSentences) {
  struct Row {
    std::string in;
    std::string want;
  } rows[] = {
      {"Get the time. And more.", "Get the time"},
      {".hidden start. Next", ".hidden start"},
      {"Is it? Yes", "Is it"},
      {"Wow! Still going", "Wow! Still going"},
      {"Line one\nLine two", "Line one"},
      {"", ""},
      {std::string(150, 'a'), std::string(100, 'a') + "..."},
      {std::string(80, 'a') + " " + std::string(69, 'b'), std::string(80, 'a') + "..."},
      // A blank before offset 51 does not count.
      {std::string(40, 'a') + " " + std::string(109, 'b'), std::string(40, 'a') + " " + std::string(59, 'b') + "..."},
      // A blank exactly at the offset being looked at.
      {std::string(101, 'a') + " tail", std::string(101, 'a') + "..."},
  };
  for (const auto& r : rows) EXPECT_EQ(ExtractFirstSentence(r.in), r.want) << r.in;

  EXPECT_EQ(GenerateToolManifest({}), "");
  // An empty description still produces a line, which ends in the blank after the colon.
  EXPECT_EQ(GenerateToolManifest({Def("ping", "Ping it. Now."), Def("x", "")}), "- **ping**: Ping it\n- **x**: \n");
}

}  // namespace
}  // namespace tolvex::tools
