// The file store while this build has none: a manager record that keeps its
// section and the two callbacks and hands every block back unchanged, and an
// expiry job that only notes its start and stop.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "services/files.h"

namespace tolvex::db {
class Database;
}

namespace tolvex::server::unavailable {

class FileStore : public services::FileManager {
 public:
  FileStore(std::shared_ptr<db::Database> db, config::FileSystemConfig section)
      : db_(std::move(db)), section_(std::move(section)) {}
  bool IsEnabled() const override { return section_.enabled; }
  Result<std::vector<stream::ContentBlock>> ProcessContentBlocks(const std::vector<stream::ContentBlock>& blocks,
                                                                 const std::string&, const std::string&,
                                                                 const std::string&) override {
    return blocks;
  }
  Result<std::vector<stream::ContentBlock>> ExpandFileReferences(
      const std::vector<stream::ContentBlock>& blocks) override {
    return blocks;
  }
  Error ExtractImagesFromToolResult(const stream::JsonPtr& result, const std::string&, const std::string&,
                                    stream::JsonPtr* out_result, std::vector<std::string>* file_ids) override {
    if (out_result) *out_result = result;
    if (file_ids) file_ids->clear();
    return Error();
  }
  void SetIngestionCallback(IngestionCallback cb) override;
  void SetDeletionCallback(DeletionCallback cb) override;
  // "filesystem is disabled"; "file not found: <id>" (no rows are held).
  Error Delete(const Context& ctx, const std::string& file_id) override;

  const config::FileSystemConfig& section() const { return section_; }
  IngestionCallback ingestion_callback() const;
  DeletionCallback deletion_callback() const;

 private:
  std::shared_ptr<db::Database> db_;
  config::FileSystemConfig section_;
  mutable std::mutex mu_;
  IngestionCallback ingest_;
  DeletionCallback delete_;
};

class CleanupJob : public services::CleanupJob {
 public:
  CleanupJob(std::shared_ptr<services::FileManager> fm, std::chrono::nanoseconds interval)
      : fm_(std::move(fm)), interval_(interval) {}
  void Start() override;
  void Stop() override { stopped_ = true; }
  bool started() const { return started_; }
  bool stopped() const { return stopped_; }

 private:
  std::shared_ptr<services::FileManager> fm_;
  std::chrono::nanoseconds interval_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace tolvex::server::unavailable
