// The whole server started in-process as the program starts it, and served on
// a free loopback port.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http.h"
#include "server/startup.h"
#include "support/env_guard.h"
#include "support/scoped_env.h"
#include "support/tests_end.h"

namespace tolvex::test_support {

struct RunningServer {
  // PORT as it was before the start, put back once the server is down (by
  // Stop, or as this value is destroyed).
  std::unique_ptr<ScopedEnv> port_env;
  // Held from the start-up on, given up last (support/env_guard.h): the
  // server counts as running until this value is destroyed (its
  // capabilities are not stopped then; keep it while they may run).
  ServerUp up;
  std::unique_ptr<server::PreparedServer> prepared;
  std::unique_ptr<http::Server> http;
  int port = 0;

  // Takes the server down as the program's stop does (the listener drains,
  // the capabilities stop in reverse order, the database closes), then ends
  // its connection threads. Once only: later calls, and the take-down after
  // the tests, do nothing. A server not stopped by the time the program's
  // tests have ended is stopped then (support/tests_end.h); one destroyed
  // before is not.
  void Stop();

  // Waits until the follow-up work of its chats (titles, summaries,
  // compaction, memory extraction) has run.
  void WaitForFollowUps();

  // Whether Stop (or the end of the tests) has taken it down. Internal.
  struct Down;
  std::shared_ptr<Down> down;
  AtTestsEnd at_tests_end;  // last: destroyed first
};

// Sets DATA_DIR to <dir>/data and CONFIG_PATH to <dir>/agent-config.json
// for the scope of `env` (declare it before the server: it puts them back
// once the server is down).
void UseDataDir(ScopedEnv& env, const std::string& dir);

// Binds 127.0.0.1:0 and sets PORT to the port it got (so self-calls reach
// the server; the old value is back when the server is down), then runs start-up with `dir` as the working directory
// (so no .env of the caller's working directory leaks in) and serves the server's handler. As the program does, the
// environment is complete before anything starts: set what the server needs before the call, and change nothing until
// the server has stopped (support/env_guard.h). `self_call_port`, when set, is the port PORT names instead (the
// server's own calls to /chat then reach a fake there).
Result<RunningServer> StartServer(const std::string& dir, int self_call_port = 0);

// How many servers StartServer has started in this program so far. A
// server's stop ends some of the process's services for good, as the
// program's stop does (the event log keeps the closed database until the next
// start): a test that checks what a stop leaves needs a program no server ran
// in before.
int ServersStarted();

// Like StartServer; a failure fails the test and aborts the program (for
// servers shared by a whole test program).
RunningServer StartServerOrAbort(const std::string& dir, int self_call_port = 0);

}  // namespace tolvex::test_support
