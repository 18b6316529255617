#include "support/server/live_server.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "server/routes.h"

namespace tolvex::test_support {

void UseDataDir(const std::string& dir) {
  ::setenv("DATA_DIR", (dir + "/data").c_str(), 1);
  ::setenv("CONFIG_PATH", (dir + "/agent-config.json").c_str(), 1);
}

Result<RunningServer> StartServer(const std::string& dir) {
  Result<std::unique_ptr<server::PreparedServer>> prepared = Error::New("not run");
  {
    std::error_code ec;
    const std::filesystem::path old = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir);
    prepared = server::Prepare();
    std::filesystem::current_path(old);
  }
  if (!prepared.ok()) return prepared.error();
  RunningServer s;
  s.prepared = std::move(*prepared);
  s.http = std::make_unique<http::Server>(server::BuildServerHandler(s.prepared->router),
                                          server::BuildServerOptions(s.prepared->router));
  if (auto err = s.http->Listen("127.0.0.1:0")) return err;
  s.port = s.http->Port();
  s.http->Start();
  ::setenv("PORT", std::to_string(s.port).c_str(), 1);
  return s;
}

RunningServer StartServerOrAbort(const std::string& dir) {
  auto s = StartServer(dir);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
  return std::move(*s);
}

}  // namespace tolvex::test_support
