#include "platform/errno_text.h"

#include <cstring>

namespace tolvex {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: its text, in buf or a constant string.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace tolvex
