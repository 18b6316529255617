#include "filesystem/capability.h"

#include <nlohmann/json.hpp>

#include "filesystem/routes.h"
#include "filesystem/tools.h"
#include "platform/log.h"
#include "services/chat.h"
#include "services/services.h"
#include "tools/tool.h"

namespace tolvex::filesystem {

Result<std::vector<stream::ContentBlock>> FileStoreService::ProcessContentBlocks(
    const std::vector<stream::ContentBlock>& blocks, const std::string& thread_id, const std::string& message_id,
    const std::string& source) {
  return fm_->ProcessContentBlocks(blocks, thread_id, message_id, source);
}

Result<std::vector<stream::ContentBlock>> FileStoreService::ExpandFileReferences(
    const std::vector<stream::ContentBlock>& blocks) {
  return fm_->ExpandFileReferences(blocks);
}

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
    json::Json walked = fm_->ExtractImagesFromToolResult(*result, thread_id, tool_name, &ids);
    if (out_result) *out_result = ids.empty() ? result : stream::MakeJson(std::move(walked));
  } catch (const std::exception& e) {
    if (out_result) *out_result = result;
    if (file_ids) file_ids->clear();
    return Error::New(std::string("failed to extract media: ") + e.what());
  }
  if (file_ids) *file_ids = std::move(ids);
  return Error();
}

std::shared_ptr<FileManager> Unwrap(const std::shared_ptr<services::FileManager>& fm) {
  auto svc = std::dynamic_pointer_cast<FileStoreService>(fm);
  return svc ? svc->manager() : nullptr;
}

std::shared_ptr<services::FileManager> MakeFileManagerService(std::shared_ptr<db::Database> db) {
  return std::make_shared<FileStoreService>(std::make_shared<FileManager>(std::move(db)));
}

namespace {
std::mutex g_timing_mu;
std::chrono::nanoseconds g_first_delay{0}, g_interval{0};
}  // namespace

void SetCleanupTimingForTesting(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds interval) {
  std::lock_guard<std::mutex> lk(g_timing_mu);
  g_first_delay = first_delay;
  g_interval = interval;
}

std::shared_ptr<services::CleanupJob> MakeCleanupJobService(std::shared_ptr<services::FileManager> fm,
                                                            std::chrono::nanoseconds interval) {
  auto m = Unwrap(fm);
  if (!m) return nullptr;
  std::chrono::nanoseconds first = std::chrono::minutes(5);
  {
    std::lock_guard<std::mutex> lk(g_timing_mu);
    if (g_first_delay.count() > 0) first = g_first_delay;
    if (g_interval.count() > 0) interval = g_interval;
  }
  return std::make_shared<CleanupJobService>(std::make_shared<CleanupJob>(std::move(m), interval, first));
}

namespace {

class FilesCapability : public services::Capability {
 public:
  std::string Name() const override { return "files"; }

  void Provide(services::Services& s) override {
    s_ = &s;
    s.file_store.make_manager = [](std::shared_ptr<db::Database> db, const config::FileSystemConfig&) {
      return MakeFileManagerService(std::move(db));
    };
    s.file_store.make_cleanup_job = MakeCleanupJobService;
    // Switching the store on at run time also registers the file tools over
    // the manager the hook handed them.
    auto prev = s.hooks.filesystem;
    s.hooks.filesystem = [prev, this](bool enabled) -> Error {
      Error err = prev ? prev(enabled) : Error();
      if (enabled) RegisterTools();
      return err;
    };
  }

  void Start(services::Services& s) override {
    s_ = &s;
    RegisterTools();
  }

  void RegisterRoutes(http::Router& router, services::Services& s) override {
    if (!s.file_manager.Get()) return;
    auto* sp = &s;
    filesystem::RegisterRoutes(router, [sp] { return Unwrap(sp->file_manager.Get()); });
  }

  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    f.files = cfg->filesystem && cfg->filesystem->enabled;
  }

  // A chat's uploads, file references and tool-result files go to the
  // process-wide store as it is when each is handled.
  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) override {
    if (services::Services* sp = setup.services) out.file_store = [sp] { return sp->file_manager.Get(); };
  }

  void Stop() override {
    if (!s_) return;
    if (auto job = s_->cleanup_job.Get()) job->Stop();
  }

 private:
  void RegisterTools() {
    if (!s_ || !s_->file_tools_manager.Get()) return;
    auto* sp = s_;
    RegisterFilesystemTools(config::GetConfig().Snapshot()->filesystem, tools::DefaultRegistry(),
                            [sp] { return Unwrap(sp->file_tools_manager.Get()); });
  }

  services::Services* s_ = nullptr;
};

}  // namespace

std::shared_ptr<services::Capability> MakeFilesCapability() { return std::make_shared<FilesCapability>(); }

}  // namespace tolvex::filesystem
