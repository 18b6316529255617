/*
 * Pins down the exact text the JSON helpers write and which input they take, mend or refuse. Json
 * sorts its keys while OrderedJson keeps insertion order, and several tests run the same text
 * through both. Marshal writes JSON and FormatV writes Go's plain value text, so one parsed value
 * has two renderings with different number rules. Parse mends bad text, whereas ParseStrict
 * refuses it and names the byte. The remaining tests cover typed reads with defaults, conversion
 * to ordered form, and sending a value as an HTTP response.
 */
#include "platform/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "platform/http.h"
#include "platform/json_select.h"

namespace tolvex::json {
namespace {

TEST(JsonMarshal, StringEscapes) {
  struct Case {
    std::string in;
    std::string html;     // escape_html on
    std::string no_html;  // escape_html off
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f", 4), R"("\u0008\u000c\u0001\u001f")", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")", R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      // Invalid UTF-8: one replacement per bad byte, as Go writes it.
      {"a\xFF"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
  };
  for (const auto& c : cases) {
    // Marshal without options has to match the html column, so escaping is on by default, and
    // Quote follows the same rule.
    EXPECT_EQ(Marshal(Json(c.in)), c.html) << c.in;
    MarshalOptions o;
    o.escape_html = false;
    EXPECT_EQ(Marshal(Json(c.in), o), c.no_html) << c.in;
    EXPECT_EQ(Quote(c.in), c.html);
  }
  // Keys are escaped the same way.
  EXPECT_EQ(Marshal(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonMarshal, Numbers) {
  struct Case {
    Json in;
    std::string out;
  };
  // Doubles get the shortest digits that read back to the same value, and a whole one loses its
  // point: 450.0 gives 450. Plain notation holds from 0.000001 up to below 1e21, with an exponent
  // outside that. NaN and infinity have no JSON form and become null, while the 64-bit integer
  // limits are written exactly.
  const Case cases[] = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(450.0), "450"},
      {Json(0.5), "0.5"},
      {Json(-0.0), "-0"},
      {Json(0.1), "0.1"},
      {Json(1.0 / 3), "0.3333333333333333"},
      {Json(123456789.0), "123456789"},
      {Json(1e20), "100000000000000000000"},
      {Json(123456789012345678901.0), "123456789012345680000"},
      {Json(1e21), "1e+21"},
      {Json(1.5e300), "1.5e+300"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json(1e-100), "1e-100"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.out) << c.out;
  EXPECT_EQ(FormatFloat(12.5), "12.5");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
}

TEST(JsonMarshal, KeyOrderAndContainers) {
  // Sorting goes by bytes, so "B" (0x42) comes before "a" (0x61), and "é", which starts with 0xC3,
  // comes last.
  Json sorted = {{"b", 1}, {"a", {1, "x", nullptr, true}}, {"\xC3\xA9", false}, {"B", Json::object()}};
  EXPECT_EQ(Marshal(sorted), R"({"B":{},"a":[1,"x",null,true],"b":1,"é":false})");

  OrderedJson ordered;
  ordered["type"] = "content";
  ordered["content"] = "hi";
  ordered["timestamp"] = 1700000000000LL;
  ordered["empty"] = OrderedJson::array();
  EXPECT_EQ(Marshal(ordered), R"({"type":"content","content":"hi","timestamp":1700000000000,"empty":[]})");
}

TEST(JsonMarshal, Indent) {
  Json j = {{"a", 1}, {"b", {1, 2}}, {"c", Json::object()}, {"d", Json::array()}, {"e", {{"x", "y"}}}};
  EXPECT_EQ(MarshalIndent(j),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"x\": \"y\"\n"
            "  }\n"
            "}");
  // The prefix goes on each line after the first, ahead of the indent, so the opening brace stands
  // without it.
  MarshalOptions o;
  o.prefix = "> ";
  o.indent = "\t";
  EXPECT_EQ(Marshal(Json{{"k", {true}}}, o), "{\n> \t\"k\": [\n> \t\ttrue\n> \t]\n> }");
  // Scalars and empty containers stay on one line even when indenting.
  EXPECT_EQ(MarshalIndent(Json(5)), "5");
  EXPECT_EQ(MarshalIndent(Json::array()), "[]");
}

TEST(JsonMarshal, DeepValuesAtTheParseLimit) {
  // Exactly 200 levels must pass; JsonParse.AcceptsAndRejects shows that 201 fail. Marshal and
  // FormatV have to cope with whatever depth the parser lets through.
  std::string text(200, '[');
  text += std::string(200, ']');
  Json j;
  ASSERT_TRUE(Parse(text, &j));
  EXPECT_EQ(Marshal(j), text);
  // Nested lists with a single element need no separator, so Go's text and JSON are the same here.
  EXPECT_EQ(FormatV(j), text);
  OrderedJson o;
  std::string objs;
  // Objects count toward the same limit as arrays: 200 openings, the value 1, then 200 closing
  // braces.
  for (int k = 0; k < 200; ++k) objs += "{\"k\":";
  objs += "1" + std::string(200, '}');
  ASSERT_TRUE(Parse(objs, &o));
  EXPECT_EQ(Marshal(o), objs);
}

TEST(JsonParse, AcceptsAndRejects) {
  Json j;
  std::string err;
  EXPECT_TRUE(Parse(R"({"a":[1,2.5,"x"],"b":null})", &j, &err));
  EXPECT_EQ(j["a"][1].get<double>(), 2.5);
  EXPECT_TRUE(Parse("  42 \n", &j));
  EXPECT_EQ(j.get<int>(), 42);

  const char* bad[] = {"", "{", "[1,]", "{\"a\":1} x", "nul", "{'a':1}", "[1] [2]", "\"\\x\""};
  for (const char* b : bad) {
    // Cleared each round, so that a message from the previous text cannot satisfy the check below.
    err.clear();
    EXPECT_FALSE(Parse(b, &j, &err)) << b;
    EXPECT_FALSE(err.empty()) << b;
    // The JSON library starts its exception texts with this tag; callers must get the message
    // without it.
    EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
  }

  // One level past the limit, and otherwise well formed, so depth alone is the reason for refusal.
  std::string deep(201, '[');
  deep += std::string(201, ']');
  EXPECT_FALSE(Parse(deep, &j, &err));
  EXPECT_EQ(err, "exceeded max depth");
  // Brackets inside strings do not count.
  std::string in_string = "\"" + std::string(20000, '[') + "\"";
  EXPECT_TRUE(Parse(in_string, &j));
}

TEST(JsonParse, MendsWhatGoDecoderAccepts) {
  Json j;
  ASSERT_TRUE(
      Parse("\"a\xFF"
            "b\"",
            &j));
  // The literals are split after the escape because b is a hex digit, and \xFFb would be read as
  // one escape.
  EXPECT_EQ(j.get<std::string>(),
            "a\xEF\xBF\xBD"
            "b");
  // A pair of escapes joins into one character, here U+1F600, while a lone high or low half
  // becomes U+FFFD. The x after the lone half must survive.
  ASSERT_TRUE(Parse(R"(["\ud800x", "\ud83d\ude00", "\udc00"])", &j));
  EXPECT_EQ(j[0].get<std::string>(), "\xEF\xBF\xBDx");
  EXPECT_EQ(j[1].get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(j[2].get<std::string>(), "\xEF\xBF\xBD");
  // Escaped backslash before "u" is not an escape.
  ASSERT_TRUE(Parse(R"("\\ud800")", &j));
  EXPECT_EQ(j.get<std::string>(), "\\ud800");

  // Parsing into OrderedJson keeps "z" ahead of "a", as in the text.
  OrderedJson o;
  ASSERT_TRUE(Parse(R"({"z":1,"a":2})", &o));
  EXPECT_EQ(Marshal(o), R"({"z":1,"a":2})");
}

// A request body is kept as sent or not at all: text that is not UTF-8, or
// escapes a surrogate without its pair, is refused and says where.
TEST(JsonParse, StrictRefusesWhatItWouldMend) {
  // Positions count bytes from 0 in the whole text, not within the string. In the first case the
  // quote opening the value is byte 5, its a is byte 6 and the bad byte is 7. For an escape the
  // position is that of its backslash.
  struct Case {
    std::string text;
    std::string err;  // empty: taken
  } cases[] = {
      {"{\"a\":\"a\xFF\xFEz\"}", "invalid UTF-8 at byte 7"},
      {"{\"a\":\"\xC0\xAF\"}", "invalid UTF-8 at byte 6"},  // an overlong "/"
      {"\"\xED\xA0\x80\"", "invalid UTF-8 at byte 1"},      // an encoded surrogate
      {R"({"a":"\ud800"})", "unpaired surrogate escape \\ud800 at byte 6"},
      {R"(["x\udc00"])", "unpaired surrogate escape \\udc00 at byte 3"},
      {R"(["\ud800\u0041"])", "unpaired surrogate escape \\ud800 at byte 2"},
      {R"(["\ud83d\ude00", "\\ud800", "é", "\ufffd"])", ""},
      {"[\"\xEF\xBF\xBD \xF0\x9F\x98\x80\"]", ""},
  };
  for (const auto& c : cases) {
    Json j;
    OrderedJson o;
    std::string err, oerr;
    EXPECT_EQ(ParseStrict(c.text, &j, &err), c.err.empty()) << c.text;
    // Also checks that a text which is taken leaves the message empty.
    EXPECT_EQ(err, c.err) << c.text;
    EXPECT_EQ(ParseStrict(c.text, &o, &oerr), c.err.empty()) << c.text;
    EXPECT_EQ(oerr, c.err) << c.text;
    EXPECT_TRUE(Parse(c.text, &j)) << c.text;  // the lenient reading mends it
  }
  // The element-by-element reader refuses it too, before any element.
  size_t seen = 0;
  // The first element is sound and still is not handed over, so the text must be checked as a
  // whole before the callback runs. A caller can therefore act on elements without having to undo
  // them for bad text further on.
  Json j;
  std::string err;
  EXPECT_FALSE(ParseWithListElements(
      "{\"message\":[{\"text\":\"ok\"},{\"text\":\"a\xFF\"}]}", "message", [&](Json&, size_t) { ++seen; }, &j, &err, {},
      BadText::kRefuse));
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(err, "invalid UTF-8 at byte 36");
}

TEST(JsonFormatV, GoValueText) {
  struct Case {
    const char* json;
    const char* v;
  };
  // Numbers switch to an exponent sooner than in Marshal: 123456 stays plain but 1000000 becomes
  // 1e+06, though it was written as an integer. On the small side 0.0001 is plain and 0.00001
  // gives 1e-05, with at least two exponent digits. Strings lose their quotes, and elements are
  // parted by spaces.
  const Case cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"\"raw <text>\"", "raw <text>"},
      {"1", "1"},
      {"0.5", "0.5"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-2.5", "-2.5"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"(["a","b"])", "[a b]"},
      {R"({"b":[ "x","y"],"a":1})", "map[a:1 b:[x y]]"},
      {R"({"m":{"k":null},"l":[[1,2],[]]})", "map[l:[[1 2] []] m:map[k:<nil>]]"},
  };
  for (const auto& c : cases) {
    Json j;
    ASSERT_TRUE(Parse(c.json, &j)) << c.json;
    EXPECT_EQ(FormatV(j), c.v) << c.json;
    // The ordered form must give the same text, so FormatV sorts map keys itself: "b" before "a"
    // in the source still prints as map[a:1 b:[x y]].
    OrderedJson o;
    ASSERT_TRUE(Parse(c.json, &o));
    EXPECT_EQ(FormatV(o), c.v) << "ordered " << c.json;
  }
  // Values that Marshal turns into null have a text of their own here.
  EXPECT_EQ(FormatVFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatVFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatVFloat(1e21), "1e+21");
}

TEST(JsonTypedReads, WrongKindIsAbsent) {
  // One member of each kind, so a getter can be pointed at the wrong one. Nothing is converted:
  // the number 3 read as a string gives the default, not "3".
  Json obj = {{"s", "text"}, {"n", 3}, {"f", 2.5}, {"b", true}, {"z", nullptr}};
  EXPECT_EQ(GetString(obj, "s"), "text");
  EXPECT_EQ(GetString(obj, "n", "def"), "def");
  EXPECT_EQ(GetString(obj, "missing", "def"), "def");
  EXPECT_EQ(GetNumber(obj, "n"), 3.0);
  EXPECT_EQ(GetNumber(obj, "f"), 2.5);
  EXPECT_EQ(GetNumber(obj, "s", -1), -1);
  EXPECT_TRUE(GetBool(obj, "b"));
  EXPECT_TRUE(GetBool(obj, "s", true));
  EXPECT_FALSE(GetBool(obj, "z"));
  // Find tells a member that is present but null from one that is missing; the typed getters give
  // the default for both.
  ASSERT_NE(Find(obj, "z"), nullptr);
  EXPECT_TRUE(Find(obj, "z")->is_null());
  EXPECT_EQ(Find(obj, "nope"), nullptr);
  // Looking up a name in something other than an object finds nothing instead of throwing.
  EXPECT_EQ(Find(Json::array({1}), "s"), nullptr);
  EXPECT_EQ(GetString(Json("x"), "s", "d"), "d");
}

TEST(JsonTypedReads, GetIntReadsNumbersAsIntegers) {
  // "big" is 2^53 + 1, the first whole number a double cannot hold; going through one would give
  // 9007199254740992.
  Json obj = {{"i", -7},
              {"u", 18446744073709551615ull},
              {"f", 2.9},
              {"nf", -2.9},
              {"big", 9007199254740993LL},
              {"s", "5"},
              {"b", true},
              {"z", nullptr}};
  EXPECT_EQ(GetInt(obj, "i"), -7);
  EXPECT_EQ(GetInt(obj, "big"), 9007199254740993LL);  // exact, not through a double
  // Fractions are cut toward zero, so -2.9 reads as -2 where rounding down would give -3.
  EXPECT_EQ(GetInt(obj, "f"), 2);
  EXPECT_EQ(GetInt(obj, "nf"), -2);
  // A string of digits is not a number here, nor does true count as 1.
  EXPECT_EQ(GetInt(obj, "s", 9), 9);
  EXPECT_EQ(GetInt(obj, "b", 9), 9);
  EXPECT_EQ(GetInt(obj, "z", 9), 9);
  EXPECT_EQ(GetInt(obj, "missing"), 0);
  EXPECT_EQ(GetInt(Json::array({1}), "i", 4), 4);
}

TEST(JsonToOrdered, KeepsContentAndKinds) {
  // Holds each kind of value at some depth, including the largest unsigned 64-bit number, which
  // would not fit a signed integer.
  const char* text = R"({"z":{"b":[1,-2,18446744073709551615,0.5,"s",true,null,{}],"a":[]},"a":"<&>","m":1e300})";
  Json j;
  ASSERT_TRUE(Parse(text, &j));
  OrderedJson o = ToOrdered(j);
  // The copy starts in the source's sorted order, which is why both print the same text.
  EXPECT_EQ(Marshal(o), Marshal(j));
  // Keys come in the sorted order of the source, and each number keeps its kind.
  EXPECT_EQ(o.begin().key(), "a");
  // is_number_integer holds for unsigned values too, so the first two checks only rule out floats;
  // the third and the value read back show that 2^64 - 1 stayed unsigned.
  const OrderedJson& b = o["z"]["b"];
  EXPECT_TRUE(b[0].is_number_integer());
  EXPECT_TRUE(b[1].is_number_integer());
  EXPECT_TRUE(b[2].is_number_unsigned());
  EXPECT_EQ(b[2].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_TRUE(b[6].is_null());
  EXPECT_TRUE(b[7].is_object());
  EXPECT_TRUE(o["z"]["a"].is_array());
  // Appending to the copy keeps the order of insertion.
  o["0"] = 1;
  // The last six characters are "0":1 and the closing brace. A sorted object would have put "0"
  // first.
  EXPECT_EQ(Marshal(o).substr(Marshal(o).size() - 6), R"("0":1})");
  EXPECT_TRUE(ToOrdered(Json()).is_null());
}

TEST(JsonToValidUTF8, CollapsesRuns) {
  EXPECT_EQ(ToValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  // A run of bad bytes gives a single U+FFFD, so FF FE becomes one mark, whereas Marshal writes
  // one for each bad byte. The final C3 starts a character that never ends and is replaced as
  // well.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8(""), "");
}

TEST(JsonSendJSON, WritesHeaderStatusBodyAndLineFeed) {
  // The writer records the response in memory, so status, header and body can be read back after
  // the call.
  http::RecordingWriter w;
  SendJSON(w, 201, Json{{"ok", true}, {"html", "<b>"}});
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  // The body is the default Marshal text, with sorted keys and HTML characters escaped, followed
  // by one line feed.
  EXPECT_EQ(w.body(), "{\"html\":\"\\u003cb\\u003e\",\"ok\":true}\n");
}

}  // namespace
}  // namespace tolvex::json
