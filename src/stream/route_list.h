// The tool routes one request's capabilities add (stream/tool_route.h), as
// its context carries them to the turns of its conversation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"

namespace tolvex::stream {

class ToolRoute;

// The routes of one request, in the order added. Adding a route of a name
// already present replaces it in place.
class ToolRouteList {
 public:
  void Add(std::shared_ptr<ToolRoute> route);
  void Remove(const std::string& name);
  const std::vector<std::shared_ptr<ToolRoute>>& routes() const { return routes_; }
  bool empty() const { return routes_.empty(); }

 private:
  std::vector<std::shared_ptr<ToolRoute>> routes_;
};

// The request's context with its routes; the turns of its conversation run
// them.
Context WithToolRoutes(const Context& ctx, ToolRouteList routes);
// The routes the context carries (none when it carries no list).
std::vector<std::shared_ptr<ToolRoute>> ToolRoutesOf(const Context& ctx);

}  // namespace tolvex::stream
