/*
 * Writes the system prompt and puts it at the head of the messages. PrepareMessagesWithPrompt
 * calls BuildSystemPrompt, which appends its parts in a fixed order and asks FormatPromptDateTime
 * for the closing time line. Most settings come from the caller's LLM configuration, but test mode
 * is read from the shared configuration at the time of the call.
 */
#include "stream/prompt.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace tolvex::stream {

// A const at namespace scope is private to its source file by default. The extern declaration in
// prompt.h, included above, is what lets other files link to this text.
const char* const kAgentTestModeNote =
    "[TEST MODE ACTIVE] You are in test mode. Read-only tools (list, get, search, query, fetch, describe, "
    "count, check, status) run for real and return actual data. Writing tools (create, update, delete, send, "
    "execute) return simulated results and change nothing. Agent-to-agent calls (call_agent, delegate_task) "
    "also run for real. You may explore real data safely; any modification is mocked.";

const char* const kRequestTestModeNote =
    "[TEST MODE ACTIVE] You are in test mode. All tool calls return simulated results and take no real "
    "actions. The only exception is agent-to-agent calls (call_agent, delegate_task) which execute for real. "
    "Do not rely on tool results reflecting real state. Focus on demonstrating your reasoning and tool usage flow.";

std::string FormatPromptDateTime(const Time& now, std::string* zone) {
  // Cut to the whole hour as counted in UTC, shown in the local zone.
  const int64_t secs = now.Unix();
  // The remainder is made non-negative so that times before 1970 also round down. For 7325 it is
  // 125, giving 7200; for -100 it is 3500, giving -3600, where a plain % would round up to 0.
  const int64_t hour = secs - ((secs % 3600) + 3600) % 3600;
  std::time_t tt = static_cast<std::time_t>(hour);
  std::tm tm{};
  localtime_r(&tt, &tm);
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  // Hours 0 and 12 both leave 0 and must show as 12: midnight is 12 AM, noon 12 PM, and 13 becomes
  // 1 PM.
  int h12 = tm.tm_hour % 12;
  if (h12 == 0) h12 = 12;
  if (zone) {
    char buf[64];
    std::strftime(buf, sizeof buf, "%Z", &tm);
    *zone = buf;
  }
  // Minutes are printed because they need not be 00. In a zone 5:30 ahead of UTC, the whole hour
  // 12:00 UTC shows as 5:30 PM.
  return fmt::format("{}, {} {}, {} {}:{:02d} {}", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                     h12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string BuildSystemPrompt(const std::string& agent_name, const std::string& agent_description,
                              const config::LLMConfig& llm, const PromptParts& parts, const Json* additional_context) {
  const std::string base = llm.system_prompt.empty() ? "You are a helpful AI assistant." : llm.system_prompt;
  // The configured prompt goes in as an argument, so braces in it are copied as they stand instead
  // of being read as format fields.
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

  s += parts.identity;
  auto cfg = config::GetConfig().Snapshot();
  if (cfg->test_mode) {
    s += "\n\n";
    s += kAgentTestModeNote;
  }
  // The 6 continues the list that ends at 5 above, although the identity text and test note may
  // stand between them. A new standing instruction would need this number moved too.
  if (llm.parallel_tools && llm.parallel_tools->enabled) {
    s += "\n\n6. Tool execution: You may call several tools at once for efficiency, but only when their inputs are "
         "fully independent of each other. If a call's input depends on another call's output, wait for that "
         "result before making it.";
  }
  s += parts.sections;
  if (additional_context) {
    const Json& ac = *additional_context;
    if (ac.is_string() && !ac.get_ref<const std::string&>().empty()) {
      s += "\n\nAdditional Context:\n" + ac.get<std::string>();
    } else if (ac.is_array()) {
      std::vector<std::string> texts;
      for (const auto& e : ac)
        if (e.is_string()) texts.push_back(e.get<std::string>());
      // The heading is written only if some text was found. ["a", 3, "b"] gives two lines, for a
      // and b, and [3] gives nothing.
      if (!texts.empty()) {
        s += "\n\nAdditional Context:";
        for (const auto& t : texts) s += "\n- " + t;
      }
    }
  }
  // With the time last, prompts built from the same inputs in different hours share all the text
  // before this line.
  std::string zone;
  const std::string when = FormatPromptDateTime(Time::Now(), &zone);
  s += fmt::format("\n\nCurrent date and time: {} (timezone: {})", when, zone);
  return s;
}

std::vector<Message> PrepareMessagesWithPrompt(std::vector<Message> messages, const std::string& agent_name,
                                               const std::string& agent_description, const config::LLMConfig& llm,
                                               const PromptParts& parts, const Json* additional_context) {
  std::string prompt = BuildSystemPrompt(agent_name, agent_description, llm, parts, additional_context);
  // The old system text is replaced, not extended, so preparing the same list twice does not stack
  // prompts.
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
