// Text helpers of the tests.
#pragma once

#include <string>
#include <vector>

namespace tolvex::test_support {

// The lines of `text` without their '\n'; a last line without one counts,
// an empty text has none.
std::vector<std::string> Lines(const std::string& text);

// Markdown lists (README.md), by lines. An item is a line whose text, after
// its indent, begins with "- ", with the lines after it that are indented
// deeper and are no items themselves, joined by single spaces; the bullet is
// left out.
//
// The items of the first list after the first line that holds `marker`,
// those at the indent of its first item, up to the blank line that ends it.
std::vector<std::string> ListAfter(const std::vector<std::string>& lines, const std::string& marker);
// The first item, at any depth, whose text begins with `start` ("" when none).
std::string ListItem(const std::vector<std::string>& lines, const std::string& start);
// The words of a text set in backticks, in order.
std::vector<std::string> Backticked(const std::string& text);

}  // namespace tolvex::test_support
