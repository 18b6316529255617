/*
 * Forwards the engine's file operations to the file manager held in fm_ and merges the answers
 * back into engine blocks. Without a manager each operation succeeds and returns its input
 * unchanged. With one, block calls pass a store error straight up, and a good answer goes through
 * FromStore, which needs the original blocks as well as the stored ones.
 */
#include "server/chat_files.h"

namespace tolvex::server {

namespace {

// The store's answer as engine blocks: type, text and source from the store,
// id, name, input and tool_use_id from the given block at the same position.
std::vector<stream::ContentBlock> FromStore(const std::vector<stream::ContentBlock>& stored,
                                            const std::vector<stream::ContentBlock>& given) {
  std::vector<stream::ContentBlock> out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    stream::ContentBlock b;
    b.type = stored[i].type;
    b.text = stored[i].text;
    b.source = stored[i].source;
    // Pairing is by index: with 3 stored and 2 given blocks, the third keeps its type, text and
    // source, while these four fields stay at their defaults.
    if (i < given.size()) {
      b.id = given[i].id;
      b.name = given[i].name;
      b.input = given[i].input;
      b.tool_use_id = given[i].tool_use_id;
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

bool FileManagerAdapter::IsEnabled() const { return fm_ && fm_->IsEnabled(); }

Error FileManagerAdapter::ExtractImagesFromToolResult(const stream::JsonPtr& result, const std::string& thread_id,
                                                      const std::string& tool_name, stream::JsonPtr* out_result,
                                                      std::vector<std::string>* file_ids) {
  if (!fm_) {
    // Either output pointer may be null here. Clearing file_ids keeps ids left from an earlier
    // call from being taken for this result's.
    if (out_result) *out_result = result;
    if (file_ids) file_ids->clear();
    return Error();
  }
  return fm_->ExtractImagesFromToolResult(result, thread_id, tool_name, out_result, file_ids);
}

Result<std::vector<stream::ContentBlock>> FileManagerAdapter::ProcessContentBlocks(
    const std::vector<stream::ContentBlock>& blocks, const std::string& thread_id, const std::string& message_id,
    const std::string& source) {
  if (!fm_) return blocks;
  auto r = fm_->ProcessContentBlocks(blocks, thread_id, message_id, source);
  if (!r.ok()) return r.error();
  return FromStore(*r, blocks);
}

Result<std::vector<stream::ContentBlock>> FileManagerAdapter::ExpandFileReferences(
    const std::vector<stream::ContentBlock>& blocks) {
  if (!fm_) return blocks;
  auto r = fm_->ExpandFileReferences(blocks);
  if (!r.ok()) return r.error();
  return FromStore(*r, blocks);
}

}  // namespace tolvex::server
