#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "engine_test_util.h"

namespace tolvex::stream::testing {

void EnsureTestConfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    static TempDir dir;  // lives for the whole test process
    const std::string path = (dir.path / "agent-config.json").string();
    ::setenv("CONFIG_PATH", path.c_str(), 1);
    (void)config::GetConfig();
  });
}

}  // namespace tolvex::stream::testing
