// Defaults, version, the configuration file and the process-wide store.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/section_decl.h"
#include "platform/errno_text.h"
#include "platform/ids.h"
#include "platform/log.h"

namespace tolvex::config {

// ---- defaults ---------------------------------------------------------------

// The shared defaults below are never destroyed: background threads read them
// until the process ends.

AgentConfig DefaultAgentConfig() {
  AgentConfig c;
  c.id = ids::NewUUID();
  c.name = "AI Assistant";
  c.description =
      "An intelligent AI assistant capable of helping with analysis, writing, coding, and "
      "general conversation";

  LLMConfig& l = c.llm;
  l.provider = "anthropic";
  l.model = "claude-sonnet-4-5";
  l.max_tokens = 4000;
  l.max_turns = 50;
  l.temperature = 0.7;
  l.system_prompt = "You are a helpful AI assistant. Be concise and accurate in your responses.";
  VisionConfig vision;
  vision.enabled = true;
  vision.max_images = 20;
  vision.max_image_size = 5 * 1024 * 1024;
  vision.allowed_types = {"jpeg", "png", "gif", "webp"};
  vision.resize_images = true;
  vision.max_dimension = 1568;
  vision.pdf = PDFConfig{.enabled = true, .max_file_size = 32 * 1024 * 1024, .max_pages = 100, .allow_urls = true};
  l.vision = std::move(vision);
  l.parallel_tools = ParallelToolsConfig{.enabled = true, .max_concurrent = 10};

  ContextConfig ctx;
  ctx.keep_images = 5;
  ctx.compaction = CompactionConfig{};
  ctx.compaction->enabled = true;
  c.context = std::move(ctx);

  c.version = GetVersion();
  for (const SectionDecl* d : DeclaredSections()) d->set_defaults(c.sections.FindOrMake(*d));
  return c;
}

// ---- version and path ----------------------------------------------------------

namespace {

std::mutex g_version_mu;
std::string g_version;

std::string Trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The trimmed ./VERSION file, or nothing when it cannot be read.
std::optional<std::string> ReadVersionFile() {
  std::ifstream in("VERSION", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return Trim(ss.str());
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Reads the whole file; *missing is set when it does not exist.
Error ReadWholeFile(const std::string& path, std::string* out, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return SysError("open", path, errno);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(data);
  return Error();
}

// Writes the file in place (truncate and write), keeping an existing file's
// mode; a new file gets mode 0600.
// Writes all of data to fd; on failure the errno of the write.
int WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

Error WriteFileInPlace(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  if (int err = WriteAll(fd, data)) {
    ::close(fd);
    return SysError("write", path, err);
  }
  ::fsync(fd);
  if (::close(fd) != 0) return SysError("close", path, errno);
  return Error();
}

// The file a write replaces: a symbolic link is followed to the file it
// names.
std::string WriteTarget(const std::string& requested) {
  std::error_code ec;
  if (std::filesystem::is_symlink(requested, ec)) {
    auto target = std::filesystem::weakly_canonical(requested, ec);
    if (!ec) return target.string();
  }
  return requested;
}

// Whether `name` is a temporary file of a write over `base`: the base name,
// ".tmp-" and the six characters mkostemp fills in.
bool IsWriteTemporary(std::string_view name, std::string_view base) {
  constexpr std::string_view kTmp = ".tmp-";
  if (name.size() != base.size() + kTmp.size() + 6) return false;
  if (name.substr(0, base.size()) != base || name.substr(base.size(), kTmp.size()) != kTmp) return false;
  for (char c : name.substr(base.size() + kTmp.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes the temporary files that writes over the configuration file left
// behind when the process was killed mid-write (before their rename).
void RemoveStaleTemporaries(const std::string& requested) {
  const std::filesystem::path target(WriteTarget(requested));
  const std::string base = target.filename().string();
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsWriteTemporary(name, base)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code rm_ec;
    if (std::filesystem::remove(it->path(), rm_ec)) {
      log::Printf("🧹 Removed temporary file of an interrupted configuration write: {}", it->path().string());
    }
  }
}

// Copies the file at `path` to "<path><mark><UTC time>" (a free name, mode
// 0600) and returns the copy's path. Nothing to keep (the file is gone) gives
// an empty path.
Result<std::string> KeepFileCopy(const std::string& path, std::string_view mark) {
  std::string data;
  bool missing = false;
  if (Error err = ReadWholeFile(path, &data, &missing)) {
    if (missing) return std::string();
    return err;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string keep = path + std::string(mark) + stamp;
    if (attempt > 0) keep += "-" + std::to_string(attempt);
    int fd = ::open(keep.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return SysError("open", keep, errno);
    }
    if (int err = WriteAll(fd, data)) {
      ::close(fd);
      ::unlink(keep.c_str());
      return SysError("write", keep, err);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      int err = errno;
      ::unlink(keep.c_str());
      return SysError("sync", keep, err);
    }
    return keep;
  }
  return Error::New("no free name to keep " + path);
}

// Writes the file whole and atomically: a private temporary file in the same
// folder (mode 0600), flushed to disk, then renamed over the path. A symbolic
// link is followed, so the file it names is replaced. Where the folder takes
// no new files or the path cannot be renamed over (a file mounted on its
// own), the file is rewritten in place instead.
Error WriteFileAtomic(const std::string& requested, const std::string& data) {
  const std::string path = WriteTarget(requested);
  std::string dir = ".";
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if ((err == EACCES || err == EPERM || err == EROFS) && ::access(path.c_str(), W_OK) == 0) {
      return WriteFileInPlace(path, data);
    }
    return SysError("open", tmpl, err);
  }
  std::string tmp(name.data());
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(op, tmp, err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EBUSY || err == EXDEV) return WriteFileInPlace(path, data);
    return SysError("rename", path, err);
  }
  // Make the rename itself durable; a failure here leaves a good file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

}  // namespace

std::string GetProgramVersion() {
#ifdef TOLVEX_VERSION
  {
    std::string built = TOLVEX_VERSION;
    if (!built.empty()) return built;
  }
#endif
  if (auto v = ReadVersionFile()) return *v;
  return "1.0.0";
}

void SetVersion(std::string version) {
  std::lock_guard<std::mutex> lk(g_version_mu);
  g_version = std::move(version);
}

std::string GetVersion() {
  {
    std::lock_guard<std::mutex> lk(g_version_mu);
    if (!g_version.empty()) return g_version;
  }
  if (auto v = ReadVersionFile()) return *v;
  return "1.0.0";
}

std::string ConfigPath() {
  std::string p = GetEnv("CONFIG_PATH");
  return p.empty() ? std::string("agent-config.json") : p;
}

Error CheckConfigPath() {
  const std::string path = ConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Error::New("the configuration path " + path +
                        " is a folder, not a file: set CONFIG_PATH to the file's own path");
    }
  } else if (errno == ENOTDIR) {
    return Error::New("the configuration path " + path +
                      " lies under a file, not a folder: set CONFIG_PATH to a path in a folder");
  }
  return Error();
}

// ---- the store --------------------------------------------------------------------

struct Config::State {
  std::shared_ptr<const AgentConfig> stored;
  std::shared_ptr<const AgentConfig> derived;
  std::shared_ptr<const LLMConfig> llm;
};

Config::Config(AgentConfig initial) {
  std::lock_guard<std::mutex> lk(write_mu_);
  Publish(std::move(initial));
}

void Config::Publish(AgentConfig cfg) {
  auto st = std::make_shared<State>();
  st->derived = std::make_shared<const AgentConfig>(WithDerivedTools(cfg));
  st->llm = std::make_shared<const LLMConfig>(DerivedLLMConfig(cfg));
  st->stored = std::make_shared<const AgentConfig>(std::move(cfg));
  std::lock_guard<std::mutex> lk(state_mu_);
  state_ = std::move(st);
}

std::shared_ptr<const Config::State> Config::Current() const {
  std::lock_guard<std::mutex> lk(state_mu_);
  return state_;
}

AgentConfig Config::Get() const { return *Current()->derived; }
std::shared_ptr<const AgentConfig> Config::Snapshot() const { return Current()->derived; }
LLMConfig Config::GetLLMConfig() const { return *Current()->llm; }
std::shared_ptr<const LLMConfig> Config::LLMSnapshot() const { return Current()->llm; }
std::shared_ptr<const AgentConfig> Config::Stored() const { return Current()->stored; }

Error Config::SaveUnsafe(const AgentConfig& cfg) {
  std::string text;
  try {
    text = EncodeFile(cfg);
  } catch (const std::exception& e) {
    return Error::New(std::string("error encoding config: ") + e.what());
  }
  const std::string path = ConfigPath();
  if (!unloaded_path_.empty() && unloaded_path_ == path) {
    // The file on disk is the user's, not read (or not all of it): keep it
    // before it goes. One that could not be read at all is "broken"; one
    // that was read but holds what the server left out was edited by hand.
    auto kept = KeepFileCopy(path, partly_loaded_ ? ".hand-edited-" : ".broken-");
    if (!kept.ok()) return Error::Wrap("error keeping config file that was not read whole", kept.error());
    if (!kept->empty()) {
      log::Printf(
          "⚠️  Config file {} {}; kept it as {} before writing the configuration", path,
          partly_loaded_ ? "held text that was not read at start (named in the log then)" : "failed to load at start",
          *kept);
    }
    unloaded_path_.clear();
  }
  // A configuration path in a folder that is not there yet gets the folder.
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return Error::New("error creating config folder " + dir + ": " + ec.message());
      log::Printf("📁 Created config folder {}", dir);
    }
  }
  return WriteFileAtomic(path, text);
}

Error Config::Load() {
  std::lock_guard<std::mutex> lk(write_mu_);
  const std::string path = ConfigPath();
  RemoveStaleTemporaries(path);
  std::string text;
  bool missing = false;
  if (Error err = ReadWholeFile(path, &text, &missing)) {
    if (missing) return SaveUnsafe(*Current()->stored);
    unloaded_path_ = path;
    partly_loaded_ = false;
    return err;
  }
  // Bytes that are not UTF-8 would be read as U+FFFD and the file's own
  // bytes lost at the next write: such a file is set aside like one that
  // does not parse (the defaults run, the file is kept before a write).
  if (const std::string valid = json::ToValidUTF8(text); valid != text) {
    size_t at = 0;
    while (at < text.size() && at < valid.size() && text[at] == valid[at]) ++at;
    unloaded_path_ = path;
    partly_loaded_ = false;
    return Error::New(fmt::format("error parsing config file {}: invalid UTF-8 at byte {}", path, at));
  }
  AgentConfig cfg = *Current()->stored;
  std::vector<std::string> skipped;
  if (Error err = ApplyFileText(text, &cfg, &skipped)) {
    unloaded_path_ = path;
    partly_loaded_ = false;
    return Error::Wrap("error parsing config file " + path, err);
  }
  // What the record does not take (values of the wrong kind, unknown keys,
  // keys written twice, repeated entries) is still only in the file, which
  // is kept aside before a write replaces it: a copy keeps all of it, where
  // carrying unknown keys along in the record could not (GET /config would
  // show what POST refuses, and a typo would stay unread for good).
  unloaded_path_ = skipped.empty() ? std::string() : path;
  partly_loaded_ = !skipped.empty();
  cfg.version = GetVersion();
  if (std::string url = GetEnv("PUBLIC_URL"); !url.empty()) cfg.public_url = url;
  Publish(std::move(cfg));
  return Error();
}

void Config::SetChangeListener(ChangeListener listener) {
  auto held = std::make_shared<const ChangeListener>(std::move(listener));
  std::lock_guard<std::mutex> lk(listener_mu_);
  listener_ = std::move(held);
}

std::shared_ptr<const ChangeListener> Config::Listener() const {
  std::lock_guard<std::mutex> lk(listener_mu_);
  return listener_;
}

Error Config::Commit(const ConfigChange& change, const std::function<void()>& saved) {
  auto changing = LockChanges();
  auto listener = Listener();
  if (listener && listener->before_save) listener->before_save(change);
  {
    // The file first: a change that cannot be saved is not put in force,
    // and nobody hears of it.
    std::lock_guard<std::mutex> lk(write_mu_);
    if (Error err = SaveUnsafe(change.after)) return err;
    Publish(change.after);
  }
  if (saved) saved();
  if (listener && listener->after_save) listener->after_save(change);
  return Error();
}

Error Config::Update(AgentConfig cfg) {
  auto changing = LockChanges();
  const std::shared_ptr<const AgentConfig> before = Stored();
  return Commit(ConfigChange{.before = *before, .after = cfg});
}

void Config::Set(AgentConfig cfg) {
  std::lock_guard<std::mutex> lk(write_mu_);
  Publish(std::move(cfg));
}

Config& GetConfig() {
  // Built once and never destroyed, so late readers never see a dead store.
  static Config* const instance = [] {
    auto* c = new Config(DefaultAgentConfig());
    if (Error err = c->Load()) {
      log::Printf("⚠️  Config not loaded, running on defaults: {}", err.message());
    }
    return c;
  }();
  return *instance;
}

}  // namespace tolvex::config
