// Runs a test body inside a private network namespace with only the loopback
// interface (up, multicast on), so servers and multicast never touch the
// machine's real network. The test binary re-executes itself there for the
// one test; where namespaces cannot be made the test is skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tolvex::discovery::testing {

inline bool InsideTestNamespace() { return std::getenv("TOLVEX_DISCOVERY_NETNS") != nullptr; }

enum class NamespaceStep { kInside, kDone, kSkip };

// Outside: runs this test again in a fresh namespace and reports its result
// (kDone), or kSkip when no namespace can be made. Inside: kInside, and the
// caller runs the body.
inline NamespaceStep EnterTestNamespace() {
  if (InsideTestNamespace()) return NamespaceStep::kInside;
  if (std::system("unshare -n true >/dev/null 2>&1") != 0 && std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    return NamespaceStep::kSkip;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return NamespaceStep::kDone;
  }
  self[n] = '\0';
  std::string unshare = std::system("unshare -n true >/dev/null 2>&1") == 0 ? "unshare -n" : "unshare -rn";
  std::string cmd = unshare +
                    " sh -c 'ip link set lo up && ip link set lo multicast on && "
                    "ip route add 224.0.0.0/4 dev lo 2>/dev/null; "
                    "TOLVEX_DISCOVERY_NETNS=1 exec \"$0\" --gtest_filter=\"$1\"' '" +
                    std::string(self) + "' '" + filter + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "the test failed inside its network namespace";
  return NamespaceStep::kDone;
}

// First statement of a test whose body must run in a private namespace.
#define TOLVEX_IN_TEST_NAMESPACE()                                                                \
  do {                                                                                            \
    auto step_ = ::tolvex::discovery::testing::EnterTestNamespace();                              \
    if (step_ == ::tolvex::discovery::testing::NamespaceStep::kSkip)                              \
      GTEST_SKIP() << "network namespaces cannot be made here (unshare -n failed); test skipped"; \
    if (step_ == ::tolvex::discovery::testing::NamespaceStep::kDone) return;                      \
  } while (0)

}  // namespace tolvex::discovery::testing
