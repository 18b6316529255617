// Skills as a capability of the server: each chat's system prompt gets the
// section of every skill, and the external tools the skills name are
// offered on top of the configured ones. (The /skills routes are
// registered by the route table.)
#pragma once

#include <memory>

#include "services/capability.h"

namespace tolvex::handlers::skills {

std::shared_ptr<services::Capability> MakeSkillsCapability();

}  // namespace tolvex::handlers::skills
