// Temporary directories of the tests.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::test_support {

// Makes a fresh directory <system temp>/<stem>-XXXXXX and returns its path
// ("" when it cannot). The caller removes it.
std::string MakeTempDir(std::string_view stem = "tolvex-test");

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "tolvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const;
  // Writes `content` to `name` (creating the folders on its way) and returns
  // its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// As the process ends (std::atexit), removes the folder `current()` names
// then, if any: the files of a server the tests left running. A call per
// server kind; later calls with the same function add nothing.
void RemoveAtExit(std::string (*current)());

// Points CONFIG_PATH at a file in a private directory, removed when the
// process ends, and returns the directory (the first call makes it).
// Test programs call it before anything reads the configuration, so the
// store never writes the caller's configuration file. CONFIG_PATH stays so
// for the rest of the program (support/process_guard.h: KeptForTheProgram).
const std::string& PrivateConfigDir(std::string_view stem = "tolvex-test");

}  // namespace tolvex::test_support
