// The framed start-up banner printed to standard output.
#pragma once

#include <string>
#include <vector>

#include "services/capability.h"

namespace tolvex::server {

// What the banner shows: its sections in order, each a heading over a row of
// at most three labels, lit or not.
struct FeatureStates {
  struct Label {
    std::string text;
    bool lit = false;
  };
  struct Section {
    std::string heading;
    std::vector<Label> labels;
  };
  std::vector<Section> sections;
  // Whether the label `text` shows lit.
  bool Lit(const std::string& text) const {
    for (const auto& s : sections) {
      for (const auto& l : s.labels) {
        if (l.text == text) return l.lit;
      }
    }
    return false;
  }
};

// The banner flags `caps` declare, laid out in their sections and lit as
// `flags` says.
FeatureStates BannerStates(const services::CapabilityList& caps, const services::FeatureFlags& flags);

// The banner text (starts and ends with an empty line).
std::string FormatStartupBanner(const std::string& listen_addr, const std::string& version, const FeatureStates& f);
// Writes it to standard output and flushes.
void PrintStartupBanner(const std::string& listen_addr, const std::string& version, const FeatureStates& f);

}  // namespace tolvex::server
