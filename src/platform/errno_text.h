// The text of a system error as this program's error chains print it.
#pragma once

#include <string>

namespace tolvex {

// strerror's text for `err` with its first letter lower-cased, unless it
// starts an acronym: "no such file or directory", "permission denied".
// Safe to call from any thread.
std::string ErrnoText(int err);

}  // namespace tolvex
