// Helpers of the configuration's JSON reader, shared with the files that
// read a declared section.
#pragma once

#include <string_view>

#include "platform/json.h"

namespace tolvex::config::detail {

// Equal without regard to ASCII letter case.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// The object's value for a field: the exact key, else a key equal to it
// without regard to ASCII letter case.
const json::Json* FindField(const json::Json& obj, const char* key);
json::Json* FindFieldMut(json::Json& obj, const char* key);

}  // namespace tolvex::config::detail
