// One saved change of the configuration record, as the store hands it to the
// running capabilities: the record before and after it, and which switches a
// request gave.
#pragma once

#include <functional>

namespace tolvex::config {

struct AgentConfig;

// A change of the record. Each capability acts on the difference between
// `before` and `after` in the part of the record it uses, so whatever is
// saved reaches what runs. `given` adds what a request carried: some
// sections act when given, also with the value they had (sending a section
// again restarts what it starts); a writer that does not know what was
// given leaves them false.
struct ConfigChange {
  const AgentConfig& before;
  const AgentConfig& after;
  struct Given {
    bool tasks = false;       // `tasks.enabled`
    bool memory = false;      // `memory.enabled`
    bool files = false;       // `filesystem.enabled`
    bool scheduler = false;   // a `scheduler` setting
    bool reflection = false;  // a `reflection` setting
  };
  Given given{};
};

// Hears saved changes: before the record is saved (the change's `after` is
// not in force yet) and after it is in force.
struct ChangeListener {
  std::function<void(const ConfigChange&)> before_save;
  std::function<void(const ConfigChange&)> after_save;
};

}  // namespace tolvex::config
