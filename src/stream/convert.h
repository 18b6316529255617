// Turning stored messages (role, stored content value, metadata) back into
// the conversation message model.
#pragma once

#include <string>
#include <string_view>

#include "stream/message.h"

namespace tolvex::stream {

// Fills *out (role and reasoning always; content unless the stored form is
// unsupported) and answers "unsupported content type: %T" for content that is
// neither a text nor a list.
Error ConvertDatabaseMessageToStreamMessageWithMetadata(const std::string& role, const Json& content,
                                                        const Json* metadata, Message* out);
// The same for a content stored as the JSON text of a list, read element by
// element: the list is never held as a document. False when the text is not
// a JSON list (*out is then not to be used; read the content another way).
bool ConvertStoredListText(const std::string& role, std::string_view text, const Json* metadata, Message* out);

// Provider-run tool results rewritten as text blocks.
Json ConvertServerToolResultContent(const Json& v);
Json ConvertServerToolResultItem(const Json& item);
std::string FormatDataSize(int64_t n);
// The type name of a decoded JSON value as tool error texts print it
// ("map[string]interface {}", "float64", ...).
std::string GoTypeName(const Json& v);

}  // namespace tolvex::stream
