/*
 * Finds peer agents on one machine through a shared folder of JSON entries. Start writes the
 * agent's own entry, scans the folder once using cached cards, then leaves later scans to a thread
 * that repeats them at the refresh period; Stop removes the entry and joins that thread. A scan
 * decodes and filters the entries and replaces registry_, which GetAgents copies out. life_mu_
 * keeps Start and Stop apart, mu_ guards running_ and registry_, and loop_mu_ guards stop_. The
 * folder has to exist before Start, which NewFileDiscovery sees to.
 */
#include "discovery/file_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agents/section/section.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::discovery {

namespace {

// 1 MiB (1048576 bytes). DiscoverPeers logs and skips a larger file, so one oversized entry
// neither fills memory nor ends the scan.
constexpr size_t kMaxEntryBytes = 1 << 20;

// Has to come right after the failing call, since a close or unlink in between may overwrite
// errno.
Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// mkdir -p with mode 0755 for the folders it makes.
Error MakeDirs(const std::string& path) {
  if (path.empty()) return Error::New("empty path");
  std::string cur;
  size_t i = 0;
  // For "/tmp/a" the prefixes are "" (skipped), "/tmp" and "/tmp/a"; i then becomes 7, past the
  // size of 6, and the loop ends.
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    i = next + 1;
    if (cur.empty()) continue;
    // EEXIST is no failure: the folder may be there already, or another agent may have just made
    // it.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return Errno("mkdir " + cur);
  }
  // mkdir also gives EEXIST when the name belongs to a plain file, so the result is checked to be
  // a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errno("stat " + path);
  if (!S_ISDIR(st.st_mode)) return Error::New("mkdir " + path + ": not a directory");
  return Error();
}

// Reads a regular file without following a link at its name, at most `cap` bytes.
Result<std::string> ReadEntryFile(const std::string& path, size_t cap) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat below then rejects
  // it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errno("open " + path);
  struct stat st {};
  // Checks the open descriptor, not the path, so the test holds for the very file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("read " + path + ": not a regular file");
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may change errno.
      Error e = Errno("read " + path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after a chunk is added, so memory can pass the cap by up to one 8192-byte buffer; a
    // file of exactly cap bytes is accepted.
    if (out.size() > cap) {
      ::close(fd);
      return Error::New("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

// Signal 0 delivers nothing and just tests for existence. Zero and negative pids address process
// groups, and a value above INT_MAX would change in the cast, so both count as not running.
bool IsProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // A process of another user exists but refuses the signal: it is alive.
  return errno == EPERM;
}

// An absent or null field gives an empty list; another type throws, which DecodeEntry turns into
// an error for the whole entry.
std::vector<std::string> ReadStrings(const json::Json& j, const char* key) {
  std::vector<std::string> out;
  const json::Json* v = json::Find(j, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) throw std::runtime_error(std::string("field ") + key + ": not a list");
  for (const auto& s : *v) {
    if (!s.is_string()) throw std::runtime_error(std::string("field ") + key + ": not a list of text");
    out.push_back(s.get<std::string>());
  }
  return out;
}

std::string ReadString(const json::Json& j, const char* key) {
  const json::Json* v = json::Find(j, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw std::runtime_error(std::string("field ") + key + ": not text");
  return v->get<std::string>();
}

}  // namespace

// The order of the assignments is the key order in the file. Empty optional fields are left out,
// and DecodeEntry reads their absence back as empty.
std::string EncodeEntry(const FileAgentEntry& e) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = e.id;
  j["name"] = e.name;
  if (!e.description.empty()) j["description"] = e.description;
  j["url"] = e.url;
  j["group"] = e.group;
  if (!e.features.empty()) {
    json::OrderedJson f = json::OrderedJson::object();
    for (const auto& [k, v] : e.features) f[k] = v;  // std::map: sorted keys
    j["features"] = f;
  }
  if (!e.capabilities.empty()) j["capabilities"] = e.capabilities;
  if (!e.mcp_servers.empty()) j["mcp_servers"] = e.mcp_servers;
  j["pid"] = e.pid;
  j["started_at"] = e.started_at;
  return json::MarshalIndent(j, "  ");
}

// Missing fields keep their defaults and unknown keys are ignored. An entry without a pid decodes
// with pid 0, which IsProcessAlive rejects, so a scan treats it as stale.
Result<FileAgentEntry> DecodeEntry(const std::string& text) {
  json::Json j;
  std::string err;
  if (!json::Parse(text, &j, &err)) return Error::New(err);
  if (!j.is_object()) return Error::New("registry entry is not a JSON object");
  FileAgentEntry e;
  try {
    e.id = ReadString(j, "id");
    e.name = ReadString(j, "name");
    e.description = ReadString(j, "description");
    e.url = ReadString(j, "url");
    e.group = ReadString(j, "group");
    e.started_at = ReadString(j, "started_at");
    if (const json::Json* f = json::Find(j, "features"); f && !f->is_null()) {
      if (!f->is_object()) return Error::New("field features: not an object");
      for (auto it = f->begin(); it != f->end(); ++it) {
        if (!it.value().is_boolean()) return Error::New("field features: not a map of booleans");
        e.features[it.key()] = it.value().get<bool>();
      }
    }
    e.capabilities = ReadStrings(j, "capabilities");
    e.mcp_servers = ReadStrings(j, "mcp_servers");
    if (const json::Json* p = json::Find(j, "pid"); p && !p->is_null()) {
      if (!p->is_number_integer()) return Error::New("field pid: not an integer");
      // A value above INT64_MAX is clamped, as a plain conversion could turn it negative:
      // 18446744073709551615 would read as -1.
      e.pid = p->is_number_unsigned() && p->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                               : p->get<int64_t>();
    }
  } catch (const std::exception& ex) {
    return Error::New(ex.what());
  }
  return e;
}

// The result is above zero for "0s" or "-1s" too. Loop adds it to its deadline, and a step of zero
// would make the scans run back to back.
std::chrono::nanoseconds RefreshPeriod(const std::string& text) {
  if (text.empty()) return std::chrono::seconds(10);
  auto d = ParseDuration(text);
  if (!d.ok() || d->count() <= 0) return std::chrono::seconds(5);
  return *d;
}

// group_ is taken from cfg_, not from the parameter, which has been moved from by then. This needs
// cfg_ to stay declared before group_ in the class.
FileDiscovery::FileDiscovery(agents::AgentsConfig cfg, std::string id, std::string name, std::string description,
                             std::string url, std::map<std::string, bool> features,
                             std::vector<std::string> mcp_servers, std::string registry_path)
    : cfg_(std::move(cfg)),
      id_(std::move(id)),
      name_(std::move(name)),
      description_(std::move(description)),
      url_(std::move(url)),
      group_(cfg_.group),
      features_(std::move(features)),
      mcp_servers_(std::move(mcp_servers)),
      registry_path_(std::move(registry_path)),
      prober_(std::make_shared<CardProber>(PeerSource::kDiscovered)) {}

// The loop thread uses this object, and destroying a std::thread that is still joinable ends the
// process, so the join in Stop has to happen first.
FileDiscovery::~FileDiscovery() { (void)Stop(); }

// The id becomes part of a file name, which is why NewFileDiscovery checks it before building the
// object.
std::string FileDiscovery::OwnFile() const { return registry_path_ + "/" + id_ + ".json"; }

bool FileDiscovery::IsRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

// Hands out copies, so the caller keeps nothing that points into a map the next scan replaces.
std::vector<agents::AgentInfo> FileDiscovery::GetAgents() const {
  std::vector<agents::AgentInfo> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, a] : registry_) out.push_back(a);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

Error FileDiscovery::RegisterSelf() {
  FileAgentEntry e;
  e.id = id_;
  e.name = name_;
  e.description = description_;
  e.url = url_;
  e.group = group_;
  e.features = features_;
  e.mcp_servers = mcp_servers_;
  // Other agents test this pid to decide whether the entry is stale.
  e.pid = ::getpid();
  e.started_at = FormatRFC3339Nano(Time::Now());
  std::string body = EncodeEntry(e);

  // Written beside the entry under a name no reader lists, then renamed over
  // it: readers never see half an entry, and a link planted under the entry's
  // name is replaced, not followed.
  std::string tmpl = registry_path_ + "/." + id_ + ".json.tmp-XXXXXX";
  // mkostemp writes the chosen suffix over the X characters, so it needs a writable buffer ending
  // in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Errno("failed to write registry file: create temporary file");
  std::string tmp(buf.data());
  // Builds the message first because close and unlink may change errno.
  auto fail = [&](const char* what) {
    Error e2 = Error::New(std::string("failed to write registry file: ") + what + ": " + std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e2;
  };
  // mkostemp creates the file with mode 0600; agents running as other users need to read it.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  size_t off = 0;
  while (off < body.size()) {
    // write may take fewer bytes than asked: if 200 of 300 are taken, off becomes 200 and the next
    // call sends the remaining 100.
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // A delayed write error can surface at close. The helper above is not used here, since it would
  // close the descriptor a second time.
  if (::close(fd) != 0) {
    Error e2 = Error::New(std::string("failed to write registry file: close: ") + std::strerror(errno));
    ::unlink(tmp.c_str());
    return e2;
  }
  std::string dest = OwnFile();
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    Error e2 = Error::New(std::string("failed to write registry file: rename: ") + std::strerror(errno));
    ::unlink(tmp.c_str());
    return e2;
  }
  log::Printf("🔍 File discovery: registered at {}", dest);
  return Error();
}

Error FileDiscovery::UnregisterSelf() {
  std::string path = OwnFile();
  // ENOENT counts as success, because the goal, no entry under this name, is already met.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::New(std::string("failed to remove registry file: remove ") + path + ": " + std::strerror(errno));
  }
  log::Printf("🔍 File discovery: unregistered from {}", path);
  return Error();
}

Error FileDiscovery::Start() {
  std::lock_guard life(life_mu_);
  {
    std::unique_lock lk(mu_);
    if (running_) return Error::New("discovery already running");
    // Claimed before registering and given back if that fails, so a failed Start can be tried
    // again.
    running_ = true;
  }
  if (auto err = RegisterSelf()) {
    std::unique_lock lk(mu_);
    running_ = false;
    return Error::Wrap("failed to register self", err);
  }
  log::Printf("🔍 File discovery started (path: {})", registry_path_);
  log::Printf("   This agent: {} ({}) at {}", name_, id_, url_);
  // No thread exists in this mode; Stop copes through its joinable test.
  if (cfg_.mode == "worker") {
    log::Print("🔍 File worker mode: registered but not discovering");
    return Error();
  }
  // The first scan runs here from the card cache only; cards still missing
  // are fetched by the loop at once, never on the caller's thread.
  bool complete = DiscoverPeers(false);
  {
    std::lock_guard lk(loop_mu_);
    // Clears the flag left by an earlier Stop; otherwise a restarted loop would end at its first
    // wait.
    stop_ = false;
  }
  // Without a thread Start still succeeds: the entry stays registered and GetAgents keeps the
  // peers of the first scan.
  try {
    loop_ = std::thread([this, complete] { Loop(!complete); });
  } catch (const std::exception& e) {
    log::Printf("🔍 File discovery: cannot start the discovery loop: {}", e.what());
  }
  return Error();
}

Error FileDiscovery::Stop() {
  std::lock_guard life(life_mu_);
  {
    std::unique_lock lk(mu_);
    // A repeated Stop, or one without a Start, ends here, so the destructor can call it in any
    // state.
    if (!running_) return Error();
    running_ = false;
  }
  {
    std::lock_guard lk(loop_mu_);
    // Set under loop_mu_ so the change cannot fall between the loop's test of stop_ and its going
    // to sleep, which would lose the wakeup.
    stop_ = true;
  }
  loop_cv_.notify_all();
  // Peers stop listing us at once; a scan still fetching cards may take a
  // while to end.
  if (auto err = UnregisterSelf()) log::Printf("🔍 File discovery: warning during unregister: {}", err.message());
  if (loop_.joinable()) loop_.join();
  log::Print("🔍 File discovery stopped");
  return Error();
}

// The catch is needed because an exception that leaves a thread function ends the process.
void FileDiscovery::Loop(bool probe_now) {
  try {
    log::Print("🔍 File: continuous discovery loop started");
    auto period = RefreshPeriod(cfg_.refresh_interval);
    log::Printf("🔍 File: periodic discovery every {}", FormatDuration(period));
    if (probe_now) DiscoverPeers(true);
    int64_t tick = 0;
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock lk(loop_mu_);
    while (true) {
      if (loop_cv_.wait_until(lk, next, [this] { return stop_; })) break;
      // Deadlines follow the schedule, not the end of the scan: with a 10 s period and a 3 s scan,
      // the next scan starts 7 s after the last one ended. After an overrun it starts at once.
      next += period;
      // Released during the scan so that Stop can set stop_ without waiting for it.
      lk.unlock();
      ++tick;
      log::Printf("🔍 File: periodic discovery tick #{}", tick);
      DiscoverPeers(true);
      lk.lock();
    }
    log::Print("🔍 File: continuous discovery loop stopped");
  } catch (const std::exception& e) {
    log::Printf("🔍 File discovery: loop error: {}", e.what());
  }
}

// Builds a complete new map and swaps it in at the end, so a peer whose entry has vanished drops
// out without being tracked.
bool FileDiscovery::DiscoverPeers(bool probe) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(registry_path_.c_str());
  if (!dir) {
    log::Printf("🔍 File discovery: error reading registry: {}", std::strerror(errno));
    // The earlier registry_ is kept, and true tells Start that there are no cards to fetch at
    // once.
    return true;
  }
  while (struct dirent* de = ::readdir(dir)) {
    std::string n = de->d_name;
    // "a1.json" passes. A bare ".json" is too short, and the temporary files of RegisterSelf end
    // in a random suffix instead.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
  }
  ::closedir(dir);
  // Makes the outcome independent of folder order: if "a.json" and "b.json" carry the same id, the
  // one from "b.json" stays.
  std::sort(names.begin(), names.end());

  std::map<std::string, agents::AgentInfo> found;
  std::string timeout = cfg_.settings.default_timeout;
  for (const auto& n : names) {
    std::string path = registry_path_ + "/" + n;
    auto text = ReadEntryFile(path, kMaxEntryBytes);
    if (!text.ok()) {
      log::Printf("🔍 File discovery: error reading {}: {}", path, text.error().message());
      continue;
    }
    auto entry = DecodeEntry(*text);
    if (!entry.ok()) {
      log::Printf("🔍 File discovery: error parsing {}: {}", path, entry.error().message());
      continue;
    }
    const FileAgentEntry& e = *entry;
    if (e.id == id_) continue;
    // An empty group on either side matches, so just two different non-empty groups are kept
    // apart. As this precedes the stale check, entries of other groups are not removed here.
    if (!group_.empty() && !e.group.empty() && group_ != e.group) continue;
    if (!IsProcessAlive(e.pid)) {
      log::Printf("🔍 File discovery: removing stale entry {} (PID {} not running)", e.id, e.pid);
      (void)::unlink(path.c_str());
      continue;
    }
    if (!AcceptPeerID("File discovery", e.id)) continue;
    if (!IsHTTPURL(e.url)) {
      log::Printf("🔍 File discovery: ignoring {}: URL is not http or https", e.id);
      continue;
    }
    agents::AgentInfo a;
    a.id = e.id;
    a.name = e.name;
    a.description = e.description;
    a.url = e.url;
    a.features = e.features;
    a.capabilities = e.capabilities;
    a.mcp_servers = e.mcp_servers;
    a.enabled = true;
    a.timeout = timeout;
    found[e.id] = std::move(a);
  }
  bool complete = true;
  if (!found.empty()) {
    // Pointers into a std::map stay valid as long as their elements are not erased, so the prober
    // can fill the records in place.
    std::vector<agents::AgentInfo*> refs;
    for (auto& [id, a] : found) refs.push_back(&a);
    if (probe) {
      prober_->EnrichAgents(refs);
    } else {
      complete = prober_->EnrichFromCache(refs);
    }
  }
  size_t before;
  {
    // Taken after the file reads and card fetches, so GetAgents waits for the swap alone.
    std::unique_lock lk(mu_);
    before = registry_.size();
    registry_ = found;
  }
  log::Printf("🔍 File discovery: found {} agents (registry: {} -> {})", found.size(), before, found.size());
  for (const auto& [id, a] : found) log::Printf("   - {} ({}) at {}", a.name, a.id, a.url);
  return complete;
}

Result<std::shared_ptr<services::DiscoveryService>> NewFileDiscovery(
    const agents::AgentsConfig& cfg, const std::string& id, const std::string& name, const std::string& description,
    const std::string& url, const std::map<std::string, bool>& features, const std::vector<std::string>& mcp_servers) {
  // Tested before any folder is made, so a bad id leaves nothing on disk.
  if (!IsSafeAgentID(id)) {
    return Error::New("file discovery: agent id " + json::Quote(id) +
                      " cannot name a registry file (it must be non-empty, at most 200 bytes, without \"/\", \"..\" "
                      "or NUL)");
  }
  std::string path = cfg.file_registry_path.empty() ? kDefaultRegistryPath : cfg.file_registry_path;
  if (auto err = MakeDirs(path)) {
    return Error::Wrap("failed to create registry directory " + path, err);
  }
  return std::shared_ptr<services::DiscoveryService>(
      std::make_shared<FileDiscovery>(cfg, id, name, description, url, features, mcp_servers, path));
}

}  // namespace tolvex::discovery
