// The main of every test program: runs the tests, then takes down the
// servers they left running (support/tests_end.h) before it returns.
#include <gtest/gtest.h>

#include "support/tests_end.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  tolvex::test_support::EndOfTests();
  return status;
}
