// Start-up of the agent server: environment, database, event bus,
// configuration, providers, tools, capabilities, routes, banner, listener.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "server/banner.h"
#include "services/services.h"

namespace tolvex::proc {
class FolderLock;
}

namespace tolvex::server {

// Start-up and an orderly stop that comes while it runs. Start-up runs in
// steps on its own thread; the stop signal is handled on another. A stop
// that ran beside a step would close the database under it, and what the
// step starts after that would never be stopped (a registry entry left
// behind). So a stop asked during start-up waits: start-up ends the step
// under way, starts nothing more and halts, and only then does the stop
// begin ("🛑 Stopping..."), stop what was started and close the database,
// last. Once start-up has handed over to serving, a stop begins at once.
// A step that may take minutes (the check of the whole database file) does
// not make the stop wait: it watches Stopping() and ends early.
// The part of the capabilities' start-up that runs in the background
// (Services::startup_work: MCP servers, the scheduler) is let end first
// too, for at most a stop's budget; new such work is refused from then on.
// It is told of the stop as the wait begins (Background::Stopping): what it
// has not finished (a connection under way) it gives up, and it logs no
// success or count of it, so that no start-up line comes after
// "🛑 Stopping..." and none claims what did not happen.
class StartupGate {
 public:
  StartupGate();
  // Start-up: the state it makes, kept alive for the stop (the capabilities
  // use it while they stop, also after a start-up that halted).
  void Made(std::shared_ptr<services::Services> state);
  // Start-up: the lock of the data folder, kept as long as the gate (the
  // process's life): a stop during start-up closes the database after
  // start-up has let go of what it made, still with the folder locked.
  void Locked(std::shared_ptr<proc::FolderLock> lock);
  // Start-up, between two steps: true to go on; false once a stop was
  // asked (start-up halts: from then on it starts nothing).
  bool Go();
  // Start-up is done and serves from now on; false (start-up halts) when a
  // stop was asked first.
  bool Serve();
  // The stop: asks start-up to halt and waits until it has halted, or
  // serves, and then for the capabilities' start-up work. Returns what
  // start-up made (null when it made nothing yet), for the stop.
  std::shared_ptr<services::Services> AwaitStartup();
  // Done once a stop was asked: a long step of start-up ends early on it.
  const Context& Stopping() const { return stopping_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_asked_ = false, halted_ = false, serving_ = false;
  std::shared_ptr<services::Services> state_;
  std::shared_ptr<proc::FolderLock> folder_lock_;
  Context stopping_;
  CancelFunc stop_;
};

// The error of a start-up that halted for a stop (its cause).
const Error& ErrStartupHalted();

struct PreparedServer {
  // The data folder, this server's alone while this is held: a second
  // start on the folder is refused (see Prepare). Let go as the value goes.
  std::shared_ptr<proc::FolderLock> folder_lock;
  // What start-up made: the services and the capability list.
  std::shared_ptr<services::Services> state;
  http::Router router;
  std::string listen_addr;  // ":" + PORT
  bool listening = false;   // the listener handed to Prepare is bound
  std::string version;
  FeatureStates features;
  std::chrono::steady_clock::time_point started;
};

// Start-up up to and including the route table (no banner, no listener).
// An error is a failure that ends the process (the database, or capability
// declarations that clash: services::CheckCapabilities).
//
// One server per database: once the environment is loaded, before the
// port is bound and before anything is written into the folder, start-up
// takes the lock of the folder the database really is in (DATA_DIR, else
// the working directory, made when missing; with the links to app.db
// followed) and keeps it in `folder_lock`. A folder another server holds
// ends the start with "cannot start: another server (pid 1234) serves the
// folder ...", having opened at most the lock file there: no port, no
// database, no configuration file.
//
// When a listener is given, it is bound on all interfaces right after the
// folder is locked, before anything else starts: a port that cannot be
// bound fails start-up ("cannot serve HTTP: listen tcp ..."). With PORT "0"
// (any free port) PORT is then set to the port it got, so that the banner,
// self-calls and peers all see the real port. `listening` says it is bound.
//
// With a `gate`, start-up hands it the state it makes as soon as it exists
// (a stop from then on stops what start-up made of it), asks it between its
// steps (also between the capabilities' starts) and halts once a stop was
// asked: the error's cause is then ErrStartupHalted(). A stop during the
// check of the whole database file ends the check (it counts as not passed:
// the next start checks again).
//
// `meanwhile`, when given with a listener, is called before a step that may
// take minutes, with what the step does (the check of the whole database
// file: kCheckingWhole), and with "" once it is over: from the first call
// on, the caller serves the listener and answers every request 503 (/health
// with what start-up does) until start-up is done, so that a probe learns
// why the server is not ready yet instead of meeting a port that takes no
// request.
Result<std::unique_ptr<PreparedServer>> Prepare(http::Server* listener = nullptr, StartupGate* gate = nullptr,
                                                std::function<void(std::string_view doing)> meanwhile = nullptr);

// What start-up does while the database file is checked whole (/health
// gives it).
inline constexpr const char* kCheckingWhole =
    "the database file is being checked whole before it is served (the last server that had it open asked for "
    "it); the server serves once the check has passed";

// The orderly stop (SIGTERM, SIGINT) of the server that start-up made
// (`state`): the listener drains (new requests are refused, those under way
// finish or are cancelled), the follow-up work of the last chats ends, the
// capabilities stop in the reverse order of their start, and the database
// commits what it holds and closes. Nothing writes to the database
// afterwards. `server` and `state` may be null.
void Stop(http::Server* server, services::Services* state);

// The whole start-up, then serves until the listener fails. Returns the
// process exit status (1 on a failure that ends the process).
int Run();

}  // namespace tolvex::server
