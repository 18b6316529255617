/*
 * Runs a child process to its end, draining both of its output streams at once and joining them
 * into one string.
 */
#include "support/run_program.h"

#include <thread>

#include <gtest/gtest.h>

namespace tolvex::test_support {

ProgramRun RunProgram(const proc::Options& o) {
  ProgramRun r;
  auto child = proc::Child::Start(o);
  if (!child.ok()) {
    ADD_FAILURE() << o.program << ": " << child.error().message();
    return r;
  }
  std::string err;
  // Standard error is drained on its own thread: read only after standard output, a full pipe
  // could block the child and hang both sides.
  std::thread errors([&] {
    std::string line;
    while ((*child)->ReadStderrLine(&line)) err += line + "\n";
  });
  std::string line;
  while ((*child)->ReadStdoutLine(&line)) r.out += line + "\n";
  // The join must come before err is read, as the thread appends to it.
  errors.join();
  r.out += err;
  r.status = (*child)->Wait();
  return r;
}

}  // namespace tolvex::test_support
