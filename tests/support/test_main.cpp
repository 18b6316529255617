// The main of every test program: runs the tests, each watched for what it
// leaves changed in the process (support/process_guard.h), then takes down
// the servers they left running (support/tests_end.h) before it returns.
#include <gtest/gtest.h>

#include "support/process_guard.h"
#include "support/tests_end.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tolvex::test_support::WatchWhatTestsLeave();
  const int status = RUN_ALL_TESTS();
  tolvex::test_support::EndOfTests();
  return status;
}
