/*
 * Turns the task and scheduler configuration into instructions for the model, built up in one
 * string. Task settings gate everything; the scheduler settings then choose between two opposite
 * accounts of who runs a scheduled task, and the remaining flags add their own lines. Nothing is
 * kept between calls, so the text follows the configuration passed in.
 */
#include "autonomy/prompt.h"
#include "scheduler/section/section.h"
#include "tasks/section/section.h"

namespace tolvex::autonomy {

std::string TaskManagementSection(const std::optional<tasks::TasksConfig>& tasks,
                                  const std::optional<scheduler::SchedulerConfig>& scheduler) {
  // A missing tasks section counts as switched off, and this test must stay first because the code
  // below dereferences `tasks` freely.
  if (!tasks || !tasks->enabled) return "";
  std::string s = "\n\nTask Management System:\n";
  // A missing scheduler section reads as disabled: the model is then told to run tasks itself, not
  // to wait for a loop.
  if (scheduler && scheduler->enabled) {
    s += "- Automated scheduler is ENABLED\n";
    s += "- Scheduled tasks (with execute_at or recurrence) will be automatically executed at their scheduled times\n";
    s += "- You do NOT need to manually execute scheduled tasks - they will run automatically when due\n";
    s += "- Recurring tasks will continue to run at their specified intervals (e.g., every 5 minutes, daily, weekly)\n";
    s += "- IMPORTANT: When creating a scheduled or recurring task, do NOT immediately execute it with execute_task. "
         "Just create it and let the scheduler run it when due. Only execute it right away if the user explicitly "
         "asks to run it now.\n";
  } else {
    s += "- Automated scheduler is DISABLED\n";
    s += "- Tasks with execute_at times will NOT be automatically executed\n";
    s += "- You must manually execute tasks using execute_task tool when you want them to run\n";
    s += "- Scheduled tasks serve as reminders/placeholders until manually executed\n";
  }
  if (tasks->auto_execute) {
    s += "- Auto-execute is ENABLED: immediate tasks (without execute_at) will run immediately upon creation\n";
    s += "- For scheduled/recurring tasks, auto-execute does NOT apply — the scheduler handles them. Do NOT call "
         "execute_task after creating them.\n";
  } else {
    s += "- Auto-execute is DISABLED: immediate tasks (without execute_at) require explicit execution via "
         "execute_task tool\n";
    s += "- NOTE: This does NOT affect scheduled or recurring tasks - those still run automatically when due\n";
  }
  // A permission that is off adds no line, so the model is not told of a prohibition here.
  if (tasks->allow_scheduling) s += "- Task scheduling is allowed: you can set execute_at for future execution\n";
  if (tasks->allow_recurring)
    s += "- Recurring tasks are allowed: you can set recurrence (daily, weekly, monthly, or cron expressions like "
         "*/5 * * * *)\n";
  // This line and the next depend on no flag beyond tasks being enabled.
  s += "- PARALLEL EXECUTION: You can call execute_task multiple times with sync=true in one response — they run in "
       "parallel automatically.\n";
  s += "- BACKGROUND TASKS: Use sync=false for long-running work — results are reported back to you automatically "
       "when the task completes.\n";
  return s;
}

}  // namespace tolvex::autonomy
