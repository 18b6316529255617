// The whole server started in-process as the program starts it, and served on
// a free loopback port.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http.h"
#include "server/startup.h"

namespace tolvex::test_support {

struct RunningServer {
  std::unique_ptr<server::PreparedServer> prepared;
  std::unique_ptr<http::Server> http;
  int port = 0;
};

// Sets DATA_DIR to <dir>/data and CONFIG_PATH to <dir>/agent-config.json.
void UseDataDir(const std::string& dir);

// Runs start-up with `dir` as the working directory (so no .env of the
// caller's working directory leaks in), serves the server's handler on
// 127.0.0.1:0 and sets PORT to the port it got, so self-calls reach it.
Result<RunningServer> StartServer(const std::string& dir);

// Like StartServer; a failure fails the test and aborts the program (for
// servers shared by a whole test program).
RunningServer StartServerOrAbort(const std::string& dir);

}  // namespace tolvex::test_support
