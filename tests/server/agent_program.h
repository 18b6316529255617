// The built program as a child process on a data folder (its data in
// dir/data, its configuration dir/agent-config.json), on a port of its own,
// with its log read as it comes.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/wait.h"

namespace tolvex::server {

// `more_env` adds to or overrides its environment.
class Program {
 public:
  Program(const std::string& dir, int port, const std::map<std::string, std::string>& more_env = {}) : port_(port) {
    proc::Options opts;
    opts.program = std::string(TOLVEX_BINARY_DIR) + "/tolvex-agent";
    opts.dir = dir;
    opts.env = {{"PORT", std::to_string(port)},
                {"AGENT_API_KEY", ""},
                {"DATA_DIR", dir + "/data"},
                {"CONFIG_PATH", dir + "/agent-config.json"}};
    for (const auto& [name, value] : more_env) opts.env[name] = value;
    auto c = proc::Child::Start(opts);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    if (!c.ok()) return;
    child_ = std::move(*c);
    out_ = std::thread([c = child_.get()] {
      std::string line;
      while (c->ReadStdoutLine(&line)) {
      }
    });
    err_ = std::thread([this, c = child_.get()] {
      std::string line;
      while (c->ReadStderrLine(&line)) {
        std::lock_guard lk(mu_);
        log_ += line + "\n";
      }
    });
  }
  ~Program() {
    if (child_ && status_ < 0) {
      child_->Kill();
      child_->Wait();
    }
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
  }
  bool ok() const { return child_ != nullptr; }
  int pid() const { return child_->pid(); }
  int port() const { return port_; }

  // Sends `signal` and waits for the end (a process that does not end
  // within a minute is killed: its status then says SIGKILL).
  int StopWith(int signal) {
    ::kill(child_->pid(), signal);
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      if (!test_support::WaitFor([&] { return ended.load(); }, std::chrono::seconds(60))) child_->Kill();
    });
    status_ = child_->Wait();
    ended = true;
    watchdog.join();
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    return status_;
  }

  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  int port_;
  std::unique_ptr<proc::Child> child_;
  int status_ = -1;
  std::thread out_, err_;
  std::mutex mu_;
  std::string log_;
};

}  // namespace tolvex::server
