// The services of later capabilities as the chat handler sees them: the file
// store (with its own block form), the memory manager, peer discovery, the
// per-request values of the agent client, and external MCP tools. Each
// capability implements its interface; the chat handler reaches the current
// instance through a getter (see chat_handler.h) and runs without it when
// there is none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/error.h"
#include "platform/json.h"
#include "stream/message.h"
#include "tools/tool.h"

namespace tolvex::server {

// ---------------------------------------------------------------------------
// File store.

// The file store's own block form.
struct FileSource {
  std::string type;  // "base64", "url", "file"
  std::string media_type;
  std::string data;
  std::string url;
  std::string file_id;
};

struct FileBlock {
  std::string type;
  std::string text;
  std::optional<FileSource> source;
  std::string id;
  std::string name;
  stream::JsonPtr input;
  std::string tool_use_id;
  stream::JsonPtr content;
  bool is_error = false;
};

class FileManager {
 public:
  virtual ~FileManager() = default;
  // The `filesystem` settings exist and are enabled.
  virtual bool IsEnabled() const = 0;
  // Stores large base64 media (when enabled with auto_extract) and replaces
  // their sources by file references; never fails in practice.
  virtual Result<std::vector<FileBlock>> ProcessContentBlocks(const std::vector<FileBlock>& blocks,
                                                             const std::string& thread_id,
                                                             const std::string& message_id,
                                                             const std::string& source) = 0;
  // File references back to base64 data; unreadable files are left out.
  virtual Result<std::vector<FileBlock>> ExpandFileReferences(const std::vector<FileBlock>& blocks) = 0;
  // Media inside a tool result replaced by stored-file references.
  virtual Error ExtractImagesFromToolResult(const stream::JsonPtr& result, const std::string& thread_id,
                                            const std::string& tool_name, stream::JsonPtr* out_result,
                                            std::vector<std::string>* file_ids) = 0;
};

// ---------------------------------------------------------------------------
// Long-term memory.

struct RetrievedMemory {
  std::string content;
  std::string source;
  std::string category;
  float similarity = 0;  // the similarity recorded in the memory's metadata (0 when none)
};

class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  // Never fails towards the chat road in practice (an empty list).
  virtual Result<std::vector<RetrievedMemory>> RetrieveRelevant(const std::string& query,
                                                                const std::string& thread_id, int64_t limit) = 0;
  // The memory context block put in front of the user's message.
  virtual std::string FormatMemoryContext(const std::vector<RetrievedMemory>& memories) = 0;
  // Candidates to remember from the thread's messages ({role, content} objects).
  virtual Result<std::vector<stream::JsonPtr>> ShouldRemember(const std::vector<stream::JsonPtr>& messages,
                                                              const std::string& thread_id) = 0;
  virtual Error StoreMemories(const std::vector<stream::JsonPtr>& candidates, const std::string& thread_id,
                              const std::string& message_id) = 0;
};

// ---------------------------------------------------------------------------
// Agent network.

class DiscoveryService {
 public:
  virtual ~DiscoveryService() = default;
  virtual bool IsRunning() const = 0;
  virtual std::vector<config::AgentInfo> GetAgents() const = 0;
};

// The agent-to-agent call headers of the incoming request.
struct CallContext {
  std::vector<std::string> call_chain;  // X-Agent-Call-Chain (JSON list)
  int64_t call_depth = 0;               // X-Agent-Call-Depth
  std::string origin_agent;             // X-Agent-Origin
  std::string call_id;                  // X-Agent-Call-ID
  int64_t start_time_unix_nanos = 0;    // X-Agent-Start-Time, else now
};

// What the agent client sends on to peers it calls during one request.
struct AgentCallInfo {
  CallContext call_context;
  std::string request_id;
  std::string base_url;  // "http(s)://" + Host of the request
};

// Carried by the request context while agent communication is on.
inline const ContextKey<AgentCallInfo> kAgentCallInfoKey{"agent_call_info"};

CallContext ExtractCallContext(const http::Request& r);

// ---------------------------------------------------------------------------
// External MCP tools.

struct MCPToolInfo {
  std::string name;  // server "__" tool
  std::string server_name;
  tools::ToolDefinition definition;
};

}  // namespace tolvex::server
