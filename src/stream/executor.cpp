/*
 * Runs a batch of tool calls in parallel and hands back one result per call, in the order of the
 * calls. Each call gets a task on a kept thread, which waits for a free slot, looks up and
 * executes the tool, publishes events on the bus and stores its result in a shared batch. The
 * calling thread sleeps until the batch is done or the context is cancelled; on a cancel it fills
 * the gaps with cancelled results and returns while tasks may still be running. The tasks
 * therefore share ownership of the batch.
 */
#include "stream/executor.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "events/bus.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "platform/thread_pool.h"
#include "platform/timefmt.h"
#include "stream/tool_utils.h"
#include "tools/tool.h"

namespace tolvex::stream {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One mutex guards the counters and both vectors; neighbouring elements of vector<bool> can share
// a byte, so even writes to different indexes need it. remaining counts the calls with no stored
// result yet. Slot waiters and the caller sleep on the same condition variable, hence notify_all.
struct Batch {
  std::mutex mu;
  std::condition_variable cv;
  int free_slots = 0;
  int remaining = 0;
  std::vector<ToolResult> results;
  std::vector<bool> finished;
};

void Publish(const Context& ctx, events::Event ev) { events::GetEventBus().PublishWithContext(ctx, std::move(ev)); }

// Input with the engine parameters added.
JsonPtr WithEngineParams(const JsonPtr& input, const std::string& thread_id, bool test_mode) {
  // A copy is changed, so the caller's document stays as it was. For thread t1, {"q":1} becomes
  // {"q":1,"_thread_id":"t1"}; a key of that name in the input is overwritten, and a null or
  // non-object input starts from {}.
  Json in = (input && input->is_object()) ? *input : Json::object();
  if (!thread_id.empty()) in["_thread_id"] = thread_id;
  if (test_mode) in["_test_mode"] = true;
  return MakeJson(std::move(in));
}

ToolResult RunOne(const Context& ctx, const ToolCall& call, const std::string& thread_id,
                  const ToolStreamCallback* progress) {
  const auto start = SteadyClock::now();
  ToolResult r;
  r.id = call.id;
  r.name = call.name;
  r.input = call.input;

  auto found = tools::GetTool(call.name);
  // The order of the tests matters: found is dereferenced only once the lookup has succeeded. An
  // empty callback means the ordinary path even for a tool that can stream.
  const bool streaming = found.ok() && progress && *progress && [&] {
    auto* st = dynamic_cast<tools::StreamingTool*>(found->get());
    return st != nullptr && st->SupportsStreaming();
  }();
  if (streaming) log::Printf("🔀 Tool {} supports streaming - using streaming execution", call.name);
  const char* mode_key = streaming ? "streaming" : "parallel";

  {
    auto ev = events::NewEvent(events::kCategoryTool, events::kTypeToolInvocation, events::kLevelInfo);
    ev.thread_id = thread_id;
    ev.data["tool_name"] = call.name;
    ev.data["tool_id"] = call.id;
    // This event goes out before the lookup is checked, so an unknown tool also yields it, and its
    // input is the call's own, without engine parameters.
    ev.data["input"] = call.input ? *call.input : Json();
    ev.data[mode_key] = true;
    Publish(ctx, std::move(ev));
  }

  // The error's text as the model, the client and the bus see it: a read
  // that met a damaged database file fails with the refusal, whose words
  // name the file; the reason stands in their place (the log keeps them).
  auto fail = [&](const Error& err, bool publish) {
    r.error = err;
    const std::string text = db::ReplyText(err);
    r.content = "Error: " + text;
    r.duration = SteadyClock::now() - start;
    if (publish) {
      auto ev = events::NewEvent(events::kCategoryTool, events::kTypeToolError, events::kLevelError);
      ev.thread_id = thread_id;
      ev.data["tool_name"] = call.name;
      ev.data["tool_id"] = call.id;
      ev.WithError(text);
      ev.WithDuration(start);
      Publish(ctx, std::move(ev));
    }
  };

  if (!found.ok()) {
    log::Printf("❌ Error getting tool {}: {}", call.name, found.error().message());
    fail(found.error(), /*publish=*/!streaming);
    return r;
  }
  r.input = WithEngineParams(call.input, thread_id, tools::IsTestModeActive(ctx));

  Json result;
  Error err;
  if (streaming) {
    const std::string id = call.id;
    ToolStreamCallback cb = *progress;
    err = tools::ExecuteWithStreamingContext(
        ctx, *found, *r.input, [cb, id](const tools::ToolStreamEvent& e) { cb(id, e); }, result);
  } else {
    err = tools::ExecuteWithContext(ctx, *found, *r.input, result);
  }
  r.duration = SteadyClock::now() - start;
  if (err) {
    if (streaming)
      log::Printf("❌ Error executing streaming tool {}: {}", call.name, err.message());
    else
      log::Printf("❌ Error executing tool {}: {}", call.name, err.message());
    fail(err, true);
    return r;
  }
  try {
    // A result that makes this throw leaves content empty but still counts as a success, with the
    // value in content_blocks. It has to run before result is moved from below.
    r.content = json::Marshal(result);
  } catch (...) {
    r.content.clear();
  }
  r.content_blocks = MakeJson(std::move(result));
  if (streaming)
    log::Printf("✅ Streaming tool {} completed in {}", call.name, FormatDuration(r.duration));
  else
    log::Printf("✅ Tool {} completed in {} (parallel)", call.name, FormatDuration(r.duration));
  auto ev = events::NewEvent(events::kCategoryTool, events::kTypeToolResult, events::kLevelInfo);
  ev.thread_id = thread_id;
  ev.data["tool_name"] = call.name;
  ev.data["tool_id"] = call.id;
  ev.data["result"] = SanitizeValue(*r.content_blocks, 0);
  ev.data[mode_key] = true;
  ev.WithDuration(start);
  Publish(ctx, std::move(ev));
  return r;
}

ToolResult CancelledResult(const Context& ctx, const ToolCall& call) {
  ToolResult r;
  r.id = call.id;
  r.name = call.name;
  r.input = call.input;
  r.error = ctx.Err() ? ctx.Err() : ErrCanceled();
  return r;
}

}  // namespace

int GetMaxConcurrent() {
  auto llm = config::GetConfig().LLMSnapshot();
  // Capped in 64 bits before the narrowing to int: 5000000000 gives 1048576 instead of a wrapped
  // number. Zero, a negative number or a missing setting gives 10.
  if (llm && llm->parallel_tools && llm->parallel_tools->max_concurrent > 0)
    return static_cast<int>(std::min<int64_t>(llm->parallel_tools->max_concurrent, 1 << 20));
  return 10;
}

std::vector<ToolResult> ExecuteCustomToolsWithContext(const Context& ctx, std::vector<ToolCall>& calls,
                                                      const std::string& thread_id, const std::string& /*task_id*/,
                                                      const ToolStreamCallback& progress) {
  const int n = static_cast<int>(calls.size());
  if (n == 0) return {};
  const int m = GetMaxConcurrent();
  log::Printf("🔀 Executing {} custom tools in parallel (max concurrent: {})", n, m);
  const auto start = SteadyClock::now();

  auto batch = std::make_shared<Batch>();
  batch->free_slots = m;
  batch->remaining = n;
  batch->results.resize(static_cast<size_t>(n));
  batch->finished.assign(static_cast<size_t>(n), false);
  auto progress_copy = std::make_shared<ToolStreamCallback>(progress);

  // Wake slot waiters when the request is cancelled.
  DoneCallback on_done(ctx, [batch] {
    // Taking the mutex keeps the wake-up from falling between a waiter's test of ctx.Done() and
    // its sleep, where it would be lost.
    std::lock_guard<std::mutex> lk(batch->mu);
    batch->cv.notify_all();
  });

  for (int i = 0; i < n; ++i) {
    // Everything is captured by value, since after a cancel the task can outlive this function.
    // progress may thus still be called after the return, and what it refers to has to live that
    // long.
    auto run = [ctx, batch, progress_copy, call = calls[static_cast<size_t>(i)], i, thread_id] {
      auto store = [&](ToolResult r) {
        std::lock_guard<std::mutex> lk(batch->mu);
        batch->results[static_cast<size_t>(i)] = std::move(r);
        batch->finished[static_cast<size_t>(i)] = true;
        --batch->remaining;
        batch->cv.notify_all();
      };
      if (ctx.Done()) {
        store(CancelledResult(ctx, call));
        return;
      }
      {
        std::unique_lock<std::mutex> lk(batch->mu);
        batch->cv.wait(lk, [&] { return batch->free_slots > 0 || ctx.Done(); });
        // A free slot wins over a cancel: a waiter gives up only when none is free, and otherwise
        // runs the tool with the cancelled context.
        if (batch->free_slots <= 0) {
          // store() locks the same mutex, which is not recursive, so still holding it here would
          // deadlock.
          lk.unlock();
          store(CancelledResult(ctx, call));
          return;
        }
        --batch->free_slots;
      }
      ToolResult r = RunOne(ctx, call, thread_id, progress_copy.get());
      {
        std::lock_guard<std::mutex> lk(batch->mu);
        // No notify here: the store() that follows wakes the waiters.
        ++batch->free_slots;
      }
      store(std::move(r));
    };
    // On a kept thread (platform/thread_pool.h): a call that ends leaves its
    // thread to the next.
    if (!RunOnKeptThread(0, std::move(run))) {
      // No task will count this call down, so it is done here; otherwise the caller's wait would
      // last until a cancel.
      ToolResult r = CancelledResult(ctx, calls[static_cast<size_t>(i)]);
      r.error = Error::New("failed to start tool: no thread could be started");
      std::lock_guard<std::mutex> lk(batch->mu);
      batch->results[static_cast<size_t>(i)] = std::move(r);
      batch->finished[static_cast<size_t>(i)] = true;
      --batch->remaining;
      batch->cv.notify_all();
    }
  }

  std::vector<ToolResult> out;
  {
    std::unique_lock<std::mutex> lk(batch->mu);
    batch->cv.wait(lk, [&] { return batch->remaining == 0 || ctx.Done(); });
    if (batch->remaining > 0) {
      log::Print("🛑 Custom tool parallel execution cancelled, returning partial results");
      for (int i = 0; i < n; ++i)
        if (!batch->finished[static_cast<size_t>(i)])
          batch->results[static_cast<size_t>(i)] = CancelledResult(ctx, calls[static_cast<size_t>(i)]);
    }
    // Copied and not moved: a task still running writes to its index later and needs the vector at
    // full size.
    out = batch->results;  // later completions stay in the batch and never reach the caller
  }
  std::chrono::nanoseconds max_single{0};
  for (const auto& r : out) max_single = std::max(max_single, r.duration);
  log::Printf("✅ Parallel custom tool execution complete: {} tools in {} (max single: {})", n,
              FormatDuration(SteadyClock::now() - start), FormatDuration(max_single));
  // The callers' input maps carry the engine parameters from here on.
  for (int i = 0; i < n; ++i)
    if (out[static_cast<size_t>(i)].input) calls[static_cast<size_t>(i)].input = out[static_cast<size_t>(i)].input;
  return out;
}

}  // namespace tolvex::stream
