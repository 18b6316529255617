
/*
 * Ties the file store's settings to the configuration machinery. The record names each key, the
 * merge function carries the keys of a JSON object over to the struct, and the defaults function
 * supplies starting values. The section declaration gathers the merge and the defaults, and the
 * macros register it. A new setting has to be added to the struct, the record, the merge and the
 * defaults alike.
 */
#include "config/section_decl.h"
#include "filesystem/section/section.h"

namespace tolvex::filesystem {

using config::kOmit;
using Json = json::Json;

TOLVEX_RECORD(FileSystemConfig) {
  v("enabled", r.enabled);
  v("max_file_size", r.max_file_size);
  v("max_total_size", r.max_total_size);
  v("auto_extract", r.auto_extract);
  v("min_extract_size", r.min_extract_size);
  v("deduplication", r.deduplication);
  v("auto_cleanup", r.auto_cleanup);
  v("retention_days", r.retention_days);
  v("cleanup_orphans", r.cleanup_orphans);
  v("allowed_types", r.allowed_types);
}

namespace {

void MergeFileSystem(const Json& s, FileSystemConfig& x, config::AgentConfig&, config::BodyRules& r) {
  // Give is called only when Bool returns true for `enabled`; the results for the other keys are
  // ignored.
  if (r.Bool(s, "enabled", x.enabled)) r.Give("filesystem");
  r.Int(s, "max_file_size", x.max_file_size);
  r.Int(s, "max_total_size", x.max_total_size);
  r.Bool(s, "auto_extract", x.auto_extract);
  r.Int(s, "min_extract_size", x.min_extract_size);
  r.Bool(s, "deduplication", x.deduplication);
  r.Bool(s, "auto_cleanup", x.auto_cleanup);
  r.Int(s, "retention_days", x.retention_days);
  r.Bool(s, "cleanup_orphans", x.cleanup_orphans);
  r.FileRule(s, "allowed_types", x);
}

// The store starts switched off but with its limits filled in, so turning on `enabled` alone does
// not leave the zeros of the struct's own initialisers in force.
FileSystemConfig Defaults() {
  FileSystemConfig fs;
  fs.enabled = false;
  fs.max_file_size = 10 * 1024 * 1024;
  fs.max_total_size = 100 * 1024 * 1024;
  fs.auto_extract = true;
  fs.min_extract_size = 10240;
  fs.deduplication = true;
  fs.auto_cleanup = true;
  fs.retention_days = 7;
  fs.cleanup_orphans = true;
  fs.allowed_types = {"image", "document", "audio"};
  return fs;
}

}  // namespace

const config::SectionDecl& FileSystemConfig::Section() {
  // A function-local static: the section is declared on the first call, and later calls return the
  // same reference.
  static const config::SectionDecl& decl = config::DeclareSection<FileSystemConfig>({
      .key = "filesystem",
      .file_place = 90,
      .merge_place = 80,
      .defaults = [] { return std::optional<FileSystemConfig>(Defaults()); },
      .merge = MergeFileSystem,
      .given_on_null = true,
      .feature = "filesystem",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(FileSystemConfig)

}  // namespace tolvex::filesystem

TOLVEX_RECORD_JSON(tolvex::filesystem::FileSystemConfig)
