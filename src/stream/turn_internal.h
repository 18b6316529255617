// The streamed turn's state (stream/turn.h), shared by the reading of the
// reply (turn.cpp) and the handling of its tool calls (turn_tools.cpp). Not
// for use elsewhere.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "stream/executor.h"
#include "stream/tool_route.h"
#include "stream/turn.h"
#include "stream/turn_routes.h"

namespace tolvex::stream::turn_internal {

class Turn : public ToolSink {
 public:
  Turn(const Context& ctx, const std::shared_ptr<ChatEventWriter>& w, http::ResponseBody& body, StreamProcessor& parser,
       const TurnInputs& in)
      : ctx_(ctx), w_(w), body_(body), parser_(parser), in_(in) {}

  TurnOutput Run();

  // The sink of every route.
  const Context& Ctx() const override { return ctx_; }
  const std::string& ThreadID() const override { return in_.thread_id; }
  const std::string& TaskID() const override { return in_.task_id; }
  FileProcessor* Files() const override { return in_.files; }
  ToolProgressCallback Progress(const std::string& tool_id) override;
  void Deliver(ToolAnswer a) override;

 private:
  struct CallRecord {
    JsonPtr input;
    std::string name;
    std::string signature;
  };

  // Output of the turn in its current state.
  TurnOutput Answer(Error err) {
    TurnOutput o;
    o.results = std::move(results_);
    o.text = current_text_;
    o.usage = usage_;
    o.error = std::move(err);
    o.end = end_;
    o.stop_reason = stop_reason_;
    o.stop_words = stop_words_;
    return o;
  }

  // What the reading loop does after an event: read the next line, ask the
  // parser whether the line ended the reply, or stop reading.
  enum class LineStep { kNextLine, kCheckEnd, kStop };

  std::optional<TurnOutput> ReadReply();
  void ReadOutEndingLine();
  LineStep HandleEvent(const StreamEvent& ev);
  void DrainPendingEvents();
  void RunQueuedCalls();
  TurnOutput Finish();

  void HandleUsage(const StreamEvent& ev, bool drain);
  void HandleContent(const StreamEvent& ev);
  void HandleToolUseMain(const StreamEvent& ev);
  void HandleToolUseDrain(const StreamEvent& ev);
  void HandleProviderToolResult(const StreamEvent& ev);

  // Hands the call to the first route that claims it.
  void Dispatch(const RouteCall& call);

  // A call made under the provider's name of a tool is the tool's call.
  void RestoreToolName(StreamEvent& ev) const {
    if (in_.tool_names && (ev.type == kEventToolCall || ev.type == kEventToolUse))
      ev.tool_name = in_.tool_names->Tool(ev.tool_name);
  }

  bool Callable(const std::string& name) const { return !in_.callable || in_.callable->count(name) > 0; }
  // Runs the calls of offered tools; the others answer as unknown tools.
  std::vector<ToolResult> RunCalls(std::vector<ToolCall>& queue);

  // The first failed save of the turn: the turn then fails, so the client
  // is never told that a conversation it cannot get back was kept.
  static constexpr size_t kMaxReplyBytes = 32u << 20;
  bool reply_capped_ = false;

  void NoteSaveError(const Error& err) {
    if (!save_error_) save_error_ = err;
  }
  Error save_error_;

  void RunRegistryAtStop();
  void RunRegistryAfterDrain(std::vector<ToolCall> queue);

  void SaveOrDefer(Json blocks, const char* label);
  void SaveDirect(const Json& blocks);
  void SaveToolUseMessage(bool after_drain);
  void SaveFinalText();

  ToolStreamCallback RegistryProgress();

  std::optional<std::string> Model() const { return in_.model ? std::optional<std::string>(*in_.model) : std::nullopt; }
  void PublishEvent(events::Event ev) { events::GetEventBus().PublishWithContext(ctx_, std::move(ev)); }

  const Context& ctx_;
  std::shared_ptr<ChatEventWriter> w_;
  http::ResponseBody& body_;
  StreamProcessor& parser_;
  const TurnInputs& in_;

  std::string current_text_;
  std::string pre_tool_text_;
  TokenUsageResult usage_;
  std::map<std::string, CallRecord> calls_;
  Json pending_blocks_ = Json::array();
  std::vector<Json> deferred_;
  bool assistant_saved_ = false;
  std::shared_ptr<EchoRoute> echo_ = std::make_shared<EchoRoute>();
  std::shared_ptr<ProviderRunRoute> provider_run_ = std::make_shared<ProviderRunRoute>();
  std::shared_ptr<RegistryRoute> registry_ = std::make_shared<RegistryRoute>();
  std::vector<StreamEvent> results_;

  Error read_error_;    // the body failed
  Error stream_error_;  // the provider reported an error inside the stream
  // Whether the provider marked the end of its reply (a stop event, its end
  // line); a body that just ends without one was cut off.
  bool ended_ = false;
  // How the reply ended, from its stop event.
  ReplyEnd end_ = ReplyEnd::kWhole;
  std::string stop_reason_;
  std::string stop_words_;
  // Calls whose arguments were incomplete: not run, answered once the end
  // of the reply is known.
  std::vector<StreamEvent> incomplete_;
  size_t not_run_ = 0;

  void NoteStop(const StreamEvent& ev);
  void AnswerIncompleteCalls();
  // Calls queued for the registry when the provider stopped the reply: not
  // run, each answered so.
  void AnswerQueuedAsNotRun(std::vector<ToolCall> queue);
  // The assistant message's metadata keys telling how the reply ended.
  void AddEndMetadata(Json& meta) const;
};

}  // namespace tolvex::stream::turn_internal
