/*
 * These functions let an agent list, create, change and cancel event subscriptions held by a
 * remote HTTP service. Each tool function checks its JSON arguments, builds a request and passes
 * it to Exchange, then judges the returned status itself; listing the available servers reads only
 * the configuration. Subscribing and unsubscribing also publish an event on the bus once the
 * service has accepted. RegisterSubscriptionTools wraps each function in a SubscriptionTool and
 * has to run before the tools can be found by name. No subscription is stored here.
 */
#include "mcp/subscriptions.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "config/own_address.h"
#include "events/bus.h"
#include "events/event.h"
#include "mcp/section/section.h"
#include "platform/http_client.h"
#include "tools/tool.h"

namespace tolvex::mcp {

using json::Json;

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

// A variable that is set but empty counts as unset and gives the default.
std::string EnvOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

std::string AgentID() { return config::GetConfig().Get().id; }

// Read from the configuration at each call. Without an MCP section the key is empty, and Exchange
// then leaves its header out.
std::string APIKey() {
  auto cfg = config::GetConfig().Get();
  return cfg.section<mcp::MCPConfig>() ? cfg.section<mcp::MCPConfig>()->api_key : "";
}

// The error texts of one operation: call_error prefixes a failed HTTP call, default_error stands
// in when the service refuses without a readable reason. The struct holds bare pointers, so pass
// string literals.
struct Op {
  const char* call_error;     // "failed to call subscribe API"
  const char* default_error;  // "subscription failed"
};

// One exchange with the service; the reply decoded as an object.
Result<std::pair<int, Json>> Exchange(const std::string& method, const std::string& url, const Json* body,
                                      const Op& op) {
  // The HTTP status is not judged here. A 404 with a JSON object as its body comes back as a
  // success holding 404, and the caller must test it; a 502 with an HTML body fails as a parse
  // error.
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.timeout = kTimeout;
  if (body) {
    req.body = json::Marshal(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  std::string key = APIKey();
  if (!key.empty()) req.headers.Set("X-API-Key", key);
  // A base URL configured without a scheme, such as "localhost:3000", ends here with a clear
  // message before any connection is tried.
  if (url.find("://") == std::string::npos) {
    return Error::Wrap("failed to create request", Error::New("parse \"" + url + "\": invalid URI for request"));
  }
  auto resp = http::Do(Context::Background(), req);
  if (!resp.ok()) return Error::Wrap(op.call_error, resp.error());
  // The argument is the read limit, 16 * 1024 * 1024 = 16777216 bytes.
  auto text = resp->ReadAll(16 * 1024 * 1024);
  if (!text.ok()) return Error::Wrap("failed to read response", text.error());
  Json parsed;
  std::string perr;
  if (!json::Parse(*text, &parsed, &perr)) return Error::Wrap("failed to parse response", Error::New(perr));
  // Callers look up members in the reply, so valid JSON of another kind, such as an array, is
  // refused too.
  if (!parsed.is_object()) {
    return Error::Wrap("failed to parse response", Error::New("json: cannot unmarshal into an object"));
  }
  return std::make_pair(resp->status, std::move(parsed));
}

// Prefers the service's own words: {"error": "no such title"} yields that text, while a missing
// error or one that is an object yields default_error.
Error StatusError(const Json& reply, const Op& op) {
  auto it = reply.find("error");
  if (it != reply.end() && it->is_string()) return Error::New(it->get<std::string>());
  return Error::New(op.default_error);
}

// The pointer leads into args and is valid only as long as args is. A key with an explicit JSON
// null is found, not reported as missing, so callers still test the type.
const Json* Member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Missing, of another type and empty all give "", so one empty() test covers the three. A title of
// 5 counts as missing; text is not trimmed, so a single space passes.
std::string NonEmptyText(const Json& args, const char* key) {
  const Json* v = Member(args, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

void Publish(const char* type, Json data) {
  auto ev = events::NewEvent(events::kCategorySystem, type, "info");
  ev.data = std::move(data);
  events::GetEventBus().Publish(std::move(ev));
}

}  // namespace

std::string GetMCPAPIURL() {
  auto cfg = config::GetConfig().Get();
  std::string base = cfg.section<mcp::MCPConfig>() ? cfg.section<mcp::MCPConfig>()->base_url : "";
  if (base.empty()) return "http://localhost:3000";
  if (base.size() > 4 && base.compare(base.size() - 4, 4, "/mcp") == 0) base.resize(base.size() - 4);
  return base;
}

// The first source that is set wins: the configured public URL, then the environment variable,
// then this server's own local address. "/chat" is added here only to the public URL; the variable
// must hold the complete address.
std::string GetCallbackURL() {
  auto cfg = config::GetConfig().Get();
  if (!cfg.public_url.empty()) return cfg.public_url + "/chat";
  std::string env = EnvOr("WEBHOOK_CALLBACK_URL", "");
  if (!env.empty()) return env;
  return config::OwnChatURLAt("localhost", config::OwnPort());
}

Result<Json> MCPWebhooksListTool(const Json&) {
  auto cfg = config::GetConfig().Get();
  // Stays JSON null, not an empty array, when no server is configured; count is then 0.
  Json list = nullptr;
  size_t count = 0;
  if (cfg.section<mcp::MCPConfig>() && !cfg.section<mcp::MCPConfig>()->webhooks.empty()) {
    list = cfg.section<mcp::MCPConfig>()->webhooks;
    count = cfg.section<mcp::MCPConfig>()->webhooks.size();
  }
  return Json{{"enabled_servers", list}, {"count", count}};
}

// Nothing is sent until every check has passed, and the first failing one decides the message. The
// agent id comes from the configuration, not from the arguments.
Result<Json> SubscribeTool(const Json& args) {
  std::string server = NonEmptyText(args, "server");
  if (server.empty()) return Error::New("server is required");
  const Json* events_arg = Member(args, "events");
  if (!events_arg) return Error::New("events is required");
  if (!events_arg->is_array()) return Error::New("events must be an array of strings");
  std::vector<std::string> events;
  for (const auto& e : *events_arg) {
    // Elements that are not strings are dropped without an error: ["push", 5] subscribes to "push"
    // alone, and [5] fails the test below.
    if (e.is_string()) events.push_back(e.get<std::string>());
  }
  if (events.empty()) return Error::New("at least one event is required");
  const Json* cred = Member(args, "credential_id");
  int64_t credential_id = 0;
  if (cred && cred->is_number_integer()) {
    credential_id = cred->get<int64_t>();
  } else if (cred && cred->is_number_float() && std::isfinite(cred->get<double>())) {
    // A whole number may arrive as a float, so 12.0 is taken as 12. The fraction is cut toward
    // zero: 12.9 gives 12, and 0.5 gives 0, which is refused below. A string such as "12" also
    // leaves 0.
    credential_id = static_cast<int64_t>(std::trunc(cred->get<double>()));
  }
  if (credential_id == 0) return Error::New("credential_id is required for subscriptions");
  std::string agent = AgentID();
  if (agent.empty()) return Error::New("agent context not set - subscriptions require agent_id");
  std::string title = NonEmptyText(args, "title");
  if (title.empty()) return Error::New("title is required");
  std::string prompt = NonEmptyText(args, "prompt");

  std::string callback = GetCallbackURL();
  Json body = {{"agent_id", agent}, {"callback_url", callback}, {"credential_id", credential_id},
               {"events", events},  {"server", server},         {"title", title}};
  // The key is left out entirely when no prompt was given.
  if (!prompt.empty()) body["prompt"] = prompt;
  Op op{"failed to call subscribe API", "subscription failed"};
  auto r = Exchange("POST", GetMCPAPIURL() + "/mcp/subscribe", &body, op);
  if (!r.ok()) return r.error();
  auto& [status, reply] = *r;
  // Creating accepts 201 as well as 200; the other operations accept 200 alone.
  if (status != 200 && status != 201) return StatusError(reply, op);
  Json sub_id = nullptr;
  if (auto it = reply.find("subscription_id"); it != reply.end()) sub_id = *it;
  Json data = {{"server", server}, {"events", events}};
  // The id goes into the event only when it is a string, while the tool's result carries whatever
  // the service sent, or null when it sent none.
  if (sub_id.is_string()) data["subscription_id"] = sub_id;
  Publish("subscription_created", std::move(data));
  return Json{{"success", true},
              {"subscription_id", sub_id},
              {"server", server},
              {"events", events},
              {"callback_url", callback},
              {"message", "Subscribed to " + std::to_string(events.size()) + " events from " + server}};
}

// A missing agent id is no error here, unlike in the other calls to the service; the request just
// goes out without that filter.
Result<Json> SubscriptionsListTool(const Json& args) {
  std::string agent = AgentID();
  std::string server = NonEmptyText(args, "server");
  std::string api = GetMCPAPIURL() + "/mcp/subscriptions";
  std::string query;
  if (!agent.empty()) query = "agent_id=" + http::QueryEscape(agent);
  // The literal words "undefined" and "null" are treated as no filter, so they are not searched
  // for as server names.
  if (!server.empty() && server != "undefined" && server != "null") {
    // The "&" is added only after an earlier part: agent "a1" with server "stripe" gives
    // "agent_id=a1&server=stripe", and without an agent just "server=stripe". Both values are
    // escaped, since they may hold characters with a meaning in a query.
    query += (query.empty() ? "" : "&") + std::string("server=") + http::QueryEscape(server);
  }
  std::string url = query.empty() ? api : api + "?" + query;
  std::printf("[SubscriptionsListTool] apiURL=%s, agentID=%s\n", api.c_str(), agent.c_str());
  std::printf("[SubscriptionsListTool] Full URL: %s\n", url.c_str());
  // Standard output is usually fully buffered when it is not a terminal; the flush makes the lines
  // appear before the request starts.
  std::fflush(stdout);
  Op op{"failed to call subscriptions API", "failed to list subscriptions"};
  auto r = Exchange("GET", url, nullptr, op);
  if (!r.ok()) return r.error();
  if (r->first != 200) return StatusError(r->second, op);
  return std::move(r->second);
}

// The service is given the agent id and the title, not the id returned by subscribing, so the
// title must be passed exactly as stored.
Result<Json> UnsubscribeTool(const Json& args) {
  std::string title = NonEmptyText(args, "title");
  if (title.empty()) return Error::New("title is required to identify the subscription");
  std::string agent = AgentID();
  if (agent.empty()) return Error::New("agent context not set - unsubscribe requires agent_id");
  Json body = {{"agent_id", agent}, {"title", title}};
  Op op{"failed to call unsubscribe API", "unsubscribe failed"};
  auto r = Exchange("POST", GetMCPAPIURL() + "/mcp/unsubscribe", &body, op);
  if (!r.ok()) return r.error();
  if (r->first != 200) return StatusError(r->second, op);
  // Published only after the service answered 200, so listeners do not hear of a refused
  // cancellation.
  Publish("subscription_deleted", Json{{"title", title}});
  return Json{{"success", true}, {"title", title}, {"message", "Unsubscribed: " + title}};
}

Result<Json> UpdateSubscriptionTool(const Json& args) {
  std::string title = NonEmptyText(args, "title");
  if (title.empty()) return Error::New("title is required to identify the subscription");
  std::string agent = AgentID();
  if (agent.empty()) return Error::New("agent context not set - update requires agent_id");
  Json body = {{"agent_id", agent}, {"title", title}};
  // Unlike SubscribeTool, this sends an empty prompt too; only a missing or non-string one is left
  // out.
  if (const Json* p = Member(args, "prompt"); p && p->is_string()) body["prompt"] = *p;
  if (const Json* n = Member(args, "new_title"); n && n->is_string()) body["new_title"] = *n;
  if (const Json* e = Member(args, "events"); e && e->is_array()) {
    Json list = Json::array();
    for (const auto& x : *e) {
      if (x.is_string()) list.push_back(x);
    }
    // A list with no usable names is left out of the request, so [] or [5] does not ask for an
    // empty event list. With nothing but a title, the request is still sent.
    if (!list.empty()) body["events"] = list;
  }
  Op op{"failed to call update API", "update failed"};
  auto r = Exchange("POST", GetMCPAPIURL() + "/mcp/subscription/update", &body, op);
  if (!r.ok()) return r.error();
  if (r->first != 200) return StatusError(r->second, op);
  return Json{{"success", true}, {"title", title}, {"message", "Updated subscription: " + title}};
}

namespace {

using Operation = Result<Json> (*)(const Json&);

Json Prop(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

Json StringArray(const char* description) {
  return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}, {"description", description}};
}

// Adapts a plain function to the Tool interface, so the tools differ only in the texts, schema and
// function pointer given to the constructor.
class SubscriptionTool : public tools::Tool {
 public:
  SubscriptionTool(std::string name, std::string display, std::string description, Json schema, Operation op)
      : name_(std::move(name)),
        display_(std::move(display)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        op_(op) {}
  std::string Name() const override { return name_; }
  std::string DisplayName() const override { return display_; }
  std::string Description() const override { return description_; }
  Json InputSchema() const override { return schema_; }
  // The caller's context is not used: Exchange runs under a background context, so cancelling the
  // call does not cut a request short and kTimeout is what limits it. On an error, result is left
  // untouched.
  Error Execute(const Context&, const Json& inputs, Json& result) override {
    auto r = op_(inputs);
    if (!r.ok()) return r.error();
    result = std::move(*r);
    return {};
  }

 private:
  std::string name_, display_, description_;
  Json schema_;
  Operation op_;
};

// The required list only tells callers what to send. The functions check their arguments again and
// do not rely on it.
Json Schema(Json props, std::vector<std::string> required) {
  return Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

}  // namespace

void RegisterSubscriptionTools() {
  // MCPWebhooksListTool ignores its arguments, so random_string is declared as required but never
  // read.
  tools::RegisterTool(std::make_shared<SubscriptionTool>(
      "mcp_webhooks_list", "List Available Event Subscriptions",
      "List available events you can subscribe to from external services.\n\n"
      "Returns the connected services (for example Stripe or GitHub) and the events each one can report.\n"
      "Use it to discover what you can subscribe to: payment completions, new customers, code pushes and more.",
      Schema({{"random_string", Prop("string", "Dummy parameter, pass any value")}}, {"random_string"}),
      &MCPWebhooksListTool));
  // The required names match the arguments SubscribeTool refuses to go without; change the two
  // together.
  tools::RegisterTool(std::make_shared<SubscriptionTool>(
      "subscribe", "Subscribe to Events",
      "Subscribe to events from external services like Stripe, GitHub, etc.\n\n"
      "Each event will be delivered to this agent and start a new thread with the event data.\n"
      "An optional prompt gives instructions for handling the events.\n\n"
      "Examples: send a thank-you e-mail when a payment succeeds; review the code when a push arrives.",
      Schema({{"server", Prop("string", "MCP server name (e.g., 'stripe', 'github')")},
              {"events", StringArray("List of event names to subscribe to (e.g., ['payment_intent.succeeded', "
                                     "'customer.created'])")},
              {"credential_id", Prop("integer",
                                     "ID of the credential to use for this subscription (required for "
                                     "services that need authentication)")},
              {"title", Prop("string",
                             "A short title describing what this subscription is for (e.g., 'Payment "
                             "notifications', 'PR review alerts'). Required.")},
              {"prompt", Prop("string",
                              "Optional instructions for handling events. This prompt will be included "
                              "when events arrive.")}},
             {"server", "events", "credential_id", "title"}),
      &SubscribeTool));
  // The server filter is optional, and the agent filter is added from the configuration, so it
  // does not appear in the schema.
  tools::RegisterTool(std::make_shared<SubscriptionTool>(
      "subscriptions_list", "List Subscriptions",
      "List all your active event subscriptions.\n\n"
      "Shows the services, the events you listen for, and statistics such as how many times events were received.",
      Schema({{"random_string", Prop("string", "Dummy parameter, pass any value")},
              {"server", Prop("string", "Optional: filter by server name")}},
             {"random_string"}),
      &SubscriptionsListTool));
  // The property names are the keys UpdateSubscriptionTool looks up. One renamed only here would
  // be ignored without an error, or, for title, reported as missing.
  tools::RegisterTool(std::make_shared<SubscriptionTool>(
      "update_subscription", "Update Subscription",
      "Update an existing event subscription.\n\n"
      "The subscription is identified by its title. You can change its prompt, its events or its title\n"
      "without unsubscribing and subscribing again.",
      Schema({{"title", Prop("string", "The title of the subscription to update (used to identify it)")},
              {"new_title", Prop("string", "Optional: rename the subscription to a new title")},
              {"prompt", Prop("string", "New instructions for handling events")},
              {"events", StringArray("Optional: update the list of events to subscribe to")}},
             {"title"}),
      &UpdateSubscriptionTool));
  tools::RegisterTool(std::make_shared<SubscriptionTool>(
      "unsubscribe", "Unsubscribe from Events",
      "Cancel an event subscription by its title.\n\n"
      "Events stop arriving for it. Threads created by earlier events stay, and other subscriptions\n"
      "of the same server stay as they are.",
      Schema({{"title", Prop("string", "The title of the subscription to cancel")}}, {"title"}), &UnsubscribeTool));
}

}  // namespace tolvex::mcp
