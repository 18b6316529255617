// Stream parser for the OpenAI Responses API: "event: <type>" lines paired with
// "data: <JSON>" lines. Besides text, reasoning summaries, function calls and
// usage it turns the API's computer-use calls into one call of the tool
// "computer" in the browser operator's action vocabulary.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stream/contracts.h"

namespace tolvex::stream {

class OpenAIResponsesProcessor : public StreamProcessor,
                                 public ResponseIDProvider,
                                 public PendingEventChecker,
                                 public TurnResetter,
                                 public ReasoningAccumulator {
 public:
  OpenAIResponsesProcessor() = default;

  // True once "response.completed" or "response.incomplete" was seen in this
  // turn (the line itself is not looked at).
  bool IsComplete(std::string_view line) override;
  LineResult ProcessLine(std::string_view line) override;

  std::string GetResponseID() const override { return response_id_; }
  bool HasPendingEvents() const override { return !pending_.empty(); }
  void ResetForNewTurn() override;
  void ClearAccumulatedReasoning() override { accumulated_reasoning_.clear(); }
  std::string GetAccumulatedReasoning() const override { return accumulated_reasoning_; }

 private:
  using Events = std::vector<StreamEvent>;
  void HandleLine(std::string_view line, Events* out);
  void HandleEvent(const std::string& type, const Json& obj, Events* out);
  void HandleOutputItemAdded(const Json& obj, Events* out);
  void HandleOutputItemDone(const Json& obj, Events* out);
  void HandleFunctionCallDone(const std::string& item_id, const Json& item, Events* out);
  void HandleComputerCallDone(const Json& item, Events* out);
  // Calls begun but never done when the response ends: each is handed over
  // with the arguments that came, as incomplete, so it is answered as not run.
  void CloseOpenCalls(Events* out);
  void NoteResponseID(const Json& obj);

  bool has_started_ = false;
  std::string current_event_type_;
  std::string response_id_;
  std::deque<StreamEvent> pending_;
  std::string accumulated_reasoning_;
  bool stream_done_ = false;
  std::map<std::string, std::string> func_call_ids_;
  std::map<std::string, std::string> func_call_names_;
  std::map<std::string, std::string> func_call_args_;
  std::string current_computer_call_id_;
  // Item ids of the function calls begun and not yet done, in their order.
  std::vector<std::string> open_calls_;
  bool computer_call_open_ = false;
};

// One computer-use action of the API ({"type":"click","x":..,"y":..}) as the
// operator's action map ({"action":"left_click","coordinate":[x,y]}).
Json TranslateOpenAIActionToOperator(const Json& action);
// A key name of a "keypress" action as the operator's key name.
std::string MapOpenAIKey(std::string_view key);

}  // namespace tolvex::stream
