#include "mcp/manager.h"

#include <algorithm>

#include "mcp/http_client.h"
#include "mcp/section/section.h"
#include "mcp/stdio_client.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::mcp {

namespace {

// A server's tool list is read again at most this often, however often it
// says the list changed.
constexpr auto kRereadSpacing = std::chrono::seconds(1);

}  // namespace

OrderedJson ExternalTool::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["server_name"] = server_name;
  j["server_display_name"] = server_display_name;
  j["name"] = name;
  j["title"] = title;
  j["full_name"] = full_name;
  j["description"] = description;
  j["inputSchema"] = json::ToOrdered(input_schema);
  return j;
}

std::string SanitizeToolName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  if (out.size() > 128) out.resize(128);
  if (out.empty()) return "unnamed_tool";
  return out;
}

std::string ToTitleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (char c : text) {
    if (c == '-' || c == '_') {
      out.push_back(' ');
      first = true;
      continue;
    }
    if (first && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!first && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
    first = false;
  }
  return out;
}

std::string CleanToolName(std::string_view name) {
  if (name.empty()) return "";
  static const char* kPrefixes[] = {"GITHUB_",    "SLACK_",    "GMAIL_",   "GOOGLE_",   "DISCORD_", "NOTION_",
                                    "JIRA_",      "TRELLO_",   "ASANA_",   "LINEAR_",   "TWITTER_", "FACEBOOK_",
                                    "INSTAGRAM_", "LINKEDIN_", "DROPBOX_", "ONEDRIVE_", "DRIVE_",   "SHEETS_",
                                    "DOCS_",      "CALENDAR_", "ZOOM_",    "TEAMS_",    "HUBSPOT_", "SALESFORCE_"};
  static const char* kSuffixes[] = {"_FOR_THE_AUTHENTICATED_USER", "_FOR_AUTHENTICATED_USER", "_FOR_A_USER",
                                    "_FOR_USER"};
  std::string s(name);
  for (const char* p : kPrefixes) {
    std::string_view pv(p);
    if (s.size() > pv.size() && s.compare(0, pv.size(), pv) == 0) {
      s.erase(0, pv.size());
      break;
    }
  }
  for (const char* x : kSuffixes) {
    std::string_view xv(x);
    if (s.size() > xv.size() && s.compare(s.size() - xv.size(), xv.size(), xv) == 0) {
      s.resize(s.size() - xv.size());
      break;
    }
  }
  return ToTitleCase(s);
}

Manager::Manager() = default;

Manager::~Manager() { Shutdown(); }

Manager& GetExternalServerManager() {
  static Manager* m = new Manager();  // lives as long as the process
  return *m;
}

void Manager::SetRetryInterval(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  retry_interval_ = d;
}
void Manager::SetHandshakeDelay(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  handshake_delay_ = d;
}
void Manager::SetRequestTimeout(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  request_timeout_ = d;
}
void Manager::SetStartTimeout(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  start_timeout_ = d;
}
void Manager::SetNoticeInterval(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  notice_interval_ = d;
  notices_.clear();
}
Manager::Notices& Manager::NoticesLocked(const std::string& name) {
  auto it = notices_.find(name);
  if (it == notices_.end()) {
    it = notices_
             .emplace(name, Notices{.changed = log::Repeats(notice_interval_),
                                    .changes = log::Repeats(notice_interval_),
                                    .failures = log::Repeats(notice_interval_),
                                    .read = std::nullopt})
             .first;
  }
  return it->second;
}
size_t Manager::FailedCount() const {
  std::shared_lock lk(mu_);
  return failed_.size();
}
bool Manager::RetryLoopRunning() const {
  std::shared_lock lk(mu_);
  return loop_running_;
}
int Manager::StdioPid(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = stdio_.find(name);
  if (it == stdio_.end()) return -1;
  return it->second.child ? it->second.child->Pid() : -1;
}

Error Manager::ConnectServer(const mcp::ExternalMCPServer& entry) {
  std::string type = entry.type;
  if (type.empty()) type = entry.command.empty() ? "http" : "stdio";
  if (type == "http") {
    std::chrono::milliseconds timeout;
    {
      std::shared_lock lk(mu_);
      timeout = request_timeout_;
    }
    return AddServer(entry.name, entry.url, entry.headers, timeout, entry.enabled);
  }
  if (type == "stdio") {
    std::vector<std::string> argv = entry.command;
    argv.insert(argv.end(), entry.args.begin(), entry.args.end());
    return AddStdioServer(entry.name, argv, entry.env, entry.enabled);
  }
  return Error::New("unknown server type: " + entry.type);
}

Error Manager::Connect(const std::string& name, bool stdio, const mcp::ExternalMCPServer& entry,
                       const std::function<Conn()>& make) {
  const char* kind = stdio ? "Stdio" : "HTTP";
  {
    std::unique_lock lk(mu_);
    // One connection attempt per name at a time; lookups go on meanwhile.
    cv_.wait(lk, [&] { return !connecting_.count(name); });
    if ((stdio ? stdio_ : http_).count(name)) {
      log::Printf("🔌 MCP {} [{}]: Already connected, skipping", kind, name);
      return {};
    }
    connecting_.insert(name);
    abandoned_.erase(name);
  }
  auto done_connecting = [&] {
    connecting_.erase(name);
    connecting_clients_.erase(name);
    cv_.notify_all();
  };
  Conn conn = make();
  conn.stdio = stdio;
  conn.entry = entry;
  std::shared_ptr<Client> client = conn.client;
  {
    std::unique_lock lk(mu_);
    connecting_clients_[name] = client;
  }
  if (Error e = client->Initialize()) {
    client->Close();  // no child outlives a failed attempt
    std::unique_lock lk(mu_);
    done_connecting();
    return Error::Wrap(stdio ? "failed to initialize stdio server " + name : "failed to initialize server " + name, e);
  }
  std::string display = name;
  if (auto info = client->GetServerInfo(); info && !info->name.empty()) display = info->name;
  const uint64_t changes = client->ToolsChangedCount();
  auto tools = client->ListTools();
  if (!tools.ok()) log::Printf("⚠️ MCP {} [{}]: Failed to list tools: {}", kind, name, tools.error().message());

  std::unique_lock lk(mu_);
  done_connecting();
  if (abandoned_.erase(name)) {
    lk.unlock();
    client->Close();
    return {};
  }
  std::shared_ptr<StdioClient> sc = conn.child;
  (stdio ? stdio_ : http_)[name] = std::move(conn);
  if (tools.ok()) AddToolsLocked(name, display, *tools);
  {
    const Client* raw = client.get();
    client->SetOnToolsChanged([this, name, raw] { OnToolsChanged(name, raw); });
    // A change announced while the list was being read, before anyone
    // listened: the list is read again.
    if (client->ToolsChangedCount() != changes && !stop_) MarkStaleLocked(name);
  }
  if (sc) {
    const Client* raw = client.get();
    sc->SetOnExit([this, name, raw] { OnServerDied(name, raw); });
    if (sc->Exited()) {
      lk.unlock();
      OnServerDied(name, raw);
    }
  }
  return {};
}

Error Manager::AddServer(const std::string& name, const std::string& url,
                         const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout,
                         bool enabled) {
  if (!enabled) return {};
  if (timeout.count() == 0) timeout = std::chrono::seconds(30);
  mcp::ExternalMCPServer entry;
  entry.name = name;
  entry.type = "http";
  entry.url = url;
  entry.headers = headers;
  entry.enabled = true;
  return Connect(name, false, entry, [&] {
    return Conn{.client = std::make_shared<HTTPClient>(name, url, headers, timeout),
                .child = nullptr,
                .stdio = false,
                .entry = {}};
  });
}

Error Manager::AddStdioServer(const std::string& name, const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env, bool enabled) {
  if (!enabled) return {};
  mcp::ExternalMCPServer entry;
  entry.name = name;
  entry.type = "stdio";
  entry.command = argv;
  entry.env = env;
  entry.enabled = true;
  std::chrono::milliseconds delay, timeout;
  std::optional<std::chrono::milliseconds> start;
  {
    std::shared_lock lk(mu_);
    delay = handshake_delay_;
    timeout = request_timeout_;
    start = start_timeout_;
  }
  return Connect(name, true, entry, [&] {
    auto c = std::make_shared<StdioClient>(name, argv, env);
    c->SetHandshakeDelay(delay);
    c->SetRequestTimeout(timeout);
    if (start) c->SetStartTimeout(*start);
    return Conn{.client = c, .child = c, .stdio = true, .entry = {}};
  });
}

bool Manager::SameToolsLocked(const std::string& server, const std::string& display,
                              const std::vector<ToolDefinition>& defs) const {
  size_t registered = 0;
  for (const auto& [full, t] : tools_) registered += t.server_name == server ? 1 : 0;
  if (registered != defs.size()) return false;
  for (const auto& d : defs) {
    auto it = tools_.find(server + "__" + d.name);
    if (it == tools_.end()) return false;
    const ExternalTool& t = it->second;
    if (t.server_name != server || t.server_display_name != display || t.name != d.name ||
        t.title != (!d.title.empty() ? d.title : d.display_name) || t.description != d.description ||
        t.input_schema != d.input_schema) {
      return false;
    }
  }
  return true;
}

void Manager::AddToolsLocked(const std::string& server, const std::string& display,
                             const std::vector<ToolDefinition>& defs, const std::optional<std::string>& more) {
  for (size_t i = 0; i < defs.size(); ++i) {
    const auto& d = defs[i];
    ExternalTool t;
    t.server_name = server;
    t.server_display_name = display;
    t.name = d.name;
    t.title = !d.title.empty() ? d.title : d.display_name;
    t.full_name = server + "__" + d.name;
    t.description = d.description;
    t.input_schema = d.input_schema;
    if (i < 3 && more && more->empty()) {
      log::Printf("   🔧 [{}] name={} title={} displayName={} desc={}", server, d.name, d.title, d.display_name,
                  Truncate(d.description, 50));
    }
    tools_[t.full_name] = std::move(t);
  }
  if (more) log::Printf("🔧 MCP External [{}] ({}): Loaded {} tools{}", server, display, defs.size(), *more);
}

void Manager::RemoveToolsLocked(const std::string& server) {
  for (auto it = tools_.begin(); it != tools_.end();) {
    if (it->second.server_name == server) {
      it = tools_.erase(it);
    } else {
      ++it;
    }
  }
}

Error Manager::RemoveServer(const std::string& name) {
  std::vector<std::shared_ptr<Client>> gone;
  {
    std::unique_lock lk(mu_);
    // A connection still in progress is given up: its child is stopped, so
    // the attempt ends now instead of at its time-out.
    if (auto it = connecting_clients_.find(name); it != connecting_clients_.end()) gone.push_back(it->second);
    for (auto* m : {&http_, &stdio_}) {
      auto it = m->find(name);
      if (it != m->end()) {
        gone.push_back(it->second.client);
        m->erase(it);
      }
    }
    if (connecting_.count(name)) abandoned_.insert(name);
    RemoveToolsLocked(name);
    stale_.erase(name);
    notices_.erase(name);
  }
  // Stopping waits for the child: outside the lock.
  for (auto& c : gone) c->Close();
  log::Printf("🔌 MCP External [{}]: Disconnected", name);
  return {};
}

void Manager::OnServerDied(const std::string& name, const Client* client) {
  std::unique_lock lk(mu_);
  Conn* conn = nullptr;
  std::map<std::string, Conn>* map = nullptr;
  for (auto* m : {&http_, &stdio_}) {
    auto it = m->find(name);
    if (it != m->end() && it->second.client.get() == client) {
      conn = &it->second;
      map = m;
    }
  }
  if (!conn) return;
  log::Printf("⚠️ MCP [{}]: Server went away; its tools are withdrawn until it reconnects", name);
  graveyard_.push_back(conn->client);
  bool listed = false;
  for (const auto& f : failed_) listed = listed || f.name == name;
  if (!listed) failed_.push_back(conn->entry);
  map->erase(name);
  RemoveToolsLocked(name);
  EnsureRetryLoopLocked();
  cv_.notify_all();
}

void Manager::OnToolsChanged(const std::string& name, const Client* client) {
  std::unique_lock lk(mu_);
  bool current = false;
  for (auto* m : {&http_, &stdio_}) {
    auto it = m->find(name);
    current = current || (it != m->end() && it->second.client.get() == client);
  }
  if (!current || stop_) return;
  MarkStaleLocked(name);
}

void Manager::MarkStaleLocked(const std::string& name) {
  Notices& n = NoticesLocked(name);
  if (auto more = n.changed.Note()) log::Printf("🔧 MCP [{}]: Tool list changed; reading it again{}", name, *more);
  // Merged with a reading that waits already.
  if (stale_.count(name)) return;
  stale_[name] = n.read ? std::max(Clock::now(), *n.read + kRereadSpacing) : Clock::now();
  cv_.notify_all();
  if (!refresh_running_) {
    if (refresh_.joinable()) refresh_.join();  // a finished loop (it cleared the mark before leaving)
    refresh_running_ = true;
    refresh_ = std::thread([this] { RefreshLoop(); });
  }
}

void Manager::RefreshLoop() {
  std::unique_lock lk(mu_);
  while (!stop_ && !stale_.empty()) {
    auto next = std::min_element(stale_.begin(), stale_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (const Clock::time_point due = next->second; Clock::now() < due) {
      // A copy: the wait reads its time again after waking, when the entry
      // may be gone (Shutdown clears them all).
      cv_.wait_until(lk, due);
      continue;
    }
    const std::string name = next->first;
    stale_.erase(next);
    std::shared_ptr<Client> client;
    for (auto* m : {&http_, &stdio_}) {
      if (auto it = m->find(name); it != m->end()) client = it->second.client;
    }
    if (!client) continue;
    lk.unlock();
    RefreshTools(name, client);
    lk.lock();
  }
  refresh_running_ = false;
}

bool Manager::RefreshTools(const std::string& name, const std::shared_ptr<Client>& client) {
  {
    std::unique_lock lk(mu_);
    for (auto* m : {&http_, &stdio_}) {
      if (auto it = m->find(name); it != m->end() && it->second.client == client)
        NoticesLocked(name).read = Clock::now();
    }
  }
  auto tools = client->ListTools();
  if (!tools.ok()) {
    std::unique_lock lk(mu_);
    if (auto more = NoticesLocked(name).failures.Note()) {
      log::Printf("⚠️ MCP [{}]: Failed to read the changed tool list: {}{}", name, tools.error().message(), *more);
    }
    return false;
  }
  std::string display = name;
  if (auto info = client->GetServerInfo(); info && !info->name.empty()) display = info->name;
  std::unique_lock lk(mu_);
  bool current = false;
  for (auto* m : {&http_, &stdio_}) {
    auto it = m->find(name);
    current = current || (it != m->end() && it->second.client == client);
  }
  if (!current) return false;
  // A list read again unchanged is not logged; changes are, merged when
  // they come often.
  if (SameToolsLocked(name, display, *tools)) return true;
  auto more = NoticesLocked(name).changes.Note();
  RemoveToolsLocked(name);
  AddToolsLocked(name, display, *tools, more);
  return true;
}

Error Manager::InitializeExternalServers(const std::vector<mcp::ExternalMCPServer>& servers) {
  std::set<std::string> enabled;
  for (const auto& s : servers) {
    if (s.enabled) enabled.insert(s.name);
  }
  uint64_t shutdowns;
  {
    std::shared_lock lk(mu_);
    shutdowns = shutdowns_;
  }
  // A shutdown meanwhile (MCP switched off) ends the reconciliation: nothing
  // more is connected, and nothing is left to retry.
  auto shut = [&] { return shutdowns_ != shutdowns; };
  std::set<std::string> present;
  for (const auto& n : GetServerNames()) present.insert(n);
  {
    // One still connecting is given up as well.
    std::shared_lock lk(mu_);
    present.insert(connecting_.begin(), connecting_.end());
  }
  for (const auto& n : present) {
    if (!enabled.count(n)) {
      log::Printf("🔌 MCP [{}]: Removing (no longer assigned)", n);
      RemoveServer(n);
    }
  }
  {
    std::unique_lock lk(mu_);
    std::vector<mcp::ExternalMCPServer> kept;
    for (auto& f : failed_) {
      if (enabled.count(f.name)) kept.push_back(std::move(f));
    }
    failed_ = std::move(kept);
  }
  for (const auto& s : servers) {
    if (!s.enabled) continue;
    {
      std::shared_lock lk(mu_);
      if (shut()) return {};
    }
    if (Error e = ConnectServer(s)) {
      std::unique_lock lk(mu_);
      if (shut()) return {};
      log::Printf("⚠️ MCP [{}]: Failed to connect (will retry in background): {}", s.name, e.message());
      bool listed = false;
      for (auto& f : failed_) {
        if (f.name == s.name) {
          f = s;  // once on the list, with the newest entry
          listed = true;
        }
      }
      if (!listed) failed_.push_back(s);
    }
  }
  std::unique_lock lk(mu_);
  if (!failed_.empty() && !shut()) EnsureRetryLoopLocked();
  return {};
}

void Manager::EnsureRetryLoopLocked() {
  if (loop_running_ || stop_) return;
  if (loop_.joinable()) loop_.join();  // a finished loop (it cleared the mark before leaving)
  loop_running_ = true;
  loop_ = std::thread([this] { RetryLoop(); });
}

void Manager::RetryLoop() {
  std::unique_lock lk(mu_);
  auto next = Clock::now() + retry_interval_;
  for (;;) {
    cv_.wait_until(lk, next, [&] { return stop_ || !graveyard_.empty(); });
    if (!graveyard_.empty()) {
      auto dead = std::move(graveyard_);
      graveyard_.clear();
      lk.unlock();
      for (auto& c : dead) c->Close();  // reap the child
      dead.clear();
      lk.lock();
    }
    if (stop_) break;
    if (Clock::now() < next) continue;
    if (failed_.empty()) {
      log::Print("🔌 MCP: All servers connected, stopping retry loop");
      break;
    }
    auto copy = failed_;
    lk.unlock();
    std::set<std::string> connected;
    for (const auto& entry : copy) {
      {
        std::shared_lock slk(mu_);
        if (stop_) break;  // shutting down: no new children
      }
      if (!ConnectServer(entry)) {
        log::Printf("🔌 MCP [{}]: Successfully connected on retry", entry.name);
        connected.insert(entry.name);
      }
    }
    lk.lock();
    failed_.erase(std::remove_if(failed_.begin(), failed_.end(),
                                 [&](const mcp::ExternalMCPServer& f) { return connected.count(f.name) > 0; }),
                  failed_.end());
    next = Clock::now() + retry_interval_;
  }
  loop_running_ = false;
}

void Manager::Shutdown() {
  std::vector<std::shared_ptr<Client>> all;
  std::thread loop, refresh;
  {
    std::unique_lock lk(mu_);
    stop_ = true;
    ++shutdowns_;
    cv_.notify_all();
    loop = std::move(loop_);
    refresh = std::move(refresh_);
    stale_.clear();
    notices_.clear();
  }
  // The children end first: the retry loop may be in the middle of a
  // connection attempt, which ends early once its child is gone.
  auto take_all = [&] {
    std::unique_lock lk(mu_);
    for (auto* m : {&http_, &stdio_}) {
      for (auto& [n, c] : *m) all.push_back(c.client);
      m->clear();
    }
    for (auto& c : graveyard_) all.push_back(c);
    graveyard_.clear();
    for (auto& [n, c] : connecting_clients_) {
      all.push_back(c);
      abandoned_.insert(n);
    }
    tools_.clear();
    failed_.clear();
  };
  take_all();
  for (auto& c : all) c->Close();
  all.clear();
  if (loop.joinable()) loop.join();
  if (refresh.joinable()) refresh.join();
  take_all();  // what the loop connected meanwhile
  for (auto& c : all) c->Close();
  std::unique_lock lk(mu_);
  loop_running_ = false;
  refresh_running_ = false;
  stop_ = false;
}

std::vector<ExternalTool> Manager::GetTools() const {
  std::shared_lock lk(mu_);
  std::vector<ExternalTool> out;
  out.reserve(tools_.size());
  for (const auto& [n, t] : tools_) out.push_back(t);  // std::map: byte order of full names
  return out;
}

const ExternalTool* Manager::FindLocked(const std::string& name, bool* sanitized) const {
  *sanitized = false;
  auto it = tools_.find(name);
  if (it != tools_.end()) return &it->second;
  for (const auto& [full, t] : tools_) {
    if (SanitizeToolName(full) == name) {
      *sanitized = true;
      return &t;
    }
  }
  return nullptr;
}

std::optional<ExternalTool> Manager::GetTool(const std::string& name) const {
  std::shared_lock lk(mu_);
  bool sanitized;
  const ExternalTool* t = FindLocked(name, &sanitized);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<std::string> Manager::GetServerNames() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, c] : http_) out.push_back(n);
  for (const auto& [n, c] : stdio_) out.push_back(n);
  return out;
}

std::string Manager::GetToolDisplayName(const std::string& name) const {
  if (name.find("__") == std::string::npos) return "";
  auto t = GetTool(name);
  if (!t) return "";
  if (!t->title.empty()) return t->title;
  return CleanToolName(t->name);
}

namespace {

std::string Names(const std::map<std::string, ExternalTool>& m) {
  std::string s = "[";
  for (const auto& [n, t] : m) s += (s.size() > 1 ? " " : "") + n;
  return s + "]";
}

}  // namespace

Result<ToolCallResult> Manager::CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                                  const ProgressCallback& cb) {
  std::shared_ptr<Client> client;
  std::string tool_name, server;
  bool stdio = false;
  {
    std::shared_lock lk(mu_);
    bool sanitized;
    const ExternalTool* t = FindLocked(name, &sanitized);
    if (!t) {
      if (!cb) log::Printf("❌ MCP: Tool '{}' not found; registered: {}", name, Names(tools_));
      return Error::New("tool '" + name + "' not found");
    }
    if (sanitized && !cb) log::Printf("🔧 MCP: Matched sanitized tool name '{}' to original '{}'", name, t->full_name);
    tool_name = t->name;
    server = t->server_name;
    if (auto it = http_.find(server); it != http_.end()) {
      client = it->second.client;
    } else if (auto it2 = stdio_.find(server); it2 != stdio_.end()) {
      client = it2->second.client;
      stdio = true;
    } else {
      return Error::New("server '" + server + "' not connected");
    }
  }
  auto start = Clock::now();
  const uint64_t changes = client->ToolsChangedCount();
  auto r = cb ? client->CallToolStreaming(ctx, tool_name, args, cb) : client->CallTool(ctx, tool_name, args);
  // The call found the tool list changed (the server had forgotten our
  // session and a new one began, or the server said so): the list is read
  // again before the call returns, so the next turn is offered the tools
  // the server has now.
  if (client->ToolsChangedCount() != changes) RefreshTools(server, client);
  if (r.ok()) {
    size_t blocks = r->content.is_array() ? r->content.size() : 0;
    log::Printf("🔧 MCP: {} completed in {} ({} content blocks)", name, FormatDuration(Clock::now() - start), blocks);
  } else {
    log::Printf("🔧 MCP: {} failed after {}", name, FormatDuration(Clock::now() - start));
    // An HTTP server that refuses connections has gone away, and one that
    // lost our session and gave no new one (the client rejoins once by
    // itself) is no better: withdraw its tools and retry it in the
    // background.
    if (!stdio && !ctx.Done() &&
        (r.error().Is(ErrSessionLost()) || r.error().message().find("connection refused") != std::string::npos)) {
      OnServerDied(server, client.get());
    }
  }
  return r;
}

Result<ToolCallResult> Manager::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  return CallToolStreaming(ctx, name, args, nullptr);
}

}  // namespace tolvex::mcp
