
/*
 * Maps the A2A settings to their configuration members and declares and registers the "a2a"
 * section that holds them.
 */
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
  // A function-local static: the section is declared once, on the first call, and later calls
  // return the same declaration.
  static const config::SectionDecl& decl = config::DeclareSection<A2AConfig>({
      .key = "a2a",
      .file_place = 130,
      .merge_place = 130,
      .on_null = config::OnNull::kAbsent,
      .feature = "a2a",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(A2AConfig)

}  // namespace tolvex::a2a

TOLVEX_RECORD_JSON(tolvex::a2a::A2AConfig)
