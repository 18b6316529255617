// Running a tool under the request's cancellation.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_pool.h"
#include "tools/tool.h"

namespace tolvex::tools {

namespace {

// Shared between the caller and the thread that runs the tool; it lives until
// the later of the two lets go of it.
struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Json result;
  Error error;

  // Progress relay: `open` while the caller waits. Held during each call of
  // the callback, so closing it waits for a call in progress to end.
  std::mutex callback_mu;
  bool open = true;
  StreamCallback callback;
};

void RunTool(const std::shared_ptr<RunState>& state, const Context& ctx, const ToolPtr& tool, const Json& inputs,
             bool streaming) {
  Json result;
  Error err;
  try {
    auto* st = streaming ? dynamic_cast<StreamingTool*>(tool.get()) : nullptr;
    if (st && st->SupportsStreaming()) {
      StreamCallback relay = [state](const ToolStreamEvent& ev) {
        std::lock_guard<std::mutex> g(state->callback_mu);
        if (state->open && state->callback) state->callback(ev);
      };
      err = st->ExecuteStreaming(ctx, inputs, relay, result);
    } else {
      err = tool->Execute(ctx, inputs, result);
    }
  } catch (const std::exception& e) {
    err = Error::New(std::string("tool failed: ") + e.what());
  } catch (...) {
    err = Error::New("tool failed");
  }
  std::lock_guard<std::mutex> g(state->mu);
  state->result = std::move(result);
  state->error = std::move(err);
  state->finished = true;
  state->cv.notify_all();
}

Error Run(const Context& ctx, const ToolPtr& tool, const Json& inputs, StreamCallback callback, bool streaming,
          Json& result) {
  if (!tool) return Error::New("tool is nil");
  if (ShouldInterceptInTestMode(ctx, tool->Name())) {
    result = SimulateToolResult(tool->Name(), inputs);
    return Error();
  }
  if (ctx.Done()) return Error::Wrap("cancelled before tool execution", ctx.Err());

  auto state = std::make_shared<RunState>();
  state->callback = std::move(callback);
  // The thread (a kept one: platform/thread_pool.h) owns copies of
  // everything it touches.
  if (!RunOnKeptThread(0, [state, ctx, tool, inputs = Json(inputs), streaming]() {
        RunTool(state, ctx, tool, inputs, streaming);
      })) {
    return Error::New("failed to start tool: no thread could be started");
  }

  Error out;
  {
    DoneCallback wake(ctx, [state] {
      std::lock_guard<std::mutex> g(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, [&] { return state->finished || ctx.Done(); });
    // A tool that gave up because of the same cancellation reports it as the
    // cancellation of the call.
    bool tool_cancelled = state->finished && ctx.Done() && state->error &&
                          (state->error.Is(ErrCanceled()) || state->error.Is(ErrDeadlineExceeded()));
    if (state->finished && !tool_cancelled) {
      result = std::move(state->result);
      out = std::move(state->error);
    } else {
      out = Error::Wrap("cancelled during tool execution", ctx.Err());
    }
  }
  // From here on the caller's callback is never called again.
  std::lock_guard<std::mutex> g(state->callback_mu);
  state->open = false;
  state->callback = nullptr;
  return out;
}

}  // namespace

Error ExecuteWithContext(const Context& ctx, const ToolPtr& tool, const Json& inputs, Json& result) {
  return Run(ctx, tool, inputs, nullptr, false, result);
}

Error ExecuteWithStreamingContext(const Context& ctx, const ToolPtr& tool, const Json& inputs, StreamCallback callback,
                                  Json& result) {
  return Run(ctx, tool, inputs, std::move(callback), true, result);
}

bool IsStreamingTool(std::string_view name) {
  auto t = GetTool(name);
  if (!t.ok()) return false;
  auto* st = dynamic_cast<StreamingTool*>(t->get());
  return st && st->SupportsStreaming();
}

}  // namespace tolvex::tools
