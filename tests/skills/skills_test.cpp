/*
 * Tests the skills manager without HTTP: a configuration section goes in through Initialize, and
 * the tests look at what is held, matched and put into the prompt. Initialize drops disabled
 * definitions, whereas a disabled section keeps its skills but makes them inert. Most tests use a
 * Manager of their own; the concurrent one uses the process's shared manager and empties it before
 * and after.
 */
#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "skills/section/section.h"
#include "skills/skills.h"

namespace tolvex::skills {
namespace {

Skill MakeSkill(std::string name, std::string description, std::string icon = "", bool enabled = true,
                std::string instructions = "Do things.") {
  Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.icon = std::move(icon);
  s.enabled = enabled;
  s.instructions = std::move(instructions);
  return s;
}

// Builds a section in memory, so a test needs neither a file nor the shared configuration.
SkillsConfig Section(bool enabled, std::vector<Skill> defs) {
  SkillsConfig c;
  c.enabled = enabled;
  c.definitions = std::move(defs);
  return c;
}

// Reduces skills to their names in order, so that comparing two lists also checks their order.
std::vector<std::string> Names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

TEST(SkillsManager, EmptyStates) {
  Manager m;
  // Count is given separately because it can be above zero while prompt, summary and matching all
  // behave as if there were nothing.
  auto check_empty = [&](bool want_enabled, int want_count) {
    EXPECT_EQ(m.IsEnabled(), want_enabled);
    EXPECT_EQ(m.Count(), want_count);
    EXPECT_EQ(m.BuildAllSkillsPrompt(), "");
    EXPECT_EQ(m.GetSkillsSummary(), "No skills enabled");
    EXPECT_TRUE(m.MatchSkills("review everything").empty());
  };
  check_empty(false, 0);
  m.Initialize(std::nullopt);
  check_empty(false, 0);
  // Disabled section, two enabled definitions: held and counted, but inert.
  m.Initialize(Section(false, {MakeSkill("Code Review", "Review pull requests"), MakeSkill("b", "x")}));
  check_empty(false, 2);
  EXPECT_EQ(Names(m.GetAll()), (std::vector<std::string>{"Code Review", "b"}));
  // Enabled section whose definitions are all disabled.
  m.Initialize(Section(true, {MakeSkill("a", "x", "", false)}));
  check_empty(true, 0);
  // Initialize replaces the state wholesale.
  m.Initialize(Section(true, {MakeSkill("a", "x")}));
  m.Initialize(std::nullopt);
  check_empty(false, 0);
}

// A word of the text matches when it occurs inside a skill's name or description, in any case:
// "port" finds "Reporter". The disabled skill is not held, so even its own description finds
// nothing.
TEST(SkillsManager, Matching) {
  Manager m;
  m.Initialize(Section(true, {MakeSkill("Code Review", "Review pull requests"), MakeSkill("Reporter", ""),
                              MakeSkill("Off", "never held", "", false)}));
  struct Row {
    const char* text;
    std::vector<std::string> want;
  } rows[] = {
      {"Can you REVIEW this?", {"Code Review"}},         {"a pr", {}},           {"requests", {"Code Review"}},
      {"review review review", {"Code Review"}},         {"port", {"Reporter"}},  // inside a longer word
      {"ÉTÉ report\tcode", {"Code Review", "Reporter"}}, {"never held", {}},     {"", {}},
  };
  // Results follow the order of the definitions, not of the text: "report\tcode" gives "Code
  // Review" first. A repeated word still lists its skill once.
  for (const auto& r : rows) EXPECT_EQ(Names(m.MatchSkills(r.text)), r.want) << r.text;
}

TEST(SkillsManager, PromptAndSummary) {
  Manager m;
  m.Initialize(Section(true, {MakeSkill("Slack", "Post to Slack", "💬", true, "Use the channel."),
                              MakeSkill("Plain", "", "", true, "Line 1\nLine 2")}));
  // Without an icon the heading has no extra space, but an empty description still leaves its two
  // asterisks on a line of their own.
  EXPECT_EQ(m.BuildAllSkillsPrompt(),
            "\n\n## Skills\n\n"
            "Follow these skill instructions when relevant to the user's request:\n"
            "\n### 💬 Slack\n*Post to Slack*\n\nUse the channel.\n"
            "\n### Plain\n**\n\nLine 1\nLine 2\n");
  EXPECT_EQ(m.GetSkillsSummary(), "💬 Slack, Plain");
}

// A caller may keep a returned list across a later Initialize; it goes on showing the skills of
// the moment it was taken.
TEST(SkillsManager, ListsAreCopies) {
  Manager m;
  m.Initialize(Section(true, {MakeSkill("one", "first skill")}));
  auto all = m.GetAll();
  auto matched = m.MatchSkills("first");
  m.Initialize(Section(true, {MakeSkill("two", "second skill")}));
  EXPECT_EQ(Names(all), (std::vector<std::string>{"one"}));
  EXPECT_EQ(Names(matched), (std::vector<std::string>{"one"}));
}

TEST(SkillsManager, ConcurrentUse) {
  Manager& m = GetManager();
  EXPECT_EQ(&m, &GetManager());
  // The process's manager starts empty here, whatever a test before this
  // one left in it: the readers may look before the first Initialize.
  m.Initialize(std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Thread 0 is the only writer; the other three read while it replaces the state.
        if (t == 0) {
          // On odd turns the section is disabled, so the skill is counted but not matched.
          m.Initialize(Section(i % 2 == 0, {MakeSkill("s" + std::to_string(i), "skill text")}));
        } else {
          auto prompt = m.BuildAllSkillsPrompt();
          auto matched = m.MatchSkills("skill");
          // Only upper bounds are checked, because the state may change between two reads. Each
          // section holds one skill, so seeing two would mean old and new had been mixed.
          EXPECT_LE(matched.size(), 1u);
          EXPECT_LE(m.Count(), 1);
          (void)prompt;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  m.Initialize(std::nullopt);
}

// A hand-edited file that switched a skill off and a copy of it on: the copy
// is the skill the agent runs.
TEST(SkillsManager, TheEnabledOfTwoSkillsOfOneNameRuns) {
  config::AgentConfig c = config::DefaultAgentConfig();
  // A false result means the text was applied without error.
  ASSERT_FALSE(config::ApplyFileText(R"({"agent": {"skills": {"enabled": true, "definitions": [
      {"name": "digest", "description": "old", "instructions": "Old way.", "enabled": false},
      {"name": "digest", "description": "new", "instructions": "New way.", "enabled": true}]}}})",
                                     &c));
  Manager m;
  m.Initialize(c.section<SkillsConfig>());
  // The disabled "digest" is dropped before it can hide its namesake. The assertion also guards
  // index 0 below.
  ASSERT_EQ(m.Count(), 1);
  EXPECT_EQ(m.GetAll()[0].instructions, "New way.");
  EXPECT_NE(m.BuildAllSkillsPrompt().find("New way."), std::string::npos) << m.BuildAllSkillsPrompt();
}

}  // namespace
}  // namespace tolvex::skills
