
/*
 * Describes the realtime section to the configuration system. The record blocks tie each JSON key
 * to its field, MergeRealtime lays one JSON object over an existing RealtimeConfig, and Section
 * ties both to the key "realtime" through a declaration that is registered at the end.
 */
#include "config/section_decl.h"
#include "realtime/section/section.h"

namespace tolvex::realtime {

using config::kOmit;
using Json = json::Json;

TOLVEX_RECORD(STTConfig) {
  v("provider", r.provider);
  v("model", r.model);
  v("language", r.language);
  v("base_url", r.base_url, kOmit);
}

TOLVEX_RECORD(TTSConfig) {
  v("provider", r.provider);
  v("voice", r.voice);
  v("model", r.model);
  v("speed", r.speed, kOmit);
  v("sample_rate", r.sample_rate, kOmit);
  v("stability", r.stability, kOmit);
  v("similarity", r.similarity, kOmit);
}

TOLVEX_RECORD(RealtimeConfig) {
  v("enabled", r.enabled);
  v("provider", r.provider);
  v("model", r.model);
  v("gemini_model", r.gemini_model);
  v("voice", r.voice);
  v("gemini_voice", r.gemini_voice);
  v("vad_type", r.vad_type);
  v("google_search", r.google_search);
  v("stt", r.stt, kOmit);
  v("tts", r.tts, kOmit);
}

namespace {

// Changes x in place, so it can be applied to a record that already holds values.
void MergeRealtime(const Json& s, RealtimeConfig& x, config::AgentConfig&, config::BodyRules& r) {
  r.Bool(s, "enabled", x.enabled);
  // The plain text settings share one rule, so they run through a table of key and field pointer;
  // a new one needs a row here and a line in the record block.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"provider", &x.provider},
                            {"model", &x.model},
                            {"gemini_model", &x.gemini_model},
                            {"voice", &x.voice},
                            {"gemini_voice", &x.gemini_voice},
                            {"vad_type", &x.vad_type}}) {
    r.StrOrNull(s, key, *field);
  }
  r.Bool(s, "google_search", x.google_search);
  if (const Json* v = r.Key(s, "stt")) {
    // Null and a value of the wrong type both remove the record; only the wrong type is also
    // passed to Want.
    if (!v->is_object()) {
      if (!v->is_null()) r.Want(s, "stt", "an object or null", *v);
      x.stt.reset();
    } else {
      r.Member(s, "stt", *v);
      // An existing record is kept and not replaced, so the helpers below work on the values
      // already there.
      if (!x.stt) x.stt = STTConfig{};
      r.StrOrNull(*v, "provider", x.stt->provider);
      r.StrOrNull(*v, "model", x.stt->model);
      r.StrOrNull(*v, "language", x.stt->language);
      r.StrOrNull(*v, "base_url", x.stt->base_url);
    }
  }
  if (const Json* v = r.Key(s, "tts")) {
    if (!v->is_object()) {
      if (!v->is_null()) r.Want(s, "tts", "an object or null", *v);
      x.tts.reset();
    } else {
      r.Member(s, "tts", *v);
      if (!x.tts) x.tts = TTSConfig{};
      r.StrOrNull(*v, "provider", x.tts->provider);
      r.StrOrNull(*v, "voice", x.tts->voice);
      r.StrOrNull(*v, "model", x.tts->model);
      r.Num(*v, "speed", x.tts->speed);
      r.Int(*v, "sample_rate", x.tts->sample_rate);
      r.Num(*v, "stability", x.tts->stability);
      r.Num(*v, "similarity", x.tts->similarity);
    }
  }
}

}  // namespace

const config::SectionDecl& RealtimeConfig::Section() {
  // A function-local static, so the section is declared once, on the first call, and later calls
  // return the same declaration.
  static const config::SectionDecl& decl = config::DeclareSection<RealtimeConfig>({
      .key = "realtime",
      .file_place = 100,
      .merge_place = 120,
      .merge = MergeRealtime,
      .on_null = config::OnNull::kAbsent,
      .feature = "realtime",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(RealtimeConfig)

}  // namespace tolvex::realtime

// Outside the namespace, hence the full names.
TOLVEX_RECORD_JSON(tolvex::realtime::STTConfig)
TOLVEX_RECORD_JSON(tolvex::realtime::TTSConfig)
TOLVEX_RECORD_JSON(tolvex::realtime::RealtimeConfig)
