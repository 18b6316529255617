// Every test leaves the process as it found it.
//
// Run whole (scripts/test-whole), a test program's tests share one process:
// a variable one test set and left is read by every test after it, and by
// every program they start (a provider key left behind makes a later server
// warm that provider's model list). So each test program watches, around
// every test and every test suite, what the process holds for all of its
// tests:
//   - the environment (DATA_DIR, CONFIG_PATH, PORT, keys: every variable),
//   - the working directory and the file mode mask,
//   - where standard input, output and error lead,
//   - the log's sink (support/log_capture.h).
// A test that ends with any of them changed fails, naming what it changed
// (the name, the value before and after). Put things back with
// support/scoped_env.h.
//
// What stays for good, by design, is not taken as a change:
//   - the environment a server was started with, while it runs past the end
//     of the test that started it (a server shared by the program's tests:
//     the environment may not change while it runs, support/env_guard.h). A
//     later test that takes that server down puts its environment back.
//   - a variable the support library sets once for the whole program
//     (KeptForTheProgram: the private configuration file of
//     support/temp_dir.h).
#pragma once

namespace tolvex::test_support {

// Installs the watch in the program's test listeners (the shared test main
// does, before the first test).
void WatchWhatTestsLeave();

// `name`, as it is set now, stays so for the rest of the program: the test
// that set it is not taken to have changed it.
void KeptForTheProgram(const char* name);

}  // namespace tolvex::test_support
