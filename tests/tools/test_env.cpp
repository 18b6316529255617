#include "test_env.h"

#include <stdlib.h>

#include <filesystem>

namespace tolvex::tools::testing {

namespace {

// Points the configuration file into a private temporary directory before any
// test reads the configuration.
std::string MakeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-tools-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  std::string path = dir ? dir : "/tmp";
  setenv("CONFIG_PATH", (path + "/agent-config.json").c_str(), 1);
  static std::string to_remove = path;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(to_remove, ec);
  });
  return path;
}

const std::string kDir = MakeDir();

}  // namespace

const std::string& TestDir() { return kDir; }

}  // namespace tolvex::tools::testing
