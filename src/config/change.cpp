/*
 * Compares two configuration records section by section and returns the differences as flags
 * beside references to both records. Depending on the section, a flag reflects the on/off switch
 * alone, a chosen set of fields, or the whole content.
 */
#include "config/change.h"

#include "config/config.h"

namespace tolvex::config {

namespace {

// The value of a section's switch (off when the section is absent).
template <class Section>
bool On(const std::optional<Section>& s) {
  // Absent and present-but-disabled both give false, so going from one to the other raises no
  // flag.
  return s && s->enabled;
}

template <class Section>
bool Differs(const std::optional<Section>& a, const std::optional<Section>& b) {
  // Two absent sections are equal, but an absent one differs from a present one even if that holds
  // only defaults.
  return !(a == b);
}

// The operator's switch, browser provider and provider sections.
bool OperatorDiffers(const std::optional<OperatorConfig>& a, const std::optional<OperatorConfig>& b) {
  // An absent section compares as a default-constructed one, so adding a section with default
  // values is no difference.
  const OperatorConfig x = a.value_or(OperatorConfig{}), y = b.value_or(OperatorConfig{});
  return x.enabled != y.enabled || x.browser_provider != y.browser_provider || x.quillmont != y.quillmont ||
         x.browserbase != y.browserbase || x.steel != y.steel || x.cdp != y.cdp || x.test_mode != y.test_mode;
}

// A new mode or group counts even while the switch stays off.
bool AgentsSwitchDiffers(const std::optional<AgentsConfig>& a, const std::optional<AgentsConfig>& b) {
  const AgentsConfig x = a.value_or(AgentsConfig{}), y = b.value_or(AgentsConfig{});
  return x.enabled != y.enabled || x.mode != y.mode || x.group != y.group;
}

}  // namespace

ConfigChange ChangeBetween(const AgentConfig& before, const AgentConfig& after) {
  // The result refers to the caller's records without copying them, so both must outlive it.
  return ConfigChange{.before = before,
                      .after = after,
                      .tasks_given = On(before.tasks) != On(after.tasks),
                      .memory_given = On(before.memory) != On(after.memory),
                      .files_given = On(before.filesystem) != On(after.filesystem),
                      .telemetry_changed = On(before.telemetry) != On(after.telemetry),
                      .operator_changed = OperatorDiffers(before.operator_, after.operator_),
                      .agents_changed = AgentsSwitchDiffers(before.agents, after.agents),
                      .scheduler_given = Differs(before.scheduler, after.scheduler),
                      .reflection_given = Differs(before.reflection, after.reflection),
                      .mcp_changed = Differs(before.mcp, after.mcp)};
}

}  // namespace tolvex::config
