// Running chat requests, registered so that they can be cancelled from
// outside while they run.
#pragma once

#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace tolvex::services {

class RequestTracking {
 public:
  virtual ~RequestTracking() = default;
  // Registers a running request; the context it hands back ends when the
  // request is cancelled or `parent` ends. Fails when the request cannot be
  // tracked (too many running, the id is taken).
  virtual Result<Context> Track(const Context& parent, const std::string& request_id, const std::string& thread_id) = 0;
  // The request has finished (a request that is not running is left alone).
  virtual void Complete(const std::string& request_id) = 0;
  // Cancels a running request (as the cancel route does): its context ends
  // and it counts as cancelled. Fails for an unknown request or one that is
  // not running.
  virtual Error Cancel(const std::string& request_id) = 0;
};

}  // namespace tolvex::services
