
/*
 * Declares the tasks section of the agent configuration: its JSON fields, its defaults, how input
 * is merged and which tool names it yields. Section() passes one description, holding MergeTasks
 * and the derive step, to the declaration machinery. Merging fills a TasksConfig, whose enabled
 * flag alone decides whether deriving adds the tools.
 */
#include <initializer_list>

#include "config/section_decl.h"
#include "tasks/section/section.h"

namespace tolvex::tasks {

using config::kOmit;
using Json = json::Json;

TOLVEX_RECORD(TasksConfig) {
  v("enabled", r.enabled);
  v("allow_scheduling", r.allow_scheduling);
  v("allow_recurring", r.allow_recurring);
  v("max_tasks", r.max_tasks);
  v("auto_execute", r.auto_execute);
}

namespace {

void MergeTasks(const Json& s, TasksConfig& x, config::AgentConfig&, config::BodyRules& r) {
  // Only the enabled key can lead to Give; the other four are merged without calling it.
  if (r.Bool(s, "enabled", x.enabled)) r.Give("tasks");
  r.Bool(s, "allow_scheduling", x.allow_scheduling);
  r.Bool(s, "allow_recurring", x.allow_recurring);
  r.Int(s, "max_tasks", x.max_tasks);
  r.Bool(s, "auto_execute", x.auto_execute);
}

// Namespace scope gives the backing array static lifetime, so pointers from begin() and end() stay
// valid.
constexpr std::initializer_list<const char*> kTaskTools = {"create_task",  "list_tasks",  "get_task",
                                                           "execute_task", "update_task", "delete_task"};

}  // namespace

const config::SectionDecl& TasksConfig::Section() {
  static const config::SectionDecl& decl = config::DeclareSection<TasksConfig>({
      .key = "tasks",
      .file_place = 40,
      .merge_place = 40,
      .defaults =
          [] {
            // These differ from the member initialisers: a plain TasksConfig{} has scheduling and
            // recurrence off and max_tasks 0.
            return std::optional<TasksConfig>({.enabled = false,
                                               .allow_scheduling = true,
                                               .allow_recurring = true,
                                               .max_tasks = 100,
                                               .auto_execute = false});
          },
      .merge = MergeTasks,
      .given_on_null = true,
      .derive_place = 10,
      .llm_derive_place = 20,
      .derived_names = {kTaskTools.begin(), kTaskTools.end()},
      .derive =
          [](const TasksConfig& x, const config::AgentConfig&, config::DerivedTools& out) {
            if (x.enabled) out.Append(kTaskTools);
          },
      .feature = "tasks",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(TasksConfig)

}  // namespace tolvex::tasks

TOLVEX_RECORD_JSON(tolvex::tasks::TasksConfig)
