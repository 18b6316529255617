// The capability list: every optional subsystem of the server, and the
// orders in which start-up, configuration changes and /reset reach them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "services/capability.h"

namespace tolvex::server {

// In the order they contribute to a chat and register their tools and
// routes.
services::CapabilityList BuildCapabilities();

// The orders, by capability name; a capability not named follows the named
// ones in list order (services::InOrder).
struct CapabilityOrders {
  std::vector<std::string> start;        // Start
  std::vector<std::string> reconfigure;  // BeforeSave and Reconfigure
  std::vector<std::string> reset;        // the tables /reset empties
};
const CapabilityOrders& Orders();

// The banner's sections: a heading and three labels, each lit by its flag.
struct BannerSection {
  const char* heading;
  struct Label {
    const char* text;
    bool services::FeatureFlags::*flag;
  };
  Label labels[3];
};
const std::vector<BannerSection>& BannerLayout();

// An orderly stop: stops the capabilities in the reverse order of their
// start, within `budget` in all. Each Stop runs on a thread of its own and
// gets an equal share of the time still left; one that has not returned by
// then is left running while the next one starts, and at the end those still
// running get what is left of the budget. Returns the names of the
// capabilities whose Stop had not returned when the budget ran out.
std::vector<std::string> StopCapabilities(const services::CapabilityList& caps, std::chrono::milliseconds budget);

}  // namespace tolvex::server
