/*
 * Tests the registry in which each agent announces itself by a JSON file in a shared folder and
 * learns of its peers from the files beside its own. The cases go from the file format and the
 * settings to single scans, then to two running services on one folder. Entry and WriteFile plant
 * peers, Settings and Make build the service under test. Whether a peer counts as alive hangs on
 * its process id, so a Child stands for a living peer and DeadPid for one that has gone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/section/section.h"
#include "discovery/file_discovery.h"
#include "discovery/test_util.h"
#include "platform/timefmt.h"

namespace tolvex::discovery {
namespace {

namespace fs = std::filesystem;
using testing::CardServer;
using testing::TempDir;
using testing::WaitFor;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// The pid decides whether a scan takes the entry for alive, and the group whether it concerns the
// scanning agent. Features stay empty, so a test that needs the a2a flag builds its entry by hand.
std::string Entry(const std::string& id, const std::string& group, int64_t pid,
                  const std::string& url = "http://127.0.0.1:9") {
  FileAgentEntry e;
  e.id = id;
  e.name = "Agent " + id;
  e.url = url;
  e.group = group;
  e.pid = pid;
  e.started_at = "2026-01-02T03:04:05Z";
  return EncodeEntry(e);
}

// A child process that waits to be killed (a live agent of another process).
class Child {
 public:
  // The child asks for SIGKILL on its parent's death, so it does not outlive a test binary that
  // crashes. It leaves by _exit, which skips the exit handlers and stream buffers copied from the
  // parent.
  Child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::pause();
      ::_exit(0);
    }
  }
  ~Child() { Kill(); }
  pid_t pid() const { return pid_; }
  // Reaping matters as much as the signal: an unreaped child stays a zombie whose pid still
  // exists, so a check by pid could go on taking it for alive.
  void Kill() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Makes a second call do nothing, so a test may kill the child early and leave the
      // destructor to run as usual.
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Gives the pid of a child that has exited and been reaped, so it names no process until the
// kernel hands the number out again.
pid_t DeadPid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

agents::AgentsConfig Settings(const std::string& dir, const std::string& group = "g") {
  agents::AgentsConfig cfg;
  cfg.enabled = true;
  cfg.group = group;
  cfg.file_registry_path = dir;
  // Comes back as the timeout of every listed peer, which the scan test checks.
  cfg.settings.default_timeout = "45s";
  cfg.refresh_interval = "1h";
  return cfg;
}

// Goes through the public factory, then casts down to reach members such as ScanForTesting and
// prober. The result is null if the factory refuses or makes another type.
std::shared_ptr<FileDiscovery> Make(const agents::AgentsConfig& cfg, const std::string& id,
                                    std::map<std::string, bool> features = {}) {
  auto made = NewFileDiscovery(cfg, id, "Agent " + id, "", "http://127.0.0.1:9", features, {});
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? std::dynamic_pointer_cast<FileDiscovery>(*made) : nullptr;
}

TEST(FileEntry, WrittenFormKeyOrderAndReading) {
  FileAgentEntry e;
  e.id = "a1";
  e.name = "Alpha";
  e.url = "http://127.0.0.1:4015";
  e.features = {{"tasks", false}, {"a2a", true}};
  e.pid = 42;
  e.started_at = "2026-01-02T03:04:05.5Z";
  // The flags were given as tasks, a2a and come out sorted by key. The empty description,
  // capabilities and server list are left out of the text, while the empty group is written.
  EXPECT_EQ(EncodeEntry(e), R"({
  "id": "a1",
  "name": "Alpha",
  "url": "http://127.0.0.1:4015",
  "group": "",
  "features": {
    "a2a": true,
    "tasks": false
  },
  "pid": 42,
  "started_at": "2026-01-02T03:04:05.5Z"
})");
  e.description = "d";
  e.capabilities = {"c"};
  e.mcp_servers = {"m"};
  auto back = DecodeEntry(EncodeEntry(e));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->description, "d");
  EXPECT_EQ(back->capabilities, std::vector<std::string>{"c"});
  EXPECT_EQ(back->mcp_servers, std::vector<std::string>{"m"});
  EXPECT_EQ(back->features.at("a2a"), true);
  // Unknown keys are skipped and absent ones keep their defaults, so an entry without a pid reads
  // as pid 0.
  auto sparse = DecodeEntry(R"({"id":"x","extra":{"k":1}})");
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->pid, 0);
  // A known key with a value of the wrong type refuses the whole entry; a pid must be an integer,
  // so neither "7" nor 1.5 will do.
  for (const char* bad : {"", "[1]", "{\"id\":5}", "{\"pid\":\"7\"}", "{\"pid\":1.5}", "{\"features\":{\"a\":1}}",
                          "{\"mcp_servers\":[1]}", "{\"id\":\"x\""}) {
    EXPECT_FALSE(DecodeEntry(bad).ok()) << bad;
  }
}

TEST(FileDiscovery, RefreshPeriod) {
  // Empty text means the default of 10 seconds. Text that does not parse, zero and negative
  // periods fall back to 5 seconds, and a valid period is taken as it is, even below one second.
  EXPECT_EQ(RefreshPeriod(""), std::chrono::seconds(10));
  EXPECT_EQ(RefreshPeriod("ten"), std::chrono::seconds(5));
  EXPECT_EQ(RefreshPeriod("0s"), std::chrono::seconds(5));
  EXPECT_EQ(RefreshPeriod("-1s"), std::chrono::seconds(5));
  EXPECT_EQ(RefreshPeriod("250ms"), std::chrono::milliseconds(250));
}

TEST(FileDiscovery, UnsafeAgentIdsAreRefused) {
  TempDir dir;
  // The length 3 is needed for the id with a NUL inside; without it the string would end at the
  // NUL and be a plain "x".
  for (std::string id : {std::string(""), std::string("../evil"), std::string("a/b"), std::string(".."),
                         std::string("x\0y", 3), std::string(201, 'a')}) {
    auto made = NewFileDiscovery(Settings(dir.path()), id, "n", "", "http://127.0.0.1:1", {}, {});
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().message().find("cannot name a registry file"), std::string::npos);
  }
  EXPECT_TRUE(IsSafeAgentID("agent-1.prod_x"));
}

TEST(FileDiscovery, CreatesTheFolderAndWritesTheEntrySafely) {
  TempDir dir;
  // None of the three folders exists yet, and the checks below come before Start, so it is the
  // factory that makes the whole chain.
  std::string reg = dir.path() + "/a/b/registry";
  auto d = Make(Settings(reg), "self", {{"a2a", false}});
  ASSERT_TRUE(d);
  struct stat st {};
  ASSERT_EQ(::stat(reg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A link planted under the entry's name is replaced, not followed.
  std::string victim = dir.path() + "/victim";
  WriteFile(victim, "untouched");
  fs::create_symlink(victim, reg + "/self.json");

  // Start and Stop return an error that tests true when set, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(d->Start());
  EXPECT_TRUE(d->IsRunning());
  EXPECT_EQ(ReadFile(victim), "untouched");
  std::string own = reg + "/self.json";
  // lstat looks at the name itself; stat would follow a link and report on its target instead.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto entry = DecodeEntry(ReadFile(own));
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->pid, ::getpid());
  EXPECT_EQ(entry->group, "g");
  EXPECT_TRUE(ParseRFC3339(entry->started_at).ok());
  EXPECT_EQ(fs::directory_iterator(reg) == fs::directory_iterator(), false);
  int files = 0;
  for (auto& p : fs::directory_iterator(reg)) {
    (void)p;
    ++files;
  }
  EXPECT_EQ(files, 1);  // no temporary left behind

  // The refused second Start leaves the first run as it was: the Stop that follows still succeeds
  // and removes the file.
  EXPECT_EQ(d->Start().message(), "discovery already running");
  ASSERT_FALSE(d->Stop());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(d->Stop());  // stopped: nothing to do
  // Started again: written anew.
  ASSERT_FALSE(d->Start());
  EXPECT_TRUE(fs::exists(own));
  fs::remove(own);
  EXPECT_FALSE(d->Stop());  // own file already gone is fine
}

TEST(FileDiscovery, ScanListsLivePeersOfTheGroupAndDropsStaleOnes) {
  TempDir dir;
  std::string reg = dir.path();
  Child other_group, live;
  WriteFile(reg + "/z-other.json", Entry("z-other", "h", DeadPid()));  // stale, other group: left alone
  WriteFile(reg + "/y-other.json", Entry("y-other", "h", other_group.pid()));
  WriteFile(reg + "/stale.json", Entry("stale", "g", DeadPid()));
  WriteFile(reg + "/nopid.json", R"({"id":"nopid","group":"g","url":"http://127.0.0.1:9"})");
  WriteFile(reg + "/broken.json", "{half");
  WriteFile(reg + "/ftp.json", Entry("ftp", "g", live.pid(), "ftp://127.0.0.1/"));
  // The file name and the id differ here; the list below shows the id from inside the entry.
  WriteFile(reg + "/b10.json", Entry("10", "g", live.pid()));
  WriteFile(reg + "/b9.json", Entry("9", "", live.pid()));  // empty group matches
  WriteFile(reg + "/dup1.json", Entry("dup", "g", live.pid(), "http://127.0.0.1:1"));
  WriteFile(reg + "/dup2.json", Entry("dup", "g", live.pid(), "http://127.0.0.1:2"));
  WriteFile(reg + "/self.json", Entry("self", "g", DeadPid()));  // an earlier run of ours
  WriteFile(reg + "/notes.txt", "ignored");

  auto d = Make(Settings(reg), "self");
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->Start());
  auto agents = d->GetAgents();
  std::vector<std::string> ids;
  for (const auto& a : agents) ids.push_back(a.id);
  // Ids compare as text, so "10" comes before "9" because '1' sorts before '9'.
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "9", "dup"}));  // byte order of ids
  for (const auto& a : agents) {
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.timeout, "45s");
    EXPECT_TRUE(a.api_key.empty());
  }
  EXPECT_EQ(agents[2].url, "http://127.0.0.1:2");  // the later file wins
  EXPECT_FALSE(fs::exists(reg + "/stale.json"));
  // An entry without a pid reads as pid 0, which counts as not alive.
  EXPECT_FALSE(fs::exists(reg + "/nopid.json"));
  EXPECT_TRUE(fs::exists(reg + "/z-other.json"));
  EXPECT_TRUE(fs::exists(reg + "/y-other.json"));
  // Text that cannot be decoded gives neither a group nor a pid, so the file is neither listed nor
  // removed.
  EXPECT_TRUE(fs::exists(reg + "/broken.json"));
  EXPECT_TRUE(fs::exists(reg + "/self.json"));  // overwritten by Start, never stale
  EXPECT_EQ(DecodeEntry(ReadFile(reg + "/self.json"))->pid, ::getpid());
  ASSERT_FALSE(d->Stop());
  EXPECT_EQ(d->GetAgents().size(), 3u);  // the last scan stays readable
}

// Registry entries are written by whoever can write to the folder: an id that
// could not name a registry file drops the peer, and a peer's card is
// fetched only from a public address.
TEST(FileDiscovery, PeersWithUnsafeIdsAreDroppedAndInternalCardsNotProbed) {
  TempDir dir;
  std::string reg = dir.path();
  Child live;
  CardServer card(testing::kCard);
  WriteFile(reg + "/up.json", Entry("../../x", "g", live.pid()));
  WriteFile(reg + "/slash.json", Entry("a/b", "g", live.pid()));
  WriteFile(reg + "/empty.json", Entry("", "g", live.pid()));
  WriteFile(reg + "/long.json", Entry(std::string(201, 'l'), "g", live.pid()));
  FileAgentEntry ok;
  ok.id = "ok";
  ok.name = "OK";
  ok.url = card.url();
  ok.group = "g";
  ok.pid = live.pid();
  // The flag is set and a card server does answer at this URL, so the zero hits below come from
  // its loopback address.
  ok.features = {{"a2a", true}};
  WriteFile(reg + "/ok.json", EncodeEntry(ok));

  auto d = Make(Settings(reg), "self");
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->Start());
  d->ScanForTesting();  // a scan of the loop, card probes included
  auto agents = d->GetAgents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].id, "ok");
  EXPECT_TRUE(agents[0].skills.empty());
  EXPECT_EQ(card.hits(), 0);
  EXPECT_TRUE(fs::exists(reg + "/up.json"));  // left alone: its process lives
  ASSERT_FALSE(d->Stop());
}

TEST(FileDiscovery, WorkerModeAnnouncesWithoutDiscovering) {
  TempDir dir;
  Child live;
  // The same kind of entry is listed by an agent in the default mode, so the empty list below is
  // due to the worker mode.
  WriteFile(dir.path() + "/peer.json", Entry("peer", "g", live.pid()));
  auto cfg = Settings(dir.path());
  cfg.mode = "worker";
  auto d = Make(cfg, "w");
  ASSERT_FALSE(d->Start());
  EXPECT_TRUE(d->IsRunning());
  EXPECT_TRUE(fs::exists(dir.path() + "/w.json"));
  EXPECT_TRUE(d->GetAgents().empty());
  EXPECT_FALSE(d->Stop());
}

// Two agents on one folder find each other; a peer whose process dies is
// dropped by the loop within two periods, and its file removed.
TEST(FileDiscovery, TwoAgentsAndADyingPeer) {
  TempDir dir;
  CardServer card(testing::kCard);
  auto cfg = Settings(dir.path());
  cfg.refresh_interval = "50ms";
  auto a = Make(cfg, "alpha");
  // Set before Start, so that it already holds when the loop makes its first probe.
  a->prober().SetSourceForTesting(PeerSource::kConfigured);  // beta's card is served on loopback
  auto b = NewFileDiscovery(cfg, "beta", "Beta", "", card.url(), {{"a2a", true}}, {});
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE((*b)->Start());
  ASSERT_FALSE(a->Start());

  Child dying;
  WriteFile(dir.path() + "/gamma.json", Entry("gamma", "g", dying.pid()));
  // The two are beta and gamma; an agent does not list itself.
  ASSERT_TRUE(WaitFor([&] { return a->GetAgents().size() == 2; }));
  // alpha sees beta's card (probed by the loop, not by Start).
  ASSERT_TRUE(WaitFor([&] {
    auto list = a->GetAgents();
    // The list is sorted by id, so beta stays at index 0 whether or not gamma is there.
    return !list.empty() && list[0].id == "beta" && list[0].skills.size() == 2;
  }));
  EXPECT_TRUE(WaitFor([&] { return (*b)->GetAgents().size() == 2; }));  // alpha and gamma
  EXPECT_EQ(card.auth(), "");

  dying.Kill();
  EXPECT_TRUE(WaitFor([&] { return a->GetAgents().size() == 1; }));
  EXPECT_FALSE(fs::exists(dir.path() + "/gamma.json"));

  // Stop removes beta's own file, so alpha loses this peer although the process, which is the
  // test's own, lives on.
  ASSERT_FALSE((*b)->Stop());
  EXPECT_TRUE(WaitFor([&] { return a->GetAgents().empty(); }));
  ASSERT_FALSE(a->Stop());
}

}  // namespace
}  // namespace tolvex::discovery
