// The built program as a child process on a data folder (its data in
// dir/data, its configuration dir/agent-config.json), on a port of its own,
// with its log read as it comes and its banner kept. The one way tests and
// benchmarks run it: it needs no test framework.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/wait.h"

namespace tolvex::test_support {

// The build's own program.
inline std::string AgentBinary() { return std::string(TOLVEX_BINARY_DIR) + "/tolvex-agent"; }

struct AgentOptions {
  // The program to run; the build's own tolvex-agent when empty.
  std::string program = {};
  // Added to the program's environment, or in place of a default.
  std::map<std::string, std::string> env = {};
  // Left out of the environment it inherits.
  std::vector<std::string> drop_env = {};
  // Sees each line of its log (standard error) as it comes.
  std::function<void(const std::string&)> on_line = {};
};

class AgentProgram {
 public:
  AgentProgram(const std::string& dir, int port, AgentOptions o = {}) : port_(port), on_line_(std::move(o.on_line)) {
    proc::Options p;
    p.program = o.program.empty() ? AgentBinary() : o.program;
    p.dir = dir;
    p.env = {{"PORT", std::to_string(port)},
             {"AGENT_API_KEY", ""},
             {"DATA_DIR", dir + "/data"},
             {"CONFIG_PATH", dir + "/agent-config.json"}};
    for (const auto& [name, value] : o.env) p.env[name] = value;
    p.drop_env = o.drop_env;
    started_ = std::chrono::steady_clock::now();
    auto c = proc::Child::Start(p);
    if (!c.ok()) {
      error_ = c.error().message();
      banner_done_ = true;
      return;
    }
    child_ = std::move(*c);
    out_ = std::thread([this, c = child_.get()] {
      std::string line;
      while (c->ReadStdoutLine(&line)) {
        std::lock_guard lk(mu_);
        if (banner_done_) continue;
        banner_ += line + "\n";
        banner_done_ = line.find("╚") != std::string::npos;
        if (banner_done_) cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      banner_done_ = true;
      cv_.notify_all();
    });
    err_ = std::thread([this, c = child_.get()] {
      std::string line;
      while (c->ReadStderrLine(&line)) {
        if (on_line_) on_line_(line);
        std::lock_guard lk(mu_);
        log_ += line + "\n";
      }
    });
  }
  ~AgentProgram() {
    if (child_ && status_ < 0) {
      child_->Kill();
      child_->Wait();
    }
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
  }
  AgentProgram(const AgentProgram&) = delete;
  AgentProgram& operator=(const AgentProgram&) = delete;

  // Whether it started; else why not.
  bool ok() const { return child_ != nullptr; }
  const std::string& error() const { return error_; }
  int pid() const { return child_->pid(); }
  int port() const { return port_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // One of its read counters in /proc/<pid>/io: "rchar" (every byte its
  // read calls returned, from the page cache or the disk) or "read_bytes"
  // (what it fetched from the disk). -1 when unreadable.
  int64_t IoCounter(const std::string& key) const {
    std::ifstream io("/proc/" + std::to_string(pid()) + "/io");
    std::string k;
    int64_t v = 0;
    while (io >> k >> v) {
      if (k == key + ":") return v;
    }
    return -1;
  }

  // Sends `signal` and waits for the end (a process that does not end
  // within a minute is killed: its status then says SIGKILL).
  int StopWith(int signal) {
    ::kill(child_->pid(), signal);
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      if (!WaitFor([&] { return ended.load(); }, std::chrono::seconds(60))) child_->Kill();
    });
    const int status = Wait();
    ended = true;
    watchdog.join();
    return status;
  }

  // SIGKILL to its process group; Wait gives the end. Safe beside Wait.
  void Kill() { child_->Kill(); }

  // Waits until it ends by itself and its output is read; its exit status.
  int Wait() {
    status_ = child_->Wait();
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    return status_;
  }

  // What it printed on standard output up to the end of its banner's frame
  // (all of it when it ended before); waits for it.
  std::string Banner() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return banner_done_; });
    return banner_;
  }

  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  // Log lines reach the pipe in batches: waits until `text` has arrived (at
  // most `limit`).
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, limit);
  }

 private:
  int port_;
  std::function<void(const std::string&)> on_line_;
  std::chrono::steady_clock::time_point started_;
  std::string error_;
  std::unique_ptr<proc::Child> child_;
  int status_ = -1;
  std::thread out_, err_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  std::string banner_;
  bool banner_done_ = false;
};

}  // namespace tolvex::test_support
