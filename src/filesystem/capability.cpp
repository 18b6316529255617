/*
 * Connects the file store to the configuration, the HTTP routes, the tool registry and the chats.
 * Start remembers the services and builds the first FileManager; Reconfigure later creates, equips
 * or withdraws a manager as the configuration changes, and does nothing before Start. The manager,
 * the manager used by the tools and the cleanup job are shared state under mu_, read through small
 * getters. Routes, tools and guest chats get a function that looks the manager up instead of the
 * manager itself, so they follow a switch made at run time.
 */
#include "filesystem/capability.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "filesystem/routes.h"
#include "filesystem/section/section.h"
#include "filesystem/tools.h"
#include "memory/section/section.h"
#include "platform/log.h"
#include "services/chat.h"
#include "services/file_memory.h"
#include "services/services.h"
#include "tools/tool.h"

namespace tolvex::filesystem {

Result<std::vector<stream::ContentBlock>> FileStoreService::ProcessContentBlocks(
    const std::vector<stream::ContentBlock>& blocks, const std::string& thread_id, const std::string& message_id,
    const std::string& source) {
  // For a guest, a refusal for the guest bound is returned as the error in place of the blocks.
  // Any other outcome, and every outcome for a non-guest, is whatever the call returned.
  Error refused;
  auto out = fm_->ProcessContentBlocks(blocks, thread_id, message_id, source, {guest_, &refused});
  if (guest_ && refused.Is(ErrGuestBound())) return refused;
  return out;
}

Result<std::vector<stream::ContentBlock>> FileStoreService::ExpandFileReferences(
    const std::vector<stream::ContentBlock>& blocks) {
  return fm_->ExpandFileReferences(blocks);
}

// Both out parameters are optional and are set on every way out. On a null result, a refusal or an
// exception the caller gets its own result pointer back and an empty id list, so it can carry on
// with the unchanged result.
Error FileStoreService::ExtractImagesFromToolResult(const stream::JsonPtr& result, const std::string& thread_id,
                                                    const std::string& tool_name, stream::JsonPtr* out_result,
                                                    std::vector<std::string>* file_ids) {
  std::vector<std::string> ids;
  if (!result) {
    if (out_result) *out_result = result;
    if (file_ids) file_ids->clear();
    return Error();
  }
  try {
    Error refused;
    json::Json walked = fm_->ExtractImagesFromToolResult(*result, thread_id, tool_name, &ids, {guest_, &refused});
    if (guest_ && refused.Is(ErrGuestBound())) {
      if (out_result) *out_result = result;
      if (file_ids) file_ids->clear();
      return refused;
    }
    // With no file ids found, the original pointer is handed back and the walked copy is dropped.
    if (out_result) *out_result = ids.empty() ? result : stream::MakeJson(std::move(walked));
  } catch (const std::exception& e) {
    if (out_result) *out_result = result;
    if (file_ids) file_ids->clear();
    return Error::New(std::string("failed to extract media: ") + e.what());
  }
  if (file_ids) *file_ids = std::move(ids);
  return Error();
}

namespace {
std::mutex g_timing_mu;
std::chrono::nanoseconds g_first_delay{0}, g_interval{0};
}  // namespace

// Read only when a job is created, so it must be called before the store starts one. Zero or less
// for either value keeps that default.
void SetCleanupTimingForTesting(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds interval) {
  std::lock_guard<std::mutex> lk(g_timing_mu);
  g_first_delay = first_delay;
  g_interval = interval;
}

namespace {

// By default the first run comes after 5 minutes and later ones an hour apart; each value can be
// overridden separately.
std::shared_ptr<CleanupJob> NewHourlyJob(std::shared_ptr<FileManager> fm) {
  std::chrono::nanoseconds first = std::chrono::minutes(5);
  std::chrono::nanoseconds interval = std::chrono::hours(1);
  {
    std::lock_guard<std::mutex> lk(g_timing_mu);
    if (g_first_delay.count() > 0) first = g_first_delay;
    if (g_interval.count() > 0) interval = g_interval;
  }
  return std::make_shared<CleanupJob>(std::move(fm), interval, first);
}

bool StoreOn(const config::AgentConfig& c) {
  return c.section<filesystem::FileSystemConfig>() && c.section<filesystem::FileSystemConfig>()->enabled;
}

// While the store is on, a chat is offered the file tools it does not have
// yet, as the task tools come with tasks (`llm.tools` need not name them).
void AddFileTools(services::ChatTools& t) {
  if (!StoreOn(t.cfg)) return;
  for (const char* name : {"list_files", "get_file", "delete_file", "search_files"}) {
    // A tool the chat already has keeps its definition and is not offered twice.
    if (std::any_of(t.defs.begin(), t.defs.end(), [&](const tools::ToolDefinition& d) { return d.name == name; }))
      continue;
    auto tool = tools::GetTool(name);
    // A name missing from the registry is left out without an error.
    if (tool.ok()) t.defs.push_back(tools::DefinitionOf(**tool));
  }
}

}  // namespace

void FilesystemCapability::SetManager(std::shared_ptr<FileManager> fm) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    manager_ = fm;
  }
  // s_ is null until Start has run. The service is published after mu_ is released, and a null
  // manager withdraws it, so chats that ask for the file store then get none.
  if (s_) s_->file_store.Set(fm ? std::make_shared<FileStoreService>(fm) : nullptr);
}

void FilesystemCapability::StartJob(const std::shared_ptr<FileManager>& fm) {
  auto job = NewHourlyJob(fm);
  job->Start();
  std::lock_guard<std::mutex> lk(mu_);
  job_ = job;
}

void FilesystemCapability::Start(services::Services& s) {
  s_ = &s;
  auto cfg = config::GetConfig().Get();
  if (cfg.section<filesystem::FileSystemConfig>()) {
    auto fm = std::make_shared<FileManager>(s.db);
    SetManager(fm);
    // A section that is present but off still gets a manager for the routes, but no tools,
    // callbacks or cleanup job.
    if (cfg.section<filesystem::FileSystemConfig>()->enabled) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        tools_manager_ = fm;
      }
      if (memory::IsMemoryAutoIngestEnabled(cfg.section<memory::MemoryConfig>())) {
        fm->SetIngestionCallback(services::MakeIngestHook(
            s.memory, memory::GetMemoryIngestTypes(*cfg.section<memory::MemoryConfig>()), true));
      }
      fm->SetDeletionCallback(services::MakeDeleteHook(s.memory));
      StartJob(fm);
    }
  }
  // Does nothing unless tools_manager_ was set above.
  RegisterFileTools();
}

void FilesystemCapability::Reconfigure(const services::ConfigChange& change) {
  if (!s_) return;
  const config::AgentConfig& after = change.after;
  if (!StoreOn(after)) {
    // The switch acts when it changed, and when given even with the value
    // it had.
    if (!change.given.Has("filesystem") && !StoreOn(change.before)) return;
    std::shared_ptr<CleanupJob> job;
    std::shared_ptr<FileManager> fm;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Taken out under the lock but stopped after it, so the getters are not held up while Stop
      // runs. With job_ empty, switching the store on again starts a new job.
      job = std::move(job_);
      job_.reset();
      fm = manager_;
    }
    if (job) job->Stop();
    if (fm) {
      SetManager(nullptr);
      log::Print("✅ Filesystem disabled");
    }
    return;
  }
  // The store is on: what runs follows it, whoever switched it on and
  // whatever start-up made (a manager made from a section that was off gets
  // its tools, callbacks and expiry job now).
  std::shared_ptr<FileManager> fm = Manager();
  const bool made = !fm;
  if (made) {
    fm = std::make_shared<FileManager>(s_->db);
    SetManager(fm);
  }
  bool tools_new = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // True for a manager just made and for one left by start-up with the section off. A later
    // change while the store stays on finds the same pointer, so the tools are not registered
    // again.
    tools_new = tools_manager_ != fm;
    tools_manager_ = fm;
  }
  // Memory's callbacks follow memory as it is now (its capability acted on
  // this change before).
  auto mm = s_->memory.Get();
  // Set on every change, not just the first: a null callback removes the earlier one when memory
  // or its auto-ingest has gone off.
  fm->SetIngestionCallback(
      mm && memory::IsMemoryAutoIngestEnabled(after.section<memory::MemoryConfig>())
          ? services::MakeIngestHook(s_->memory, memory::GetMemoryIngestTypes(*after.section<memory::MemoryConfig>()),
                                     false)
          : nullptr);
  fm->SetDeletionCallback(mm ? services::MakeDeleteHook(s_->memory) : nullptr);
  // A job already there is kept, so repeated changes do not pile up jobs.
  if (!Job()) StartJob(fm);
  if (made || tools_new) log::Print("✅ Filesystem enabled dynamically");
  // The file tools join the registry with the store.
  if (tools_new) RegisterFileTools();
}

void FilesystemCapability::RegisterRoutes(http::Router& router, services::Services& s) {
  // Served whether or not the store is on: while it is off they answer so.
  std::weak_ptr<FilesystemCapability> weak = weak_from_this();
  filesystem::RegisterRoutes(
      router,
      [weak]() -> std::shared_ptr<FileManager> {
        auto self = weak.lock();
        return self ? self->Manager() : nullptr;
      },
      s.refused_requests);
}

void FilesystemCapability::Features(services::FeatureFlags& f, services::Services&) {
  auto cfg = config::GetConfig().Snapshot();
  // Reports the configured switch, not whether a manager exists, since a section that is off can
  // have one too.
  f.Set("Files", cfg->section<filesystem::FileSystemConfig>() && cfg->section<filesystem::FileSystemConfig>()->enabled);
}

void FilesystemCapability::Stop() {
  // Stop is called on a copy of the pointer, outside mu_; the manager stays published.
  if (auto job = Job()) job->Stop();
}

std::shared_ptr<FileManager> FilesystemCapability::Manager() const {
  std::lock_guard<std::mutex> lk(mu_);
  // The returned copy keeps the manager alive for the caller even if Reconfigure replaces it
  // meanwhile.
  return manager_;
}
std::shared_ptr<FileManager> FilesystemCapability::ToolsManager() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tools_manager_;
}
std::shared_ptr<CleanupJob> FilesystemCapability::Job() const {
  std::lock_guard<std::mutex> lk(mu_);
  return job_;
}

void FilesystemCapability::RegisterFileTools() {
  // Until the store has been on once there is no manager for tools, and nothing is registered.
  if (!ToolsManager()) return;
  std::weak_ptr<FilesystemCapability> weak = weak_from_this();
  RegisterFilesystemTools(config::GetConfig().Snapshot()->section<filesystem::FileSystemConfig>(),
                          tools::DefaultRegistry(), [weak]() -> std::shared_ptr<FileManager> {
                            auto self = weak.lock();
                            return self ? self->ToolsManager() : nullptr;
                          });
}

// Must be owned by a shared_ptr: weak_from_this on any other object gives an empty pointer, and
// routes and tools would never find a manager.
std::shared_ptr<FilesystemCapability> MakeFilesystemCapability() { return std::make_shared<FilesystemCapability>(); }

void FilesystemCapability::ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) {
  out.tools.emplace_back(services::ToolGroup::kCapability, AddFileTools);
  if (setup.guest) {
    // What a guest's chat stores carries the guest mark.
    std::weak_ptr<FilesystemCapability> weak = weak_from_this();
    out.file_store = [weak]() -> std::shared_ptr<services::FileStore> {
      auto self = weak.lock();
      std::shared_ptr<FileManager> fm = self ? self->Manager() : nullptr;
      // Built anew on each call around the current manager; the true makes it the guest form,
      // which turns a guest bound refusal into an error. Null when no manager is set.
      return fm ? std::make_shared<FileStoreService>(std::move(fm), true) : nullptr;
    };
    return;
  }
  // Other chats share the service published by SetManager, asked for at each call. The raw pointer
  // requires the services to outlive this function; without services file_store is left as it was.
  if (services::Services* sp = setup.services) out.file_store = [sp] { return sp->file_store.Get(); };
}

}  // namespace tolvex::filesystem
