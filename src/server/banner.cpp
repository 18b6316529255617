/*
 * Builds the framed banner as one string and writes it out in a single call. BannerStates turns
 * the capability list and flags into plain data, headings with lit or unlit labels, and
 * FormatStartupBanner turns that data into rows without going back to the capabilities. Coloured
 * pieces end with a reset code, so a colour does not run on into the next piece.
 */
#include "server/banner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "server/ansi.h"

namespace tolvex::server {
namespace {

std::string Repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Bar() { return std::string(kCyan) + "║" + kReset; }

std::string Label(bool lit, const char* name) { return std::string(lit ? kGreen : kDim) + name + kReset; }
std::string Marker(bool lit) { return lit ? std::string(kGreen) + "●" + kReset : std::string(kDim) + "○" + kReset; }

// A heading row (the heading and its padding fill 61 columns), the row of
// the section's labels (each a marker and the label padded to 12 columns,
// colour codes counted), and a blank row.
void Section(std::string& out, const FeatureStates::Section& section) {
  // Two leading spaces, the heading and this padding make 61: a 10-byte heading gets 49 spaces. A
  // heading over 59 bytes makes it negative, and the clamp below keeps that from turning into a
  // huge unsigned length.
  const int pad = 59 - static_cast<int>(section.heading.size());
  out += Bar() + "  " + kBold + section.heading + kReset + std::string(std::max(pad, 0), ' ') + Bar() + "\n";
  out += fmt::format("{}║{}    ", kCyan, kReset);
  for (const auto& label : section.labels) {
    out += fmt::format("{} {:<12}   ", Marker(label.lit), Label(label.lit, label.text.c_str()));
  }
  out += fmt::format("{}║{}\n", kCyan, kReset);
  out += Bar() + std::string(62, ' ') + Bar() + "\n";
}

}  // namespace

FeatureStates BannerStates(const services::CapabilityList& caps, const services::FeatureFlags& flags) {
  FeatureStates out;
  for (const auto& section : services::BannerLayout(caps)) {
    auto& s = out.sections.emplace_back();
    s.heading = section.heading;
    // The label text is also the key of the lookup, so renaming a label changes which flag lights
    // it.
    for (const auto& flag : section.flags) s.labels.push_back({flag.label, flags.Lit(flag.label)});
  }
  return out;
}

std::string FormatStartupBanner(const std::string& listen_addr, const std::string& version, const FeatureStates& f) {
  std::string out = "\n";
  std::string line = Repeat("═", 62);
  out += std::string(kCyan) + "╔" + line + "╗" + kReset + "\n";
  out += Bar() + "  " + kBold + kMagenta + "🤖 PEMZOR" + kReset + std::string(42, ' ') + kYellow + "v" + version +
         kReset + "  " + Bar() + "\n";
  out += std::string(kCyan) + "╠" + line + "╣" + kReset + "\n";
  out += Bar() + std::string(62, ' ') + Bar() + "\n";
  for (const auto& section : f.sections) Section(out, section);
  out += std::string(kCyan) + "╠" + line + "╣" + kReset + "\n";
  // The address goes straight after the host name, so it has to bring its own colon, as in
  // ":8080".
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
  // Makes the banner appear at once even when output goes to a pipe and is fully buffered.
  std::fflush(stdout);
}

}  // namespace tolvex::server
