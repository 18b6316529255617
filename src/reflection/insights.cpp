/*
 * Lists the five newest memories of reflection threads as bullets under a heading, or gives an
 * empty string when there are none or the query fails.
 */
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "reflection/reflection.h"

namespace tolvex::reflection {

// The id pattern has to match the "reflection_" prefix that Reflect gives its threads.
std::string InsightsSection(db::Database& db) {
  std::string lines;
  Error err = db.Query(
      "SELECT content, category FROM memories WHERE thread_id LIKE 'reflection_%' ORDER BY created_at DESC LIMIT 5", {},
      [&](const db::Row& row) {
        std::string content = row.Text(0);
        if (content.size() > 300) content = content.substr(0, 300) + "...";
        if (!lines.empty()) lines += "\n";
        lines += fmt::format("- [{}] {}", row.Text(1), content);
        return true;
      });
  if (err) {
    log::Printf("Reflection insights: Error querying reflection memories: {}", err.message());
    return "";
  }
  if (lines.empty()) return "";
  return "\n\nSelf-Reflection Insights (from your past reflection sessions):\n" + lines;
}

}  // namespace tolvex::reflection
