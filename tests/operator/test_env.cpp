/*
 * Provides the browser, HTTP fake, configuration scope and page evaluation that the operator tests
 * share. Starting a browser launches a child process, empties its output pipes on two threads and
 * polls a file in the profile directory for the debugging port, from which the header builds its
 * URLs. The fake logs a request under a mutex before the test's handler answers it. The stored
 * configuration and the shared browser belong to the whole process, so tests in one process see
 * each other's changes to them.
 */
#include "test_env.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "operator/cdp.h"
#include "operator/cdp_client.h"
#include "operator/operator.h"
#include "operator/section/section.h"
#include "platform/http_client.h"
#include "support/wait.h"

namespace tolvex::operator_::testing {

namespace {

const std::string kConfigDir = test_support::PrivateConfigDir("tolvex-operator");

// For the whole program, from its start.
const bool kBoundSet = [] {
  SetConnectTimeoutForTesting(kConnectBoundOfTests);
  return true;
}();

}  // namespace

Chromium::Chromium() {
  proc::Options o;
  o.program = "/usr/bin/chromium";
  // Its own temporary files (the profile's lock socket among them, which a
  // killed browser leaves behind) go under the profile directory, removed
  // with it.
  std::string tmp = dir_.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  o.env = {{"TMPDIR", tmp}};
  // Port 0 lets the system pick a free port, so test processes can run side by side; the chosen
  // number is read back below.
  o.args = {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--hide-scrollbars",
            "--window-size=1024,768",
            "--remote-debugging-port=0",
            "--remote-debugging-address=127.0.0.1",
            "--user-data-dir=" + dir_.path(),
            "about:blank"};
  auto c = proc::Child::Start(o);
  if (!c.ok()) {
    ADD_FAILURE() << "chromium: " << c.error().message();
    std::abort();
  }
  child_ = std::move(*c);
  // Both outputs are read and thrown away, because a pipe nobody reads fills up and blocks the
  // browser at its next write.
  out_ = std::thread([this] {
    std::string line;
    while (child_->ReadStdoutLine(&line)) {
    }
  });
  err_ = std::thread([this] {
    std::string line;
    while (child_->ReadStderrLine(&line)) {
    }
  });
  std::string file = dir_.path() + "/DevToolsActivePort";
  bool ok = WaitFor(
      [&] {
        std::ifstream in(file);
        std::string port, path;
        if (!std::getline(in, port) || !std::getline(in, path) || path.empty()) return false;
        port_ = std::atoi(port.c_str());
        browser_path_ = path;
        return port_ > 0;
      },
      30000);
  if (!ok) {
    ADD_FAILURE() << "chromium did not write DevToolsActivePort";
    std::abort();
  }
}

void Chromium::Kill() {
  if (child_) {
    child_->Kill();
    child_->Wait();
  }
}

Chromium::~Chromium() {
  // The kill comes before the joins, since the reader threads run until their pipes end.
  Kill();
  if (out_.joinable()) out_.join();
  if (err_.joinable()) err_.join();
}

std::vector<Json> Chromium::Pages() const {
  http::ClientRequest req;
  req.url = http_url() + "/json/list";
  req.timeout = std::chrono::seconds(10);
  auto r = http::Fetch(Context::Background(), req);
  std::vector<Json> out;
  Json j;
  // A failed request, a body that is not JSON and a value that is not an array all look like a
  // browser without pages.
  if (!r.ok() || !json::Parse(r->body, &j) || !j.is_array()) return out;
  for (auto& t : j)
    if (json::GetString(t, "type") == "page") out.push_back(t);
  return out;
}

Chromium& SharedChromium() {
  static Chromium* c = new Chromium();
  static bool registered = [] {
    atexit([] { delete c; });
    return true;
  }();
  (void)registered;
  return *c;
}

FakeServer::FakeServer(std::function<void(http::ResponseWriter&, http::Request&)> handler) {
  server_ = std::make_unique<http::Server>([this, handler](http::ResponseWriter& w, http::Request& r) {
    {
      // The lock ends before the handler runs, so a slow handler does not hold up Requests().
      // Logging first means that a test holding the reply also finds the request.
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back({r.method, r.path, r.raw_path, r.raw_query, r.body, r.headers});
    }
    handler(w, r);
  });
  if (auto err = server_->Listen("127.0.0.1:0")) {
    ADD_FAILURE() << err.message();
    std::abort();
  }
  port_ = server_->Port();
  server_->Start();
}

FakeServer::~FakeServer() { server_->Stop(); }

std::vector<FakeServer::Seen> FakeServer::Requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return seen_;
}

ScopedConfig::ScopedConfig(const config::AgentConfig& cfg) { config::GetConfig().Set(cfg); }
// The operator shuts down while the test's configuration is still stored. The defaults come back,
// not the earlier value, so an inner scope would end an outer one's settings.
ScopedConfig::~ScopedConfig() {
  ShutdownOperator(false);
  config::GetConfig().Set(config::DefaultAgentConfig());
}

config::AgentConfig OperatorConfig(const std::string& provider) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.id = "agent-test-0001";
  operator_::OperatorConfig op;
  op.enabled = true;
  op.browser_provider = provider;
  op.display_width = 1024;
  op.display_height = 768;
  cfg.section<operator_::OperatorConfig>() = op;
  return cfg;
}

// Null stands for a missing session or context, a failed call and a result without a value, such
// as undefined; a null computed by the page looks the same. Promises are awaited first.
Json Eval(const std::string& agent_id, const std::string& expr) {
  SessionPtr s = getSession(agent_id);
  if (!s) return nullptr;
  auto c = s->GetCDPContext();
  if (!c) return nullptr;
  auto r = c->Call("Runtime.evaluate", Json{{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r.ok()) return nullptr;
  const Json* res = json::Find(*r, "result");
  if (!res) return nullptr;
  auto v = res->find("value");
  return v == res->end() ? Json(nullptr) : *v;
}

std::string DataURL(const std::string& html) { return "data:text/html," + http::PathEscape(html); }

bool WaitFor(const std::function<bool()>& cond, int timeout_ms) {
  return test_support::WaitFor(cond, std::chrono::milliseconds(timeout_ms));
}

}  // namespace tolvex::operator_::testing
