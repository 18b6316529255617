// POST /chat: the one road by which every conversation reaches the model.
// MakeChatHandler builds the handler from what start-up made; the route table
// registers it under "/chat".
//
// Each capability adds to every chat what it offers (services/chat.h:
// request values, history steps, prompt sections, tools, the file store), and
// may own a request source or the events delivered in the webhook form; the
// handler knows none of them by name. Their steps read the capability's
// current objects at each use, so a capability that start-up builds later,
// replaces or drops while requests run is simply absent from a chat that
// finds it missing.
//
// Linking: this handler uses the PDF and video checks of the `pdf` library,
// so the server library lists `pdf` among its DEPS.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "providers/registry.h"
#include "services/capability.h"
#include "services/requests.h"

namespace tolvex::db {
class Database;
class RefusedRequests;
}  // namespace tolvex::db
namespace tolvex::services {
class FollowUpWork;
}
namespace tolvex::services::threads {
class MessageSaver;
}
namespace tolvex::stream {
class Provider;
}

namespace tolvex::chat {

struct ChatDeps {
  // The process-wide database (traces, compaction, thread type look-up).
  std::shared_ptr<db::Database> db;
  // The process-wide message saver (thread store).
  std::shared_ptr<services::threads::MessageSaver> saver;
  // Provider clients and parsers by provider name, each client built once
  // at start-up; a missing name is an unsupported provider.
  providers::ProviderRegistry providers;
  // The request tracker (may be null: requests then cannot be cancelled).
  std::shared_ptr<services::RequestTracking> tracker;
  // Where the work that follows each reply goes (summary, compaction, the
  // capabilities' own, follow_ups.h): the server's (Services::follow_ups).
  // Null: none is done.
  services::FollowUpWork* follow_ups = nullptr;
  // Where the requests refused for want of a writable database are said:
  // the server's (Services::refused_requests). Null: the handler keeps its
  // own.
  db::RefusedRequests* refused_requests = nullptr;

  // The capabilities, each asked for its contribution to every chat, in
  // this order; and the services they read (may be null: then they add
  // only what needs none).
  services::CapabilityList capabilities;
  services::Services* services = nullptr;
};

// The /chat handler. Whether the caller is a guest is read from the request's
// context (IsGuest), as the authentication layer in front of it marked it; a
// guest's chat gets the guest tool set, no memories, and only guest threads.
http::Handler MakeChatHandler(ChatDeps deps);

// Rows queued for the database writer (and not yet in a commit) above which
// a new chat waits for it to catch up (about 160 chats' worth; a commit
// takes up to 1,000).
inline constexpr size_t kChatBacklogRows = 4000;

// Longest thread id a chat request may name (ids are UUIDs).
inline constexpr size_t kMaxChatThreadIDBytes = 1024;
// Whether a chat request may name this thread id: at most
// kMaxChatThreadIDBytes bytes and no control characters (the id goes into
// a reply header and the log).
bool IsAcceptableThreadID(std::string_view id);

// Tests: the waits before the background tasks (2 s, 3 s, and 2 s for the
// capabilities' own, memory extraction among them, by default).
void SetChatFollowUpDelaysForTesting(std::chrono::milliseconds summary, std::chrono::milliseconds compaction,
                                     std::chrono::milliseconds contributed);

}  // namespace tolvex::chat
