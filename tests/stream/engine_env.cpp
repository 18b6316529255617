#include <mutex>

#include "engine_test_util.h"
#include "support/temp_dir.h"

namespace tolvex::stream::testing {

void EnsureTestConfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    test_support::PrivateConfigDir("tolvex-engine");  // lives for the whole test process
    (void)config::GetConfig();
  });
}

}  // namespace tolvex::stream::testing
