// Where a setting lives that a POST /config body cannot carry: the answer
// for a key that the configuration record does not have.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace tolvex::settings {

// The refusal of an unknown key at `path` ("llm.api_key"), saying where that
// setting is made when it is one (an environment variable, the
// configuration file) and that there is none otherwise. `provider` is the
// model provider in force, `embedding` memory's embedding service.
std::string UnknownKeyProblem(std::string_view path, std::string_view provider, std::string_view embedding);

// The refusal of an `llm.provider` that no chat client serves.
std::string UnknownProviderProblem(std::string_view provider);

// True for a name that a chat client serves.
bool IsChatProvider(std::string_view provider);

}  // namespace tolvex::settings
