// Parallel execution of registry tool calls: every call on a task of its own,
// at most llm.parallel_tools.max_concurrent at a time (10 by default), one
// result per call in call order.
#pragma once

#include <string>
#include <vector>

#include "platform/context.h"
#include "stream/contracts.h"
#include "stream/message.h"

namespace tolvex::stream {

// parallel_tools.max_concurrent when above 0, else 10 (read at each call).
int GetMaxConcurrent();

// Runs the calls and answers one result per call, in call order. The calls'
// input maps gain "_thread_id" (when thread_id is not empty) and, in test
// mode, "_test_mode": true. On cancellation it answers at once: calls that
// did not finish answer Error = the context's error and an empty Content.
std::vector<ToolResult> ExecuteCustomToolsWithContext(const Context& ctx, std::vector<ToolCall>& calls,
                                                      const std::string& thread_id, const std::string& task_id,
                                                      const ToolStreamCallback& progress);

}  // namespace tolvex::stream
