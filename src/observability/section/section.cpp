
/*
 * Describes the telemetry section to the configuration system. The record ties each field to its
 * key, and the declaration adds the section's own key, its places and the way a JSON body is
 * merged into existing settings.
 */
#include "config/section_decl.h"
#include "observability/section/section.h"

namespace tolvex::observability {

using config::kOmit;
using config::kSecret;

TOLVEX_RECORD(TelemetryConfig) {
  v("enabled", r.enabled);
  v("endpoint", r.endpoint);
  v("api_key", r.api_key, kOmit | kSecret);
  v("batch_size", r.batch_size, kOmit);
  v("flush_interval", r.flush_interval, kOmit);
  v("categories", r.categories, kOmit);
}

const config::SectionDecl& TelemetryConfig::Section() {
  // The local static declares the section on the first call and hands out the same reference
  // afterwards, so its address can be kept, as ConfigSections does.
  static const config::SectionDecl& decl = config::DeclareSection<TelemetryConfig>({
      .key = "telemetry",
      .file_place = 110,
      .merge_place = 100,
      .merge =
          [](const json::Json& s, TelemetryConfig& x, config::AgentConfig&, config::BodyRules& r) {
            r.Bool(s, "enabled", x.enabled);
            r.StrOrNull(s, "endpoint", x.endpoint);
            r.StrOrNull(s, "api_key", x.api_key);
            r.Int(s, "batch_size", x.batch_size);
            r.Int(s, "flush_interval", x.flush_interval);
            r.StrList(s, "categories", x.categories);
          },
      .on_null = config::OnNull::kAbsent,
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(TelemetryConfig)

}  // namespace tolvex::observability

TOLVEX_RECORD_JSON(tolvex::observability::TelemetryConfig)
