// The rule for the environment of a test program: it is set before a server
// starts and left alone while one runs.
//
// A running server reads the environment from its own threads: it copies
// `environ` for every child process it starts (MCP servers, the browser),
// and getenv() is called by request handlers. setenv() and unsetenv() may
// move or free the array those threads are reading (glibc frees it when a
// variable is added), so a change while a server runs is a use after free.
// Set everything a server needs (its port included: bind first, as the
// program does) before it starts, and change the environment again only
// after it has stopped.
//
// Every server the support library starts (StartServer, CapabilityHost)
// holds a ServerUp while it runs. setenv, unsetenv, putenv and clearenv are
// watched in every test program: a change while a ServerUp exists fails the
// test that made it, naming the variable (the change itself still happens).
#pragma once

#include <cstdint>
#include <vector>

namespace tolvex::test_support {

// Marks a server as running while it lives. Move-only: a default-made or
// moved-from value marks nothing. Each mark has a number of its own, never
// given again in the program.
class ServerUp {
 public:
  ServerUp() = default;
  // A server starts now.
  static ServerUp Mark();
  ~ServerUp();
  ServerUp(ServerUp&& other) noexcept;
  ServerUp& operator=(ServerUp&& other) noexcept;
  ServerUp(const ServerUp&) = delete;
  ServerUp& operator=(const ServerUp&) = delete;

 private:
  uint64_t id_ = 0;  // 0: marks nothing
};

// The number of servers running now.
int ServersRunning();

// The numbers of the servers running now, in the order they started.
std::vector<uint64_t> RunningServers();

}  // namespace tolvex::test_support

// For a test that changes the environment itself. CTest runs every test in a
// process of its own; run as one program, a test binary may already hold a
// shared server that other tests started and that runs until the program
// ends. Such a test cannot keep the rule then, so it is skipped, saying why.
#define TVX_SKIP_WHILE_A_SERVER_RUNS()                                                            \
  do {                                                                                            \
    if (::tolvex::test_support::ServersRunning() > 0)                                             \
      GTEST_SKIP() << "a server of this program runs: run this test on its own (the environment " \
                      "may not change while a server runs)";                                      \
  } while (0)
