/*
 * Fills the process environment from the first .env file that opens, then reads the server's port
 * and other values back out of it. Candidates are tried in order and one file at most is read,
 * each line trimmed and split at its first '='. A variable that already has a non-empty value
 * keeps it. Loading has to come before the readers are called, or they miss what the file sets.
 */
#include "server/env.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "config/config.h"
#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::server {
namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> EnvCandidates() {
  std::vector<std::string> c = {".env", "../agent/.env"};
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) {
    // readlink writes no terminating zero, so the string takes its length from n.
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
    if (dir.empty() || dir == "/") dir.clear();
    dir.append("/.env");
    c.push_back(std::move(dir));
  }
  return c;
}

EnvLoadResult LoadEnvFrom(const std::vector<std::string>& candidates) {
  EnvLoadResult res;
  std::ifstream in;
  for (const auto& c : candidates) {
    in.open(c, std::ios::binary);
    if (in.is_open()) {
      res.path = c;
      break;
    }
    // A failed open sets the stream's fail bit; it is reset before the next candidate is tried.
    in.clear();
  }
  if (res.path.empty()) {
    log::Printf("Warning: .env file not found (searched: {})", json::FormatListV(candidates));
    return res;
  }
  std::string line;
  constexpr size_t kMaxLine = 64 * 1024;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;  // an over-long line ends the reading
    std::string_view l = Trim(line);
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(Trim(l.substr(0, eq)));
    std::string value(Trim(l.substr(eq + 1)));
    // A name the environment cannot hold is skipped rather than failing.
    if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    const char* cur = std::getenv(key.c_str());
    // A non-empty value wins, also over later lines of the same file: with A=1 and then A=2, the
    // second line finds "1" and is skipped. An empty value counts as unset and is overwritten.
    if (cur && *cur) continue;
    if (::setenv(key.c_str(), value.c_str(), 1) == 0) res.keys.push_back(key);
  }
  log::Printf("Loaded .env from {} (keys: {})", res.path, json::FormatListV(res.keys));
  return res;
}

EnvLoadResult LoadEnv() { return LoadEnvFrom(EnvCandidates()); }

std::string GetVersion() { return config::GetProgramVersion(); }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string PortValue() {
  std::string p = Getenv("PORT");
  return p.empty() ? "4015" : p;
}

std::string ListenAddress() {
  std::string p = PortValue();
  // Both "8080" and ":8080" in PORT give ":8080".
  return (!p.empty() && p[0] == ':') ? p : ":" + p;
}

}  // namespace tolvex::server
