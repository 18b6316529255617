// MCP server entries in the shape other MCP clients write ("command": "npx",
// "args", "env", keyed by name under "mcpServers") read as the list form;
// entries the server cannot use are left out with a log line naming them by
// their place in the file.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/test_util.h"
#include "mcp/section/section.h"

namespace tolvex::config {
namespace {

using testing::LogCapture;

struct Read {
  std::vector<mcp::ExternalMCPServer> servers;
  std::vector<std::string> log;
};

Read ReadMCP(const std::string& mcp_section) {
  LogCapture log;
  AgentConfig c = testing::FixedDefaults();
  EXPECT_FALSE(ApplyFileText("{\"agent\": {\"mcp\": " + mcp_section + "}}", &c)) << mcp_section;
  Read r;
  r.servers =
      c.section<mcp::MCPConfig>() ? c.section<mcp::MCPConfig>()->servers : std::vector<mcp::ExternalMCPServer>{};
  r.log = log.Lines();
  return r;
}

mcp::ExternalMCPServer Stdio(std::string name, std::vector<std::string> command, std::vector<std::string> args,
                             std::map<std::string, std::string> env, bool enabled, std::string type = "") {
  mcp::ExternalMCPServer s;
  s.name = std::move(name);
  s.type = std::move(type);
  s.command = std::move(command);
  s.args = std::move(args);
  s.env = std::move(env);
  s.enabled = enabled;
  return s;
}

TEST(MCPEntries, CommonShapeReadsAsTheListForm) {
  const mcp::ExternalMCPServer everything =
      Stdio("everything", {"npx"}, {"-y", "@modelcontextprotocol/server-everything"}, {{"TOKEN", "t"}}, true);
  mcp::ExternalMCPServer remote;
  remote.name = "remote";
  remote.type = "http";
  remote.url = "https://mcp.example/mcp";
  remote.headers = {{"Authorization", "Bearer x"}};
  remote.enabled = true;

  struct Case {
    const char* section;
    std::vector<mcp::ExternalMCPServer> want;
  } cases[] = {
      // The list form as it always was: "enabled" absent means off.
      {R"({"servers": [{"name": "everything", "command": ["npx"], "args": ["-y", "@modelcontextprotocol/server-everything"],
                        "env": {"TOKEN": "t"}, "enabled": true},
                       {"name": "later", "command": ["node", "x.js"]}]})",
       {everything, Stdio("later", {"node", "x.js"}, {}, {}, false)}},
      // A list entry whose command is one string: the common shape, on by default.
      {R"({"servers": [{"name": "everything", "command": "npx", "args": ["-y", "@modelcontextprotocol/server-everything"],
                        "env": {"TOKEN": "t"}}]})",
       {everything}},
      // Keyed by name under mcpServers, as other clients' files have it.
      {R"({"mcpServers": {"everything": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-everything"],
                                         "env": {"TOKEN": "t"}},
                          "remote": {"type": "streamable-http", "url": "https://mcp.example/mcp",
                                     "headers": {"Authorization": "Bearer x"}},
                          "off": {"command": "node", "disabled": true}}})",
       {everything, Stdio("off", {"node"}, {}, {}, false), remote}},
      // Keyed by name under servers; list and keyed forms together.
      {R"({"servers": {"everything": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-everything"],
                                      "env": {"TOKEN": "t"}}},
           "mcpServers": {"remote": {"type": "http", "url": "https://mcp.example/mcp",
                                     "headers": {"Authorization": "Bearer x"}}}})",
       {everything, remote}},
      {R"({"servers": [{"name": "everything", "command": ["npx"], "args": ["-y", "@modelcontextprotocol/server-everything"],
                        "env": {"TOKEN": "t"}, "enabled": true}],
           "mcpServers": {"remote": {"type": "http", "url": "https://mcp.example/mcp",
                                     "headers": {"Authorization": "Bearer x"}}}})",
       {everything, remote}},
  };
  for (const auto& k : cases) {
    Read r = ReadMCP(k.section);
    EXPECT_EQ(r.servers, k.want) << k.section;
    EXPECT_EQ(r.log, std::vector<std::string>{}) << k.section;
  }

  // The record is written back in the list form, which reads the same.
  AgentConfig c = testing::FixedDefaults();
  ASSERT_FALSE(ApplyFileText(std::string("{\"agent\": {\"mcp\": ") + cases[2].section + "}}", &c));
  AgentConfig again = testing::FixedDefaults();
  ASSERT_FALSE(ApplyFileText(EncodeFile(c), &again));
  EXPECT_EQ(again.section<mcp::MCPConfig>()->servers, cases[2].want);
}

bool Names(const Read& r, const std::string& text) {
  return std::any_of(r.log.begin(), r.log.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// An entry the server cannot use, or that a POST /config would not take
// back, is left out, named by its place in the file; each once.
TEST(MCPEntries, UnusableEntriesAreNamedByTheirPlaceInTheFile) {
  struct Case {
    const char* entry;  // one entry under mcpServers, keyed "bad"
    const char* why;
  } cases[] = {
      {R"({"args": ["x"]})", "has neither a command nor a url"},
      {R"({"command": ""})", "has the type \"stdio\" and no command"},
      {R"({"command": 42})", "has a \"command\" that is neither a string nor a list of strings"},
      {R"({"command": "npx", "args": "-y pkg"})", "has \"args\" that are not a list of strings"},
      {R"({"command": "npx", "env": {"PORT": 8080}})", "has a value in env (\"PORT\") that is not a string"},
      {R"({"command": "npx", "env": ["A=1"]})", "has \"env\" that is not an object"},
      {R"({"type": "sse", "url": "https://mcp.example/sse"})", "uses the SSE transport, which is not supported"},
      {R"({"type": "websocket", "url": "wss://x"})", "has the type \"websocket\", which is unknown"},
      {R"({"url": "file:///etc/passwd"})", "has a url that is not an http(s) address"},
      {R"({"type": "stdio", "url": "https://x"})", "has the type \"stdio\" and no command"},
      // Switched off, it is still one a POST would refuse.
      {R"({"disabled": true})", "has neither a command nor a url"},
      {R"("npx")", "is not an object"},
  };
  for (const auto& k : cases) {
    Read r = ReadMCP(std::string(R"({"mcpServers": {"good": {"command": "node"}, "bad": )") + k.entry + "}}");
    ASSERT_EQ(r.servers.size(), 1u) << k.entry;
    EXPECT_EQ(r.servers[0].name, "good");
    const std::string line = std::string("agent.mcp.mcpServers.bad ") + k.why;
    EXPECT_TRUE(Names(r, line)) << k.entry << " does not say " << line << "\n" << ::testing::PrintToString(r.log);
    EXPECT_EQ(r.log.size(), 1u) << k.entry << "\n" << ::testing::PrintToString(r.log);
  }
}

// Entries without a name, and entries that repeat one, are named by their
// place in the file whichever shape they were written in: the list check is
// one, with one form of line, and the place is the entry's own even after an
// earlier entry was left out.
TEST(MCPEntries, RepeatedAndNamelessEntriesAreNamedByTheirPlace) {
  struct Case {
    const char* section;
    std::vector<std::string> lines;  // the whole log, in order
    std::vector<std::string> kept;   // urls or commands of the servers kept
  } cases[] = {
      {R"({"servers": [{"command": "node", "enabled": true},
                       {"name": "a", "command": ["node"]},
                       {"name": "a", "url": "https://x", "enabled": true},
                       {"name": "a", "url": "https://y", "enabled": false}]})",
       {"agent.mcp.servers[0] has no name (an entry is told apart by its name): left out",
        "agent.mcp.servers[1] has the name \"a\" of agent.mcp.servers[2]: the first enabled entry of that name is "
        "kept, this one is left out",
        "agent.mcp.servers[3] has the name \"a\" of agent.mcp.servers[2]: the first enabled entry of that name is "
        "kept, this one is left out"},
       {"https://x"}},
      // An entry left out before a repeat does not shift the repeat's place.
      {R"({"servers": [{"name": "bad", "type": "sse", "url": "https://s"},
                       {"name": "a", "url": "https://x"},
                       {"name": "a", "url": "https://y"}]})",
       {"agent.mcp.servers[0] uses the SSE transport",
        "agent.mcp.servers[2] has the name \"a\" of agent.mcp.servers[1]: the first entry of that name is kept "
        "(none of them is enabled), this one is left out"},
       {"https://x"}},
      // The list and the shape keyed by name together: each by its own place.
      {R"({"servers": [{"name": "a", "url": "https://x", "enabled": false}],
           "mcpServers": {"a": {"url": "https://y"}, "b": {"url": "https://z", "bogus": 1}}})",
       {"agent.mcp.servers[0] has the name \"a\" of agent.mcp.mcpServers.a: the first enabled entry of that name is "
        "kept, this one is left out",
        "agent.mcp.mcpServers.b.bogus is not a configuration key: not read"},
       {"https://y", "https://z"}},
  };
  for (const auto& k : cases) {
    Read r = ReadMCP(k.section);
    ASSERT_EQ(r.log.size(), k.lines.size()) << k.section << "\n" << ::testing::PrintToString(r.log);
    for (size_t i = 0; i < k.lines.size(); ++i) {
      EXPECT_NE(r.log[i].find(k.lines[i]), std::string::npos) << k.section << "\n" << r.log[i];
    }
    std::vector<std::string> kept;
    for (const auto& s : r.servers) kept.push_back(s.url.empty() ? s.command.at(0) : s.url);
    EXPECT_EQ(kept, k.kept) << k.section;
  }
}

}  // namespace
}  // namespace tolvex::config
