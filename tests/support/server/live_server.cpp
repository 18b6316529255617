#include "support/server/live_server.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/log.h"
#include "server/routes.h"

namespace tolvex::test_support {

// The take-down, shared by RunningServer::Stop and the end of the tests:
// the objects it stops live on the heap, wherever the RunningServer that
// owns them is moved.
struct RunningServer::Down {
  server::PreparedServer* prepared = nullptr;
  http::Server* http = nullptr;
  std::once_flag once;

  void Run() {
    std::call_once(once, [this] {
      server::Stop(http, prepared->state.get());
      // The drain has let the requests under way end; every connection
      // thread ends now.
      http->Stop();
    });
  }
};

void RunningServer::WaitForFollowUps() { prepared->state->follow_ups.WaitIdle(); }

void RunningServer::Stop() {
  at_tests_end.Cancel();
  if (down) down->Run();
  up = ServerUp();
  port_env.reset();
}

namespace {
std::atomic<int> g_servers_started{0};
}  // namespace

int ServersStarted() { return g_servers_started.load(); }

void UseDataDir(ScopedEnv& env, const std::string& dir) {
  env.Set("DATA_DIR", dir + "/data");
  env.Set("CONFIG_PATH", dir + "/agent-config.json");
}

Result<RunningServer> StartServer(const std::string& dir, int self_call_port) {
  // The listener is bound, and PORT set, before start-up starts anything:
  // its threads read the environment from then on. Connections wait in the
  // listener's queue until the handler is in place.
  struct Handlers {
    http::Handler handler;
    http::BodyReaderFactory body_readers;
  };
  auto handlers = std::make_shared<Handlers>();
  http::ServerOptions opts;
  opts.body_reader = [handlers](const http::Request& head) -> std::shared_ptr<http::BodyReader> {
    return handlers->body_readers ? handlers->body_readers(head) : nullptr;
  };
  auto listener = std::make_unique<http::Server>(
      [handlers](http::ResponseWriter& w, http::Request& r) { handlers->handler(w, r); }, opts);
  if (auto err = listener->Listen("127.0.0.1:0")) return err;
  const int port = listener->Port();

  RunningServer s;
  s.port_env = std::make_unique<ScopedEnv>("PORT", std::to_string(self_call_port ? self_call_port : port));
  s.up = ServerUp::Mark();
  ++g_servers_started;
  Result<std::unique_ptr<server::PreparedServer>> prepared = Error::New("not run");
  {
    std::error_code ec;
    const std::filesystem::path old = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir);
    // The configuration file is read onto the defaults, as the program reads
    // it when it starts. The record is the process's: one read by an earlier
    // server of this program (or by the first use of the record) would else
    // stay in force, whatever file this server was given.
    config::GetConfig().Set(config::DefaultAgentConfig());
    if (Error err = config::GetConfig().Load()) {
      log::Printf("⚠️  Config not loaded, running on defaults: {}", err.message());
    }
    prepared = server::Prepare();
    std::filesystem::current_path(old);
  }
  if (!prepared.ok()) return prepared.error();
  s.prepared = std::move(*prepared);
  handlers->handler = server::BuildServerHandler(s.prepared->router);
  handlers->body_readers = server::BuildServerOptions(s.prepared->router).body_reader;
  s.http = std::move(listener);
  s.port = port;
  s.http->Start();
  s.down = std::make_shared<RunningServer::Down>();
  s.down->prepared = s.prepared.get();
  s.down->http = s.http.get();
  s.at_tests_end = AtTestsEnd([down = s.down] { down->Run(); });
  return s;
}

RunningServer StartServerOrAbort(const std::string& dir, int self_call_port) {
  auto s = StartServer(dir, self_call_port);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
  return std::move(*s);
}

}  // namespace tolvex::test_support
