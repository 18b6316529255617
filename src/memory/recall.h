// The `recall` tool: semantic search over the stored memories and a word
// search over past chat threads. It looks up the current memory manager and
// database at every call, so a manager rebuilt by /reset or switched by the
// configuration is used at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "memory/memory.h"
#include "tools/tool.h"

namespace tolvex::memory {

using ManagerGetter = std::function<std::shared_ptr<MemoryManager>()>;
using DatabaseGetter = std::function<std::shared_ptr<db::Database>()>;

class RecallTool : public tools::Tool {
 public:
  RecallTool(ManagerGetter manager, DatabaseGetter db) : manager_(std::move(manager)), db_(std::move(db)) {}
  std::string Name() const override { return "recall"; }
  // For a guest it searches only the guest's own thread and no memories:
  // offered to guests.
  bool OfferedToGuests() const override { return true; }
  std::string DisplayName() const override { return "Recall"; }
  std::string Description() const override;
  json::Json InputSchema() const override;
  // Only error: "query is required". For a guest (IsGuest(ctx)) the search
  // covers only the thread the engine names in `_thread_id` (nothing when it
  // names none) and no memories: those hold what owners said.
  Error Execute(const Context& ctx, const json::Json& inputs, json::Json& result) override;

  // Result object with keys in the tool's order. `only_thread`: search that
  // one thread and no memories.
  Result<json::OrderedJson> Run(const json::Json& inputs, const std::optional<std::string>& only_thread = std::nullopt);

 private:
  json::OrderedJson SearchMemories(const std::string& query, int64_t limit);
  json::OrderedJson SearchConversations(const std::string& query, int64_t limit,
                                        const std::optional<std::string>& only_thread);

  ManagerGetter manager_;
  DatabaseGetter db_;
};

// A snippet of at most n bytes around the first match of any word.
std::string ExtractSnippet(const std::string& content, const std::vector<std::string>& words, size_t n);

}  // namespace tolvex::memory
