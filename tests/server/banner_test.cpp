#include "server/banner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/capabilities.h"
#include "support/text.h"

namespace tolvex::server {
namespace {

using test_support::Lines;

std::string Rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The banner of the server's own capabilities, the flags `lit` lit.
FeatureStates States(const std::vector<std::string>& lit) {
  services::FeatureFlags flags;
  for (const auto& label : lit) flags.Set(label, true);
  return BannerStates(BuildCapabilities(), flags);
}

const std::string C = "\033[36m", R = "\033[0m", G = "\033[32m", D = "\033[2m", B = "\033[1m";

TEST(Banner, NothingEnabledDefaultPort) {
  std::string text = FormatStartupBanner(":4015", "1.0.0", States({}));
  auto l = Lines(text);
  ASSERT_EQ(l.size(), 19u) << text;
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], C + "╔" + Rep("═", 62) + "╗" + R);
  EXPECT_EQ(l[2], C + "║" + R + "  " + B + "\033[35m🤖 PEMZOR" + R + std::string(42, ' ') + "\033[33mv1.0.0" + R +
                      "  " + C + "║" + R);
  EXPECT_EQ(l[3], C + "╠" + Rep("═", 62) + "╣" + R);
  EXPECT_EQ(l[4], C + "║" + R + std::string(62, ' ') + C + "║" + R);
  EXPECT_EQ(l[5], C + "║" + R + "  " + B + "CORE FEATURES" + R + std::string(46, ' ') + C + "║" + R);
  std::string dimDot = D + "○" + R;
  EXPECT_EQ(l[6], C + "║" + R + "    " + dimDot + " " + D + "Memory" + R + "   " + dimDot + " " + D + "Files" + R +
                      "   " + dimDot + " " + D + "Scheduler" + R + "   " + C + "║" + R);
  EXPECT_EQ(l[8], C + "║" + R + "  " + B + "INTEGRATIONS" + R + std::string(47, ' ') + C + "║" + R);
  // A dim "MCP" is the only label followed by an extra space.
  EXPECT_NE(l[9].find(D + "MCP" + R + " " + "   "), std::string::npos) << l[9];
  EXPECT_EQ(l[11], C + "║" + R + "  " + B + "COMMUNICATION" + R + std::string(46, ' ') + C + "║" + R);
  EXPECT_EQ(l[14], C + "╠" + Rep("═", 62) + "╣" + R);
  EXPECT_EQ(l[15], C + "║" + R + "  " + B + "🌐 Server:" + R + " http://localhost" + G + ":4015" + std::string(23, ' ') +
                       R + C + "║" + R);
  EXPECT_EQ(l[16], C + "║" + R + "  " + B + "🔧 Debug:" + R + "  http://localhost" + G + ":4015/debug" +
                       std::string(16, ' ') + R + C + "║" + R);
  EXPECT_EQ(l[17], C + "╚" + Rep("═", 62) + "╝" + R);
  EXPECT_EQ(l[18], "");
}

TEST(Banner, LitLabels) {
  FeatureStates f = States({"MCP", "Discovery"});
  std::string text = FormatStartupBanner(":8080", "2.0.1", f);
  auto l = Lines(text);
  EXPECT_NE(l[2].find("\033[33mv2.0.1"), std::string::npos);
  std::string litDot = G + "●" + R;
  // A lit MCP fills the 12 columns exactly.
  EXPECT_NE(l[9].find(litDot + " " + G + "MCP" + R + "   "), std::string::npos);
  EXPECT_EQ(l[9].find(G + "MCP" + R + "    "), std::string::npos);
  EXPECT_NE(l[12].find(litDot + " " + G + "Discovery" + R), std::string::npos);
  EXPECT_NE(l[15].find(G + ":8080" + std::string(23, ' ')), std::string::npos);
  // Every other label stays dim.
  for (const char* label : {"Memory", "Files", "Scheduler", "Reflection", "Operator", "Voice", "Agents"}) {
    EXPECT_NE(text.find(D + label + R), std::string::npos) << label;
  }
}

}  // namespace
}  // namespace tolvex::server
