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

// Parses `text` as Parse does, except for one list: the value of the
// top-level object's member `member` (or the top-level value itself when
// `member` is empty). Each element of that list is handed to `each` as it
// is read (with its position) and then dropped, so *out holds the list
// empty and a long list is never held as a whole document. `on_list` (when
// given) is called as the list begins: a repeated member is a new list, and
// the last one is the member's value. Elements already handed over stand
// even when the text turns out not to parse (false, *err set). `bad` says
// what becomes of text that is not UTF-8 (as Parse, or as ParseStrict).
bool ParseWithListElements(std::string_view text, std::string_view member,
                           const std::function<void(Json& element, size_t index)>& each, Json* out,
                           std::string* err = nullptr, const std::function<void()>& on_list = {},
                           BadText bad = BadText::kMend);

}  // namespace tolvex::json
