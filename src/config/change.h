// One saved change of the configuration record, as the store hands it to the
// running capabilities: the record before and after it, and which switches a
// request gave.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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
  // The sections whose switches a request gave, by key ("tasks",
  // "memory", "filesystem", "scheduler", "reflection": each section says
  // what counts as given).
  class Given {
   public:
    Given() = default;
    Given(std::initializer_list<std::string_view> keys) {
      for (std::string_view k : keys) Add(k);
    }
    bool Has(std::string_view key) const { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); }
    void Add(std::string_view key) {
      if (!Has(key)) keys_.emplace_back(key);
    }

   private:
    std::vector<std::string> keys_;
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
