// Loading of the .env file into the process environment.
#pragma once

#include <string>
#include <vector>

namespace tolvex::server {

struct EnvLoadResult {
  std::string path;               // "" when no candidate could be opened
  std::vector<std::string> keys;  // keys set, in file order
};

// The candidates: ".env", "../agent/.env", then ".env" beside the running
// executable (when it can be found).
std::vector<std::string> EnvCandidates();
// Loads the first readable candidate; logs "Loaded .env from ... (keys: [...])"
// or "Warning: .env file not found (searched: [...])".
EnvLoadResult LoadEnvFrom(const std::vector<std::string>& candidates);
EnvLoadResult LoadEnv();

// The program's version (build value, else ./VERSION trimmed, else "1.0.0"),
// read anew at every call.
std::string GetVersion();

}  // namespace tolvex::server
