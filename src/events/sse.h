// The /events server-sent event stream and /events/stats.
#pragma once

#include <chrono>
#include <string>

#include "events/bus.h"
#include "platform/http.h"

namespace tolvex::events {

// Handlers over the process-wide bus.
void SSEHandler(http::ResponseWriter& w, http::Request& r);
void EventStatsHandler(http::ResponseWriter& w, http::Request& r);

// The same over a given bus (tests).
http::Handler MakeSSEHandler(EventBus& bus);
http::Handler MakeEventStatsHandler(EventBus& bus);

// The five filter parameters (comma lists trimmed per part).
SubscriptionFilters ParseFilters(const http::Request& r);
// "id: <id>\nevent: <type>\ndata: <json>\n\n"
std::string FormatSSEFrame(const Event& ev);

// Heartbeat period of following streams (20 s); tests may shorten it.
void SetHeartbeatIntervalForTesting(std::chrono::milliseconds d);

}  // namespace tolvex::events
