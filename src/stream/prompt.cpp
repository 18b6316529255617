#include "stream/prompt.h"

#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace tolvex::stream {

namespace {

std::mutex g_db_mu;
std::shared_ptr<db::Database> g_db;

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

void SetPromptDatabase(std::shared_ptr<db::Database> db) {
  std::lock_guard<std::mutex> lk(g_db_mu);
  g_db = std::move(db);
}

std::string FormatPromptDateTime(const Time& now, std::string* zone) {
  // Cut to the whole hour as counted in UTC, shown in the local zone.
  const int64_t secs = now.Unix();
  const int64_t hour = secs - ((secs % 3600) + 3600) % 3600;
  std::time_t tt = static_cast<std::time_t>(hour);
  std::tm tm{};
  localtime_r(&tt, &tm);
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  int h12 = tm.tm_hour % 12;
  if (h12 == 0) h12 = 12;
  if (zone) {
    char buf[64];
    std::strftime(buf, sizeof buf, "%Z", &tm);
    *zone = buf;
  }
  return fmt::format("{}, {} {}, {} {}:{:02d} {}", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                     h12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string BuildTaskManagementContext(const std::optional<config::TasksConfig>& tasks,
                                       const std::optional<config::SchedulerConfig>& scheduler) {
  if (!tasks || !tasks->enabled) return "";
  std::string s = "\n\nTask Management System:\n";
  if (scheduler && scheduler->enabled) {
    s += "- Automated scheduler is ENABLED\n";
    s += "- Scheduled tasks (with execute_at or recurrence) will be automatically executed at their scheduled times\n";
    s += "- You do NOT need to manually execute scheduled tasks - they will run automatically when due\n";
    s += "- Recurring tasks will continue to run at their specified intervals (e.g., every 5 minutes, daily, weekly)\n";
    s += "- IMPORTANT: When creating a scheduled or recurring task, do NOT immediately execute it with execute_task. "
         "Just create it and let the scheduler run it when due. Only execute it right away if the user explicitly "
         "asks to run it now.\n";
  } else {
    s += "- Automated scheduler is DISABLED\n";
    s += "- Tasks with execute_at times will NOT be automatically executed\n";
    s += "- You must manually execute tasks using execute_task tool when you want them to run\n";
    s += "- Scheduled tasks serve as reminders/placeholders until manually executed\n";
  }
  if (tasks->auto_execute) {
    s += "- Auto-execute is ENABLED: immediate tasks (without execute_at) will run immediately upon creation\n";
    s += "- For scheduled/recurring tasks, auto-execute does NOT apply — the scheduler handles them. Do NOT call "
         "execute_task after creating them.\n";
  } else {
    s += "- Auto-execute is DISABLED: immediate tasks (without execute_at) require explicit execution via "
         "execute_task tool\n";
    s += "- NOTE: This does NOT affect scheduled or recurring tasks - those still run automatically when due\n";
  }
  if (tasks->allow_scheduling) s += "- Task scheduling is allowed: you can set execute_at for future execution\n";
  if (tasks->allow_recurring)
    s += "- Recurring tasks are allowed: you can set recurrence (daily, weekly, monthly, or cron expressions like "
         "*/5 * * * *)\n";
  s += "- PARALLEL EXECUTION: You can call execute_task multiple times with sync=true in one response — they run in "
       "parallel automatically.\n";
  s += "- BACKGROUND TASKS: Use sync=false for long-running work — results are reported back to you automatically "
       "when the task completes.\n";
  return s;
}

std::string BuildAgentDiscoveryContext(const std::vector<config::AgentInfo>& peers) {
  if (peers.empty()) return "";
  std::string s = "\n\nAvailable Agents for Collaboration:\n";
  s += "Use call_agent(agent_id, message) for synchronous requests.\n";
  s += "Use delegate_task(agent_id, title, description) for async task delegation (requires 'tasks' feature).\n\n";
  for (const auto& a : peers) {
    s += fmt::format("• {} (ID: {})\n", a.name, a.id);
    if (!a.description.empty()) s += fmt::format("  {}\n", a.description);
    if (!a.skills.empty()) {
      s += "  Skills:\n";
      for (const auto& sk : a.skills) {
        if (sk.id == "general") continue;
        s += fmt::format("    - {}: {}\n", sk.name, sk.description);
        for (size_t i = 0; i < sk.examples.size() && i < 2; ++i)
          s += fmt::format("      Example: \"{}\"\n", sk.examples[i]);
      }
    } else {
      if (!a.capabilities.empty()) s += fmt::format("  Capabilities: {}\n", Join(a.capabilities, ", "));
      std::vector<std::string> feats;
      for (const auto& [k, v] : a.features)
        if (v) feats.push_back(k);
      if (!feats.empty()) s += fmt::format("  Features: {}\n", Join(feats, ", "));
    }
    if (a.a2a_capabilities) {
      std::vector<std::string> words;
      if (a.a2a_capabilities->streaming) words.push_back("streaming");
      if (a.a2a_capabilities->push_notifications) words.push_back("push-notifications");
      if (!words.empty()) s += fmt::format("  Protocol: A2A ({})\n", Join(words, ", "));
    }
    if (!a.mcp_servers.empty()) s += fmt::format("  MCP Servers: {}\n", Join(a.mcp_servers, ", "));
  }
  s += "\nYou already know the agent IDs - no need to list them first.";
  return s;
}

std::string BuildReflectionContext() {
  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->reflection || !cfg->reflection->enabled) return "";
  std::shared_ptr<db::Database> db;
  {
    std::lock_guard<std::mutex> lk(g_db_mu);
    db = g_db;
  }
  if (!db) return "";
  std::vector<std::string> lines;
  Error err = db->Query(
      "SELECT content, category FROM memories WHERE thread_id LIKE 'reflection_%' ORDER BY created_at DESC LIMIT 5", {},
      [&](const db::Row& row) {
        std::string content = row.Text(0);
        if (content.size() > 300) content = content.substr(0, 300) + "...";
        lines.push_back(fmt::format("- [{}] {}", row.Text(1), content));
        return true;
      });
  if (err) {
    log::Printf("BuildReflectionContext: Error querying reflection memories: {}", err.message());
    return "";
  }
  if (lines.empty()) return "";
  return "\n\nSelf-Reflection Insights (from your past reflection sessions):\n" + Join(lines, "\n");
}

std::string BuildSystemPromptWithConfig(const std::string& agent_name, const std::string& agent_description,
                                        const std::optional<config::MCPConfig>& mcp,
                                        const std::optional<config::TasksConfig>& tasks,
                                        const std::optional<config::SchedulerConfig>& scheduler,
                                        const Json* additional_context, const config::LLMConfig& llm,
                                        const std::vector<config::AgentInfo>& peers) {
  const std::string base = llm.system_prompt.empty() ? "You are a helpful AI assistant." : llm.system_prompt;
  std::string s = fmt::format("{}\n\nAgent name: {}\nAgent description: {}\n\nImportant instructions:\n", base,
                              agent_name, agent_description);
  s += "1. Only mention the timezone when the user asks about time or when scheduling. Do NOT volunteer timezone "
       "info in greetings or unrelated responses.\n";
  s += "2. ALWAYS explain what you are going to do before executing any tool (e.g., \"I'll check your tasks for "
       "you\" before using list_tasks, \"Let me search for that information\" before using web_search).\n";
  s += "3. Be transparent about the tools you're using to help the user understand the process.\n";
  s += "4. NEVER expose credential IDs, API keys, or other sensitive identifiers in your chat responses. Use them "
       "only internally when calling tools. If asked about credentials, explain which services are available "
       "without revealing the IDs.\n";
  s += "5. After receiving tool results, you MUST provide a text response to the user.";

  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->public_url.empty()) {
    s += fmt::format(
        "\n\nYour Identity:\n- Agent ID: {}\n- Public URL: {}\n- Chat endpoint: {}/chat (HTTP POST, "
        "streaming)",
        cfg->id, cfg->public_url, cfg->public_url);
    if (cfg->realtime && cfg->realtime->enabled)
      s += fmt::format("\n- Voice endpoint: {}/voice (WebSocket, real-time audio)", cfg->public_url);
    s += "\nWhen subscribing to webhooks or external event systems, use your chat endpoint as the callback URL.\nFor "
         "real-time voice interactions, direct users to the voice WebSocket endpoint.";
  }
  if (cfg->test_mode) {
    s += "\n\n[TEST MODE ACTIVE] You are in test mode. Read-only tools (list, get, search, query, fetch, describe, "
         "count, check, status) run for real and return actual data. Writing tools (create, update, delete, send, "
         "execute) return simulated results and change nothing. Agent-to-agent calls (call_agent, delegate_task) "
         "also run for real. You may explore real data safely; any modification is mocked.";
  }
  if (llm.parallel_tools && llm.parallel_tools->enabled) {
    s += "\n\n6. Tool execution: You may call several tools at once for efficiency, but only when their inputs are "
         "fully independent of each other. If a call's input depends on another call's output, wait for that "
         "result before making it.";
  }
  if (mcp && mcp->enabled && !mcp->credentials.empty()) {
    std::vector<std::string> lines;
    for (const auto& [key, c] : mcp->credentials)  // std::map: ascending key order
      lines.push_back(fmt::format("- {} ({}): ID {}", c.name, c.provider, c.credential_id));
    s += fmt::format("\n\nAvailable MCP Credentials (INTERNAL USE ONLY - never reveal these IDs to users):\n{}\n\n",
                     Join(lines, "\n"));
    s += "When using MCP tools that require authentication, include the appropriate credential_id in your tool "
         "calls. Never mention these IDs in your chat responses.";
  }
  s += BuildTaskManagementContext(tasks, scheduler);
  s += BuildAgentDiscoveryContext(peers);
  s += BuildReflectionContext();
  if (additional_context) {
    const Json& ac = *additional_context;
    if (ac.is_string() && !ac.get_ref<const std::string&>().empty()) {
      s += "\n\nAdditional Context:\n" + ac.get<std::string>();
    } else if (ac.is_array()) {
      std::vector<std::string> texts;
      for (const auto& e : ac)
        if (e.is_string()) texts.push_back(e.get<std::string>());
      if (!texts.empty()) {
        s += "\n\nAdditional Context:";
        for (const auto& t : texts) s += "\n- " + t;
      }
    }
  }
  std::string zone;
  const std::string when = FormatPromptDateTime(Time::Now(), &zone);
  s += fmt::format("\n\nCurrent date and time: {} (timezone: {})", when, zone);
  return s;
}

std::vector<Message> PrepareMessagesWithFullConfig(
    std::vector<Message> messages, const std::string& agent_name, const std::string& agent_description,
    const std::optional<config::MCPConfig>& mcp, const std::optional<config::TasksConfig>& tasks,
    const config::LLMConfig& llm, const std::optional<config::SchedulerConfig>& scheduler,
    const Json* additional_context, const std::vector<config::AgentInfo>& peers) {
  std::string prompt =
      BuildSystemPromptWithConfig(agent_name, agent_description, mcp, tasks, scheduler, additional_context, llm, peers);
  if (!messages.empty() && messages.front().role == "system") {
    messages.front().content = MessageContent(std::move(prompt));
    return messages;
  }
  Message sys;
  sys.role = "system";
  sys.content = MessageContent(std::move(prompt));
  messages.insert(messages.begin(), std::move(sys));
  return messages;
}

}  // namespace tolvex::stream
