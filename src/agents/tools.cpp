/*
 * Offers the agent client to the model as a set of tools. Each tool reads its JSON inputs, checks
 * the required ones, fills in defaults and hands the work to the shared AgentClient. Failures
 * travel inside the result as "success": false with an error text, while the returned Error stays
 * empty, so a caller has to look at the JSON to learn the outcome. RegisterAgentTools decides
 * which tools a process gets, depending on its mode, on whether a client exists and on whether
 * discovery is running.
 */
#include "agents/tools.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "agents/section/section.h"
#include "platform/log.h"

namespace tolvex::agents {

using json::Json;

namespace {

// Guards against inputs that are not an object. The tools treat an empty result as "not given", so
// a missing key and an empty string lead to the same default or failure.
std::string Text(const Json& in, const char* key) {
  if (!in.is_object()) return "";
  return json::GetString(in, key);
}

// A number input: missing, not a number or 0 gives the default; otherwise its
// integer part.
int64_t Number(const Json& in, const char* key, int64_t def) {
  if (!in.is_object()) return def;
  const Json* v = json::Find(in, key);
  if (!v || !v->is_number()) return def;
  double d = v->get<double>();
  if (d == 0 || std::isnan(d)) return def;
  // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2. A fraction such as 0.5 passes the zero
  // test above and so gives 0, not the default.
  return static_cast<int64_t>(std::trunc(d));
}

// A key that none of the schemas below mention, so the model is not told about it.
bool TestModeInput(const Json& in) { return in.is_object() && json::GetBool(in, "_test_mode"); }

Json Prop(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

Json Failure(const char* error) { return Json{{"success", false}, {"error", error}}; }

// Shared base of the tools: it holds the client and builds the label shown for a particular call.
// The prefix is kept as a raw pointer, so it must outlive the tool; the string literals passed
// below do. The client is used without a null check, which RegisterAgentTools covers by refusing a
// null one.
class AgentTool : public tools::DynamicDisplayNameProvider {
 public:
  AgentTool(std::shared_ptr<AgentClient> client, const char* prefix) : client_(std::move(client)), prefix_(prefix) {}
  std::string DynamicDisplayName(const Json& inputs) const override {
    // A null prefix marks a tool that addresses no particular peer; the empty result means it has
    // no label of its own for the call.
    if (!prefix_) return "";
    std::string id = Text(inputs, "agent_id");
    if (id.empty()) return "";
    // Falls back to the id when no peer matches. With a peer "r1" named "Reviewer", call_agent
    // shows "Calling Reviewer"; for an unlisted "x9" it shows "Calling x9".
    std::string name = id;
    for (const auto& a : client_->Peers()) {
      if (a.id == id) {
        name = a.name;
        break;
      }
    }
    return std::string(prefix_) + name;
  }

 protected:
  std::shared_ptr<AgentClient> client_;
  const char* prefix_;
};

// Sends a message to a peer and waits for the answer. The plain and the streaming entry points
// both end in Run, so validation, context handling and the shape of the result are the same for
// both.
class CallAgentTool : public tools::StreamingTool, public AgentTool {
 public:
  explicit CallAgentTool(std::shared_ptr<AgentClient> c) : AgentTool(std::move(c), "Calling ") {}
  std::string Name() const override { return "call_agent"; }
  std::string DisplayName() const override { return "Call Agent"; }
  std::string Description() const override {
    return "Ask another agent for help or expertise on a specific task. The available agent IDs are listed in "
           "your system prompt. The other agent receives your message and answers with its analysis, code or "
           "recommendations.";
  }
  Json InputSchema() const override {
    Json ctx = Prop("string", "Amount of conversation context to share with the agent (default: none)");
    ctx["enum"] = Json::array({"none", "recent", "full"});
    ctx["default"] = "none";
    Json meta = Prop("string", "Internal use only");
    meta["default"] = "";
    return Json{
        {"type", "object"},
        {"properties",
         {{"agent_id", Prop("string", "ID of the agent to call (available agent IDs are in your system prompt)")},
          {"message", Prop("string", "Message to send to the agent. Be clear and specific about what you need.")},
          {"context", ctx},
          {"thread_id", Prop("string", "Optional: specific thread ID to use on the other agent")},
          {"_metadata", meta}}},
        {"required", Json::array({"agent_id", "message"})}};
  }
  bool SupportsStreaming() const override { return true; }
  Error Execute(const Context& ctx, const Json& inputs, Json& result) override {
    // The null callback is what makes Run choose the client's non-streaming call.
    result = Run(ctx, inputs, nullptr);
    return Error();
  }
  Error ExecuteStreaming(const Context& ctx, const Json& inputs, const tools::StreamCallback& cb,
                         Json& result) override {
    result = Run(ctx, inputs, &cb);
    return Error();
  }

 private:
  Json Run(const Context& ctx, const Json& in, const tools::StreamCallback* cb) {
    const std::string agent_id = Text(in, "agent_id");
    const std::string message = Text(in, "message");
    std::string level = Text(in, "context");
    // The default in the schema only informs the model; an omitted value still arrives empty, so
    // it is applied again here.
    if (level.empty()) level = "none";
    const std::string thread_id = Text(in, "thread_id");
    if (agent_id.empty() || message.empty()) return Failure("agent_id and message are required parameters");
    // The call keeps the request's values but not its cancellation: a peer
    // call that has started runs to its end or its time-out.
    Context call_ctx = Context::WithoutCancel(ctx);
    // Must be set on the detached context, since that is the one handed to the client; marking ctx
    // would have no effect on the call.
    if (TestModeInput(in)) call_ctx = tools::WithTestMode(call_ctx);
    CallResult r = cb ? client_->CallAgentStreamingWithContext(call_ctx, agent_id, message, level, thread_id, *cb)
                      : client_->CallAgentWithContext(call_ctx, agent_id, message, level, thread_id);
    // Fields present in both outcomes come first. After that a success carries the response and
    // thread_id, which lets the model continue the same thread through the thread_id input, while
    // a failure carries only the error.
    Json out = Json::object();
    out["success"] = r.success;
    out["agent_id"] = r.agent_id;
    out["agent_name"] = r.agent_name;
    out["duration_ms"] = r.duration_ms;
    if (r.success) {
      out["response"] = r.response;
      out["thread_id"] = r.thread_id;
      // Left out when the count is not positive, so that the model does not read a missing figure
      // as zero use.
      if (r.tokens_used > 0) out["tokens_used"] = r.tokens_used;
    } else {
      out["error"] = r.error;
    }
    return out;
  }
};

// Takes a null prefix because it concerns all peers at once, so DynamicDisplayName returns an
// empty string for it.
class ListAvailableAgentsTool : public tools::Tool, public AgentTool {
 public:
  explicit ListAvailableAgentsTool(std::shared_ptr<AgentClient> c) : AgentTool(std::move(c), nullptr) {}
  std::string Name() const override { return "list_available_agents"; }
  std::string DisplayName() const override { return "List Available Agents"; }
  std::string Description() const override {
    return "Get a list of other agents you can communicate with, including their capabilities and "
           "specializations. Use this to find the right agent for a specific task.";
  }
  Json InputSchema() const override {
    Json status = Prop("string", "Always set to 'active' to list active agents");
    status["enum"] = Json::array({"active"});
    status["default"] = "active";
    return Json{{"type", "object"}, {"properties", {{"status", status}}}, {"required", Json::array({"status"})}};
  }
  // The inputs are ignored, so the list is the same whether or not the status required by the
  // schema was sent.
  Error Execute(const Context&, const Json&, Json& result) override {
    Json agents = client_->GetAvailableAgents();
    // The order matters: elements of a braced list are evaluated left to right, so the count is
    // read before the array is moved out. With the two swapped, size() would see a moved-from
    // value.
    result = Json{{"success", true}, {"count", agents.size()}, {"agents", std::move(agents)}};
    return Error();
  }
};

// Hands work to a peer without waiting for it to be carried out. Its result supplies the task id
// that check_delegated_task asks for, so the two tools are meant to be used in that order.
class DelegateTaskTool : public tools::Tool, public AgentTool {
 public:
  explicit DelegateTaskTool(std::shared_ptr<AgentClient> c) : AgentTool(std::move(c), "Delegating to ") {}
  std::string Name() const override { return "delegate_task"; }
  std::string DisplayName() const override { return "Delegate Task"; }
  std::string Description() const override {
    return "Delegate a task to another agent for asynchronous execution. The target agent must have the 'tasks' "
           "feature enabled. Unlike call_agent, which is synchronous, this creates a task on the remote agent that "
           "its scheduler executes. Use it for long-running work that needs no immediate response.";
  }
  Json InputSchema() const override {
    Json priority = Prop("integer", "Task priority (1-10, higher is more urgent)");
    priority["minimum"] = 1;
    priority["maximum"] = 10;
    priority["default"] = 5;
    return Json{{"type", "object"},
                {"properties",
                 {{"agent_id", Prop("string", "ID of the target agent (must have tasks feature enabled)")},
                  {"title", Prop("string", "Task title - clear and descriptive")},
                  {"description", Prop("string", "Detailed task instructions for the agent")},
                  {"priority", priority},
                  {"execute_at",
                   Prop("string", "Optional: ISO datetime for scheduled execution (empty = as soon as possible)")}}},
                {"required", Json::array({"agent_id", "title", "description"})}};
  }
  // The client call takes no Context, so neither the request's values nor its cancellation reach
  // it from here; test mode is passed as a plain argument instead. The client's JSON is returned
  // as it is, unlike in call_agent, which builds its own.
  Error Execute(const Context&, const Json& in, Json& result) override {
    const std::string agent_id = Text(in, "agent_id");
    const std::string title = Text(in, "title");
    const std::string description = Text(in, "description");
    if (agent_id.empty() || title.empty() || description.empty()) {
      result = Failure("agent_id, title, and description are required");
      return Error();
    }
    // A missing, non-numeric or zero priority becomes 5, the default the schema states. An empty
    // execute_at means as soon as possible.
    result = client_->DelegateTask(agent_id, title, description, Number(in, "priority", 5), TestModeInput(in),
                                   Text(in, "execute_at"));
    return Error();
  }
};

class CheckDelegatedTaskTool : public tools::Tool, public AgentTool {
 public:
  explicit CheckDelegatedTaskTool(std::shared_ptr<AgentClient> c) : AgentTool(std::move(c), "Checking task on ") {}
  std::string Name() const override { return "check_delegated_task"; }
  std::string DisplayName() const override { return "Check Delegated Task"; }
  std::string Description() const override {
    return "Check the status and result of a task previously delegated to another agent using delegate_task.";
  }
  Json InputSchema() const override {
    return Json{{"type", "object"},
                {"properties",
                 {{"agent_id", Prop("string", "ID of the agent where the task was delegated")},
                  {"task_id", Prop("string", "Task ID returned from delegate_task")}}},
                {"required", Json::array({"agent_id", "task_id"})}};
  }
  // Needs both ids: the task is looked up through the peer it was delegated to, and the task id
  // alone does not say which peer that is.
  Error Execute(const Context&, const Json& in, Json& result) override {
    const std::string agent_id = Text(in, "agent_id");
    const std::string task_id = Text(in, "task_id");
    if (agent_id.empty() || task_id.empty()) {
      result = Failure("agent_id and task_id are required");
      return Error();
    }
    result = client_->CheckDelegatedTask(agent_id, task_id);
    return Error();
  }
};

// Reports on a peer's recent threads without sending it a message. Only agent_id is required; the
// look-back period and the thread limit have defaults.
class GetAgentActivityTool : public tools::Tool, public AgentTool {
 public:
  explicit GetAgentActivityTool(std::shared_ptr<AgentClient> c) : AgentTool(std::move(c), "Checking activity of ") {}
  std::string Name() const override { return "get_agent_activity"; }
  std::string DisplayName() const override { return "Get Agent Activity"; }
  std::string Description() const override {
    return "Get a summary of what another agent has done recently: active threads, message counts, tool usage "
           "and per-thread activity summaries. Use it to check on worker agents without interrupting them.";
  }
  Json InputSchema() const override {
    Json since = Prop("string", "How far back to look (e.g. '1h', '6h', '24h', '7d'). Default: '1h'");
    since["default"] = "1h";
    Json limit = Prop("integer", "Maximum number of recent threads to return (default 20, max 100)");
    limit["default"] = 20;
    return Json{
        {"type", "object"},
        {"properties",
         {{"agent_id",
           Prop("string", "ID of the agent to check activity for (available agent IDs are in your system prompt)")},
          {"since", since},
          {"limit", limit}}},
        {"required", Json::array({"agent_id"})}};
  }
  Error Execute(const Context&, const Json& in, Json& result) override {
    const std::string agent_id = Text(in, "agent_id");
    if (agent_id.empty()) {
      result = Failure("agent_id is required");
      return Error();
    }
    // The period is passed on as text, without parsing, so its format is not checked at this
    // point. The fallbacks of "1h" here and 20 below repeat the schema's defaults and should
    // change together with them.
    std::string since = Text(in, "since");
    if (since.empty()) since = "1h";
    result = client_->GetAgentActivity(agent_id, since, Number(in, "limit", 20));
    return Error();
  }
};

}  // namespace

// The factories keep the tool classes private to this file. They do not check the client, so they
// must be given a non-null one.
tools::ToolPtr NewCallAgentTool(std::shared_ptr<AgentClient> c) {
  return std::make_shared<CallAgentTool>(std::move(c));
}
tools::ToolPtr NewListAvailableAgentsTool(std::shared_ptr<AgentClient> c) {
  return std::make_shared<ListAvailableAgentsTool>(std::move(c));
}
tools::ToolPtr NewDelegateTaskTool(std::shared_ptr<AgentClient> c) {
  return std::make_shared<DelegateTaskTool>(std::move(c));
}
tools::ToolPtr NewCheckDelegatedTaskTool(std::shared_ptr<AgentClient> c) {
  return std::make_shared<CheckDelegatedTaskTool>(std::move(c));
}
tools::ToolPtr NewGetAgentActivityTool(std::shared_ptr<AgentClient> c) {
  return std::make_shared<GetAgentActivityTool>(std::move(c));
}

// Registers the tools in the given registry, or none of them in worker mode or without a client.
// Only the mode is consulted, not the section's enabled flag, so that decision rests with the
// caller.
void RegisterAgentTools(const agents::AgentsConfig& agents, const std::shared_ptr<AgentClient>& client,
                        tools::Registry& registry) {
  // A worker answers calls but makes none, so it gets no tool that reaches out to peers.
  if (!agents::CanCallAgents(agents)) {
    log::Print("🔧 Worker mode: skipping agent tool registration (receive-only)");
    return;
  }
  if (!client) {
    log::Print("⚠️  Cannot register agent tools: agentClient is nil");
    return;
  }
  registry.RegisterTool(NewCallAgentTool(client));
  registry.RegisterTool(NewDelegateTaskTool(client));
  registry.RegisterTool(NewCheckDelegatedTaskTool(client));
  registry.RegisterTool(NewGetAgentActivityTool(client));
  // Listing peers is offered only while discovery is absent or stopped. The choice reflects the
  // state at this moment; if discovery starts later, the set of tools changes only when this
  // function runs again.
  auto d = client->discovery();
  if (!d || !d->IsRunning()) {
    registry.RegisterTool(NewListAvailableAgentsTool(client));
    log::Print(
        "✅ Agent tools registered: call_agent, delegate_task, check_delegated_task, get_agent_activity, "
        "list_available_agents");
  } else {
    // An earlier registration stays; it lists through the client of now.
    if (registry.GetTool("list_available_agents").ok()) registry.RegisterTool(NewListAvailableAgentsTool(client));
    log::Print(
        "✅ Agent tools registered: call_agent, delegate_task, check_delegated_task, get_agent_activity "
        "(list_available_agents skipped - discovery active)");
  }
}

}  // namespace tolvex::agents
