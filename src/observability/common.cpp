/*
 * Turns request texts and stored rows into values the handlers can use or send. EventItem reads
 * its row by position and so depends on the column order of kEventColumns.
 */
#include "observability/common.h"

#include <cerrno>
#include <cstdlib>

#include "observability/capability.h"

namespace tolvex::observability {

bool MethodGet(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "GET") return true;
  http::Error(w, "Method not allowed", 405);
  return false;
}

std::optional<int64_t> WholeNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // An out-of-range value shows in errno, which strtoll leaves alone on success, hence the reset.
  // A leftover character, as in "12x", leaves end short of the terminator.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || !end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string TimeJson(const std::string& stored) { return FormatTimeOrZero(ParseTimeString(stored)); }

namespace {

// Valid JSON of another kind counts as unreadable too: "[1]" gives null.
json::Json ObjectOrNull(const std::string& text) {
  json::Json j;
  if (json::Parse(text, &j) && j.is_object()) return j;
  return nullptr;
}

}  // namespace

json::Json EventItem(const db::Row& row, EventView view) {
  const bool query = view == EventView::kQuery;
  json::Json e = json::Json::object();
  e["id"] = row.Text(0);
  if (query && !row.IsNull(1)) e["trace_id"] = row.Text(1);
  if (!row.IsNull(2)) e["span_id"] = row.Text(2);
  e["timestamp"] = TimeJson(row.Text(3));
  e["category"] = row.Text(4);
  e["type"] = row.Text(5);
  e["level"] = row.Text(6);
  if (query && !row.IsNull(7)) e["thread_id"] = row.Text(7);
  for (auto [col, key] : {std::pair<size_t, const char*>{8, "data"}, {9, "metadata"}}) {
    if (row.IsNull(col)) continue;
    std::string text = row.Text(col);
    // This skip must come before the parse, which would turn an empty text into null.
    if (query && (text.empty() || text == "{}")) continue;
    e[key] = ObjectOrNull(text);
  }
  if (!row.IsNull(10)) e["error"] = row.Text(10);
  return e;
}

}  // namespace tolvex::observability
