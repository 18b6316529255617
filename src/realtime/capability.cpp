/*
 * Ties one RealtimeServer to the life of the host program. Start builds it from the shared
 * services, RegisterRoutes hands it to the HTTP handlers, and Stop shuts it down. The server
 * pointer and the stop flag share one mutex, so start-up and a stop on another thread can come in
 * either order. Whether voice is shown as a feature or named in the chat prompt is decided from
 * the configuration at the time of asking.
 */
#include "realtime/capability.h"

#include <mutex>

#include "events/bus.h"
#include "mcp/section/section.h"
#include "platform/http.h"
#include "realtime/section/section.h"
#include "realtime/server.h"
#include "services/chat.h"
#include "services/services.h"

namespace tolvex::realtime {

namespace {

class RealtimeCapability final : public services::Capability {
 public:
  std::string Name() const override { return "realtime"; }
  std::vector<services::BannerFlag> BannerFlags() const override { return {{"COMMUNICATION", 7, "Voice"}}; }
  // The `realtime` section.
  std::vector<const config::SectionDecl*> ConfigSections() const override { return {&RealtimeConfig::Section()}; }

  void Start(services::Services& s) override {
    ServerOptions o;
    o.db = s.db;
    // The server gets a pointer into s, so s must stay alive as long as the server uses it.
    o.refused_requests = &s.refused_requests;
    o.saver = s.message_saver;
    o.bus = &events::GetEventBus();
    o.chat = services::NewLoopbackChatCaller();
    if (s.mcp_tools) {
      services::MCPToolLister lister = s.mcp_tools;
      // The lister is captured by value, so this function does not depend on s later. Each
      // definition takes the name of its list entry, which replaces the name inside the
      // definition.
      o.mcp_tools = [lister](const mcp::MCPConfig& mcp) {
        std::vector<tools::ToolDefinition> defs;
        for (auto& t : lister(mcp)) {
          tools::ToolDefinition d = t.definition;
          d.name = t.name;
          defs.push_back(std::move(d));
        }
        return defs;
      };
    }
    auto server = std::make_shared<RealtimeServer>(std::move(o));
    bool stopped = false;
    {
      // Storing the server and reading stopped_ under one lock leaves no gap: either Stop finds
      // the server, or this call sees the flag. A second Start keeps the first server and drops
      // its own.
      std::lock_guard lk(mu_);
      if (server_) return;
      server_ = server;
      stopped = stopped_;
    }
    // A stop signal during start-up stops the capability on another thread,
    // maybe before it started: what starts after the stop is stopped too.
    if (stopped) server->Stop();
  }

  void RegisterRoutes(http::Router& router, services::Services& s) override {
    std::shared_ptr<RealtimeServer> server = Server();
    // Routes need a server to bind to, so one is started here if Start has not run yet.
    if (!server) {
      Start(s);
      server = Server();
    }
    // The handler holds its own shared_ptr, which keeps the server alive as long as the route
    // exists.
    router.Handle("/voice", [server](http::ResponseWriter& w, http::Request& r) { server->HandleWebSocket(w, r); });
    router.Handle("/realtime/sessions", server->HandleSessions());
    // The voice page, from the working directory's web folder.
    router.Handle("/voice.html",
                  [](http::ResponseWriter& w, http::Request& r) { http::ServeFile(w, r, "web/voice.html"); });
  }

  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    f.Set("Voice", cfg->section<realtime::RealtimeConfig>() && cfg->section<realtime::RealtimeConfig>()->enabled);
  }

  // The voice endpoint in the agent's identity (given only to owners, as
  // the identity is).
  void ContributeToChat(const services::ChatSetup&, services::ChatContribution& out) override {
    // An empty string is returned when there is no public URL, no realtime section, or voice is
    // disabled.
    out.sections.push_back({services::PromptPlace::kVoice, false, [](const services::PromptReader& r) {
                              if (r.cfg.public_url.empty() || !r.cfg.section<realtime::RealtimeConfig>() ||
                                  !r.cfg.section<realtime::RealtimeConfig>()->enabled) {
                                return std::string();
                              }
                              return "\n- Voice endpoint: " + r.cfg.public_url + "/voice (WebSocket, real-time audio)";
                            }});
  }

  void Stop() override {
    std::shared_ptr<RealtimeServer> server;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      server = server_;
    }
    // Called after the lock is released, so a slow shutdown does not block Server() or Start.
    if (server) server->Stop();
  }

 private:
  std::shared_ptr<RealtimeServer> Server() {
    std::lock_guard lk(mu_);
    return server_;
  }

  // Start runs on the main thread while a stop signal's Stop may run on
  // another.
  std::mutex mu_;
  std::shared_ptr<RealtimeServer> server_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<services::Capability> MakeRealtimeCapability() { return std::make_shared<RealtimeCapability>(); }

}  // namespace tolvex::realtime
