// MCP server entries in the shape other MCP clients write ("command": "npx",
// "args", "env", keyed by name under "mcpServers") read as the list form;
// entries the server cannot use are left out with a log line naming them.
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
  r.log = log.lines();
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
    for (const auto& line : r.log) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
  }

  // The record is written back in the list form, which reads the same.
  AgentConfig c = testing::FixedDefaults();
  ASSERT_FALSE(ApplyFileText(std::string("{\"agent\": {\"mcp\": ") + cases[2].section + "}}", &c));
  AgentConfig again = testing::FixedDefaults();
  ASSERT_FALSE(ApplyFileText(EncodeFile(c), &again));
  EXPECT_EQ(again.section<mcp::MCPConfig>()->servers, cases[2].want);
}

TEST(MCPEntries, UnusableEntriesAreRefusedByName) {
  struct Case {
    const char* entry;  // one entry under mcpServers, keyed "bad"
    const char* why;
  } cases[] = {
      {R"({"args": ["x"]})", "it has neither a command nor a url"},
      {R"({"command": ""})", "it has no command"},
      {R"({"command": 42})", "\"command\" is neither a string nor a list of strings"},
      {R"({"command": "npx", "args": "-y pkg"})", "\"args\" is not a list of strings"},
      {R"({"command": "npx", "env": {"PORT": 8080}})", "the value of env \"PORT\" is not a string"},
      {R"({"command": "npx", "env": ["A=1"]})", "\"env\" is not an object"},
      {R"({"type": "sse", "url": "https://mcp.example/sse"})", "the SSE transport is not supported"},
      {R"({"type": "websocket", "url": "wss://x"})", "its type \"websocket\" is unknown"},
      {R"({"url": "file:///etc/passwd"})", "its url is not an http(s) address"},
      {R"({"type": "stdio", "url": "https://x"})", "it has no command"},
      {R"("npx")", "its entry is not an object"},
  };
  for (const auto& k : cases) {
    Read r = ReadMCP(std::string(R"({"mcpServers": {"good": {"command": "node"}, "bad": )") + k.entry + "}}");
    ASSERT_EQ(r.servers.size(), 1u) << k.entry;
    EXPECT_EQ(r.servers[0].name, "good");
    const bool named = std::any_of(r.log.begin(), r.log.end(), [&](const std::string& l) {
      return l.find("MCP server \"bad\" refused: ") != std::string::npos && l.find(k.why) != std::string::npos;
    });
    EXPECT_TRUE(named) << k.entry << "\n" << ::testing::PrintToString(r.log);
  }

  // A list entry without a name, and later entries of one name, enabled or
  // not: the first entry of a name is kept.
  Read r = ReadMCP(R"({"servers": [{"command": "node", "enabled": true},
                                   {"name": "a", "command": "node"},
                                   {"name": "a", "url": "https://x", "enabled": true},
                                   {"name": "a", "url": "https://y", "enabled": false}]})");
  ASSERT_EQ(r.servers.size(), 1u);
  EXPECT_EQ(r.servers[0].command, std::vector<std::string>{"node"});
  auto has = [&](const std::string& text) {
    return std::any_of(r.log.begin(), r.log.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("MCP server #1 refused: it has no name")) << ::testing::PrintToString(r.log);
  EXPECT_TRUE(has("MCP server \"a\" refused: another entry already uses this name")) << ::testing::PrintToString(r.log);
  EXPECT_TRUE(
      has("agent.mcp.servers[1] has the name \"a\" of agent.mcp.servers[0]: the first entry of that name is kept"))
      << ::testing::PrintToString(r.log);
}

}  // namespace
}  // namespace tolvex::config
