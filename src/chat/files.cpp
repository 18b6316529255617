#include "chat/files.h"

namespace tolvex::chat {

namespace {

// The store's answer as engine blocks: type, text, source, id, name, input and
// tool_use_id, all from the store's own block. The store keeps every field
// but the source and may leave blocks out (references to files that are
// gone), so a block of its answer need not sit where it sat in the request.
std::vector<stream::ContentBlock> FromStore(std::vector<stream::ContentBlock> stored) {
  std::vector<stream::ContentBlock> out;
  out.reserve(stored.size());
  for (auto& s : stored) {
    stream::ContentBlock b;
    b.type = std::move(s.type);
    b.text = std::move(s.text);
    b.source = std::move(s.source);
    b.id = std::move(s.id);
    b.name = std::move(s.name);
    b.input = std::move(s.input);
    b.tool_use_id = std::move(s.tool_use_id);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

bool FileStoreProcessor::IsEnabled() const { return fm_ && fm_->IsEnabled(); }

Error FileStoreProcessor::ExtractImagesFromToolResult(const stream::JsonPtr& result, const std::string& thread_id,
                                                      const std::string& tool_name, stream::JsonPtr* out_result,
                                                      std::vector<std::string>* file_ids) {
  if (!fm_) {
    if (out_result) *out_result = result;
    if (file_ids) file_ids->clear();
    return Error();
  }
  return fm_->ExtractImagesFromToolResult(result, thread_id, tool_name, out_result, file_ids);
}

Result<std::vector<stream::ContentBlock>> FileStoreProcessor::ProcessContentBlocks(
    const std::vector<stream::ContentBlock>& blocks, const std::string& thread_id, const std::string& message_id,
    const std::string& source) {
  if (!fm_) return blocks;
  auto r = fm_->ProcessContentBlocks(blocks, thread_id, message_id, source);
  if (!r.ok()) return r.error();
  return FromStore(std::move(*r));
}

Result<std::vector<stream::ContentBlock>> FileStoreProcessor::ExpandFileReferences(
    const std::vector<stream::ContentBlock>& blocks) {
  if (!fm_) return blocks;
  auto r = fm_->ExpandFileReferences(blocks);
  if (!r.ok()) return r.error();
  return FromStore(std::move(*r));
}

}  // namespace tolvex::chat
