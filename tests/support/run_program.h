// A program run to its end, its output read whole.
#pragma once

#include <string>

#include "platform/process.h"

namespace tolvex::test_support {

struct ProgramRun {
  int status = -1;  // -1 when it did not start
  std::string out;  // standard output, then standard error
};

// Starts the program `o` names and waits for its end; a start that fails
// fails the test (and gives status -1).
ProgramRun RunProgram(const proc::Options& o);

}  // namespace tolvex::test_support
