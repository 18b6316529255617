/*
 * Holds the enabled skills in memory and answers from them: matches for a text, prompt text and a
 * summary. Initialize filters the configured definitions and swaps flag and list under the
 * exclusive lock; readers take the shared lock, so they see both from the same call. Matching,
 * prompts and the summary check the manager's flag, while Count and GetAll do not.
 */
#include "skills/skills.h"

#include <mutex>

#include "platform/unicode.h"
#include "skills/section/section.h"

namespace tolvex::skills {

void Manager::Initialize(const std::optional<SkillsConfig>& section) {
  std::unique_lock lock(mu_);
  skills_.clear();
  if (!section) {
    enabled_ = false;
    return;
  }
  enabled_ = section->enabled;
  // Filtering happens here once, so the readers never look at a skill's own flag.
  for (const auto& s : section->definitions)
    if (s.enabled) skills_.push_back(s);
}

bool Manager::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

int Manager::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(skills_.size());
}

std::vector<Skill> Manager::GetAll() const {
  std::shared_lock lock(mu_);
  return skills_;
}

namespace {

// Words of the text split at runs of white space (Unicode).
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    // DecodeRune moves i past the rune, so the bytes from at to i are copied unchanged.
    char32_t c = unicode::DecodeRune(s, &i);
    if (unicode::IsSpace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.append(s.substr(at, i - at));
    }
  }
  // The last word has no white space after it to push it.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

std::vector<Skill> Manager::MatchSkills(std::string_view text) const {
  std::shared_lock lock(mu_);
  std::vector<Skill> out;
  if (!enabled_) return out;
  std::vector<std::string> words = Words(unicode::ToLower(text));
  for (const auto& s : skills_) {
    std::string hay = unicode::ToLower(s.name) + " " + unicode::ToLower(s.description);
    for (const auto& w : words) {
      // Words match as substrings, so "form" finds "information". The length is in bytes: "my" is
      // skipped, yet a single three-byte character counts.
      if (w.size() > 2 && hay.find(w) != std::string::npos) {
        out.push_back(s);
        // One hit is enough; going on would add the skill again for each further word.
        break;
      }
    }
  }
  return out;
}

std::string Manager::BuildAllSkillsPrompt() const {
  return BuildSkillsPrompt([](const skills::Skill&) { return true; });
}

// keep runs while the shared lock is held, so it must not call Initialize, which would wait for
// that lock forever.
std::string Manager::BuildSkillsPrompt(const std::function<bool(const skills::Skill&)>& keep) const {
  std::shared_lock lock(mu_);
  if (!enabled_ || skills_.empty()) return "";
  std::string out = "\n\n## Skills\n\n";
  out += "Follow these skill instructions when relevant to the user's request:\n";
  size_t kept = 0;
  for (const auto& s : skills_) {
    if (!keep(s)) continue;
    ++kept;
    if (!s.icon.empty()) {
      out += "\n### " + s.icon + " " + s.name + "\n";
    } else {
      out += "\n### " + s.name + "\n";
    }
    out += "*" + s.description + "*\n\n";
    out += s.instructions;
    out += "\n";
  }
  // The heading is already in out, so the count tells whether a skill followed it.
  return kept ? out : "";
}

std::string Manager::GetSkillsSummary() const {
  std::shared_lock lock(mu_);
  if (!enabled_ || skills_.empty()) return "No skills enabled";
  std::string out;
  for (size_t i = 0; i < skills_.size(); ++i) {
    if (i) out += ", ";
    const auto& s = skills_[i];
    out += s.icon.empty() ? s.name : s.icon + " " + s.name;
  }
  return out;
}

Manager& GetManager() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static Manager* manager = new Manager();
  return *manager;
}

}  // namespace tolvex::skills
