// Turning stored messages (role, stored content value, metadata) back into
// the conversation message model.
#pragma once

#include <string>

#include "stream/message.h"

namespace tolvex::stream {

// Fills *out (role and reasoning always; content unless the stored form is
// unsupported) and answers "unsupported content type: %T" for content that is
// neither a text nor a list.
Error ConvertDatabaseMessageToStreamMessageWithMetadata(const std::string& role, const Json& content,
                                                        const Json* metadata, Message* out);

// Provider-run tool results rewritten as text blocks.
Json ConvertServerToolResultContent(const Json& v);
Json ConvertServerToolResultItem(const Json& item);
std::string FormatDataSize(int64_t n);
// The type name of a decoded JSON value as tool error texts print it
// ("map[string]interface {}", "float64", ...).
std::string GoTypeName(const Json& v);

}  // namespace tolvex::stream
