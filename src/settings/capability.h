// /config: GET the whole configuration, POST a partial one that is merged,
// saved and handed to every capability (services::Reconfigure).
#pragma once

#include <memory>

#include "platform/http.h"
#include "services/capability.h"

namespace tolvex::services {
struct Services;
}

namespace tolvex::settings {

http::Handler MakeConfigHandler(services::Services& s);
std::shared_ptr<services::Capability> MakeSettingsCapability();

}  // namespace tolvex::settings
