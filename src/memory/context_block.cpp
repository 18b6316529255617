/*
 * Turns memories into the text block that is put before a prompt. They are sorted into groups by
 * source, each non-empty group gets its own heading in a fixed order, and the lines are joined
 * between an opening and a closing marker. Within a group the order of the input is kept.
 */
#include <fmt/format.h>

#include "memory/memory.h"

namespace tolvex::memory {

namespace {
// Counts bytes; a text of exactly 500 stays as it is.
std::string Cut500(const std::string& s) { return s.size() > 500 ? s.substr(0, 500) + "..." : s; }
}  // namespace

std::string FormatMemoryContext(const std::vector<Memory>& memories) {
  if (memories.empty()) return "";
  // These point into `memories`, so no content is copied while sorting.
  std::vector<const Memory*> chat, file, manual, mcp;
  for (const auto& m : memories) {
    // An empty source counts as chat. A source that matches none of the four is left out of the
    // block.
    const std::string& s = m.source.empty() ? std::string(kSourceChat) : m.source;
    if (s == kSourceChat)
      chat.push_back(&m);
    else if (s == kSourceFile)
      file.push_back(&m);
    else if (s == kSourceManual)
      manual.push_back(&m);
    else if (s == kSourceMCP)
      mcp.push_back(&m);
  }
  std::vector<std::string> lines;
  lines.push_back("[KNOWLEDGE CONTEXT - Use when relevant to the query]");
  if (!chat.empty()) {
    lines.push_back("\nFrom conversations:");
    for (const auto* m : chat) lines.push_back("  • " + m->content);
  }
  if (!file.empty()) {
    lines.push_back("\nFrom documents:");
    for (const auto* m : file) {
      // Documents are cut to 500 bytes, chat and notes are not. Indexes start at 0, so index 0 of
      // 3 chunks shows as "part 1/3".
      std::string c = Cut500(m->content);
      if (m->source_name.empty())
        lines.push_back("  • " + c);
      else if (m->total_chunks < 2)
        lines.push_back(fmt::format("  [{}] {}", m->source_name, c));
      else
        lines.push_back(fmt::format("  [{}, part {}/{}] {}", m->source_name, m->chunk_index + 1, m->total_chunks, c));
    }
  }
  if (!manual.empty()) {
    lines.push_back("\nFrom notes:");
    for (const auto* m : manual) lines.push_back("  • " + m->content);
  }
  if (!mcp.empty()) {
    lines.push_back("\nFrom MCP resources:");
    for (const auto* m : mcp) {
      // A resource without a server name is labelled "mcp".
      std::string label = m->mcp_server_name.empty() ? "mcp" : m->mcp_server_name;
      std::string c = Cut500(m->content);
      if (m->total_chunks < 2)
        lines.push_back(fmt::format("  [{}: {}] {}", label, m->source_name, c));
      else
        lines.push_back(
            fmt::format("  [{}: {}, part {}/{}] {}", label, m->source_name, m->chunk_index + 1, m->total_chunks, c));
    }
  }
  lines.push_back("\n[END CONTEXT]");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tolvex::memory
