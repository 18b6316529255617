/*
 * The code starts one child process and exchanges JSON messages with it, one per line, on behalf
 * of concurrent callers. A request stores a Pending entry under a fresh id, writes its line and
 * sleeps on that entry until the reader thread matches a reply, a failure, a cancellation or a
 * notification to it, or its time runs out. Two more threads drain standard error and write
 * answers to the server's own requests. Where mu_ and a Pending's lock are both held, mu_ comes
 * first. The handshake starts the child, and tool calls run the handshake on first use.
 */
#include "mcp/stdio_client.h"

#include "config/config.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/timefmt.h"

namespace tolvex::mcp {

namespace {
// The queue is shared by all calls and emptied only by a waiting request. With 100 entries queued,
// the next notification is dropped and the older ones stay.
constexpr size_t kMaxQueuedNotifications = 100;
// A line of the child's standard error is logged up to this length; a
// longer one is skipped to its end, never held whole.
constexpr size_t kMaxStderrLine = 64 * 1024;
}  // namespace

const std::vector<std::string>& SecretEnvNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v = {"AGENT_API_KEY", "ELEVENLABS_API_KEY"};
    for (const auto& [provider, var] : config::APIKeyEnvVars()) v.push_back(var);
    return v;
  }();
  return names;
}

// One waiting call, shared through shared_ptr by its caller, the reader and the cancel callback,
// so it outlives whichever finishes first. Its mutex guards every field, and each change is
// followed by a notify on cv.
struct StdioClient::Pending {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Response> reply;
  Error fail;
  // Says only that the shared queue received something. Another call may have emptied that queue
  // already, in which case this one wakes, finds nothing and waits on.
  bool notified = false;
  bool cancelled = false;
};

StdioClient::StdioClient(std::string name, std::vector<std::string> argv, std::map<std::string, std::string> env)
    : name_(std::move(name)), argv_(std::move(argv)), env_(std::move(env)) {}

// A std::thread destroyed while joinable ends the program, so the threads must be joined before
// the members go.
StdioClient::~StdioClient() { Stop(); }

void StdioClient::SetOnExit(std::function<void()> f) {
  std::lock_guard lk(mu_);
  on_exit_ = std::move(f);
}

int StdioClient::Pid() const {
  // life_mu_ is not mutable, hence the cast. The call blocks while Stop is at work, since Stop
  // holds this lock through its joins.
  auto* self = const_cast<StdioClient*>(this);
  std::lock_guard lk(self->life_mu_);
  return child_ ? child_->pid() : -1;
}

Error StdioClient::Start() {
  std::lock_guard lk(life_mu_);
  // child_ is never reset, so a client launches at most one process in its life, and a repeated
  // Start succeeds without effect.
  if (child_) return {};
  if (argv_.empty() || argv_[0].empty()) return Error::New("no command specified");
  if (stopping_) return Error::New("client stopped");  // given up before it started
  proc::Options opts;
  opts.program = argv_[0];
  opts.args.assign(argv_.begin() + 1, argv_.end());
  opts.env = env_;
  opts.drop_env = SecretEnvNames();
  auto child = proc::Child::Start(opts);
  if (!child.ok()) return Error::Wrap("failed to start process", child.error());
  child_ = std::move(*child);
  // WriteLine and AbandonChild read this atomic copy instead of taking life_mu_, which Stop may
  // hold for long. It stays valid until the client is destroyed, as child_ does.
  child_ptr_ = child_.get();
  log::Printf("🔌 MCP Stdio [{}]: Process started (pid: {})", name_, child_->pid());
  // The threads use child_ without a lock, so it has to be set before they start.
  reader_ = std::thread([this] { ReadResponses(); });
  stderr_reader_ = std::thread([this] { LogStderr(); });
  answerer_ = std::thread([this] { AnswerLoop(); });
  return {};
}

void StdioClient::Stop() {
  std::lock_guard lk(life_mu_);
  if (!child_ || stopping_) {
    stopping_ = true;  // a client given up before its start never starts
    return;
  }
  // Set before the kill: the reader tests it once the output closes, and would otherwise report a
  // deliberate stop through on_exit_.
  stopping_ = true;
  log::Printf("🔌 MCP Stdio [{}]: Stopping process", name_);
  // Kill first: a writer blocked on a full pipe then fails and lets go.
  child_->Kill();
  child_->CloseStdin();
  child_->Wait();
  if (reader_.joinable()) reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  {
    // The answerer is stopped after the reader is joined, because the reader is what fills
    // answers_. The flag changes under answer_mu_ so that the waiting thread cannot miss it
    // between its test and its sleep.
    std::lock_guard alk(answer_mu_);
    answer_stop_ = true;
  }
  answer_cv_.notify_all();
  if (answerer_.joinable()) answerer_.join();
}

bool StdioClient::WriteLine(const std::string& line) {
  // The child's own stdin lock keeps lines whole; the table lock is never
  // held here.
  proc::Child* c = child_ptr_.load();
  if (!c || stopping_) return false;
  return c->WriteStdin(line + "\n");
}

// The caller must hold mu_. Entries stay in the table, as each request removes its own, and a
// reply or an earlier error already stored is kept.
void StdioClient::FailAll(const Error& err) {
  for (auto& [id, p] : pending_) {
    std::lock_guard plk(p->m);
    if (!p->reply && !p->fail) p->fail = err;
    p->cv.notify_all();
  }
}

void StdioClient::ReadResponses() {
  std::string line;
  bool too_long = false;
  while (child_->ReadStdoutLine(&line, kMaxStdioLine, &too_long)) {
    if (too_long) {
      std::lock_guard lk(mu_);
      if (auto more = stray_.Note()) {
        log::Printf("⚠️ MCP Stdio [{}]: Message longer than {} bytes skipped{}", name_, kMaxStdioLine, *more);
      }
      // The skipped line's id is unknown, so it might have answered any pending call. With three
      // calls waiting, all three fail now instead of one running into its timeout.
      FailAll(Error::New("MCP message too large: line exceeds " + std::to_string(kMaxStdioLine) + " bytes"));
      continue;
    }
    if (line.empty()) continue;
    Message m = ClassifyMessage(line);
    switch (m.kind) {
      case MessageKind::kInvalid:
        log::Printf("📝 MCP Stdio [{}]: {}", name_, line);
        break;
      case MessageKind::kOther: {
        std::lock_guard lk(mu_);
        if (auto more = stray_.Note()) {
          log::Printf("📝 MCP Stdio [{}]: Unroutable message: {}{}", name_, Truncate(line, 200), *more);
        }
        break;
      }
      case MessageKind::kNotification: {
        if (m.method == kToolsListChanged) {
          ToolsChanged();  // not a call's progress: never queued for one
          break;
        }
        std::lock_guard lk(mu_);
        if (notifications_.size() >= kMaxQueuedNotifications) {
          if (auto more = dropped_.Note()) {
            log::Printf("⚠️ MCP Stdio [{}]: Notification channel full, dropping: {}{}", name_, m.method, *more);
          }
          break;
        }
        notifications_.push_back(std::move(m));
        // Notifications are not matched to a call, so every waiter is flagged. The first to wake
        // takes the whole queue.
        for (auto& [id, p] : pending_) {
          std::lock_guard plk(p->m);
          p->notified = true;
          p->cv.notify_all();
        }
        break;
      }
      case MessageKind::kServerRequest: {
        // A request of the server, never a reply to one of ours.
        std::string answer = AnswerServerRequest(m);
        {
          // Writing here could block on a full input pipe while the child blocks on its full
          // output pipe, which only this thread drains. The answer is therefore handed to
          // AnswerLoop.
          std::lock_guard alk(answer_mu_);
          answers_.push_back(std::move(answer));
        }
        answer_cv_.notify_one();
        break;
      }
      case MessageKind::kResponse: {
        auto r = DecodeResponse(m.raw);
        std::lock_guard lk(mu_);
        if (!r.ok()) {
          if (auto more = stray_.Note()) {
            log::Printf("⚠️ MCP Stdio [{}]: Failed to parse response: {}{}", name_, r.error().message(), *more);
          }
          break;
        }
        auto it = pending_.find(r->id);
        // Happens when a reply comes after its request was cancelled or timed out, since the
        // request has then erased its entry.
        if (it == pending_.end()) {
          if (auto more = stray_.Note())
            log::Printf("⚠️ MCP Stdio [{}]: No pending request for id={}{}", name_, r->id, *more);
          break;
        }
        auto& p = it->second;
        std::lock_guard plk(p->m);
        if (p->reply) {
          log::Printf("⚠️ MCP Stdio [{}]: Response channel full for id={}", name_, r->id);
        } else {
          p->reply = std::move(*r);
          p->cv.notify_all();
        }
        break;
      }
    }
  }
  std::function<void()> on_exit;
  {
    // done_ and FailAll share one hold of mu_: a request registered earlier is failed here, and
    // one registered later sees done_ while registering. The handler is copied so that it runs
    // without the lock.
    std::lock_guard lk(mu_);
    done_ = true;
    FailAll(Error::New("process exited"));
    on_exit = on_exit_;
  }
  if (!stopping_ && on_exit) on_exit();
}

// Besides logging, this keeps the error pipe drained, as a child writing to a full pipe would
// stall.
void StdioClient::LogStderr() {
  std::string line;
  bool too_long = false;
  while (child_->ReadStderrLine(&line, kMaxStderrLine, &too_long)) {
    if (too_long) {
      log::Printf("📝 MCP Stdio [{}] stderr: (a line longer than {} bytes, skipped)", name_, kMaxStderrLine);
      continue;
    }
    log::Printf("📝 MCP Stdio [{}] stderr: {}", name_, line);
  }
}

void StdioClient::AnswerLoop() {
  for (;;) {
    std::string answer;
    {
      std::unique_lock lk(answer_mu_);
      answer_cv_.wait(lk, [&] { return answer_stop_ || !answers_.empty(); });
      // Tests the queue, not the stop flag, so answers still queued at the stop are taken out
      // first. WriteLine refuses them by then.
      if (answers_.empty()) return;
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    WriteLine(answer);
  }
}

Error StdioClient::SendNotification(std::string_view method, const std::optional<OrderedJson>& params) {
  if (!WriteLine(EncodeNotification(method, params))) {
    return Error::Wrap("failed to write notification", Error::New("write |1: broken pipe"));
  }
  return {};
}

Result<Response> StdioClient::SendRequest(const Context& ctx, std::string_view method,
                                          const std::optional<OrderedJson>& params, const ProgressCallback* cb) {
  return SendRequestWithin(ctx, method, params, cb, request_timeout_);
}

Result<Response> StdioClient::SendRequestWithin(const Context& ctx, std::string_view method,
                                                const std::optional<OrderedJson>& params, const ProgressCallback* cb,
                                                std::chrono::milliseconds timeout) {
  int64_t id = ++request_id_;
  auto p = std::make_shared<Pending>();
  {
    std::lock_guard lk(mu_);
    // Registered before the write, because a fast reply could otherwise arrive with no entry to
    // match and be dropped.
    pending_[id] = p;
    if (done_) p->fail = Error::New("process exited");
  }
  // Erases the entry on every return path. It is declared before plk, so plk is released first and
  // mu_ is never taken while p->m is held.
  struct Remove {
    StdioClient* self;
    int64_t id;
    ~Remove() {
      std::lock_guard lk(self->mu_);
      self->pending_.erase(id);
    }
  } remove{this, id};

  if (!WriteLine(EncodeRequest(id, method, params))) {
    return Error::Wrap("failed to write request", Error::New("write |1: broken pipe"));
  }
  // Fixed once, so notifications do not extend it: with a 30 s limit and progress at 20 s, the
  // next wait lasts at most 10 s.
  auto deadline = Clock::now() + timeout;
  DoneCallback on_cancel(ctx, [p] {
    std::lock_guard plk(p->m);
    p->cancelled = true;
    p->cv.notify_all();
  });
  std::unique_lock plk(p->m);
  for (;;) {
    bool ready = p->cv.wait_until(plk, deadline, [&] { return p->notified || p->reply || p->fail || p->cancelled; });
    if (p->notified) {
      // Hand over the queued notifications first, in their order.
      p->notified = false;
      // Released because mu_ is taken next and the callback may be slow, while the reader needs
      // p->m. Without a callback the taken notifications are discarded.
      plk.unlock();
      std::deque<Message> taken;
      {
        std::lock_guard lk(mu_);
        taken.swap(notifications_);
      }
      for (const auto& n : taken) {
        if (cb && *cb) {
          ParsedNotification pn = ParseNotification(n.method, n.params);
          (*cb)(pn.kind, pn.message, pn.level, pn.progress, pn.total);
        }
      }
      plk.lock();
      continue;
    }
    // The order of these tests sets the precedence: a reply that is already there wins over a
    // failure, a cancellation and the deadline.
    if (p->reply) return std::move(*p->reply);
    if (p->fail) return p->fail;
    if (p->cancelled) {
      plk.unlock();
      // Tell the server; the child keeps serving other calls.
      OrderedJson params2 = OrderedJson::object();
      params2["requestId"] = id;
      params2["reason"] = "cancelled by client";
      SendNotification("notifications/cancelled", params2);
      return Error::Wrap("cancelled", ctx.Err() ? ctx.Err() : ErrCanceled());
    }
    if (!ready) {
      plk.unlock();
      AbandonChild(timeout);
      return Error::New("timeout waiting for response");
    }
  }
}

// Only kills; Stop still has to wait and join. Other calls pending on this child fail too, with
// "process exited", once the reader sees the output end.
void StdioClient::AbandonChild(std::chrono::milliseconds waited) {
  proc::Child* c = child_ptr_.load();
  if (!c || stopping_ || done_) return;
  // A server that lets a request go unanswered this long is taken for hung:
  // its whole process group ends, the reader sees the output close, and the
  // exit handler (the manager) withdraws its tools and connects it anew.
  log::Printf("⚠️ MCP Stdio [{}]: No reply within {}; ending the server's processes", name_,
              FormatDuration(waited));
  c->Kill();
}

Error StdioClient::Initialize() {
  // Makes concurrent first calls share one handshake: the second waits here, then finds
  // initialized_ set. mu_ cannot serve for this, since the reader needs it to deliver the reply.
  // After a failure the flag stays false and a later call tries again.
  std::lock_guard init(init_mu_);
  {
    std::lock_guard lk(mu_);
    if (initialized_) return {};
  }
  if (Error e = Start()) return e;
  std::this_thread::sleep_for(handshake_delay_);
  auto r = SendRequestWithin(Context::Background(), "initialize", InitializeParams(true), nullptr,
                             start_timeout_.value_or(request_timeout_));
  if (!r.ok()) return Error::Wrap("initialize failed", r.error());
  if (r->error) return Error::New("initialize error: " + r->error->message);
  auto info = ParseInitializeResult(r->result);
  if (!info.ok()) return Error::Wrap("failed to parse initialize result", info.error());
  {
    std::lock_guard lk(mu_);
    server_info_ = *info;
    initialized_ = true;
  }
  log::Printf("🔌 MCP Stdio [{}]: Initialized - server={} version={}", name_, info->name, info->version);
  SendNotification("notifications/initialized", std::nullopt);
  return {};
}

Result<std::vector<ToolDefinition>> StdioClient::ListTools() {
  {
    std::unique_lock lk(mu_);
    if (!initialized_) {
      // Initialize locks mu_ itself, and std::mutex is not recursive, so keeping the lock would
      // deadlock.
      lk.unlock();
      if (Error e = Initialize()) return e;
    }
  }
  auto tools = ListAllTools([&](const std::optional<OrderedJson>& params) -> Result<Json> {
    auto r = SendRequest(Context::Background(), "tools/list", params, nullptr);
    if (!r.ok()) return Error::Wrap("tools/list failed", r.error());
    if (r->error) return Error::New("tools/list error: " + r->error->message);
    return std::move(r->result);
  });
  if (!tools.ok()) return tools.error();
  std::lock_guard lk(mu_);
  if (auto more = listed_.Note()) log::Printf("🔧 MCP Stdio [{}]: Loaded {} tools{}", name_, tools->size(), *more);
  return tools;
}

Result<ToolCallResult> StdioClient::DoCall(const Context& ctx, const std::string& name, const Json& args,
                                           const ProgressCallback* cb) {
  log::Printf("🔧 MCP Stdio [{}]: Calling tool '{}' (timeout=30s)", name_, name);
  auto start = Clock::now();
  auto elapsed = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) + "ms";
  };
  std::string token = cb ? ProgressToken(name) : "";
  auto r = SendRequest(ctx, "tools/call", ToolCallParams(name, args, token), cb);
  // Failures come in three layers: no reply obtained, an error reply from the server, and a result
  // that cannot be parsed. Each has its own error prefix.
  if (!r.ok()) {
    log::Printf("❌ MCP Stdio [{}]: Tool '{}' request FAILED after {}: {}", name_, name, elapsed(), r.error().message());
    return Error::Wrap("tools/call failed", r.error());
  }
  if (r->error) {
    log::Printf("❌ MCP Stdio [{}]: Tool '{}' returned RPC error after {}: {}", name_, name, elapsed(),
                r->error->message);
    return Error::New("tools/call error: " + r->error->message);
  }
  auto res = ParseToolCallResult(r->result);
  if (!res.ok()) return Error::Wrap("failed to parse tool result", res.error());
  return res;
}

// Two callers may both read false here; Initialize checks again under init_mu_, so that is
// harmless.
Error StdioClient::InitializeFor(const char* call, const std::string& tool) {
  bool init;
  {
    std::lock_guard lk(mu_);
    init = initialized_;
  }
  if (init) return {};
  log::Printf("🔌 MCP Stdio [{}]: Auto-initializing for {} '{}'", name_, call, tool);
  return Initialize();
}

Result<ToolCallResult> StdioClient::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  if (Error e = InitializeFor("tool call", name)) return e;
  return DoCall(ctx, name, args, nullptr);
}

Result<ToolCallResult> StdioClient::CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                                      const ProgressCallback& cb) {
  if (Error e = InitializeFor("streaming tool call", name)) return e;
  // An empty std::function becomes null, so DoCall then creates no progress token.
  return DoCall(ctx, name, args, cb ? &cb : nullptr);
}

std::optional<ServerInfo> StdioClient::GetServerInfo() const {
  std::lock_guard lk(mu_);
  return server_info_;
}

}  // namespace tolvex::mcp
