// The file store as a capability of the server: the manager and expiry-job
// makers behind services::FileStoreFactory, the file tools, the file routes
// and the banner flag.
#pragma once

#include <memory>

#include "filesystem/cleanup_job.h"
#include "filesystem/manager.h"
#include "services/capability.h"
#include "services/files.h"

namespace tolvex::filesystem {

// The server's view of one manager (the engine's file processor and the
// calls of the chat server and memory).
class FileStoreService : public services::FileManager {
 public:
  explicit FileStoreService(std::shared_ptr<filesystem::FileManager> fm) : fm_(std::move(fm)) {}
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
};

class CleanupJobService : public services::CleanupJob {
 public:
  explicit CleanupJobService(std::shared_ptr<filesystem::CleanupJob> job) : job_(std::move(job)) {}
  void Start() override { job_->Start(); }
  void Stop() override { job_->Stop(); }
  const std::shared_ptr<filesystem::CleanupJob>& job() const { return job_; }

 private:
  std::shared_ptr<filesystem::CleanupJob> job_;
};

// The store's manager behind a server-side reference (null for none or
// another implementation).
std::shared_ptr<FileManager> Unwrap(const std::shared_ptr<services::FileManager>& fm);

// The makers of services::FileStoreFactory. The manager reads the live
// configuration's `filesystem` section and `public_url` at every operation.
std::shared_ptr<services::FileManager> MakeFileManagerService(std::shared_ptr<db::Database> db);
std::shared_ptr<services::CleanupJob> MakeCleanupJobService(std::shared_ptr<services::FileManager> fm,
                                                            std::chrono::nanoseconds interval);

std::shared_ptr<services::Capability> MakeFilesCapability();

// Tests: the expiry jobs made from now on wait `first_delay` before their
// first pass and `interval` between passes (zero: as asked, 5 minutes first).
void SetCleanupTimingForTesting(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds interval);

}  // namespace tolvex::filesystem
