// The file store as a capability of the server.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "filesystem/cleanup_job.h"
#include "filesystem/manager.h"
#include "filesystem/section/section.h"
#include "services/capability.h"
#include "services/files.h"

namespace tolvex::filesystem {

// The server's view of one manager (the engine's file processor and the
// calls of the chat server and memory). One made for a guest's chat stores
// every file with the guest mark, and fails where the store refused a file
// because guests' files reached their bound (ErrGuestBound: a guest's
// upload or tool then fails with the store's error); any other refusal
// keeps the data of the refused file in place, as for an owner.
class FileStoreService : public services::FileStore {
 public:
  explicit FileStoreService(std::shared_ptr<filesystem::FileManager> fm, bool guest = false)
      : fm_(std::move(fm)), guest_(guest) {}
  const std::shared_ptr<filesystem::FileManager>& manager() const { return fm_; }

  bool IsEnabled() const override { return fm_->IsEnabled(); }
  Result<std::vector<stream::ContentBlock>> ProcessContentBlocks(const std::vector<stream::ContentBlock>& blocks,
                                                                 const std::string& thread_id,
                                                                 const std::string& message_id,
                                                                 const std::string& source) override;
  Result<std::vector<stream::ContentBlock>> ExpandFileReferences(
      const std::vector<stream::ContentBlock>& blocks) override;
  Error ExtractImagesFromToolResult(const stream::JsonPtr& result, const std::string& thread_id,
                                    const std::string& tool_name, stream::JsonPtr* out_result,
                                    std::vector<std::string>* file_ids) override;
  void SetIngestionCallback(IngestionCallback cb) override { fm_->SetIngestionCallback(std::move(cb)); }
  void SetDeletionCallback(DeletionCallback cb) override { fm_->SetDeletionCallback(std::move(cb)); }
  Error Delete(const Context& ctx, const std::string& file_id) override { return fm_->Delete(ctx, file_id); }

 private:
  std::shared_ptr<filesystem::FileManager> fm_;
  bool guest_ = false;
};

// The file store's whole life: the manager made at start-up or when a
// configuration change switches the store on, the file tools over the
// manager they were given, the hourly expiry job, the callbacks that hand
// stored and deleted files to long-term memory, the file routes and the
// banner flag. The manager is offered to the others as
// services::Services::file_store.
class FilesystemCapability : public services::Capability, public std::enable_shared_from_this<FilesystemCapability> {
 public:
  std::string Name() const override { return "filesystem"; }
  // After memory: its hooks reach memory.
  services::Places Order() const override { return {.start = 30, .reconfigure = 20}; }
  std::vector<services::BannerFlag> BannerFlags() const override { return {{"CORE FEATURES", 2, "Files"}}; }
  // The `filesystem` section.
  std::vector<const config::SectionDecl*> ConfigSections() const override { return {&FileSystemConfig::Section()}; }
  void Provide(services::Services& s) override { s_ = &s; }
  void Start(services::Services& s) override;
  // A file's content and download links work without the key.
  void RegisterRoutes(http::Router& router, services::Services& s) override;
  void Features(services::FeatureFlags& f, services::Services& s) override;
  // Switching `filesystem.enabled` off stops the expiry job and drops the
  // manager (the file tools stay registered and keep theirs); switching it
  // on makes a manager when none exists, and with the section on gives it
  // the tools, the memory callbacks and an expiry job.
  void Reconfigure(const services::ConfigChange& change) override;
  // A chat's uploads, file references and tool-result files go to the
  // process-wide store as it is when each is handled.
  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) override;
  void Stop() override;

  // The current manager (null while the store is off), the one the file
  // tools were given, and the expiry job.
  std::shared_ptr<FileManager> Manager() const;
  std::shared_ptr<FileManager> ToolsManager() const;
  std::shared_ptr<CleanupJob> Job() const;

 private:
  void SetManager(std::shared_ptr<FileManager> fm);
  void StartJob(const std::shared_ptr<FileManager>& fm);
  void RegisterFileTools();

  services::Services* s_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<FileManager> manager_;
  std::shared_ptr<FileManager> tools_manager_;
  std::shared_ptr<CleanupJob> job_;
};

std::shared_ptr<FilesystemCapability> MakeFilesystemCapability();

// Tests: the expiry jobs made from now on wait `first_delay` before their
// first pass and `interval` between passes (zero: as asked, 5 minutes first).
void SetCleanupTimingForTesting(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds interval);

}  // namespace tolvex::filesystem
