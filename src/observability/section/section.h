// The `telemetry` section of the configuration: where events are forwarded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::observability {

struct TelemetryConfig {
  bool enabled = false;
  std::string endpoint;
  std::string api_key;
  int64_t batch_size = 0;
  int64_t flush_interval = 0;
  std::vector<std::string> categories;
  static const config::SectionDecl& Section();
  bool operator==(const TelemetryConfig&) const = default;
};

}  // namespace tolvex::observability
