// Bounded line reads and environment names left out of a child's
// environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "support/scoped_env.h"

namespace tolvex::proc {
namespace {

// The child prints 100000 x's, then "short", then 50 y's, each as a line, and every read is
// bounded to 1000 bytes.
TEST(ProcessLimits, OverlongLinesAreSkippedWithinTheBound) {
  Options o;
  o.program = "sh";
  o.args = {"-c", "head -c 100000 /dev/zero | tr '\\0' x; echo; echo short; head -c 50 /dev/zero | tr '\\0' y; echo"};
  auto c = Child::Start(o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::string line;
  bool too_long = false;
  // An overlong line still counts as a successful read, with the flag set and the text empty. The
  // rest of it is discarded, so the next read starts at "short".
  ASSERT_TRUE((*c)->ReadStdoutLine(&line, 1000, &too_long));
  EXPECT_TRUE(too_long);
  EXPECT_TRUE(line.empty());
  ASSERT_TRUE((*c)->ReadStdoutLine(&line, 1000, &too_long));
  // The flag is written on each read, so it does not stay set from the line before.
  EXPECT_FALSE(too_long);
  EXPECT_EQ(line, "short");
  ASSERT_TRUE((*c)->ReadStdoutLine(&line, 1000, &too_long));
  EXPECT_EQ(line, std::string(50, 'y'));
  EXPECT_FALSE((*c)->ReadStdoutLine(&line, 1000, &too_long));
  EXPECT_EQ((*c)->Wait(), 0);
}

TEST(ProcessLimits, DroppedNamesAreNotInheritedUnlessSet) {
  test_support::ScopedEnv env{
      {"TOLVEX_DROP_A", "secret-a"}, {"TOLVEX_DROP_B", "secret-b"}, {"TOLVEX_KEEP_C", "plain-c"}};
  Options o;
  o.program = "sh";
  // "${X-unset}" without a colon prints "unset" just when the name is absent; a variable that is
  // present but empty would print nothing.
  o.args = {"-c", "echo \"A=${TOLVEX_DROP_A-unset} B=${TOLVEX_DROP_B-unset} C=${TOLVEX_KEEP_C-unset}\""};
  o.drop_env = {"TOLVEX_DROP_A", "TOLVEX_DROP_B"};
  // This name is both dropped and set: the inherited value goes, the one given here stays.
  o.env = {{"TOLVEX_DROP_B", "given"}};
  auto c = Child::Start(o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::string line;
  ASSERT_TRUE((*c)->ReadStdoutLine(&line));
  EXPECT_EQ(line, "A=unset B=given C=plain-c");
  (*c)->Wait();
}

}  // namespace
}  // namespace tolvex::proc
