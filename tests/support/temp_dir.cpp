/*
 * Makes uniquely named directories under the system's temporary folder and deletes them, either
 * with the owning object or from exit handlers. Each deletion passes an error_code, so one that
 * fails is ignored and a destructor or handler goes on.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "support/process_guard.h"

namespace tolvex::test_support {

std::string MakeTempDir(std::string_view stem) {
  // mkdtemp replaces the X's in place, so it needs this writable copy.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  const char* made = ::mkdtemp(tmpl.data());
  return made ? made : "";
}

TempDir::TempDir(std::string_view stem) : path_(MakeTempDir(stem)) {}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string p = File(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

void RemoveAtExit(std::string (*current)()) {
  static std::mutex mu;
  static auto* folders = new std::set<std::string (*)()>();
  std::lock_guard lk(mu);
  // The first call alone registers the handler. It asks each function at exit, so a folder made
  // after this call is removed too.
  if (folders->empty()) {
    std::atexit([] {
      std::lock_guard lk(mu);
      for (auto* folder : *folders) {
        std::error_code ec;
        if (const std::string dir = folder(); !dir.empty()) std::filesystem::remove_all(dir, ec);
      }
    });
  }
  folders->insert(current);
}

const std::string& PrivateConfigDir(std::string_view stem) {
  static const std::string dir = [stem] {
    std::string d = MakeTempDir(stem);
    // The shared fallback folder must survive, so the exit handler skips it.
    if (d.empty()) d = "/tmp";
    ::setenv("CONFIG_PATH", (d + "/agent-config.json").c_str(), 1);
    KeptForTheProgram("CONFIG_PATH");
    return d;
  }();
  // Registered after `dir` is built, so exit runs the handler before destroying that string.
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ec;
      if (dir != "/tmp") std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)removed_at_exit;
  return dir;
}

}  // namespace tolvex::test_support
