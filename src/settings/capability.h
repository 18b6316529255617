// /config: GET the whole configuration, POST a partial one that is merged,
// saved and, as the store saves it, heard by every capability.
#pragma once

#include <memory>

#include "platform/http.h"
#include "services/capability.h"

namespace tolvex::settings {

// The handler of /config; a saved change reaches the capabilities through
// the configuration store (services::HearConfigChanges).
http::Handler MakeConfigHandler();
std::shared_ptr<services::Capability> MakeSettingsCapability();

}  // namespace tolvex::settings
