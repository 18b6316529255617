// Reading chosen members of a JSON object from chunks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_select.h"

namespace tolvex::json {
namespace {

// Hands the text out in chunks of `size` bytes.
bool Read(const std::string& text, size_t size, Json* out, std::string* err = nullptr) {
  size_t pos = 0;
  return ParseMembers(
      [&](std::string* chunk) {
        if (pos >= text.size()) return false;
        chunk->append(text, pos, size);
        pos += size;
        return true;
      },
      {"success", "error", "response"}, out, err);
}

TEST(ParseMembers, KeepsOnlyTheNamedMembers) {
  const std::string big(3 << 20, 'x');
  const std::string text = R"( {"messages":[{"content":")" + big + R"(","n":[1,{"a":"}]\"{"}]}],)" +
                           R"("response":"It is \"noon\" \u00e9","success":true,"usage":{"x":1},"error":null,)" +
                           R"("w":-1.5e3,"z":false} )" + "\n";
  for (size_t size : {1u, 7u, 65536u}) {
    Json j;
    ASSERT_TRUE(Read(text, size, &j)) << size;
    EXPECT_EQ(j, (Json{{"response", "It is \"noon\" \xC3\xA9"}, {"success", true}, {"error", nullptr}})) << size;
  }
  Json empty;
  ASSERT_TRUE(Read("{}", 1, &empty));
  EXPECT_EQ(empty, Json::object());
}

TEST(ParseMembers, RefusesWhatIsNoObject) {
  for (const char* text : {"", "Invalid JSON\n", "[1]", R"({"response":"open)", R"({"a":[1,2})",
                           R"({"response":tru})", R"({"a":1} x)", R"({"a" 1})", R"({"a":1,})"}) {
    Json j;
    std::string err;
    EXPECT_FALSE(Read(text, 3, &j, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

}  // namespace
}  // namespace tolvex::json
