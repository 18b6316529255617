#include "server/banner.h"

#include <fmt/format.h>

#include <cstdio>

namespace tolvex::server {
namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kDim = "\033[2m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kMagenta = "\033[35m";
constexpr const char* kCyan = "\033[36m";

std::string Repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Bar() { return std::string(kCyan) + "║" + kReset; }

std::string Label(bool lit, const char* name) { return std::string(lit ? kGreen : kDim) + name + kReset; }
std::string Marker(bool lit) { return lit ? std::string(kGreen) + "●" + kReset : std::string(kDim) + "○" + kReset; }

void Section(std::string& out, const char* heading, int pad, const char* l1, bool f1, const char* l2, bool f2,
             const char* l3, bool f3) {
  out += Bar() + "  " + kBold + heading + kReset + std::string(pad, ' ') + Bar() + "\n";
  out += fmt::format("{}║{}    {} {:<12}   {} {:<12}   {} {:<12}   {}║{}\n", kCyan, kReset, Marker(f1), Label(f1, l1),
                     Marker(f2), Label(f2, l2), Marker(f3), Label(f3, l3), kCyan, kReset);
  out += Bar() + std::string(62, ' ') + Bar() + "\n";
}

}  // namespace

std::string FormatStartupBanner(const std::string& listen_addr, const std::string& version, const FeatureStates& f) {
  std::string out = "\n";
  std::string line = Repeat("═", 62);
  out += std::string(kCyan) + "╔" + line + "╗" + kReset + "\n";
  out += Bar() + "  " + kBold + kMagenta + "🤖 PEMZOR" + kReset + std::string(42, ' ') + kYellow + "v" + version +
         kReset + "  " + Bar() + "\n";
  out += std::string(kCyan) + "╠" + line + "╣" + kReset + "\n";
  out += Bar() + std::string(62, ' ') + Bar() + "\n";
  Section(out, "CORE FEATURES", 46, "Memory", f.memory, "Files", f.files, "Scheduler", f.scheduler);
  Section(out, "INTEGRATIONS", 47, "MCP", f.mcp, "Reflection", f.reflection, "Operator", f.operator_);
  Section(out, "COMMUNICATION", 46, "Voice", f.voice, "Discovery", f.discovery, "Agents", f.agents);
  out += std::string(kCyan) + "╠" + line + "╣" + kReset + "\n";
  out += fmt::format("{}  {}🌐 Server:{} http://localhost{}{:<28}{}{}\n", Bar(), kBold, kReset, kGreen, listen_addr,
                     kReset, Bar());
  out += fmt::format("{}  {}🔧 Debug:{}  http://localhost{}{:<27}{}{}\n", Bar(), kBold, kReset, kGreen,
                     listen_addr + "/debug", kReset, Bar());
  out += std::string(kCyan) + "╚" + line + "╝" + kReset + "\n";
  out += "\n";
  return out;
}

void PrintStartupBanner(const std::string& listen_addr, const std::string& version, const FeatureStates& f) {
  std::string s = FormatStartupBanner(listen_addr, version, f);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tolvex::server
