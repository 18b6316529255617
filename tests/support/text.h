// Text helpers of the tests.
#pragma once

#include <string>
#include <vector>

namespace tolvex::test_support {

// The lines of `text` without their '\n'; a last line without one counts,
// an empty text has none.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tolvex::test_support
