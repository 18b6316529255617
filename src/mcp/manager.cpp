// The manager's servers: connecting one (HTTP or stdio, one attempt per name
// at a time), removing one, noticing one that went away, bringing the
// connections in line with the configured list, retrying failed servers in
// the background, and shutting them all down. The tools they offer, and the
// calls to them, are in manager_tools.cpp.
#include "mcp/manager.h"

#include <algorithm>

#include "mcp/http_client.h"
#include "mcp/section/section.h"
#include "mcp/stdio_client.h"
#include "platform/log.h"

namespace tolvex::mcp {

Manager::Manager() = default;

// Shutdown joins the retry and refresh threads here, because both run on `this` and must not
// outlive it.
Manager::~Manager() { Shutdown(); }

Manager& GetExternalServerManager() {
  // Never deleted, so no destructor closes the servers at process exit; whoever wants the children
  // stopped calls Shutdown.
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
// Dropping the notices makes the new interval apply to servers already noted, since each
// log::Repeats takes its interval when it is made. The time of the last list reading goes with
// them, so the next re-reading may start at once.
void Manager::SetNoticeInterval(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  notice_interval_ = d;
  notices_.clear();
}
// Creates the entry on first use with the interval then in force. The caller holds mu_
// exclusively, and the reference is good until the name is erased or notices_ is cleared.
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
// Gives -1 both for a name with no stdio connection and for a connection without a child.
int Manager::StdioPid(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = stdio_.find(name);
  if (it == stdio_.end()) return -1;
  return it->second.child ? it->second.child->Pid() : -1;
}

Error Manager::ConnectServer(const mcp::ExternalMCPServer& entry, const Context& ctx) {
  std::string type = entry.type;
  // With no type given, the command decides: an entry with command {"srv"} becomes "stdio", one
  // without a command becomes "http".
  if (type.empty()) type = entry.command.empty() ? "http" : "stdio";
  if (type == "http") {
    std::chrono::milliseconds timeout;
    {
      // The setting is copied and the lock dropped before ConnectHTTP, because Connect takes mu_
      // itself and the mutex is not recursive.
      std::shared_lock lk(mu_);
      timeout = request_timeout_;
    }
    return ConnectHTTP(entry, timeout, ctx);
  }
  if (type == "stdio") return ConnectStdio(entry, ctx);
  return Error::New("unknown server type: " + entry.type);
}

// Works in three phases: claim the name under the lock, create the client and shake hands without
// it, then register the result under the lock. Whatever happened in the unlocked phase (removal,
// shutdown, ctx done) is checked before anything is registered.
Error Manager::Connect(const std::string& name, bool stdio, const mcp::ExternalMCPServer& entry,
                       const std::function<Conn()>& make, const Context& ctx) {
  const char* kind = stdio ? "Stdio" : "HTTP";
  {
    std::unique_lock lk(mu_);
    // One connection attempt per name at a time; lookups go on meanwhile.
    cv_.wait(lk, [&] { return !connecting_.count(name); });
    // Counts as success, so a caller that waited for another attempt on the same name returns
    // without opening a second connection.
    if ((stdio ? stdio_ : http_).count(name)) {
      log::Printf("🔌 MCP {} [{}]: Already connected, skipping", kind, name);
      return {};
    }
    // Checked before the name is claimed, so this return has no mark to undo.
    if (ctx.Done()) return ctx.Err();
    connecting_.insert(name);
    // A mark may be left from an earlier attempt that failed after being removed; kept, it would
    // make this one close its own connection.
    abandoned_.erase(name);
  }
  // Call with mu_ held exclusively. The notification wakes callers waiting above for the same
  // name.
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
    // From here RemoveServer and Shutdown can close the client in mid-handshake.
    connecting_clients_[name] = client;
  }
  // Given up the moment ctx is done: the child is stopped (or the request
  // ended), so the handshake fails now instead of at its time-out.
  DoneCallback give_up(ctx, [client] { client->Close(); });
  if (Error e = client->Initialize()) {
    client->Close();  // no child outlives a failed attempt
    std::unique_lock lk(mu_);
    done_connecting();
    // When ctx is done, give_up has probably caused the handshake error itself, so ctx's error is
    // reported instead.
    if (ctx.Done()) return ctx.Err();
    return Error::Wrap(stdio ? "failed to initialize stdio server " + name : "failed to initialize server " + name, e);
  }
  std::string display = name;
  if (auto info = client->GetServerInfo(); info && !info->name.empty()) display = info->name;
  // Read before the list is requested. If the count goes from 4 to 5 during the request, the
  // comparison after registration sees the difference and has the list read again.
  const uint64_t changes = client->ToolsChangedCount();
  Result<std::vector<ToolDefinition>> tools = std::vector<ToolDefinition>();
  if (!ctx.Done()) {
    tools = client->ListTools();
    // A failed listing does not fail the connection: the server is registered without tools, and a
    // later change notice can still bring them in.
    if (!tools.ok() && !ctx.Done()) {
      log::Printf("⚠️ MCP {} [{}]: Failed to list tools: {}", kind, name, tools.error().message());
    }
  }

  std::unique_lock lk(mu_);
  done_connecting();
  // Covers a removal that came too late, or too early, to break the handshake by closing the
  // client. Without ctx done the result is no error, so InitializeExternalServers does not put the
  // removed server up for retry.
  const bool abandoned = abandoned_.erase(name) > 0;
  if (abandoned || ctx.Done()) {
    lk.unlock();
    client->Close();
    return ctx.Done() ? ctx.Err() : Error();
  }
  // Copied out before conn is moved into the map.
  std::shared_ptr<StdioClient> sc = conn.child;
  (stdio ? stdio_ : http_)[name] = std::move(conn);
  if (tools.ok()) AddToolsLocked(name, display, *tools);
  {
    const Client* raw = client.get();
    // The raw pointer is only compared with the registered client, never followed, so a notice
    // from a client since replaced or removed is ignored.
    client->SetOnToolsChanged([this, name, raw] { OnToolsChanged(name, raw); });
    // A change announced while the list was being read, before anyone
    // listened: the list is read again.
    if (client->ToolsChangedCount() != changes && !stop_) MarkStaleLocked(name);
  }
  if (sc) {
    const Client* raw = client.get();
    sc->SetOnExit([this, name, raw] { OnServerDied(name, raw); });
    // The child may have died before the exit callback was set. If both paths report it, the
    // second finds the client no longer registered and does nothing. The lock is released first
    // because OnServerDied takes it.
    if (sc->Exited()) {
      lk.unlock();
      OnServerDied(name, raw);
    }
  }
  return {};
}

// A disabled server is a success that connects nothing. A failure goes back to the caller only; it
// is not put on the retry list.
Error Manager::AddServer(const std::string& name, const std::string& url,
                         const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout,
                         bool enabled) {
  if (!enabled) return {};
  mcp::ExternalMCPServer entry;
  entry.name = name;
  entry.type = "http";
  entry.url = url;
  entry.headers = headers;
  entry.enabled = true;
  return ConnectHTTP(entry, timeout, Context::Background());
}

Error Manager::ConnectHTTP(const mcp::ExternalMCPServer& entry, std::chrono::milliseconds timeout, const Context& ctx) {
  if (!entry.enabled) return {};
  // Zero means no choice was made and becomes 30 seconds.
  if (timeout.count() == 0) timeout = std::chrono::seconds(30);
  // This copy is what OnServerDied puts on the retry list, so its type is filled in even where the
  // configured entry left it empty.
  mcp::ExternalMCPServer kept;
  kept.name = entry.name;
  kept.type = "http";
  kept.url = entry.url;
  kept.headers = entry.headers;
  kept.enabled = true;
  return Connect(
      entry.name, false, kept,
      [&] {
        // The lambda captures by reference, which is fine because Connect calls it before
        // returning. Connect then overwrites stdio and entry.
        return Conn{.client = std::make_shared<HTTPClient>(entry.name, entry.url, entry.headers, timeout),
                    .child = nullptr,
                    .stdio = false,
                    .entry = {}};
      },
      ctx);
}

Error Manager::AddStdioServer(const std::string& name, const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env, bool enabled) {
  if (!enabled) return {};
  mcp::ExternalMCPServer entry;
  entry.name = name;
  entry.type = "stdio";
  // The whole command line goes into command and args stays empty, so ConnectStdio has nothing to
  // append.
  entry.command = argv;
  entry.env = env;
  entry.enabled = true;
  return ConnectStdio(entry, Context::Background());
}

Error Manager::ConnectStdio(const mcp::ExternalMCPServer& entry, const Context& ctx) {
  if (!entry.enabled) return {};
  // The command line whole: the command and then its arguments.
  std::vector<std::string> argv = entry.command;
  argv.insert(argv.end(), entry.args.begin(), entry.args.end());
  mcp::ExternalMCPServer kept;
  kept.name = entry.name;
  kept.type = "stdio";
  // Command {"run"} with args {"-v", "x"} is kept as the three-word command with empty args. A
  // retry passes through here again and so does not append the arguments twice.
  kept.command = argv;
  kept.env = entry.env;
  kept.enabled = true;
  std::chrono::milliseconds delay, timeout;
  std::optional<std::chrono::milliseconds> start;
  {
    // Copied once per attempt: a setter called later affects only later connections.
    std::shared_lock lk(mu_);
    delay = handshake_delay_;
    timeout = request_timeout_;
    start = start_timeout_;
  }
  return Connect(
      entry.name, true, kept,
      [&] {
        auto c = std::make_shared<StdioClient>(entry.name, argv, entry.env);
        c->SetHandshakeDelay(delay);
        c->SetRequestTimeout(timeout);
        if (start) c->SetStartTimeout(*start);
        return Conn{.client = c, .child = c, .stdio = true, .entry = {}};
      },
      ctx);
}

// Also succeeds for a name that is not connected.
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
    // Tested apart from connecting_clients_, because a name is claimed shortly before its client
    // exists. The mark makes Connect close the client instead of registering it.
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

// Acts only if this very client is still registered, so repeated reports, or late ones about a
// replaced client, change nothing.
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
  // Not closed here: mu_ is held, and this may be running inside the client's own exit callback.
  // RetryLoop or Shutdown closes it.
  graveyard_.push_back(conn->client);
  bool listed = false;
  for (const auto& f : failed_) listed = listed || f.name == name;
  if (!listed) failed_.push_back(conn->entry);
  // conn points into this map and is invalid from here on, so its client and entry were copied
  // first.
  map->erase(name);
  RemoveToolsLocked(name);
  EnsureRetryLoopLocked();
  // Wakes a retry loop that was already running, so that it closes the dead client now and not at
  // the next retry.
  cv_.notify_all();
}

Error Manager::InitializeExternalServers(const std::vector<mcp::ExternalMCPServer>& servers, const Context& ctx) {
  std::set<std::string> enabled;
  for (const auto& s : servers) {
    if (s.enabled) enabled.insert(s.name);
  }
  uint64_t shutdowns;
  {
    std::shared_lock lk(mu_);
    // A counter is needed because Shutdown sets stop_ back to false when it ends. One that began
    // and finished between two checks would go unseen by stop_, but it still moves the count, say
    // from 0 to 1.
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
    // A name missing from the list and one listed as disabled are treated alike.
    if (!enabled.count(n)) {
      log::Printf("🔌 MCP [{}]: Removing (no longer assigned)", n);
      RemoveServer(n);
    }
  }
  {
    std::unique_lock lk(mu_);
    // Otherwise the retry loop would go on to connect servers that are no longer enabled.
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
    // A stop meanwhile: what is left is not tried, nor retried.
    if (ctx.Done()) return ctx.Err();
    if (Error e = ConnectServer(s, ctx)) {
      if (ctx.Done()) return ctx.Err();
      std::unique_lock lk(mu_);
      // Shutdown has emptied failed_; an entry added after it would be retried by the next loop.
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
  if (ctx.Done()) return ctx.Err();
  std::unique_lock lk(mu_);
  if (!failed_.empty() && !shut()) EnsureRetryLoopLocked();
  return {};
}

// Call with mu_ held exclusively. Does nothing while a loop runs or a shutdown is under way.
void Manager::EnsureRetryLoopLocked() {
  if (loop_running_ || stop_) return;
  // Needed before the assignment below, since assigning to a joinable std::thread ends the
  // process. Joining under the lock does not deadlock, because the old loop clears its mark as its
  // last step under mu_.
  if (loop_.joinable()) loop_.join();  // a finished loop (it cleared the mark before leaving)
  loop_running_ = true;
  loop_ = std::thread([this] { RetryLoop(); });
}

void Manager::RetryLoop() {
  std::unique_lock lk(mu_);
  auto next = Clock::now() + retry_interval_;
  for (;;) {
    // Dead clients wake the loop early without moving the retry time. With a 30 s interval and a
    // death after 5 s, the client is closed at once and the loop then waits the remaining 25 s.
    cv_.wait_until(lk, next, [&] { return stop_ || !graveyard_.empty(); });
    if (!graveyard_.empty()) {
      auto dead = std::move(graveyard_);
      graveyard_.clear();
      lk.unlock();
      for (auto& c : dead) c->Close();  // reap the child
      // The last references may go here, so the clients are destroyed while the lock is still
      // released.
      dead.clear();
      lk.lock();
    }
    if (stop_) break;
    if (Clock::now() < next) continue;
    if (failed_.empty()) {
      log::Print("🔌 MCP: All servers connected, stopping retry loop");
      break;
    }
    // A copy, because failed_ can change while the servers are tried without the lock.
    auto copy = failed_;
    lk.unlock();
    std::set<std::string> connected;
    for (const auto& entry : copy) {
      {
        std::shared_lock slk(mu_);
        if (stop_) break;  // shutting down: no new children
      }
      // A name that someone else connected meanwhile also gives success here, so its entry leaves
      // the list too.
      if (!ConnectServer(entry)) {
        log::Printf("🔌 MCP [{}]: Successfully connected on retry", entry.name);
        connected.insert(entry.name);
      }
    }
    lk.lock();
    // Removes by name instead of writing the copy back, which keeps entries for other servers
    // added during the round.
    failed_.erase(std::remove_if(failed_.begin(), failed_.end(),
                                 [&](const mcp::ExternalMCPServer& f) { return connected.count(f.name) > 0; }),
                  failed_.end());
    // Counted from the end of the round: however long the attempts took, a full interval passes
    // before the next.
    next = Clock::now() + retry_interval_;
  }
  loop_running_ = false;
}

void Manager::Shutdown() {
  std::vector<std::shared_ptr<Client>> all;
  // The threads are moved out so they can be joined without mu_, which both loops need in order to
  // finish.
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
      // Emptied before the clients are closed, so an exit callback finds no registered client and
      // puts nothing up for retry.
      m->clear();
    }
    for (auto& c : graveyard_) all.push_back(c);
    graveyard_.clear();
    for (auto& [n, c] : connecting_clients_) {
      all.push_back(c);
      // An attempt whose handshake has already succeeded sees this mark and closes its client
      // instead of registering it.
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
  // Reset only after both threads have ended and the second sweep is done; from here connections
  // and loops can start again.
  stop_ = false;
}

// HTTP names come first, then stdio names, each group in map order.
std::vector<std::string> Manager::GetServerNames() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, c] : http_) out.push_back(n);
  for (const auto& [n, c] : stdio_) out.push_back(n);
  return out;
}

}  // namespace tolvex::mcp
