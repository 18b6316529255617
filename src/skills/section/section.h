// The `skills` section of the configuration: the skills and their switch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::skills {

struct Skill {
  std::string name;
  std::string description;
  std::string instructions;
  std::string icon;
  std::string category;
  std::vector<std::string> tags;
  std::vector<std::string> tools;
  bool enabled = false;
  bool operator==(const Skill&) const = default;
};

struct SkillsConfig {
  bool enabled = false;
  std::vector<Skill> definitions;
  static const config::SectionDecl& Section();
  bool operator==(const SkillsConfig&) const = default;
};
}  // namespace tolvex::skills
