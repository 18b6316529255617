/*
 * Switches memory, the file store, discovery and telemetry on and off, at start-up or while the
 * server runs. The live objects sit in the shared ServerState; the run-time switches for
 * discovery, memory and files take turns on hooks_mu, while telemetry has a mutex of its own. The
 * file store and memory are joined by two callbacks that look up the memory manager when they run
 * instead of holding one, so either side can come and go separately. When discovery cannot be
 * created or started, the agent tools are registered all the same.
 */
#include "server/hooks.h"

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/telemetry.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "tools/tool.h"

namespace tolvex::server {

namespace {
std::string BoolText(bool b) { return b ? "true" : "false"; }
}  // namespace

// ---- file callbacks ---------------------------------------------------------------

services::FileManager::IngestionCallback MakeIngestHook(std::vector<std::string> types, bool startup_form) {
  // The list and the flag are captured by value, so the callback does not depend on its maker's
  // arguments. The memory manager is fetched on each call: while it is null the file is passed
  // over, and one installed later is picked up without wiring the callback again.
  return [types = std::move(types), startup_form](const std::string& file_id, const std::string& file_name,
                                                  const std::string& mime, const std::string& content) {
    auto mm = State().memory.Get();
    if (startup_form) {
      if (!mm) {
        log::Printf("[Ingest] ⏭️  Skipping {} - memory manager not ready", file_name);
        return;
      }
      log::Printf("[Ingest] Callback triggered for: {} (mime: {})", file_name, mime);
    } else {
      log::Printf("[Ingest] Callback triggered for: {} (mime: {})", file_name, mime);
      if (!mm) return;
    }
    const std::string* match = nullptr;
    // Entries are prefixes and the first hit wins: "text/" matches "text/plain". The comparison is
    // case-sensitive, and an empty list matches nothing, so the file is skipped.
    for (const auto& t : types) {
      if (std::string_view(mime).starts_with(t)) {
        match = &t;
        break;
      }
    }
    if (!match) {
      if (startup_form) {
        log::Printf("[Ingest] ⏭️  Skipping {} - mime {} not in ingest_types {}", file_name, mime, json::FormatListV(types));
      } else {
        log::Printf("[Ingest] ⏭️  Skipping {} - mime {} not in ingest_types", file_name, mime);
      }
      return;
    }
    if (startup_form) log::Printf("[Ingest] ✓ Mime type matched: {} -> {}", mime, *match);
    // On success the result is the number of chunks. A failure can only be logged, because the
    // callback returns nothing to the file store.
    Result<int> res = mm->IngestFile(file_id, file_name, mime, content);
    if (!res.ok()) {
      if (startup_form) {
        log::Printf("[Ingest] ⚠️ Failed to ingest file {}: {}", file_name, res.error().message());
      } else {
        log::Printf("[Ingest] ⚠️ Failed: {}", res.error().message());
      }
      return;
    }
    if (startup_form) {
      log::Printf("[Ingest] ✅ File ingested: {} ({} chunks)", file_name, *res);
    } else {
      log::Printf("[Ingest] ✅ Done: {} ({} chunks)", file_name, *res);
    }
  };
}

services::FileManager::DeletionCallback MakeDeleteHook() {
  return [](const std::string& file_id) {
    // Memories are looked up by the file's id, the same id the ingest hook hands to IngestFile.
    // With memory off nothing is deleted, and a count of zero leaves no log line.
    auto hooks = State().memory.Get();
    if (!hooks) return;
    auto res = hooks->DeleteMemoriesBySourceID(file_id);
    if (!res.ok()) {
      log::Printf("[Delete] ⚠️ Failed to delete memories for file {}: {}", file_id, res.error().message());
      return;
    }
    if (*res > 0) log::Printf("[Delete] ✅ Cleaned up {} memories for file: {}", *res, file_id);
  };
}

// ---- discovery ---------------------------------------------------------------------

namespace {
// Makes a client only when none is stored, so repeated calls keep the existing one. A
// configuration without an agents section gets a default-constructed section.
void EnsureAgentClient(const config::AgentConfig& cfg) {
  auto& st = State();
  if (st.agent_client.Get()) return;
  st.agent_client.Set(MakeAgentClient(cfg.agents ? *cfg.agents : config::AgentsConfig{}));
}
}  // namespace

Error UpdateDiscoveryService(bool enabled, const std::string& group) {
  auto& st = State();
  // Held for the whole switch, so two configuration changes cannot both find no service and create
  // one each. The mutex is recursive: the same thread may take it again in calls made from here.
  std::lock_guard<std::recursive_mutex> lk(st.hooks_mu);
  log::Printf("🔄 UpdateDiscoveryService called: enabled={}, group={}", BoolText(enabled), group);
  auto cfg = config::GetConfig().Get();
  if (enabled && !group.empty()) {
    log::Printf("🔄 Checking if discovery service needs to start (enabled={}, group={})", BoolText(enabled), group);
    auto d = st.discovery.Get();
    if (d && d->IsRunning()) {
      log::Print("ℹ️  Discovery service already running");
      return Error();
    }
    if (!d) {
      log::Print("🔧 Creating new discovery service...");
      auto made = NewDiscoveryService(DiscoveryArgsFor(cfg));
      if (!made.ok()) {
        log::Printf("❌ Failed to create discovery service: {}", made.error().message());
        log::Print("⚠️  Registering agent tools without discovery service...");
        // Nothing has been stored in st.discovery at this point, so the next enabling call tries
        // the creation again. The caller still gets the error, after the client and the tools are
        // in place.
        EnsureAgentClient(cfg);
        RegisterAgentTools();
        return made.error();
      }
      d = *made;
      st.discovery.Set(d);
      log::Printf("✅ Discovery service created (nil check: {})", BoolText(d == nullptr));
    }
    log::Printf("🔍 About to start discovery service (nil: {})", BoolText(d == nullptr));
    if (!d) {
      log::Print("⚠️  Discovery service is nil after creation, registering tools anyway...");
      EnsureAgentClient(cfg);
      RegisterAgentTools();
      return Error();
    }
    log::Print("🚀 Starting discovery service...");
    // After a failed start the service stays in st.discovery; a later enabling call then skips the
    // creation and only starts it again.
    if (auto err = d->Start()) {
      log::Printf("❌ Failed to start discovery service: {}", err.message());
      log::Print("⚠️  Registering agent tools despite discovery start failure...");
      EnsureAgentClient(cfg);
      RegisterAgentTools();
      return err;
    }
    log::Printf("✅ Discovery service started dynamically (group: {})", group);
    if (!st.agent_client.Get()) {
      log::Print("🔧 Creating agent client for dynamic agent communication...");
      EnsureAgentClient(cfg);
    }
    // Done for an existing client too: an earlier failed attempt may have made it before there was
    // a service to give it.
    if (auto client = st.agent_client.Get()) client->SetDiscoveryService(d);
    RegisterAgentTools();
    return Error();
  }
  // Reached when disabled, and also when enabled with an empty group. A stopped service stays
  // stored, and the enabling path above reuses it by calling Start again.
  log::Printf("🔄 Checking if discovery service needs to stop (enabled={}, group={})", BoolText(enabled), group);
  auto d = st.discovery.Get();
  if (d && d->IsRunning()) {
    log::Print("🛑 Stopping discovery service (agents disabled or no group)");
    if (auto err = d->Stop()) {
      log::Printf("❌ Error stopping discovery service: {}", err.message());
      return err;
    }
    log::Print("✅ Discovery service stopped successfully");
  } else {
    log::Print("ℹ️  Discovery service not running, nothing to stop");
  }
  return Error();
}

bool IsDiscoveryRunning() {
  auto d = State().discovery.Get();
  return d && d->IsRunning();
}

// ---- memory ------------------------------------------------------------------------

Error UpdateMemoryManager(bool enabled) {
  auto& st = State();
  std::lock_guard<std::recursive_mutex> lk(st.hooks_mu);
  auto cfg = config::GetConfig().Get();
  if (enabled) {
    // Without a memory section there is nothing to build, and that counts as success.
    if (!cfg.memory) return Error();
    if (auto running = st.memory.Get()) {
      // The running manager takes the changed settings from its next use on.
      running->UpdateSettings(*cfg.memory);
      return Error();
    }
    auto made = NewMemoryManager(st.db, *cfg.memory);
    if (!made.ok()) {
      // The slot holds null after a failure, so the callbacks find no manager and the next
      // enabling call builds one from the start.
      st.memory.Set(nullptr);
      return Error::Wrap("failed to initialize memory manager", made.error());
    }
    st.memory.Set(*made);
    log::Print("✅ Memory manager enabled dynamically");
    auto fm = st.file_manager.Get();
    if (fm && fm->IsEnabled()) {
      // Only ingestion depends on these two flags. The deletion callback below is wired either
      // way, so memories taken from a file earlier are still removed along with it.
      if (cfg.memory->enabled && cfg.memory->auto_ingest_files) {
        fm->SetIngestionCallback(MakeIngestHook(config::GetMemoryIngestTypes(*cfg.memory), false));
        log::Print("✅ File ingestion callback wired up for memory");
      }
      fm->SetDeletionCallback(MakeDeleteHook());
    }
    return Error();
  }
  if (st.memory.Get()) {
    // The slot is emptied before the callbacks are taken off: a callback that starts in between
    // finds no manager and returns early.
    st.memory.Set(nullptr);
    if (auto fm = st.file_manager.Get()) {
      fm->SetIngestionCallback(nullptr);
      fm->SetDeletionCallback(nullptr);
    }
    log::Print("✅ Memory manager disabled");
  }
  return Error();
}

// ---- file store ----------------------------------------------------------------------

Error UpdateFileSystem(bool enabled) {
  auto& st = State();
  std::lock_guard<std::recursive_mutex> lk(st.hooks_mu);
  auto cfg = config::GetConfig().Get();
  if (!enabled) {
    // The job was made over the file manager, so it is stopped before that manager is let go.
    if (auto job = st.cleanup_job.Get()) {
      job->Stop();
      st.cleanup_job.Set(nullptr);
    }
    if (st.file_manager.Get()) {
      st.file_manager.Set(nullptr);
      log::Print("✅ Filesystem disabled");
    }
    return Error();
  }
  if (st.file_manager.Get() || !cfg.filesystem || !st.file_store.make_manager) return Error();
  auto fm = st.file_store.make_manager(st.db, *cfg.filesystem);
  if (!fm) return Error();
  st.file_manager.Set(fm);
  if (cfg.filesystem->enabled) {
    st.file_tools_manager.Set(fm);
    // The file tools join the registry with the file store subsystem.
    auto mm = st.memory.Get();
    // Wired only when memory is already running. If memory is switched on later,
    // UpdateMemoryManager sets the callbacks on the manager stored above.
    if (mm && cfg.memory && cfg.memory->enabled && cfg.memory->auto_ingest_files) {
      fm->SetIngestionCallback(MakeIngestHook(config::GetMemoryIngestTypes(*cfg.memory), false));
    }
    if (mm) fm->SetDeletionCallback(MakeDeleteHook());
    if (!st.cleanup_job.Get() && st.file_store.make_cleanup_job) {
      if (auto job = st.file_store.make_cleanup_job(fm, std::chrono::hours(1))) {
        job->Start();
        st.cleanup_job.Set(job);
      }
    }
    log::Print("✅ Filesystem enabled dynamically");
  }
  return Error();
}

// ---- telemetry ------------------------------------------------------------------------

void StartTelemetry(events::EventBus& bus, const config::AgentConfig& cfg) {
  auto& st = State();
  std::lock_guard<std::mutex> lk(st.telemetry_mu);
  // A second start keeps the running forwarder with its old settings; new ones take effect only
  // after StopTelemetry.
  if (st.telemetry) {
    log::Print("📡 Telemetry already running");
    return;
  }
  if (!cfg.telemetry || cfg.telemetry->endpoint.empty()) {
    log::Print("⚠️  Telemetry endpoint not configured");
    return;
  }
  const auto& t = *cfg.telemetry;
  events::TelemetrySettings settings;
  settings.endpoint = t.endpoint;
  settings.api_key = t.api_key;
  settings.batch_size = static_cast<int>(t.batch_size);
  settings.flush_interval_sec = static_cast<int>(t.flush_interval);
  // A function rather than a value: each time it is called it reads the id from the current
  // configuration, so a changed id needs no restart.
  settings.agent_id = [] { return config::GetConfig().Snapshot()->id; };
  auto fwd = events::TelemetrySubscriber::New(settings);
  events::SubscriptionFilters filters;
  filters.categories = t.categories;
  // The handler given to the bus holds only a weak pointer, so the subscription does not keep the
  // forwarder alive. An event that arrives after the forwarder is gone is dropped.
  std::weak_ptr<events::TelemetrySubscriber> weak = fwd;
  auto sub = bus.SubscribeFunc(filters, [weak](const events::EventPtr& ev) {
    if (auto f = weak.lock()) f->OnEvent(ev);
  });
  if (!sub.ok()) {
    log::Printf("⚠️  Failed to subscribe telemetry: {}", sub.error().message());
    // The forwarder is not in st.telemetry yet, so StopTelemetry could not find it; it has to be
    // stopped here.
    fwd->Stop();
    return;
  }
  st.telemetry = fwd;
  st.telemetry_sub_id = *sub;
  log::Printf("📡 Telemetry started: endpoint={}", t.endpoint);
}

void StopTelemetry() {
  auto& st = State();
  std::shared_ptr<events::TelemetrySubscriber> fwd;
  {
    // The subscription is removed and the pointer taken out under the lock. A second stop running
    // at the same time then finds null and returns, so Stop is called once per forwarder.
    std::lock_guard<std::mutex> lk(st.telemetry_mu);
    if (!st.telemetry) return;
    if (!st.telemetry_sub_id.empty()) {
      (void)events::GetEventBus().UnsubscribeFunc(st.telemetry_sub_id);
      st.telemetry_sub_id.clear();
    }
    fwd = std::move(st.telemetry);
    st.telemetry.reset();
  }
  // Called after the lock is released, so a slow Stop does not hold up others waiting for
  // telemetry_mu.
  fwd->Stop();
  log::Print("📡 Telemetry stopped");
}

Error UpdateTelemetry(bool enabled) {
  if (!enabled) {
    StopTelemetry();
    return Error();
  }
  StartTelemetry(events::GetEventBus(), config::GetConfig().Get());
  return Error();
}

// ---- agent network -------------------------------------------------------------------------

std::shared_ptr<services::AgentClient> MakeAgentClient(const config::AgentsConfig& section) {
  auto& st = State();
  // An installed factory takes precedence, and its result is handed on unchecked, null included.
  if (st.agent_client_factory) return st.agent_client_factory(section);
  return std::make_shared<AgentClient>(section);
}

void RegisterAgentTools() {
  if (auto fn = State().register_agent_tools) fn();
}

// ---- start-up steps of memory and the file store ------------------------------------------

void StartMemory(ServerState& st, const config::AgentConfig& cfg) {
  if (!cfg.memory || !cfg.memory->enabled) return;
  auto t0 = std::chrono::steady_clock::now();
  auto mm = NewMemoryManager(st.db, *cfg.memory);
  if (!mm.ok()) {
    // Memory is optional at start-up: a failure is logged, the slot stays null and the caller is
    // not told. The start-up ingest hook then reports each file as skipped.
    st.memory.Set(nullptr);
    log::Printf("⚠️  Memory init failed: {}", mm.error().message());
    return;
  }
  st.memory.Set(*mm);
  log::Printf("⏱️  Memory initialized in {}", FormatDuration(std::chrono::steady_clock::now() - t0));
}

void StartFileStore(ServerState& st, const config::AgentConfig& cfg) {
  if (!cfg.filesystem || !st.file_store.make_manager) return;
  auto fm = st.file_store.make_manager(st.db, *cfg.filesystem);
  if (!fm) return;
  st.file_manager.Set(fm);
  // A disabled store still has its manager in file_manager, but gets no tools manager, callbacks
  // or clean-up job.
  if (!cfg.filesystem->enabled) return;
  st.file_tools_manager.Set(fm);
  if (config::IsMemoryAutoIngestEnabled(cfg.memory)) {
    fm->SetIngestionCallback(MakeIngestHook(config::GetMemoryIngestTypes(*cfg.memory), true));
  }
  // Unlike UpdateFileSystem, this does not ask whether memory is running. The hook checks that
  // itself when a file is deleted.
  fm->SetDeletionCallback(MakeDeleteHook());
  if (st.file_store.make_cleanup_job) {
    if (auto job = st.file_store.make_cleanup_job(fm, std::chrono::hours(1))) {
      job->Start();
      st.cleanup_job.Set(job);
    }
  }
}

}  // namespace tolvex::server
