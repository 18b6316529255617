// The skills manager: the skills that are switched on, matching of a text
// against them, and the skills section of the system prompt.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "skills/section/section.h"

namespace tolvex::skills {

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the state: the section's enabled flag and its definitions whose
  // own enabled flag is on (no section: disabled and empty).
  void Initialize(const std::optional<SkillsConfig>& section);
  bool IsEnabled() const;
  // Number of held skills, enabled manager or not.
  int Count() const;
  // A copy of the held skills, in order.
  std::vector<Skill> GetAll() const;
  // Held skills whose lower-cased "name description" contains a word (longer
  // than two bytes) of the text; empty while disabled.
  std::vector<Skill> MatchSkills(std::string_view text) const;
  // The skills section of the system prompt ("" while disabled or empty).
  std::string BuildAllSkillsPrompt() const;
  // The same over the skills `keep` accepts ("" when it accepts none).
  std::string BuildSkillsPrompt(const std::function<bool(const skills::Skill&)>& keep) const;
  // "icon name, name, ..." or "No skills enabled".
  std::string GetSkillsSummary() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Skill> skills_;
  bool enabled_ = false;
};

// The process-wide manager, created empty and disabled on first use.
Manager& GetManager();

}  // namespace tolvex::skills
