#include "server/startup.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/handler.h"
#include "config/config.h"
#include "events/bus.h"
#include "migrations/schema.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/timefmt.h"
#include "server/env.h"
#include "server/capabilities.h"
#include "server/capability_steps.h"
#include "server/routes.h"
#include "stream/collector.h"
#include "tools/tool.h"

namespace tolvex::server {
namespace {

// The time an orderly stop gives the requests under way to finish, and then
// the capabilities in all.
constexpr std::chrono::milliseconds kStopBudget{5000};
// Requests still running when their time is up are cancelled and get this
// much more to return (a chat saves what it has and ends).
constexpr std::chrono::milliseconds kCancelledRequestsGrace{1000};

}  // namespace

void StartupGate::Made(std::shared_ptr<services::Services> state) {
  std::lock_guard<std::mutex> lk(mu_);
  state_ = std::move(state);
}

bool StartupGate::Go() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!stop_asked_) return true;
  halted_ = true;
  cv_.notify_all();
  return false;
}

bool StartupGate::Serve() {
  std::lock_guard<std::mutex> lk(mu_);
  if (stop_asked_) {
    halted_ = true;
  } else {
    serving_ = true;
  }
  cv_.notify_all();
  return serving_;
}

void StartupGate::AwaitStartup() {
  std::shared_ptr<services::Services> state;
  {
    std::unique_lock<std::mutex> lk(mu_);
    stop_asked_ = true;
    cv_.wait(lk, [&] { return halted_ || serving_; });
    state = state_;
  }
  if (state && !state->startup_work.WaitFor(kStopBudget)) {
    log::Print("⚠️  Start-up work in the background did not end in time; stopping beside it");
  }
}

const Error& ErrStartupHalted() {
  static const Error e = Error::New("start-up halted: the server is stopping");
  return e;
}

Result<std::unique_ptr<PreparedServer>> Prepare(http::Server* listener,
                                                std::function<void(const services::CapabilityList&)> built,
                                                StartupGate* gate) {
  auto go = [gate] { return gate == nullptr || gate->Go(); };
  auto prepared = std::make_unique<PreparedServer>();
  prepared->state = std::make_shared<services::Services>();
  auto& st = *prepared->state;
  if (gate) gate->Made(prepared->state);

  // Announce the start, fix the version and read the environment.
  log::Print("🚀 Agent starting...");
  prepared->started = std::chrono::steady_clock::now();
  auto since = [&] { return FormatDuration(std::chrono::steady_clock::now() - prepared->started); };
  config::SetVersion(GetVersion());
  LoadEnv();
  // A configuration path that cannot be a file would leave the server on
  // its defaults with every change refused: it ends the start instead.
  if (Error err = config::CheckConfigPath()) return Error::Wrap("cannot start", err);
  // The port is bound before anything else starts, so a port that is taken
  // ends the process before it opens the database, registers with peers or
  // starts child processes.
  if (!go()) return ErrStartupHalted();
  if (listener) {
    std::string addr = ListenAddress();
    if (auto err = listener->Listen(addr)) return Error::Wrap("cannot serve HTTP", err);
    if (PortValue() == "0" || PortValue() == ":0") ::setenv("PORT", std::to_string(listener->Port()).c_str(), 1);
    prepared->listening = true;
  }

  // Open the database and bring its schema up to date.
  if (!go()) return ErrStartupHalted();
  auto db = migrations::InitDB();
  if (!db.ok()) return db.error();
  st.db = *db;
  log::Printf("⏱️  DB initialized in {}", since());
  if (!go()) return ErrStartupHalted();

  // Tell the event bus the system started.
  {
    auto ev = events::NewEvent("SYSTEM", "system_startup", "info");
    ev.data["version"] = GetVersion();
    ev.data["port"] = ":4015";
    (void)events::GetEventBus().Publish(std::move(ev));
  }

  // The capabilities, what they provide to the others, the providers
  // and the message saver, their tools and their own start-up.
  st.capabilities = BuildCapabilities();
  if (auto err = services::CheckCapabilities(st.capabilities)) return err;
  const services::CapabilityList start_order = StartOrder(st.capabilities);
  // They stop in the reverse order of their start.
  if (built) built(start_order);
  const bool started = RunCapabilitySteps(
      st, start_order,
      [] {
        tools::RegisterWaitTool();
        tools::RegisterConfigTools();
        // Background results wait in per-thread collectors; idle ones expire.
        stream::StartCollectorCleanupLoop();
      },
      go);
  if (!started || !go()) return ErrStartupHalted();
  events::EnablePersistence(st.db);

  // The HTTP routes.
  RegisterRoutes(prepared->router, st);

  // Feature flags for the banner, taken now.
  prepared->features = BannerStates(st.capabilities, FeaturesOf(st));
  prepared->listen_addr = ListenAddress();
  prepared->version = GetVersion();
  return prepared;
}

void Stop(http::Server* server, const services::CapabilityList& caps) {
  const auto began = std::chrono::steady_clock::now();
  log::Print("🛑 Stopping...");
  if (server) {
    auto drained = server->Drain(kStopBudget, kCancelledRequestsGrace);
    if (drained.cancelled > 0) log::Printf("⚠️  {} request(s) did not finish in time", drained.cancelled);
  }
  // The work that follows the last replies (titles, summaries, compaction,
  // memory extraction) reads and writes the database and uses what the
  // capabilities hold: it ends before either goes.
  if (!chat::StopChatFollowUps(kStopBudget)) log::Print("⚠️  Chat follow-ups did not stop in time");
  // A change saved from now on reaches no capability that stops.
  config::GetConfig().SetChangeListener({});
  auto cut_off = StopCapabilities(caps, kStopBudget);
  for (const auto& name : cut_off) log::Printf("⚠️  {} did not stop in time", name);
  events::GetEventBus().FlushPersistence();
  if (auto db = migrations::GetDB()) db->Close();
  log::Printf("✅ Stopped in {}", FormatDuration(std::chrono::steady_clock::now() - began));
}

int Run() {
  proc::RaiseOpenFileLimit();
  // A peer that goes away while we write to it must cost only that write.
  proc::IgnoreBrokenPipes();
  // An orderly stop first stops taking requests (new connections are
  // refused, requests that arrive on open ones are answered 503) and lets
  // those under way finish, then ends the follow-up work of the last
  // replies, then ends what the capabilities started (peers
  // are told we leave, child processes and browser sessions end), then
  // commits what the database writer still holds (queued events, traces and
  // spans) before the process ends. A request or capability that takes too
  // long is cut off with the rest. A stop that comes during start-up begins
  // once start-up has halted between two of its steps (StartupGate).
  // The listener and the capabilities, from the moment start-up has made them.
  struct Running {
    std::mutex mu;
    std::shared_ptr<http::Server> server;
    services::CapabilityList caps;
  };
  auto running = std::make_shared<Running>();
  // A stop during start-up waits for it to halt between two steps.
  auto gate = std::make_shared<StartupGate>();
  proc::HandleTerminationSignals([running, gate] {
    gate->AwaitStartup();
    std::shared_ptr<http::Server> server;
    services::CapabilityList caps;
    {
      std::lock_guard<std::mutex> lk(running->mu);
      server = running->server;
      caps = running->caps;
    }
    Stop(server.get(), caps);
  });
  // The handler is in place before Serve accepts the first connection.
  http::Handler handler;
  // Body readers of the routes, like the handler, are set before Serve.
  http::BodyReaderFactory body_readers;
  http::ServerOptions opts;
  opts.body_reader = [&body_readers](const http::Request& head) -> std::shared_ptr<http::BodyReader> {
    return body_readers ? body_readers(head) : nullptr;
  };
  auto server =
      std::make_shared<http::Server>([&handler](http::ResponseWriter& w, http::Request& r) { handler(w, r); }, opts);
  {
    std::lock_guard<std::mutex> lk(running->mu);
    running->server = server;
  }
  // Start-up halted for a stop: the stop ends the process once it is done.
  auto wait_for_the_stop = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  auto prepared = Prepare(
      server.get(),
      [running](const services::CapabilityList& caps) {
        std::lock_guard<std::mutex> lk(running->mu);
        running->caps = caps;
      },
      gate.get());
  if (!prepared.ok()) {
    if (prepared.error().Is(ErrStartupHalted())) wait_for_the_stop();
    log::Print(prepared.error().message());
    return 1;
  }
  auto& p = **prepared;
  PrintStartupBanner(p.listen_addr, p.version, p.features);
#ifdef TOLVEX_BUILD_TIME
  if (std::string(TOLVEX_BUILD_TIME).size() > 0) log::Printf("📦 Built: {}", TOLVEX_BUILD_TIME);
#endif
  log::Printf("✅ HTTP server ready in {} - listening on {}",
              FormatDuration(std::chrono::steady_clock::now() - p.started), p.listen_addr);
  handler = BuildServerHandler(p.router);
  body_readers = BuildServerOptions(p.router).body_reader;
  if (!gate->Serve()) wait_for_the_stop();
  if (auto err = server->Serve()) {
    log::Print(err.message());
    return 1;
  }
  return 1;
}

}  // namespace tolvex::server
