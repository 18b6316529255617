
/*
 * Describes the scheduler section to the configuration system: its three fields by JSON name, its
 * defaults (off, "1h", 100 tasks) and how a JSON body is merged in. The field list, the merge and
 * the defaults must stay in step.
 */
#include "config/section_decl.h"
#include "scheduler/section/section.h"

namespace tolvex::scheduler {

using config::kOmit;
using Json = json::Json;

TOLVEX_RECORD(SchedulerConfig) {
  v("enabled", r.enabled);
  v("interval", r.interval);
  v("max_tasks", r.max_tasks);
}

namespace {

// Give runs for each reader that returns true, so it is not called when none does.
void MergeScheduler(const Json& s, SchedulerConfig& x, config::AgentConfig&, config::BodyRules& r) {
  if (r.Bool(s, "enabled", x.enabled)) r.Give("scheduler");
  if (r.Str(s, "interval", x.interval)) r.Give("scheduler");
  if (r.Int(s, "max_tasks", x.max_tasks)) r.Give("scheduler");
}

}  // namespace

const config::SectionDecl& SchedulerConfig::Section() {
  static const config::SectionDecl& decl = config::DeclareSection<SchedulerConfig>({
      .key = "scheduler",
      .file_place = 30,
      .merge_place = 20,
      .defaults = [] { return std::optional<SchedulerConfig>({.enabled = false, .interval = "1h", .max_tasks = 100}); },
      .merge = MergeScheduler,
      .given_on_null = true,
      .feature = "scheduler",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(SchedulerConfig)

}  // namespace tolvex::scheduler

TOLVEX_RECORD_JSON(tolvex::scheduler::SchedulerConfig)
