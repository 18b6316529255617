#include "support/process_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "support/env_guard.h"

extern char** environ;

namespace tolvex::test_support {
namespace {

using Env = std::map<std::string, std::string>;

// What the process holds for all of its tests, at one moment.
struct State {
  Env env;
  std::string cwd;
  std::string umask;
  std::array<std::string, 3> stdio;
  bool log_sink = false;
  std::vector<uint64_t> servers;
};

std::string UmaskNow() {
  // Read, not set and set back: another thread may be making a file now.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "";
}

State Now() {
  State s;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    s.env.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
  }
  std::error_code ec;
  s.cwd = std::filesystem::current_path(ec).string();
  s.umask = UmaskNow();
  for (int fd = 0; fd < 3; ++fd) {
    s.stdio[fd] = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (ec) s.stdio[fd] = "(closed)";
  }
  s.log_sink = log::SinkSetForTesting();
  s.servers = RunningServers();
  return s;
}

std::string Shown(const std::optional<std::string>& v) {
  if (!v) return "unset";
  std::string t = *v;
  if (t.size() > 160) t = t.substr(0, 160) + "...";
  return "\"" + t + "\"";
}

std::optional<std::string> Find(const Env& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool Has(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The environment that servers started in a test and kept running past its
// end were started with: the variables that test changed, with their values
// before it.
struct Held {
  std::vector<uint64_t> servers;
  std::map<std::string, std::optional<std::string>> before;
};

class Watch : public ::testing::EmptyTestEventListener {
 public:
  void Kept(const char* name) {
    const char* v = std::getenv(name);
    kept_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_ = Now(); }
  void OnTestStart(const ::testing::TestInfo&) override { test_ = Now(); }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    const State now = Now();
    const auto changes = Changes(test_, now);
    if (changes.empty()) return;
    ADD_FAILURE() << "the test " << info.test_suite_name() << "." << info.name()
                  << " left the process changed (every test after it in this program sees it):" << changes;
    // Said once: the suite is not blamed for it again.
    Carry(test_, now, suite_);
  }

  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    const auto changes = Changes(suite_, Now());
    if (!changes.empty()) {
      ADD_FAILURE() << "the test suite " << suite.name()
                    << " (its SetUpTestSuite or TearDownTestSuite, or what its tests share) left the process "
                       "changed (every test after it in this program sees it):"
                    << changes;
    }
  }

  // Puts into `into` what differs between `before` and `after`.
  static void Carry(const State& before, const State& after, State& into) {
    for (const auto& [name, value] : before.env) {
      if (Find(after.env, name) != value) into.env.erase(name);
    }
    for (const auto& [name, value] : after.env) {
      if (Find(before.env, name) != value) into.env[name] = value;
    }
    if (before.cwd != after.cwd) into.cwd = after.cwd;
    if (before.umask != after.umask) into.umask = after.umask;
    for (int fd = 0; fd < 3; ++fd) {
      if (before.stdio[fd] != after.stdio[fd]) into.stdio[fd] = after.stdio[fd];
    }
    if (before.log_sink != after.log_sink) into.log_sink = after.log_sink;
  }

  // What differs between `before` and `after`, one "\n  " line each; "" when
  // nothing does. The environment of servers started in between and running
  // on is recorded as theirs (and differs then by right).
  std::string Changes(const State& before, const State& after) {
    std::string out;
    const auto note = [&out](const std::string& what, const std::string& was, const std::string& now) {
      out += "\n  " + what + ": was " + was + ", now " + now;
    };
    std::vector<uint64_t> started, stopped;
    for (uint64_t id : after.servers) {
      if (!Has(before.servers, id)) started.push_back(id);
    }
    for (uint64_t id : before.servers) {
      if (!Has(after.servers, id)) stopped.push_back(id);
    }
    // What the process should hold now: a server taken down has put its
    // environment back; a variable kept for the program has its value.
    Env expected = before.env;
    for (const Held& held : held_) {
      const bool down =
          std::any_of(held.servers.begin(), held.servers.end(), [&](uint64_t id) { return Has(stopped, id); }) &&
          std::none_of(held.servers.begin(), held.servers.end(), [&](uint64_t id) { return Has(after.servers, id); });
      if (!down) continue;
      for (const auto& [name, value] : held.before) {
        if (value) {
          expected[name] = *value;
        } else {
          expected.erase(name);
        }
      }
    }
    for (const auto& [name, value] : kept_) {
      if (value) {
        expected[name] = *value;
      } else {
        expected.erase(name);
      }
    }
    std::map<std::string, std::optional<std::string>> differ;  // name: its expected value
    for (const auto& [name, value] : expected) {
      if (Find(after.env, name) != value) differ[name] = value;
    }
    for (const auto& [name, value] : after.env) {
      if (!expected.count(name)) differ[name] = std::nullopt;
    }
    if (!started.empty()) {
      // A server started here runs on: the environment is the one it was
      // started with, put back when a later test takes it down.
      const bool known = std::any_of(held_.begin(), held_.end(), [&](const Held& held) {
        return std::any_of(started.begin(), started.end(), [&](uint64_t id) { return Has(held.servers, id); });
      });
      if (!known && !differ.empty()) held_.push_back(Held{started, differ});
    } else {
      for (const auto& [name, value] : differ)
        note("environment variable " + name, Shown(value), Shown(Find(after.env, name)));
    }
    if (before.cwd != after.cwd) note("working directory", before.cwd, after.cwd);
    if (before.umask != after.umask) note("file mode mask (umask)", before.umask, after.umask);
    static const char* const kStdio[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd < 3; ++fd) {
      if (before.stdio[fd] != after.stdio[fd]) note(kStdio[fd], before.stdio[fd], after.stdio[fd]);
    }
    if (before.log_sink != after.log_sink) {
      note("the log's sink (log::SetSinkForTesting)", before.log_sink ? "set" : "standard error",
           after.log_sink ? "set" : "standard error");
    }
    return out;
  }

  State suite_, test_;
  std::vector<Held> held_;
  std::map<std::string, std::optional<std::string>> kept_;
};

Watch* g_watch = nullptr;  // owned by GoogleTest's listener list

}  // namespace

void WatchWhatTestsLeave() {
  if (g_watch) return;
  g_watch = new Watch();
  ::testing::UnitTest::GetInstance()->listeners().Append(g_watch);
}

void KeptForTheProgram(const char* name) {
  if (g_watch) g_watch->Kept(name);
}

}  // namespace tolvex::test_support
