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

// Where the banner's lines stand, from the sections the capabilities
// declare: after five lines of frame and title, each section takes three
// lines (heading, flags, blank), then the frame and the addresses follow.
struct Layout {
  std::vector<services::BannerSection> sections = services::BannerLayout(BuildCapabilities());
  // The heading's line; the flags' row is the next one.
  size_t Heading(const std::string& heading) const {
    for (size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].heading == heading) return 5 + 3 * i;
    }
    ADD_FAILURE() << "no banner section " << heading;
    return 0;
  }
  // The frame line under the sections.
  size_t Foot() const { return 5 + 3 * sections.size(); }
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& s : sections) {
      for (const auto& f : s.flags) out.push_back(f.label);
    }
    return out;
  }
};

TEST(Banner, NothingEnabledDefaultPort) {
  const Layout at;
  std::string text = FormatStartupBanner(":4015", "1.0.0", States({}));
  auto l = Lines(text);
  ASSERT_EQ(l.size(), at.Foot() + 5) << text;
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], C + "╔" + Rep("═", 62) + "╗" + R);
  EXPECT_EQ(l[2], C + "║" + R + "  " + B + "\033[35m🤖 PEMZOR" + R + std::string(42, ' ') + "\033[33mv1.0.0" + R +
                      "  " + C + "║" + R);
  EXPECT_EQ(l[3], C + "╠" + Rep("═", 62) + "╣" + R);
  EXPECT_EQ(l[4], C + "║" + R + std::string(62, ' ') + C + "║" + R);
  const size_t core = at.Heading("CORE FEATURES");
  EXPECT_EQ(l[core], C + "║" + R + "  " + B + "CORE FEATURES" + R + std::string(46, ' ') + C + "║" + R);
  std::string dimDot = D + "○" + R;
  EXPECT_EQ(l[core + 1], C + "║" + R + "    " + dimDot + " " + D + "Memory" + R + "   " + dimDot + " " + D + "Files" +
                             R + "   " + dimDot + " " + D + "Scheduler" + R + "   " + C + "║" + R);
  const size_t integrations = at.Heading("INTEGRATIONS");
  EXPECT_EQ(l[integrations], C + "║" + R + "  " + B + "INTEGRATIONS" + R + std::string(47, ' ') + C + "║" + R);
  // A dim "MCP" is the only label followed by an extra space.
  EXPECT_NE(l[integrations + 1].find(D + "MCP" + R + " " + "   "), std::string::npos) << l[integrations + 1];
  EXPECT_EQ(l[at.Heading("COMMUNICATION")],
            C + "║" + R + "  " + B + "COMMUNICATION" + R + std::string(46, ' ') + C + "║" + R);
  const size_t foot = at.Foot();
  EXPECT_EQ(l[foot], C + "╠" + Rep("═", 62) + "╣" + R);
  EXPECT_EQ(l[foot + 1], C + "║" + R + "  " + B + "🌐 Server:" + R + " http://localhost" + G + ":4015" +
                             std::string(23, ' ') + R + C + "║" + R);
  EXPECT_EQ(l[foot + 2], C + "║" + R + "  " + B + "🔧 Debug:" + R + "  http://localhost" + G + ":4015/debug" +
                             std::string(16, ' ') + R + C + "║" + R);
  EXPECT_EQ(l[foot + 3], C + "╚" + Rep("═", 62) + "╝" + R);
  EXPECT_EQ(l[foot + 4], "");
}

TEST(Banner, LitLabels) {
  const Layout at;
  FeatureStates f = States({"MCP", "Discovery"});
  std::string text = FormatStartupBanner(":8080", "2.0.1", f);
  auto l = Lines(text);
  const size_t mcp = at.Heading("INTEGRATIONS") + 1, discovery = at.Heading("COMMUNICATION") + 1;
  ASSERT_GT(l.size(), at.Foot() + 1) << text;
  EXPECT_NE(l[2].find("\033[33mv2.0.1"), std::string::npos);
  std::string litDot = G + "●" + R;
  // A lit MCP fills the 12 columns exactly.
  EXPECT_NE(l[mcp].find(litDot + " " + G + "MCP" + R + "   "), std::string::npos);
  EXPECT_EQ(l[mcp].find(G + "MCP" + R + "    "), std::string::npos);
  EXPECT_NE(l[discovery].find(litDot + " " + G + "Discovery" + R), std::string::npos);
  EXPECT_NE(l[at.Foot() + 1].find(G + ":8080" + std::string(23, ' ')), std::string::npos);
  // Every other label stays dim.
  for (const auto& label : at.Labels()) {
    if (label == "MCP" || label == "Discovery") continue;
    EXPECT_NE(text.find(D + label + R), std::string::npos) << label;
  }
}

}  // namespace
}  // namespace tolvex::server
