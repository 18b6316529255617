
#include "a2a/section/section.h"
#include "config/section_decl.h"

namespace tolvex::a2a {

using config::kOmit;
using Json = json::Json;

TOLVEX_RECORD(A2AConfig) {
  v("enabled", r.enabled);
  v("push_notifications", r.push_notifications, kOmit);
}

const config::SectionDecl& A2AConfig::Section() {
  static const config::SectionDecl& decl = config::DeclareSection<A2AConfig>({
      .key = "a2a",
      .file_place = 130,
      .merge_place = 130,
      .removed = [](std::optional<A2AConfig>& x, config::AgentConfig&, config::BodyRules&) { x.reset(); },
      .features = [](const std::optional<A2AConfig>& x, const config::AgentConfig&,
                     std::map<std::string, bool>& f) { f["a2a"] = x && x->enabled; },
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(A2AConfig)

}  // namespace tolvex::a2a

TOLVEX_RECORD_JSON(tolvex::a2a::A2AConfig)
