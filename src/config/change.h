// One saved change of the configuration record, as every writer hands it to
// the running capabilities: the record before and after it, and which
// sections it gave or changed.
#pragma once

#include <functional>

namespace tolvex::config {

struct AgentConfig;

// A change of the record. A switch the change gave runs its action even when
// its value stayed (sending a section again restarts what it starts).
struct ConfigChange {
  const AgentConfig& before;
  const AgentConfig& after;
  bool tasks_given = false;        // `tasks.enabled` was given
  bool memory_given = false;       // `memory.enabled` was given
  bool files_given = false;        // `filesystem.enabled` was given
  bool telemetry_changed = false;  // `telemetry.enabled` changed
  bool operator_changed = false;   // the switch, the browser provider or a provider's key or URL
  bool agents_changed = false;     // `agents` enabled, mode or group changed
  bool scheduler_given = false;    // a `scheduler` setting was given
  bool reflection_given = false;   // a `reflection` setting was given
  bool mcp_changed = false;        // an `mcp` setting changed or a list was given
};

// The change from `before` to `after` as told by what differs between them
// (for writers that do not know what was given: a switch counts as given
// when its value changed).
ConfigChange ChangeBetween(const AgentConfig& before, const AgentConfig& after);

// Hears saved changes: before the record is saved (the change's `after` is
// not in force yet) and after it is in force.
struct ChangeListener {
  std::function<void(const ConfigChange&)> before_save;
  std::function<void(const ConfigChange&)> after_save;
};

}  // namespace tolvex::config
