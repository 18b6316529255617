// The `filesystem` section of the configuration: the file store and its limits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::filesystem {

struct FileSystemConfig {
  bool enabled = false;
  int64_t max_file_size = 0;
  int64_t max_total_size = 0;
  bool auto_extract = false;
  int64_t min_extract_size = 0;
  bool deduplication = false;
  bool auto_cleanup = false;
  int64_t retention_days = 0;
  bool cleanup_orphans = false;
  config::TextList allowed_types;  // always written
  static const config::SectionDecl& Section();
  bool operator==(const FileSystemConfig&) const = default;
};
}  // namespace tolvex::filesystem
