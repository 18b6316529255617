// Reading a few members of a large JSON object without building the rest.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace tolvex::json {

// Reads one JSON object from the chunks that `next` appends to its argument
// (false at the end), keeping only the top-level members named in `keep`
// (parsed as Parse parses): the others are read past without being kept or
// checked beyond the balance of their brackets and quotes, so a large member
// costs nothing. False (and *err set) when the text is not one JSON object.
bool ParseMembers(const std::function<bool(std::string*)>& next, std::initializer_list<std::string_view> keep,
                  Json* out, std::string* err = nullptr);

}  // namespace tolvex::json
