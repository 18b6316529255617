// The `realtime` section of the configuration: voice, its providers and voices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::realtime {

struct STTConfig {
  std::string provider;
  std::string model;
  std::string language;
  std::string base_url;
  bool operator==(const STTConfig&) const = default;
};

// Numbers start at 0 and texts empty when the record is first created by a merge.
struct TTSConfig {
  std::string provider;
  std::string voice;
  std::string model;
  double speed = 0;
  int64_t sample_rate = 0;
  double stability = 0;
  double similarity = 0;
  bool operator==(const TTSConfig&) const = default;
};

// Empty texts are meaningful: an empty provider makes the server choose "openai", and an empty
// gemini_model or gemini_voice leaves the Gemini adapter's default.
struct RealtimeConfig {
  bool enabled = false;
  std::string provider;
  std::string model;
  std::string gemini_model;
  std::string voice;
  std::string gemini_voice;
  std::string vad_type;
  bool google_search = false;
  // No value means the section has no such object; null in the configuration clears it.
  std::optional<STTConfig> stt;
  std::optional<TTSConfig> tts;
  static const config::SectionDecl& Section();
  bool operator==(const RealtimeConfig&) const = default;
};
}  // namespace tolvex::realtime
