// The tools of the external MCP servers: their names ("server__tool", and
// the sanitized and display forms), the manager's registry of them, the
// reading again of a server's tool list when it may have changed, and the
// calls to them.
#include <algorithm>

#include "mcp/http_client.h"
#include "mcp/manager.h"
#include "mcp/wire.h"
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
    // The reading counts from now: a notice that comes before RefreshTools
    // takes the lock again waits its second like any other.
    NoticesLocked(name).read = Clock::now();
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
