// Reading chosen members of a JSON object from chunks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_select.h"

namespace tolvex::json {
namespace {

// Hands the text out in chunks of `size` bytes.
bool Read(const std::string& text, size_t size, Json* out, std::string* err = nullptr) {
  // The position lives outside the callback and moves on with each call; returning false tells the
  // parser that the text has ended.
  size_t pos = 0;
  return ParseMembers(
      [&](std::string* chunk) {
        if (pos >= text.size()) return false;
        // append takes at most what is left, so the last chunk may be short. pos can then pass the
        // end, which the >= test above allows for.
        chunk->append(text, pos, size);
        pos += size;
        return true;
      },
      {"success", "error", "response"}, out, err);
}

TEST(ParseMembers, KeepsOnlyTheNamedMembers) {
  // Three MiB in a member that is not asked for, so skipping has to work across many chunks; at
  // 65536 bytes a chunk it spans about 48.
  const std::string big(3 << 20, 'x');
  const std::string text = R"( {"messages":[{"content":")" + big + R"(","n":[1,{"a":"}]\"{"}]}],)" +
                           R"("response":"It is \"noon\" \u00e9","success":true,"usage":{"x":1},"error":null,)" +
                           R"("w":-1.5e3,"z":false} )" + "\n";
  // One-byte chunks split every escape and literal, so parser state must survive from call to
  // call.
  for (size_t size : {1u, 7u, 65536u}) {
    Json j;
    ASSERT_TRUE(Read(text, size, &j)) << size;
    // The null error member is kept as null, not treated as absent.
    EXPECT_EQ(j, (Json{{"response", "It is \"noon\" \xC3\xA9"}, {"success", true}, {"error", nullptr}})) << size;
  }
  Json empty;
  ASSERT_TRUE(Read("{}", 1, &empty));
  EXPECT_EQ(empty, Json::object());
}

TEST(ParseMembers, RefusesWhatIsNoObject) {
  // Skipped members are checked too: "a" is not asked for, yet its mismatched bracket fails the
  // read. With chunks of 3, the stray x arrives together with the closing brace.
  for (const char* text : {"", "Invalid JSON\n", "[1]", R"({"response":"open)", R"({"a":[1,2})", R"({"response":tru})",
                           R"({"a":1} x)", R"({"a" 1})", R"({"a":1,})"}) {
    Json j;
    std::string err;
    EXPECT_FALSE(Read(text, 3, &j, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

// The list's elements are handed over in order and dropped; everything
// else reads as Parse reads it, mended texts and refusals included.
TEST(ParseWithListElements, HandsOverTheListAndKeepsTheRest) {
  // The "message" inside "a" is not the list; only the top-level member is taken apart.
  const std::string text =
      "{\"a\":{\"message\":[9]},\"message\":[{\"t\":\"x\xff\",\"n\":[1]},2,[3],null],\"z\":\"\xff\"}";
  std::vector<std::string> seen;
  Json rest;
  ASSERT_TRUE(ParseWithListElements(
      text, "message", [&](Json& e, size_t i) { seen.push_back(std::to_string(i) + e.dump()); }, &rest));
  // Each entry is the index followed by the element, so "12" is element 1 with the value 2. The
  // bad byte arrives as U+FFFD.
  EXPECT_EQ(seen, (std::vector<std::string>{"0{\"n\":[1],\"t\":\"x\xef\xbf\xbd\"}", "12", "2[3]", "3null"}));
  Json whole;
  ASSERT_TRUE(Parse(text, &whole));
  // The list's member stays in the rest as an empty array, so the whole parse is emptied the same
  // way before comparing.
  whole["message"] = Json::array();
  EXPECT_EQ(rest, whole);

  // A top-level list; a repeated member starts a new list.
  seen.clear();
  // Counts calls of the last callback, made when a list starts: one for the top-level list below,
  // then two for "m", whose string value in between starts none.
  int lists = 0;
  ASSERT_TRUE(ParseWithListElements(
      " [1,{\"a\":[2]}] ", "", [&](Json& e, size_t /*i*/) { seen.push_back(e.dump()); }, &rest, nullptr,
      [&] { ++lists; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "{\"a\":[2]}"}));
  EXPECT_EQ(rest, Json::array());
  ASSERT_TRUE(ParseWithListElements(R"({"m":[1],"m":"x","m":[]})", "m", [](Json&, size_t) {}, &rest, nullptr,
                                    [&] { ++lists; }));
  EXPECT_EQ(lists, 3);
  EXPECT_EQ(rest, (Json{{"m", Json::array()}}));

  // Errors after the list count as well: in the second text the list is complete before the stray
  // x is met. The last one nests 600 deep, past the parser's depth limit.
  for (const std::string& bad : std::vector<std::string>{"[1,", R"({"m":[1]} x)", "", std::string(600, '[')}) {
    std::string err;
    EXPECT_FALSE(ParseWithListElements(
        bad, "m", [](Json&, size_t) {}, &rest, &err))
        << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

}  // namespace
}  // namespace tolvex::json
