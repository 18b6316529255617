// The `mcp` section of the configuration: the MCP servers, credentials and webhooks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::mcp {

// Kept in MCPConfig::credentials by name; one first created by a request takes that name as its
// provider unless the body gives another.
struct MCPCredential {
  std::string credential_id;
  std::string provider;
  std::string name;
  bool operator==(const MCPCredential&) const = default;
};

// Reached through command for stdio or through url for HTTP. A field added here also needs a line
// in its TOLVEX_RECORD table.
struct ExternalMCPServer {
  std::string name;
  std::string type;
  std::string url;
  std::map<std::string, std::string> headers;
  std::vector<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool enabled = false;
  bool operator==(const ExternalMCPServer&) const = default;
};

struct MCPConfig {
  bool enabled = false;
  std::string base_url;
  std::string api_key;
  // Unset is a state of its own, distinct from an explicit false.
  std::optional<bool> test_mode;
  std::vector<std::string> tools;
  std::map<std::string, MCPCredential> credentials;
  std::vector<std::string> webhooks;
  std::vector<ExternalMCPServer> servers;
  static const config::SectionDecl& Section();
  bool operator==(const MCPConfig&) const = default;
};
}  // namespace tolvex::mcp
