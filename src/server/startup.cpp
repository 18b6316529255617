#include "server/startup.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "events/bus.h"
#include "migrations/schema.h"
#include "platform/db_refusal.h"
#include "platform/folder_lock.h"
#include "platform/json.h"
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

// The answer to every request that arrives while start-up has not handed
// over to serving (the listener serves during a long step of start-up):
// 503, on /health with what start-up does (status "starting"), elsewhere
// with a word to try again once /health answers 200. Bodies are read and
// dropped.
class Starting {
 public:
  void Doing(std::string_view doing) {
    std::lock_guard<std::mutex> lk(mu_);
    doing_ = doing;
  }

  void Answer(http::ResponseWriter& w, http::Request& r) {
    std::string doing;
    {
      std::lock_guard<std::mutex> lk(mu_);
      doing = doing_;
    }
    json::OrderedJson j = json::OrderedJson::object();
    if (r.path == "/health") {
      j["status"] = "starting";
      j["uptime"] = Uptime();
      j["version"] = GetVersion();
      j["error"] = doing.empty() ? std::string("the server is starting") : doing;
    } else {
      j["error"] = doing.empty() ? std::string("the server is starting: try again once /health answers 200")
                                 : "the server is starting (" + doing + "): try again once /health answers 200";
    }
    json::SendJSON(w, 503, j);
  }

  // The reader of every body that arrives before the handler is in place:
  // one for all (it keeps nothing), by which such a request is known.
  static const std::shared_ptr<http::BodyReader>& Body() {
    static const auto& dropped = *new std::shared_ptr<http::BodyReader>(std::make_shared<Dropped>());  // never freed
    return dropped;
  }
  static bool TookBody(const http::Request& r) { return r.body_reader && r.body_reader == Body(); }

 private:
  struct Dropped : http::BodyReader {
    void Write(std::string_view) override {}
  };
  std::mutex mu_;
  std::string doing_;
};

// Takes the folder the database really is in for this server (the data
// folder is made first when it is not there yet: the lock file goes in it,
// or in the folder its app.db links into). A data folder that cannot be
// made is left to the database's open, which says why and ends the start.
Result<std::shared_ptr<proc::FolderLock>> LockDataFolder() {
  const std::string folder = migrations::DatabaseFolder();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) return std::shared_ptr<proc::FolderLock>();
  }
  auto lock = proc::FolderLock::Take(migrations::DatabasePath());
  if (!lock.ok()) {
    if (lock.error().Is(proc::ErrFolderHeld())) {
      return Error::WithCause(
          "cannot start: " + lock.error().message() + ": stop it first, or give this server a DATA_DIR of its own",
          lock.error());
    }
    return Error::Wrap("cannot start", lock.error());
  }
  return std::shared_ptr<proc::FolderLock>(std::move(*lock));
}

}  // namespace

StartupGate::StartupGate() { std::tie(stopping_, stop_) = Context::WithCancel(Context::Background()); }

void StartupGate::Made(std::shared_ptr<services::Services> state) {
  std::lock_guard<std::mutex> lk(mu_);
  state_ = std::move(state);
}

void StartupGate::Locked(std::shared_ptr<proc::FolderLock> lock) {
  std::lock_guard<std::mutex> lk(mu_);
  folder_lock_ = std::move(lock);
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

std::shared_ptr<services::Services> StartupGate::AwaitStartup() {
  std::shared_ptr<services::Services> state;
  {
    std::unique_lock<std::mutex> lk(mu_);
    stop_asked_ = true;
    // A long step under way (the check of the whole database file) ends.
    stop_();
    cv_.wait(lk, [&] { return halted_ || serving_; });
    state = state_;
  }
  if (state && !state->startup_work.WaitFor(kStopBudget)) {
    log::Print("⚠️  Start-up work in the background did not end in time; stopping beside it");
  }
  return state;
}

const Error& ErrStartupHalted() {
  static const Error e = Error::New("start-up halted: the server is stopping");
  return e;
}

Result<std::unique_ptr<PreparedServer>> Prepare(http::Server* listener, StartupGate* gate,
                                                std::function<void(std::string_view doing)> meanwhile) {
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
  // One server per database: two on one database would each take the
  // other's commits and checkpoints for another program's and refuse
  // writes. The database's folder is taken here, once DATA_DIR is known (the .env file
  // may set it) and before anything writes into it: the configuration file
  // is read (and written, when missing) only after the database opens, and
  // the port is bound next, so a second start on a taken folder ends having
  // opened only the lock file, with no port taken even for a moment.
  if (!go()) return ErrStartupHalted();
  {
    auto lock = LockDataFolder();
    if (!lock.ok()) return lock.error();
    prepared->folder_lock = *lock;
    if (gate) gate->Locked(*lock);
  }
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

  // Open the database and bring its schema up to date. Where the whole
  // file is to be checked first, which reads all of it, the listener
  // answers meanwhile, and a stop ends the check.
  if (!go()) return ErrStartupHalted();
  const bool checks_whole = listener && meanwhile && db::WholeCheckWanted(migrations::DatabasePath());
  if (checks_whole) meanwhile(kCheckingWhole);
  auto db = migrations::InitDB(gate ? gate->Stopping() : Context::Background());
  if (!db.ok()) return go() ? db.error() : ErrStartupHalted();
  if (checks_whole) meanwhile("");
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

void Stop(http::Server* server, services::Services* state) {
  const auto began = std::chrono::steady_clock::now();
  log::Print("🛑 Stopping...");
  if (server) {
    auto drained = server->Drain(kStopBudget, kCancelledRequestsGrace);
    if (drained.cancelled > 0) log::Printf("⚠️  {} request(s) did not finish in time", drained.cancelled);
  }
  // The work that follows the last replies (titles, summaries, compaction,
  // memory extraction) reads and writes the database and uses what the
  // capabilities hold: it ends before either goes.
  if (state && !state->follow_ups.Stop(kStopBudget)) log::Print("⚠️  Chat follow-ups did not stop in time");
  // A change saved from now on reaches no capability that stops.
  config::GetConfig().SetChangeListener({});
  // They stop in the reverse order of their start.
  auto cut_off = StopCapabilities(state ? StartOrder(state->capabilities) : services::CapabilityList{}, kStopBudget);
  for (const auto& name : cut_off) log::Printf("⚠️  {} did not stop in time", name);
  events::GetEventBus().FlushPersistence();
  if (auto db = migrations::GetDB()) db->Close();
  log::Printf("✅ Stopped in {}", FormatDuration(std::chrono::steady_clock::now() - began));
}

namespace {

// The listener of the program and what it answers with. Usually it serves
// only once start-up is done; where start-up serves it before (Prepare's
// `meanwhile`), every request that arrives before the handler is in place is
// answered 503 by Starting. The handler and the body readers are set once,
// in Ready, and nothing changes them afterwards.
class Listener {
 public:
  Listener() {
    http::ServerOptions opts;
    opts.body_reader = [this](const http::Request& head) -> std::shared_ptr<http::BodyReader> {
      if (!ready_.load(std::memory_order_acquire)) return Starting::Body();
      return body_readers_ ? body_readers_(head) : nullptr;
    };
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) {
          // A request is answered by the side that took its body.
          if (!ready_.load(std::memory_order_acquire) || Starting::TookBody(r)) {
            starting_.Answer(w, r);
            return;
          }
          handler_(w, r);
        },
        opts);
  }

  http::Server* server() { return server_.get(); }

  // Start-up serves before it is done: from now on requests are answered
  // 503, with what start-up does ("" once the long step is over).
  void Meanwhile(std::string_view doing) {
    starting_.Doing(doing);
    if (!early_.joinable()) early_ = std::thread([this] { early_end_ = server_->Serve(); });
  }

  // Start-up is done: requests from now on reach the routes.
  void Ready(const http::Router& router) {
    handler_ = BuildServerHandler(router);
    body_readers_ = BuildServerOptions(router).body_reader;
    ready_.store(true, std::memory_order_release);
  }

  // Serves until the listener fails, and returns why.
  Error Serve() {
    if (!early_.joinable()) return server_->Serve();
    early_.join();
    return early_end_;
  }

  // Start-up failed: serving that began during it ends.
  void Abandon() {
    if (!early_.joinable()) return;
    server_->Stop();
    early_.join();
  }

 private:
  std::unique_ptr<http::Server> server_;
  http::Handler handler_;
  http::BodyReaderFactory body_readers_;
  std::atomic<bool> ready_{false};
  Starting starting_;
  std::thread early_;  // serving that began during start-up
  Error early_end_;    // and how it ended
};

// An orderly stop first stops taking requests (new connections are refused,
// requests that arrive on open ones are answered 503) and lets those under
// way finish, then ends the follow-up work of the last replies, then ends
// what the capabilities started (peers are told we leave, child processes
// and browser sessions end), then commits what the database writer still
// holds (queued events, traces and spans) before the process ends. A request
// or capability that takes too long is cut off with the rest. A stop that
// comes during start-up begins once start-up has halted between two of its
// steps (StartupGate).
void StopOnSignal(const std::shared_ptr<Listener>& listener, const std::shared_ptr<StartupGate>& gate) {
  proc::HandleTerminationSignals([listener, gate] {
    std::shared_ptr<services::Services> state = gate->AwaitStartup();
    Stop(listener->server(), state.get());
  });
}

// Start-up halted for a stop: the stop ends the process once it is done.
[[noreturn]] void WaitForTheStop() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void AnnounceReady(const PreparedServer& p) {
  PrintStartupBanner(p.listen_addr, p.version, p.features);
#ifdef TOLVEX_BUILD_TIME
  if (std::string(TOLVEX_BUILD_TIME).size() > 0) log::Printf("📦 Built: {}", TOLVEX_BUILD_TIME);
#endif
  log::Printf("✅ HTTP server ready in {} - listening on {}",
              FormatDuration(std::chrono::steady_clock::now() - p.started), p.listen_addr);
}

}  // namespace

int Run() {
  proc::RaiseOpenFileLimit();
  // A peer that goes away while we write to it must cost only that write.
  proc::IgnoreBrokenPipes();
  auto listener = std::make_shared<Listener>();
  // A stop during start-up waits for it to halt between two steps.
  auto gate = std::make_shared<StartupGate>();
  // Before any thread starts (the listener starts none until it serves), so
  // that every thread leaves the signals to the stop.
  StopOnSignal(listener, gate);
  auto prepared =
      Prepare(listener->server(), gate.get(), [&listener](std::string_view doing) { listener->Meanwhile(doing); });
  if (!prepared.ok()) {
    if (prepared.error().Is(ErrStartupHalted())) WaitForTheStop();
    log::Print(prepared.error().message());
    listener->Abandon();
    return 1;
  }
  AnnounceReady(**prepared);
  listener->Ready((*prepared)->router);
  if (!gate->Serve()) WaitForTheStop();
  // Serving returns only when the listener fails.
  if (Error ended = listener->Serve()) log::Print(ended.message());
  return 1;
}

}  // namespace tolvex::server
