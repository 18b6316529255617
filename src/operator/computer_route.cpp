/*
 * Answers the "computer" and "browser" tool calls of the main phase. A call is performed first, as
 * one action or as a batch; then its events are published and its result is turned into three
 * forms: the content for the model, a short preview and a summary line. A failed action takes the
 * same path with an error text as content, so Run ends by delivering one answer either way. The
 * actions themselves are done by the handler given at construction.
 */
#include "operator/computer_route.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/event.h"
#include "platform/log.h"
#include "stream/media.h"
#include "stream/tool_route.h"
#include "stream/tool_utils.h"

namespace tolvex::operator_ {

using namespace tolvex::stream;
using json::Json;

namespace {

using SteadyClock = std::chrono::steady_clock;

void Publish(const Context& ctx, events::Event ev) { events::GetEventBus().PublishWithContext(ctx, std::move(ev)); }

class ComputerRoute : public ToolRoute {
 public:
  explicit ComputerRoute(ComputerToolHandler handler) : handler_(std::move(handler)) {}

  std::string Name() const override { return kComputerRouteName; }
  // In the drain phase these names are answered by the provider-run route.
  bool Claims(const std::string& tool, ToolPhase phase) const override {
    return phase == ToolPhase::kMain && (tool == "computer" || tool == "browser");
  }
  void Run(const RouteCall& call, ToolSink& sink) override;

 private:
  // An empty handler becomes an ordinary error result and so reaches the model as an answer;
  // calling an empty std::function would throw.
  Result<Json> Act(const Context& ctx, const Json& action) {
    if (!handler_) return Error::New("browser operator not available");
    return handler_(ctx, action);
  }
  Result<Json> Perform(const Context& ctx, const Json& input);

  ComputerToolHandler handler_;
};

// Runs the batch in order and returns a single result, that of the last handler call made. Input
// without a filled "actions" list goes to the handler whole, as one action. The first failure ends
// the batch and becomes the result.
Result<Json> ComputerRoute::Perform(const Context& ctx, const Json& input) {
  const Json* actions = nullptr;
  if (auto it = input.find("actions"); it != input.end()) actions = &*it;
  if (!actions || !actions->is_array() || actions->empty()) return Act(ctx, input);

  // This text does not get out: a failure or a closing screenshot replaces it, even when every
  // entry of the batch was skipped.
  Result<Json> outcome = Error::New("no action");
  const size_t total = actions->size();
  log::Printf("🖥️  COMPUTER TOOL - Batched execution: {} actions", total);
  bool failed = false;
  for (size_t i = 0; i < total; ++i) {
    const Json& a = (*actions)[i];
    if (!a.is_object()) {
      log::Printf("⚠️  COMPUTER TOOL - Skipping invalid action at index {}", i);
      // An entry that is no object is passed over without failing the batch.
      continue;
    }
    std::string act;
    if (auto t = a.find("action"); t != a.end() && t->is_string()) act = t->get<std::string>();
    log::Printf("🖥️  COMPUTER TOOL - Executing batched action {}/{}: {}", i + 1, total, act);
    outcome = Act(ctx, a);
    if (!outcome.ok()) {
      log::Printf("❌ COMPUTER TOOL - Batched action {} failed: {}", i + 1, outcome.error().message());
      failed = true;
      break;
    }
  }
  // A batch is to end with a picture of the page. For click, type the handler runs three times,
  // the third being the added screenshot; for click, screenshot it runs twice and the batch's own
  // picture is returned. The key is checked before it is read because indexing a constant JSON
  // object needs the key to exist.
  const Json& last = actions->back();
  const bool last_is_screenshot = last.is_object() && last.contains("action") && last["action"].is_string() &&
                                  last["action"].get<std::string>() == "screenshot";
  // Skipped after a failure, as the screenshot would overwrite the error.
  if (!failed && !last_is_screenshot) {
    log::Print("🖥️  COMPUTER TOOL - Taking final screenshot after batched actions");
    outcome = Act(ctx, Json{{"action", "screenshot"}});
  }
  return outcome;
}

// Needs `call.input` to be set, since it is dereferenced without a check.
void ComputerRoute::Run(const RouteCall& call, ToolSink& sink) {
  const Context& ctx = sink.Ctx();
  const std::string& id = call.id;
  const std::string& name = call.name;
  const Json& input = *call.input;
  log::Printf("🖥️  COMPUTER TOOL - Executing: tool={}, input={}", name, MarshalValue(input));
  Result<Json> outcome = Perform(ctx, input);

  // The events follow the action: the clock starts only now.
  const auto start = SteadyClock::now();
  {
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolInvocation, events::kLevelInfo);
    e.thread_id = sink.ThreadID();
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["input"] = input;
    Publish(ctx, std::move(e));
  }
  std::string action;
  if (auto t = input.find("action"); t != input.end() && t->is_string()) action = t->get<std::string>();
  // True as soon as the key exists, whatever its value, which is what makes the constant lookup of
  // "actions" further down valid.
  const bool has_actions = input.is_object() && input.contains("actions");

  Json content;
  bool is_error = false;
  if (!outcome.ok()) {
    is_error = true;
    log::Printf("Error executing computer tool: {}", outcome.error().message());
    content = "Error: " + outcome.error().message();
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolError, events::kLevelError);
    e.thread_id = sink.ThreadID();
    e.data["tool_name"] = name;
    e.WithError(outcome.error());
    e.WithDuration(start);
    Publish(ctx, std::move(e));
  } else {
    Json result = std::move(*outcome);
    // This copy goes into the event only; the content for the model is built from the result
    // itself.
    const Json sanitized = SanitizeValue(result, 0);
    // Batches are formatted as screenshots because they end with one. Other results become their
    // JSON text.
    if (action == "screenshot" || has_actions)
      content = FormatScreenshotResult(result);
    else
      content = MarshalValue(result);
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolResult, events::kLevelInfo);
    e.thread_id = sink.ThreadID();
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["result"] = sanitized;
    e.data["success"] = true;
    e.WithDuration(start);
    Publish(ctx, std::move(e));
  }
  // Content has to be an array or a string here, as get would throw on another type. A text of 500
  // bytes is cut to its first 200 plus the 15 of the suffix.
  std::string preview = content.is_array() ? MarshalValue(content) : content.get<std::string>();
  if (preview.size() > 200) preview = preview.substr(0, 200) + "... [truncated]";
  log::Printf(
      "🖥️  COMPUTER TOOL - Saving result to DB: type=tool_result, tool_use_id={}, content_type={}, preview={}", id,
      content.is_array() ? "[]map[string]interface {}" : "string", preview);

  // Failures show the preview. The batch test comes before the action table, and its number is the
  // length of the list, so entries that were skipped are counted too.
  std::string summary;
  if (is_error) {
    summary = preview;
  } else if (has_actions) {
    const Json& actions = input["actions"];
    summary = actions.is_array() ? fmt::format("Executed {} batched actions + screenshot", actions.size())
                                 : "Batched actions completed";
  } else {
    static const std::map<std::string, std::string> kSummaries = {{"key", "Key pressed"},
                                                                  {"drag", "Drag performed"},
                                                                  {"move", "Mouse moved"},
                                                                  {"type", "Text typed"},
                                                                  {"click", "Click performed"},
                                                                  {"scroll", "Scrolled"},
                                                                  {"screenshot", "Screenshot captured"},
                                                                  {"double_click", "Double-click performed"},
                                                                  {"triple_click", "Triple-click performed"}};
    // Actions outside the table get the general wording: "left_click" gives "Action 'left_click'
    // completed".
    auto it = kSummaries.find(action);
    summary = it != kSummaries.end() ? it->second : fmt::format("Action '{}' completed", action);
  }

  ToolAnswer a;
  a.id = id;
  a.name = name;
  a.input = call.raw_input;
  a.blocks = MakeJson(content);  // the model gets the whole content, list or text
  // Moved only after `blocks` has been made from it. The preview, too, may be moved below because
  // the summary already holds its own copy.
  a.content = std::move(content);
  a.is_error = is_error;
  a.text = std::move(preview);
  a.signature = call.signature;
  a.shown = std::move(summary);
  a.label = "computer";
  sink.Deliver(std::move(a));
}

}  // namespace

std::shared_ptr<ToolRoute> MakeComputerRoute(ComputerToolHandler handler) {
  return std::make_shared<ComputerRoute>(std::move(handler));
}

}  // namespace tolvex::operator_
