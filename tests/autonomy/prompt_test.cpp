/*
 * Checks the prompt text built from optional task and scheduler settings: empty when both are
 * absent, otherwise lines that follow the flags.
 */
#include <gtest/gtest.h>

#include "autonomy/prompt.h"
#include "scheduler/section/section.h"
#include "tasks/section/section.h"

namespace tolvex::autonomy {
namespace {

TEST(TasksPrompt, WhatTheSettingsAllow) {
  EXPECT_EQ(TaskManagementSection(std::nullopt, std::nullopt), "");
  tasks::TasksConfig tasks;
  tasks.enabled = true;
  tasks.allow_recurring = true;
  const std::string p = TaskManagementSection(tasks, std::nullopt);
  // Searching backwards from position 0 can match only at the very start, so the leading line
  // feeds are pinned too.
  EXPECT_EQ(p.rfind("\n\nTask Management System:\n", 0), 0u);
  // Absent scheduler settings are reported as disabled, not left out.
  EXPECT_NE(p.find("- Automated scheduler is DISABLED\n"), std::string::npos);
  EXPECT_NE(p.find("- Recurring tasks are allowed"), std::string::npos);
  EXPECT_EQ(p.find("- Task scheduling is allowed"), std::string::npos);
  scheduler::SchedulerConfig scheduler;
  scheduler.enabled = true;
  EXPECT_NE(TaskManagementSection(tasks, scheduler).find("- Automated scheduler is ENABLED\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::autonomy
