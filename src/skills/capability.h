// Skills as a capability of the server: the skills manager is initialised at
// start-up when `skills.enabled` is on and again after every saved
// configuration change that has a `skills` section; each chat's system
// prompt gets the section of every skill, and the external tools the skills
// name are offered on top of the configured ones; the /skills routes.
#pragma once

#include <memory>

#include "services/capability.h"

namespace tolvex::skills {

std::shared_ptr<services::Capability> MakeSkillsCapability();

}  // namespace tolvex::skills
