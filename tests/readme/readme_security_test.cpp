// The README's list of key-free routes against the routes the server
// registers key-free (the server's own and its capabilities'): a route made
// key-free in code and not listed there, or listed there and no longer
// key-free, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/http.h"
#include "readme_server.h"
#include "support/text.h"

namespace tolvex {
namespace {

std::vector<std::string> ReadmeLines() {
  std::ifstream in(std::string(TOLVEX_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  return test_support::Lines(ss.str());
}

// A route as the README writes it: the method when it names one, the path,
// and "…" after a path that covers everything below it.
std::string AsListed(const http::KeyFreeRoute& r) {
  std::string text = r.method.empty() ? "" : r.method + " ";
  text += r.path;
  if (r.path.size() > 1 && r.path.back() == '/') text += "…";
  return text;
}

TEST(ReadmeSecurity, ListsEveryKeyFreeRouteAndNoOther) {
  std::multiset<std::string> declared;
  for (const auto& r : ReadmeServerRouter().KeyFreeRoutes()) declared.insert(AsListed(r));

  const auto items = test_support::ListAfter(ReadmeLines(), "every route needs the key");
  ASSERT_FALSE(items.empty()) << "the Security section's list of key-free routes is gone";
  std::multiset<std::string> listed;
  for (const auto& item : items) {
    const auto words = test_support::Backticked(item);
    ASSERT_FALSE(words.empty()) << "an item that names no route: " << item;
    ASSERT_EQ(item.rfind("`" + words[0] + "`", 0), 0u) << "an item begins with its route: " << item;
    listed.insert(words[0]);
  }
  EXPECT_EQ(listed, declared);
}

}  // namespace
}  // namespace tolvex
