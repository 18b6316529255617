// What follows from the enabled sections: the tool names of tasks, the
// operator, agents and MCP webhooks, the computer tool of the provider in
// use, and the feature flags.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tolvex::config {

namespace {

class NameAppender {
 public:
  explicit NameAppender(std::vector<std::string>* tools) : tools_(tools), seen_(tools->begin(), tools->end()) {}
  void Append(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (seen_.insert(n).second) tools_->push_back(n);
    }
  }

 private:
  std::vector<std::string>* tools_;
  std::set<std::string, std::less<>> seen_;
};

constexpr std::initializer_list<const char*> kTaskTools = {"create_task",  "list_tasks",  "get_task",
                                                           "execute_task", "update_task", "delete_task"};
constexpr std::initializer_list<const char*> kSessionTools = {"create_operator_session", "connect_operator_session",
                                                              "list_operator_sessions", "close_operator_session"};
constexpr std::initializer_list<const char*> kAgentTools = {"call_agent", "list_available_agents"};
constexpr std::initializer_list<const char*> kSubscriptionTools = {
    "mcp_webhooks_list", "subscribe", "subscriptions_list", "unsubscribe", "update_subscription"};

bool TasksOn(const AgentConfig& c) { return c.tasks && c.tasks->enabled; }
bool OperatorOn(const AgentConfig& c) { return c.operator_ && c.operator_->enabled; }
bool AgentsOn(const AgentConfig& c) { return c.agents && c.agents->enabled; }
bool WebhooksOn(const AgentConfig& c) { return c.mcp && c.mcp->enabled && !c.mcp->webhooks.empty(); }

int64_t DisplayWidth(const OperatorConfig& op) { return op.display_width == 0 ? 1024 : op.display_width; }
int64_t DisplayHeight(const OperatorConfig& op) { return op.display_height == 0 ? 768 : op.display_height; }

// The Anthropic computer tool: re-type the first configured computer entry
// and fill its display size where it has none, or add one.
void AddAnthropicComputerTool(const AgentConfig& c, LLMConfig* llm) {
  const OperatorConfig& op = *c.operator_;
  const int64_t w = DisplayWidth(op), h = DisplayHeight(op);
  const std::string type = ComputerToolVersion(llm->model);
  for (BuiltinToolConfig& b : llm->builtin_tools) {
    if (b.type == "computer_20250124" || b.type == "computer_20251124" || b.type == "computer") {
      b.type = type;
      if (!b.display_width_px) b.display_width_px = w;
      if (!b.display_height_px) b.display_height_px = h;
      if (!b.display_number) b.display_number = 1;
      return;
    }
  }
  BuiltinToolConfig b;
  b.type = type;
  b.name = "computer";
  b.display_width_px = w;
  b.display_height_px = h;
  b.display_number = 1;
  llm->builtin_tools.push_back(std::move(b));
}

void AddOpenAIComputerTool(const AgentConfig& c, LLMConfig* llm) {
  for (const BuiltinToolConfig& b : llm->builtin_tools) {
    if (b.name == "computer") return;
  }
  BuiltinToolConfig b;
  b.type = "computer";
  b.name = "computer";
  b.display_width_px = DisplayWidth(*c.operator_);
  b.display_height_px = DisplayHeight(*c.operator_);
  llm->builtin_tools.push_back(std::move(b));
}

}  // namespace

bool IsDerivedToolName(std::string_view name) {
  for (const auto& group : {kTaskTools, kSessionTools, kAgentTools, kSubscriptionTools}) {
    for (const char* n : group) {
      if (name == n) return true;
    }
  }
  return name == "browser";
}

void DropDerivedToolNames(std::vector<std::string>& tools) {
  std::erase_if(tools, [](const std::string& n) { return IsDerivedToolName(n); });
}

AgentConfig WithDerivedTools(const AgentConfig& stored) {
  AgentConfig c = stored;
  NameAppender add(&c.llm.tools);
  if (TasksOn(c)) add.Append(kTaskTools);
  if (OperatorOn(c)) add.Append(kSessionTools);
  if (OperatorOn(c)) {
    if (c.llm.provider == "anthropic") {
      AddAnthropicComputerTool(c, &c.llm);
    } else {
      add.Append({"browser"});
    }
  }
  if (AgentsOn(c)) add.Append(kAgentTools);
  if (WebhooksOn(c)) add.Append(kSubscriptionTools);
  return c;
}

LLMConfig DerivedLLMConfig(const AgentConfig& stored) {
  LLMConfig llm = stored.llm;
  NameAppender add(&llm.tools);
  if (AgentsOn(stored)) add.Append(kAgentTools);
  if (TasksOn(stored)) add.Append(kTaskTools);
  if (OperatorOn(stored)) {
    add.Append(kSessionTools);
    if (llm.provider == "anthropic") {
      AddAnthropicComputerTool(stored, &llm);
    } else if (llm.provider == "openai") {
      AddOpenAIComputerTool(stored, &llm);
    } else {
      add.Append({"browser"});
    }
  }
  if (WebhooksOn(stored)) add.Append(kSubscriptionTools);
  return llm;
}

namespace {
bool IsNewComputerModel(std::string_view model) {
  return model.find("opus-4-6") != std::string_view::npos || model.find("sonnet-4-6") != std::string_view::npos ||
         model.find("opus-4-5") != std::string_view::npos;
}
}  // namespace

std::string ComputerToolVersion(std::string_view model) {
  return IsNewComputerModel(model) ? "computer_20251124" : "computer_20250124";
}

std::string ComputerUseBetaFlag(std::string_view model) {
  return IsNewComputerModel(model) ? "computer-use-2025-11-24" : "computer-use-2025-01-24";
}

std::map<std::string, bool> BuildFeatures(const AgentConfig& c) {
  auto on = [](const auto& section) { return section.has_value() && section->enabled; };
  std::map<std::string, bool> f;
  f["tasks"] = on(c.tasks);
  f["memory"] = on(c.memory);
  f["filesystem"] = on(c.filesystem);
  f["mcp"] = on(c.mcp);
  f["operator"] = on(c.operator_);
  f["scheduler"] = on(c.scheduler);
  f["realtime"] = on(c.realtime);
  f["agents"] = on(c.agents);
  f["webhooks"] = WebhooksOn(c);
  f["skills"] = on(c.skills);
  f["a2a"] = on(c.a2a);
  return f;
}

}  // namespace tolvex::config
