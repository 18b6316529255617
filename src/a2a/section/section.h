// The `a2a` section of the configuration: the A2A endpoint and its push notifications.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::a2a {

struct A2AConfig {
  bool enabled = false;
  bool push_notifications = false;
  static const config::SectionDecl& Section();
  bool operator==(const A2AConfig&) const = default;
};
}  // namespace tolvex::a2a
