// Header values of multipart parts; not for use outside filesystem/.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tolvex::filesystem::detail {

// Without leading and trailing spaces and tabs.
std::string_view Trim(std::string_view s);

// "type; a=b; c="d e"" -> type (lower-cased) and parameters (names
// lower-cased). False when malformed. Parameters in the extended forms of
// RFC 2231 ("filename*=UTF-8''a%20b.txt", continuations "name*0", "name*1*")
// are decoded under their plain name and take its place: browsers and curl
// send both forms, the extended one holding the exact name.
bool ParseMediaType(std::string_view v, std::string* type, std::map<std::string, std::string>* params);

// The last element of a slash-separated name (trailing slashes dropped).
std::string BaseName(std::string name);

}  // namespace tolvex::filesystem::detail
