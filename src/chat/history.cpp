/*
 * Turns stored messages into conversation messages in two ways: plainly, from role and content
 * alone, or through the stream converters, which also read the metadata. A failed typed conversion
 * ends in the plain one, so a message still comes back. The rvalue overloads consume their input,
 * so large contents need not be held twice.
 */
#include "chat/history.h"

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "services/threads/store.h"
#include "stream/convert.h"

namespace tolvex::chat {

using json::Json;

std::vector<stream::Message> PlainMessages(const std::vector<services::threads::Message>& stored) {
  std::vector<stream::Message> out;
  out.reserve(stored.size());
  for (const auto& m : stored) {
    stream::Message msg;
    msg.role = m.role;
    const Json& c = *m.content;
    if (c.is_string()) {
      msg.content = stream::MessageContent(c.get<std::string>());
    } else {
      msg.content = stream::MessageContent::Generic(c);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::vector<stream::Message> PlainMessages(std::vector<services::threads::Message>&& stored) {
  std::vector<stream::Message> out;
  out.reserve(stored.size());
  for (auto& m : stored) {
    stream::Message msg;
    msg.role = std::move(m.role);
    Json& c = m.content.get();
    if (c.is_string()) {
      // get_ref reaches the string inside the document, so its buffer moves; get would copy it.
      msg.content = stream::MessageContent(std::move(c.get_ref<std::string&>()));
    } else {
      msg.content = stream::MessageContent::Generic(stream::MakeJson(std::move(c)));
    }
    // Drops what the move left behind before the next message is converted.
    c = nullptr;
    out.push_back(std::move(msg));
  }
  stored.clear();
  return out;
}

stream::Message ConvertStoredMessage(const services::threads::Message& m) {
  stream::Message out;
  Error err = stream::ConvertDatabaseMessageToStreamMessageWithMetadata(m.role, *m.content, &*m.metadata, &out);
  if (err) {
    log::Printf("Error converting message from database: {}", err.message());
    // One message in gives one out, so [0] exists; the assignment replaces anything a failed
    // conversion wrote.
    out = PlainMessages({m})[0];
  }
  return out;
}

stream::Message ConvertStoredMessage(services::threads::StoredMessage&& m) {
  stream::Message out;
  if (m.content_kind == services::threads::kContentKindText) {
    // A text is moved in, not copied: converted as an empty text, then given
    // its own.
    if (!stream::ConvertDatabaseMessageToStreamMessageWithMetadata(m.role, Json(std::string()), &*m.metadata, &out)) {
      out.content = stream::MessageContent(std::move(m.content));
      return out;
    }
  } else if (stream::ConvertStoredListText(m.role, m.content, &*m.metadata, &out)) {
    // Swapping frees the buffer now; clear() could keep its capacity.
    std::string().swap(m.content);
    return out;
  }
  // Reached only after a failed conversion, with the content not yet moved or emptied above.
  return ConvertStoredMessage(services::threads::DecodeStoredMessage(std::move(m)));
}

}  // namespace tolvex::chat
