// What follows from the enabled sections: the tool names of tasks, the
// operator, agents and MCP webhooks, the computer tool of the provider in
// use, and the feature flags.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/section_decl.h"

namespace tolvex::config {

namespace {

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
  for (const SectionDecl* d : DeclaredSections()) {
    for (const std::string& n : d->derived_names) {
      if (name == n) return true;
    }
  }
  return name == "browser";
}

void DropDerivedToolNames(std::vector<std::string>& tools) {
  std::erase_if(tools, [](const std::string& n) { return IsDerivedToolName(n); });
}

namespace {

// One section's derivation with its place among the others.
struct Derivation {
  int place;
  std::function<void(const AgentConfig&, DerivedTools&)> run;
};

// The derivations of the sections still kept in this package, then those of
// the declared sections, by place.
void Derive(const AgentConfig& c, DerivedTools& out) {
  const bool llm = out.which() == DerivedFor::kLLM;
  std::vector<Derivation> steps;
  steps.push_back({llm ? 20 : 10, [](const AgentConfig& c, DerivedTools& out) {
                     if (TasksOn(c)) out.Append(kTaskTools);
                   }});
  steps.push_back({llm ? 30 : 20, [](const AgentConfig& c, DerivedTools& out) {
                     if (!OperatorOn(c)) return;
                     out.Append(kSessionTools);
                     LLMConfig& llm = out.llm();
                     if (llm.provider == "anthropic") {
                       AddAnthropicComputerTool(c, &llm);
                     } else if (llm.provider == "openai" && out.which() == DerivedFor::kLLM) {
                       AddOpenAIComputerTool(c, &llm);
                     } else {
                       out.Append({"browser"});
                     }
                   }});
  steps.push_back({llm ? 10 : 30, [](const AgentConfig& c, DerivedTools& out) {
                     if (AgentsOn(c)) out.Append(kAgentTools);
                   }});
  steps.push_back({40, [](const AgentConfig& c, DerivedTools& out) {
                     if (WebhooksOn(c)) out.Append(kSubscriptionTools);
                   }});
  for (const SectionDecl* d : DeclaredSections()) {
    if (d->derive) steps.push_back({llm ? d->llm_derive_place : d->derive_place, d->derive});
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Derivation& a, const Derivation& b) { return a.place < b.place; });
  for (const Derivation& s : steps) s.run(c, out);
}

}  // namespace

AgentConfig WithDerivedTools(const AgentConfig& stored) {
  AgentConfig c = stored;
  DerivedTools out(DerivedFor::kRecord, &c.llm);
  Derive(stored, out);
  return c;
}

LLMConfig DerivedLLMConfig(const AgentConfig& stored) {
  LLMConfig llm = stored.llm;
  DerivedTools out(DerivedFor::kLLM, &llm);
  Derive(stored, out);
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
  for (const SectionDecl* d : DeclaredSections()) {
    if (d->features) d->features(c, f);
  }
  return f;
}

}  // namespace tolvex::config
