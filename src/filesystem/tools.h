// The file tools: list_files, get_file, delete_file, search_files. Each
// answers one result object and never an error; failures are
// {"success": false, "error": ...}.
#pragma once

#include <memory>

#include "filesystem/manager.h"
#include "filesystem/section/section.h"
#include "tools/tool.h"

namespace tolvex::filesystem {

// The manager the file tools work on (set before they are registered).
void SetFileManager(std::shared_ptr<FileManager> fm);
std::shared_ptr<FileManager> ToolFileManager();

// The four tools over a given manager (null: the tools answer that the store
// is not enabled).
std::vector<tools::ToolPtr> NewFilesystemTools(std::function<std::shared_ptr<FileManager>()> manager);

// Registers the four tools in the process-wide registry when the store is
// enabled in `section` (the live configuration's when none is given).
void RegisterFilesystemTools();
// `manager` is read at every call (default: ToolFileManager()).
void RegisterFilesystemTools(const std::optional<filesystem::FileSystemConfig>& section, tools::Registry& registry,
                             std::function<std::shared_ptr<FileManager>()> manager = nullptr);

}  // namespace tolvex::filesystem
