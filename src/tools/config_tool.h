// The config_set tool and the setup-mode prompt.
#pragma once

#include <string>

#include "config/config.h"
#include "tools/tool.h"

namespace tolvex::tools {

// The tool that lets the model change parts of the agent's own configuration.
ToolPtr NewConfigSetTool();
// Its definition: the registered tool's, else the tool's own.
ToolDefinition ConfigSetDefinition();

// The setup-wizard text put in front of the system prompt while setup mode is on.
std::string GetSetupModeSystemPromptPrefix(const config::AgentConfig& cfg);

}  // namespace tolvex::tools
