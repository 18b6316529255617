// The `operator` section of the configuration: the browser operator and its browser services.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::operator_ {

struct QuillmontProviderConfig {
  std::string base_url;
  std::string api_key;
  bool operator==(const QuillmontProviderConfig&) const = default;
};

struct BrowserbaseProviderConfig {
  std::string api_key;
  std::string project_id;
  bool operator==(const BrowserbaseProviderConfig&) const = default;
};

struct SteelProviderConfig {
  std::string api_key;
  std::string base_url;
  bool operator==(const SteelProviderConfig&) const = default;
};

struct CDPProviderConfig {
  std::string url;
  bool operator==(const CDPProviderConfig&) const = default;
};

struct OperatorConfig {
  // While this is false, the session functions in tools.cpp answer with a failure.
  bool enabled = false;
  std::string browser_provider;
  std::optional<bool> test_mode;
  // Zero or below counts as unset: the browser tool's description then shows 1024 for the width
  // and 768 for the height, each side on its own.
  int64_t display_width = 0;
  int64_t display_height = 0;
  // Applies when a create call gives no proxy value of its own; if both are unset, the proxy is
  // on.
  std::optional<bool> proxy;
  // Default country, replaced by a non-empty one from the create call.
  std::string proxy_country;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> blocked_domains;
  std::optional<QuillmontProviderConfig> quillmont;
  std::optional<BrowserbaseProviderConfig> browserbase;
  std::optional<SteelProviderConfig> steel;
  std::optional<CDPProviderConfig> cdp;
  static const config::SectionDecl& Section();
  bool operator==(const OperatorConfig&) const = default;
};
}  // namespace tolvex::operator_
