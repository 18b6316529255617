// The built program, one server per database: a second start on a folder
// a server serves, or on a folder whose app.db links to the served one, ends
// at once, names the folder and the server, and leaves the folders and the
// serving server as they were; a server killed with SIGKILL leaves the
// folder to the next start.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/folder_lock.h"
#include "platform/http_client.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/http_call.h"
#include "support/loopback.h"
#include "support/model_server.h"
#include "support/neighbour_db.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What a file or folder is on disk: inode, kind and mode, size, times of
// change.
struct Entry {
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const Entry& o) const {
    return ino == o.ino && mode == o.mode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Every file and folder under `root` (itself too, as ""), by its path below it.
std::map<std::string, Entry> Tree(const std::string& root) {
  std::map<std::string, Entry> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    out[fs::relative(p, root).generic_string()] = {st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
  };
  add(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return out;
}

// What differs between two trees, one line each.
std::string Changes(const std::map<std::string, Entry>& before, const std::map<std::string, Entry>& after) {
  std::ostringstream out;
  for (const auto& [name, e] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      out << "gone: " << name << "\n";
    } else if (!(it->second == e)) {
      out << "changed: " << name << " (size " << e.size << " -> " << it->second.size << ")\n";
    }
  }
  for (const auto& [name, e] : after) {
    if (!before.count(name)) out << "made: " << name << "\n";
  }
  return out.str();
}

// Whether every thread of the process `pid` is stopped (state 'T' in
// /proc/<pid>/task/<tid>/stat): none of them is then inside a system call,
// so nothing it asked for is still landing in its files.
bool StoppedWhole(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return false;
  bool stopped = true, any = false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;  // the thread has ended
    any = true;
    stopped = stopped && (line[close + 2] == 'T' || line[close + 2] == 't');
  }
  ::closedir(d);
  return any && stopped;
}

// What the files under `root` hold, by their path below it.
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).generic_string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

// Waits until the files under `root` are still: the same entries, sizes,
// times and contents over five looks 50 ms apart.
bool Still(const std::string& root) {
  auto tree = Tree(root);
  auto contents = Contents(root);
  int same = 0;
  return test_support::WaitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto now_tree = Tree(root);
        auto now_contents = Contents(root);
        same = now_tree == tree && now_contents == contents ? same + 1 : 0;
        tree = std::move(now_tree);
        contents = std::move(now_contents);
        return same >= 5;
      },
      std::chrono::seconds(60));
}

// The lines of `log` that name `text`.
std::vector<std::string> LinesNaming(const std::string& log, const std::string& text) {
  std::vector<std::string> naming;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) naming.push_back(line);
  }
  return naming;
}

class OnePerFolder : public ::testing::Test {
 protected:
  void SetUp() override { WriteScriptedModelConfig(dir_); }

  test_support::AgentOptions Options(std::function<void(const std::string&)> on_line = {}) {
    test_support::AgentOptions o;
    UseScriptedModel(o, model_.URL());
    o.on_line = std::move(on_line);
    return o;
  }

  // The program on the folder, once it answers /health with 200.
  std::unique_ptr<test_support::AgentProgram> Start() {
    auto p = std::make_unique<test_support::AgentProgram>(dir_.path(), test_support::FreeLoopbackPort(), Options());
    EXPECT_TRUE(p->ok()) << p->error();
    EXPECT_TRUE(test_support::WaitFor([&] { return Health(p->port()) == 200; }, std::chrono::seconds(120))) << p->Log();
    return p;
  }

  // /health's status, -1 when nothing answers.
  static int Health(int port) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.timeout = std::chrono::seconds(10);
    auto h = http::Fetch(Context::Background(), req);
    return h.ok() ? h->status : -1;
  }

  // A chat answered with 200: its thread, or "" (the failure is recorded).
  std::string Chat(int port, const std::string& text) { return ChatAnswered(port, text); }

  // The threads of `ids` stored with their two messages, read as a plain
  // SQLite program would once the server stopped.
  size_t Stored(const std::vector<std::string>& ids) { return ThreadsStored(data_ + "/app.db", ids); }

  // A start on `dir` (its data in dir/data) that is to end by itself:
  // killed when it serves instead, or when it has not ended within a minute.
  struct Ended {
    int status = -1;
    bool served = false;
    std::string log;
  };
  Ended SecondStart(const std::string& dir) {
    std::atomic<bool> served{false};
    test_support::AgentProgram second(dir, test_support::FreeLoopbackPort(), Options([&](const std::string& line) {
                                        if (line.find("listening on") != std::string::npos) served = true;
                                      }));
    EXPECT_TRUE(second.ok()) << second.error();
    if (!second.ok()) return {};
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      if (!test_support::WaitFor([&] { return ended || served; }, std::chrono::seconds(60)) || served) second.Kill();
    });
    Ended out;
    out.status = second.Wait();
    ended = true;
    watchdog.join();
    out.served = served;
    out.log = second.Log();
    return out;
  }

  // A second start that ended refused: with status 1 before it served, in
  // one line that names the folder and ends with `said`, having opened
  // nothing of the database.
  static void ExpectRefusedInOneLine(const Ended& second, const std::string& folder, const std::string& said) {
    EXPECT_FALSE(second.served) << second.log;
    EXPECT_EQ(second.status, 1) << second.log;
    const std::vector<std::string> naming = LinesNaming(second.log, folder);
    ASSERT_EQ(naming.size(), 1u) << second.log;
    EXPECT_NE(naming[0].find(said), std::string::npos) << naming[0];
    EXPECT_EQ(naming[0].size() - naming[0].find(said), said.size()) << naming[0];
    EXPECT_EQ(second.log.find("Using database path"), std::string::npos) << second.log;
  }

  // The first server serves on beside it: `more` chats answered, its lock
  // file its own, an orderly stop that says nothing went wrong, and every
  // chat it answered (those in `answered` too) stored.
  void ExpectTheFirstServesOn(test_support::AgentProgram& first, std::vector<std::string> answered, int more) {
    EXPECT_EQ(Health(first.port()), 200);
    for (int i = 0; i < more; ++i) answered.push_back(Chat(first.port(), "after " + std::to_string(i)));
    EXPECT_EQ(LockFileText(), std::to_string(first.pid()) + "\n");
    EXPECT_EQ(first.StopWith(SIGTERM), 128 + SIGTERM);
    const std::string log = first.Log();
    EXPECT_EQ(log.find("❌"), std::string::npos) << log;
    EXPECT_EQ(log.find("another program"), std::string::npos) << log;
    EXPECT_EQ(std::count(answered.begin(), answered.end(), ""), 0);
    EXPECT_EQ(Stored(answered), answered.size());
  }

  // The one line of a refused start: "cannot start: another server (pid
  // <pid>) serves the folder <folder> (...)" and the advice.
  static std::string Refusal(pid_t pid, const std::string& folder, const std::string& through_link = "") {
    return "cannot start: another server (pid " + std::to_string(pid) + ") serves the folder " + folder +
           " (it holds " + folder + "/" + proc::kFolderLockName +
           (through_link.empty() ? "" : "; " + through_link + " leads there through a link") +
           "): stop it first, or give this server a DATA_DIR of its own";
  }

  std::string LockFileText() {
    std::ifstream in(data_ + "/" + proc::kFolderLockName);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  test_support::ModelServer model_{[](const test_support::ModelRequest&) {
    return test_support::Reply::Say(std::vector<std::string>{"Hello ", "there!"}).Usage(12, 3);
  }};
  TempDir dir_;
  const std::string data_ = dir_.path() + "/data";
};

// A second server started on the folder (on a port of its own) ends with
// status 1 and one line that names the folder and the serving server's pid.
// It writes nothing: the folder, the configuration file
// beside it and every file in them are as they were (the first server is
// held with SIGSTOP meanwhile, and the picture taken once it stands still,
// so that only the second could change them).
// The first serves on, and every chat it answered is in its app.db.
TEST_F(OnePerFolder, ASecondStartOnTheFolderEndsAndChangesNothing) {
  auto first = Start();
  ASSERT_TRUE(first->ok());
  std::vector<std::string> answered;
  for (int i = 0; i < 5; ++i) answered.push_back(Chat(first->port(), "before " + std::to_string(i)));
  EXPECT_EQ(LockFileText(), std::to_string(first->pid()) + "\n");

  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  // Its last writes may still land after kill returns: the picture is
  // taken once every thread of it has stopped and its files are still.
  const bool still =
      test_support::WaitFor([&] { return StoppedWhole(first->pid()); }, std::chrono::seconds(60)) && Still(dir_.path());
  if (!still) ::kill(first->pid(), SIGCONT);
  ASSERT_TRUE(still) << "the first server did not stand still";
  const auto before = Tree(dir_.path());
  ASSERT_TRUE(before.count("data/app.db"));
  ASSERT_TRUE(before.count("agent-config.json"));
  const Ended second = SecondStart(dir_.path());
  const auto after = Tree(dir_.path());
  ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);

  EXPECT_EQ(Changes(before, after), "") << second.log;
  ExpectRefusedInOneLine(second, data_, Refusal(first->pid(), data_));
  ExpectTheFirstServesOn(*first, answered, 5);
}

// A second server on another folder whose app.db is a link to the first's
// (a store moved to another disk and linked) reaches the same database: it
// ends with status 1 before it binds its port, in one line that names the
// first's folder and pid and the link, and makes nothing in its folder. The
// first serves on, and every chat it answered is in its app.db.
TEST_F(OnePerFolder, ASecondStartThroughALinkToTheDatabaseEnds) {
  auto first = Start();
  ASSERT_TRUE(first->ok());
  std::vector<std::string> answered;
  for (int i = 0; i < 3; ++i) answered.push_back(Chat(first->port(), "before " + std::to_string(i)));

  TempDir linked;
  WriteScriptedModelConfig(linked);
  const std::string linked_data = linked.path() + "/data";
  fs::create_directories(linked_data);
  fs::create_symlink(data_ + "/app.db", linked_data + "/app.db");
  const auto before = Tree(linked.path());
  const Ended second = SecondStart(linked.path());

  EXPECT_EQ(Changes(before, Tree(linked.path())), "") << second.log;
  ExpectRefusedInOneLine(second, data_, Refusal(first->pid(), data_, linked_data + "/app.db"));
  ExpectTheFirstServesOn(*first, answered, 3);
}

// A server killed with SIGKILL holds nothing: the next start on its folder
// serves, with every chat the killed one answered.
TEST_F(OnePerFolder, AKilledServerLeavesTheFolderToTheNextStart) {
  auto killed = Start();
  ASSERT_TRUE(killed->ok());
  std::vector<std::string> answered;
  for (int i = 0; i < 3; ++i) answered.push_back(Chat(killed->port(), "before the kill " + std::to_string(i)));
  killed->Kill();
  EXPECT_EQ(killed->Wait(), 128 + SIGKILL);
  EXPECT_EQ(LockFileText(), std::to_string(killed->pid()) + "\n");

  auto next = Start();
  ASSERT_TRUE(next->ok());
  EXPECT_EQ(next->Log().find("serves the folder"), std::string::npos) << next->Log();
  EXPECT_EQ(LockFileText(), std::to_string(next->pid()) + "\n");
  answered.push_back(Chat(next->port(), "after the kill"));
  EXPECT_EQ(next->StopWith(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), ""), 0);
  EXPECT_EQ(Stored(answered), answered.size());
}

}  // namespace
}  // namespace tolvex::server
