/*
 * Splits text into lines and finds Markdown list items and backticked words by plain string
 * search. The list functions work on a vector of lines, recognise items by their leading spaces,
 * and share one helper that joins an item's continuation lines.
 */
#include "support/text.h"

namespace tolvex::test_support {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    // "a\n\nb" gives "a", "" and "b"; after "a\n" the position equals the size, so no empty line
    // follows.
    pos = end + 1;
  }
  return out;
}

namespace {

// The indent of an item's line, or -1 when the line is no item.
int ItemIndent(const std::string& line) {
  // Only spaces count as indent: a bullet after a tab is no item.
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos || line.compare(at, 2, "- ") != 0) return -1;
  return static_cast<int>(at);
}

// The item at `lines[i]` with its continuation lines.
std::string ItemAt(const std::vector<std::string>& lines, size_t i) {
  const int indent = ItemIndent(lines[i]);
  std::string text = lines[i].substr(static_cast<size_t>(indent) + 2);
  for (size_t j = i + 1; j < lines.size(); ++j) {
    const std::string& l = lines[j];
    size_t at = l.find_first_not_of(' ');
    // For "- a", "  b", "  - c" the first item's text is "a b": the nested bullet ends it.
    if (at == std::string::npos || static_cast<int>(at) <= indent || ItemIndent(l) >= 0) break;
    text += " " + l.substr(at);
  }
  return text;
}

}  // namespace

std::vector<std::string> ListAfter(const std::vector<std::string>& lines, const std::string& marker) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < lines.size() && lines[i].find(marker) == std::string::npos) ++i;
  while (i < lines.size() && ItemIndent(lines[i]) < 0) ++i;
  if (i == lines.size()) return out;
  const int indent = ItemIndent(lines[i]);
  for (; i < lines.size() && lines[i].find_first_not_of(' ') != std::string::npos; ++i) {
    // Deeper items and continuation lines are passed over, not treated as the list's end.
    if (ItemIndent(lines[i]) == indent) out.push_back(ItemAt(lines, i));
  }
  return out;
}

std::string ListItem(const std::vector<std::string>& lines, const std::string& start) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const int indent = ItemIndent(lines[i]);
    // The "- " found before keeps this offset within the line; compare throws beyond it.
    if (indent >= 0 && lines[i].compare(static_cast<size_t>(indent) + 2, start.size(), start) == 0) {
      return ItemAt(lines, i);
    }
  }
  return "";
}

std::vector<std::string> Backticked(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find('`', at)) != std::string::npos) {
    size_t end = text.find('`', at + 1);
    // An unpaired backtick ends the scan and yields nothing.
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

}  // namespace tolvex::test_support
