// The conversation engine's file processor for one request: the file
// manager that existed when the request started (none: storage is off and
// every operation hands its input back). Blocks come back as the store
// answers them, in its order, with type, text, source, id, name, input and
// tool_use_id; other fields are not carried over.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/files.h"
#include "stream/contracts.h"

namespace tolvex::chat {

class FileStoreProcessor : public stream::FileProcessor {
 public:
  explicit FileStoreProcessor(std::shared_ptr<services::FileStore> fm) : fm_(std::move(fm)) {}

  Result<std::vector<stream::ContentBlock>> ExpandFileReferences(
      const std::vector<stream::ContentBlock>& blocks) override;
  Error ExtractImagesFromToolResult(const stream::JsonPtr& result, const std::string& thread_id,
                                    const std::string& tool_name, stream::JsonPtr* out_result,
                                    std::vector<std::string>* file_ids) override;
  bool IsEnabled() const override;
  Result<std::vector<stream::ContentBlock>> ProcessContentBlocks(const std::vector<stream::ContentBlock>& blocks,
                                                                 const std::string& thread_id,
                                                                 const std::string& message_id,
                                                                 const std::string& source) override;

 private:
  std::shared_ptr<services::FileStore> fm_;
};

}  // namespace tolvex::chat
