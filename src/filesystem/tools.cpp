/*
 * Gives the agent four tools over the file store. Registration builds the tools around one getter.
 * On each call the shared Execute asks that getter for the manager, turns a missing or disabled
 * store into a failure object, and otherwise hands over to the Run of the particular tool. Run
 * reads its inputs leniently, calls the manager and builds the JSON answer. By default the getter
 * reads a process-wide pointer guarded by a mutex, so the manager can be replaced while the tools
 * stay registered.
 */
#include "filesystem/tools.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

#include "filesystem/section/section.h"
#include "platform/log.h"

namespace tolvex::filesystem {

namespace {

// Guards g_tool_manager, which is written by SetFileManager and read by tool calls that may run on
// other threads.
std::mutex g_mu;
std::shared_ptr<FileManager> g_tool_manager;

using Getter = std::function<std::shared_ptr<FileManager>()>;

// A text input counts only when it is a JSON text.
std::string TextInput(const tools::Json& in, const char* key) {
  if (!in.is_object()) return "";
  auto it = in.find(key);
  // A missing key and a value of another type both come out as the empty string, which callers
  // take as "not given": {"file_id": 7} is answered with "File ID is required".
  return it != in.end() && it->is_string() ? it->get<std::string>() : "";
}

// `limit` counts only when it is a JSON number (fraction dropped), else 20;
// bounded to 1..100 (below 1 gives 20).
int64_t LimitInput(const tools::Json& in) {
  int64_t limit = 20;
  if (in.is_object()) {
    auto it = in.find("limit");
    if (it != in.end() && it->is_number()) {
      double d = it->get<double>();
      // The value is clamped before the cast because converting a double outside the int64_t range
      // is undefined. So 1e300 becomes 1000000000000 and then 100, 2.9 becomes 2, 0.5 becomes 0
      // and then 20, and -1e300 becomes -1 and then 20. A non-finite number leaves the 20 in
      // place.
      if (std::isfinite(d)) limit = d >= 1e12 ? 1000000000000 : d <= -1e12 ? -1 : static_cast<int64_t>(d);
    }
  }
  if (limit < 1) limit = 20;
  if (limit > 100) limit = 100;
  return limit;
}

// The one shape in which failures reach the caller: Execute puts it in `result` and still returns
// an empty Error.
tools::Json Fail(const std::string& msg) { return tools::Json{{"success", false}, {"error", msg}}; }

// The short form of a file shared by the list and search answers, so a field added here shows up
// in both. The get_file answer is built separately.
tools::Json Entry(FileManager& fm, const File& f) {
  tools::Json e = {{"file_id", f.id},
                   {"filename", f.filename},
                   {"mime_type", f.mime_type},
                   {"file_type", f.file_type},
                   {"size_bytes", f.size_bytes},
                   {"thread_id", f.thread_id},
                   {"created_at", FormatRFC3339Nano(f.created_at)}};
  // The link is optional: when the lookup fails or gives an empty string, the `url` key is left
  // out and the entry is kept.
  if (auto u = fm.GetPublicURL(f.id); u.ok() && !u->empty()) e["url"] = *u;
  return e;
}

tools::Json FileTypeSchema() {
  return tools::Json{{"type", "string"},
                     {"description", "Filter by file type: 'image', 'audio', 'document', 'video'"},
                     {"enum", {"image", "audio", "document", "video"}}};
}

// Base of the four tools. It holds the names and the getter and does the checks in Execute; a
// derived tool supplies only its input schema and Run, which may count on an enabled manager.
class FileTool : public tools::Tool {
 public:
  FileTool(Getter g, std::string name, std::string display, std::string desc)
      : get_(std::move(g)), name_(std::move(name)), display_(std::move(display)), desc_(std::move(desc)) {}
  std::string Name() const override { return name_; }
  std::string DisplayName() const override { return display_; }
  std::string Description() const override { return desc_; }
  Error Execute(const Context&, const tools::Json& in, tools::Json& result) override {
    // The manager is fetched anew for each call, and the local shared pointer keeps it alive until
    // Run returns, even if SetFileManager installs another one meanwhile.
    auto fm = get_ ? get_() : nullptr;
    if (!fm || !fm->IsEnabled()) {
      result = Fail("Filesystem is not enabled");
      return Error();
    }
    // Keeps exceptions derived from std::exception that Run throws from leaving the tool. The
    // getter and IsEnabled are called before the try block, so what they throw would pass through.
    try {
      result = Run(*fm, in);
    } catch (const std::exception& e) {
      result = Fail(e.what());
    }
    return Error();
  }

 protected:
  virtual tools::Json Run(FileManager& fm, const tools::Json& in) = 0;

 private:
  Getter get_;
  std::string name_, display_, desc_;
};

class ListFilesTool : public FileTool {
 public:
  explicit ListFilesTool(Getter g)
      : FileTool(std::move(g), "list_files", "List Files",
                 "List files stored in the agent's filesystem. Can filter by thread ID and file type. Returns file "
                 "metadata and public URLs.") {}
  tools::Json InputSchema() const override {
    return tools::Json{{"type", "object"},
                       {"properties",
                        {{"thread_id", {{"type", "string"}, {"description", "Filter files by thread ID (optional)"}}},
                         {"file_type", FileTypeSchema()},
                         {"limit",
                          {{"type", "integer"},
                           {"description", "Maximum number of files to return (default: 20, max: 100)"},
                           {"default", 20}}}}}};
  }

 protected:
  tools::Json Run(FileManager& fm, const tools::Json& in) override {
    // Filters that were not given go to the manager as empty strings; the limit is already within
    // 1..100.
    auto files = fm.ListFilesFiltered(TextInput(in, "thread_id"), TextInput(in, "file_type"), LimitInput(in));
    if (!files.ok()) {
      log::Printf("Error listing files: {}", files.error().message());
      return Fail("Failed to list files: " + files.error().message());
    }
    tools::Json list = tools::Json::array();
    for (const auto& f : *files) list.push_back(Entry(fm, f));
    // `count` is the number of files in this answer, after the limit, not the number in the store.
    return tools::Json{{"success", true}, {"files", list}, {"count", files->size()}};
  }
};

class GetFileTool : public FileTool {
 public:
  explicit GetFileTool(Getter g)
      : FileTool(std::move(g), "get_file", "Get File",
                 "Get detailed information about a specific file including its public URL for sharing.") {}
  tools::Json InputSchema() const override {
    return tools::Json{
        {"type", "object"},
        {"properties", {{"file_id", {{"type", "string"}, {"description", "The ID of the file to retrieve"}}}}},
        {"required", {"file_id"}}};
  }

 protected:
  tools::Json Run(FileManager& fm, const tools::Json& in) override {
    std::string id = TextInput(in, "file_id");
    // A missing id is refused before the manager is called.
    if (id.empty()) return Fail("File ID is required");
    auto f = fm.GetMetadata(id);
    if (!f.ok()) {
      log::Printf("Error getting file {}: {}", id, f.error().message());
      // Whatever the reason GetMetadata failed, the answer starts with "File not found"; the
      // actual cause follows in the message.
      return Fail("File not found: " + f.error().message());
    }
    // The full record: unlike Entry it also carries the message id, the checksum and the metadata.
    // A file without metadata gets an empty object, so that key is present either way.
    tools::Json r = {{"success", true},
                     {"file_id", f->id},
                     {"filename", f->filename},
                     {"mime_type", f->mime_type},
                     {"file_type", f->file_type},
                     {"size_bytes", f->size_bytes},
                     {"thread_id", f->thread_id},
                     {"message_id", f->message_id},
                     {"checksum", f->checksum},
                     {"created_at", FormatRFC3339Nano(f->created_at)},
                     {"metadata", f->metadata ? *f->metadata : tools::Json::object()}};
    if (auto u = fm.GetPublicURL(f->id); u.ok() && !u->empty()) r["url"] = *u;
    return r;
  }
};

class DeleteFileTool : public FileTool {
 public:
  explicit DeleteFileTool(Getter g)
      : FileTool(std::move(g), "delete_file", "Delete File", "Delete a specific file from the agent's filesystem.") {}
  tools::Json InputSchema() const override {
    return tools::Json{
        {"type", "object"},
        {"properties", {{"file_id", {{"type", "string"}, {"description", "The ID of the file to delete"}}}}},
        {"required", {"file_id"}}};
  }

 protected:
  tools::Json Run(FileManager& fm, const tools::Json& in) override {
    std::string id = TextInput(in, "file_id");
    if (id.empty()) return Fail("File ID is required");
    // The deletion runs under a background context because Execute does not pass its own on, so
    // cancelling the tool call does not reach it. An Error tests true when something failed.
    if (auto err = fm.Delete(Context::Background(), id)) {
      log::Printf("Error deleting file {}: {}", id, err.message());
      return Fail("Failed to delete file: " + err.message());
    }
    log::Printf("✅ Deleted file: {}", id);
    return tools::Json{{"success", true}, {"message", "File " + id + " deleted successfully"}};
  }
};

class SearchFilesTool : public FileTool {
 public:
  explicit SearchFilesTool(Getter g)
      : FileTool(std::move(g), "search_files", "Search Files",
                 "Search for files by filename or metadata. Returns matching files with their public URLs.") {}
  tools::Json InputSchema() const override {
    return tools::Json{{"type", "object"},
                       {"properties",
                        {{"query", {{"type", "string"}, {"description", "Search query to match against filenames"}}},
                         {"file_type", FileTypeSchema()},
                         {"limit",
                          {{"type", "integer"},
                           {"description", "Maximum number of results (default: 20, max: 100)"},
                           {"default", 20}}}}},
                       {"required", {"query"}}};
  }

 protected:
  tools::Json Run(FileManager& fm, const tools::Json& in) override {
    std::string q = TextInput(in, "query");
    // An empty query is refused here, so the manager's search is not called without a search text.
    if (q.empty()) return Fail("Search query is required");
    auto files = fm.SearchFiles(q, TextInput(in, "file_type"), LimitInput(in));
    if (!files.ok()) {
      log::Printf("Error searching files: {}", files.error().message());
      return Fail("Failed to search files: " + files.error().message());
    }
    tools::Json list = tools::Json::array();
    for (const auto& f : *files) list.push_back(Entry(fm, f));
    // The query is returned with the matches, in the form in which it was searched for.
    return tools::Json{{"success", true}, {"files", list}, {"count", files->size()}, {"query", q}};
  }
};

}  // namespace

// Replacing the pointer may drop the last reference to the previous manager, whose destructor then
// runs with g_mu held; it must therefore not call back into these two functions.
void SetFileManager(std::shared_ptr<FileManager> fm) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_tool_manager = std::move(fm);
}

// Returns a copy of the pointer made under the lock, so the caller's manager outlives a later
// replacement.
std::shared_ptr<FileManager> ToolFileManager() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_tool_manager;
}

// Each tool gets its own copy of the same getter, so the four follow the same manager.
std::vector<tools::ToolPtr> NewFilesystemTools(Getter manager) {
  return {std::make_shared<ListFilesTool>(manager), std::make_shared<GetFileTool>(manager),
          std::make_shared<DeleteFileTool>(manager), std::make_shared<SearchFilesTool>(manager)};
}

void RegisterFilesystemTools(const std::optional<filesystem::FileSystemConfig>& section, tools::Registry& registry,
                             Getter manager) {
  // An absent section counts as switched off. This is checked only at registration; a store
  // switched off later is caught in Execute.
  if (!section || !section->enabled) return;
  if (!manager) manager = [] { return ToolFileManager(); };
  for (auto& t : NewFilesystemTools(manager)) registry.RegisterTool(t);
  log::Printf("📁 Registered filesystem tools: list_files, get_file, delete_file, search_files");
}

// The snapshot is a temporary that lives until the end of the whole statement, so the section read
// from it stays valid during the call.
void RegisterFilesystemTools() {
  RegisterFilesystemTools(config::GetConfig().Snapshot()->section<filesystem::FileSystemConfig>(),
                          tools::DefaultRegistry());
}

}  // namespace tolvex::filesystem
