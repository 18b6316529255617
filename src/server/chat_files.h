// The conversation engine's file processor, fulfilled by the file store:
// a thin adapter that converts between the engine's content blocks and the
// store's own block form. One adapter per request; it keeps the file manager
// that existed when it was made (none: storage is off and every operation
// hands its input back).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/chat_services.h"
#include "stream/contracts.h"

namespace tolvex::server {

class FileManagerAdapter : public stream::FileProcessor {
 public:
  explicit FileManagerAdapter(std::shared_ptr<FileManager> fm) : fm_(std::move(fm)) {}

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
  std::shared_ptr<FileManager> fm_;
};

// Conversions between the two block forms (every field carried over).
FileBlock ToFileBlock(const stream::ContentBlock& b);
std::vector<FileBlock> ToFileBlocks(const std::vector<stream::ContentBlock>& blocks);
stream::ContentSource ToContentSource(const FileSource& s);
FileSource ToFileSource(const stream::ContentSource& s);

}  // namespace tolvex::server
