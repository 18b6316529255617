// The process environment: loading the .env file into it, and the readers
// of the values the server takes from it.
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

// The listen address: PORT (default "4015") with ":" in front unless it
// already begins with one.
std::string ListenAddress();
// PORT, default "4015".
std::string PortValue();
// Environment value ("" when unset).
std::string Getenv(const char* name);

}  // namespace tolvex::server
