// What start-up makes and hands to the routes, the chat handler and every
// capability. Each interface that another package consumes is set by the
// capability that provides it; those that come and go while the server runs
// live in slots that are read at each use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/refused_write.h"
#include "providers/registry.h"
#include "services/agents.h"
#include "services/background.h"
#include "services/capability.h"
#include "services/files.h"
#include "services/follow_up_work.h"
#include "services/mcp.h"
#include "services/memory.h"
#include "services/requests.h"
#include "services/slot.h"

namespace tolvex::db {
class Database;
}
namespace tolvex::services::threads {
class MessageSaver;
}

namespace tolvex::services {

class DiscoveryService;  // services/discovery.h

struct Services {
  Services() = default;
  // Hears no configuration change from then on (StopHearingConfigChanges).
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  std::shared_ptr<db::Database> db;
  // One provider client per provider name, made once at start-up.
  providers::ProviderRegistry providers;
  std::shared_ptr<services::threads::MessageSaver> message_saver;

  // Set by the capabilities that own them (null: absent).
  Slot<MemoryManager> memory;        // long-term memory
  Slot<FileStore> file_store;        // the file store
  Slot<DiscoveryService> discovery;  // peer discovery
  Slot<AgentClient> agent_client;    // the client for peer agents
  // External MCP tools offered per request (empty: none).
  MCPToolLister mcp_tools;
  // Running chat requests, so that they can be cancelled (null: they cannot).
  std::shared_ptr<RequestTracking> requests;
  // The requests refused for want of a writable database, said in the log
  // by cause (every route that writes is handed this one).
  db::RefusedRequests refused_requests;

  // The capabilities, in the order they contribute to a chat and register
  // their tools and routes.
  CapabilityList capabilities;
  // One configuration change reaches the capabilities at a time.
  std::mutex reconfigure_mu;

  // Owner of background work started by routes and capabilities.
  Background background;
  // The part of the capabilities' own start-up that runs in the background
  // (started by their Start): an orderly stop lets it end before it begins,
  // so that nothing starts once the stop has begun. Work that may take long
  // watches startup_work.Stopping() and ends early on it.
  Background startup_work;
  // The work that follows the chats' replies (the chat handler hands it
  // in); the orderly stop ends it before the capabilities stop.
  FollowUpWork follow_ups;
};

// Hands a merged configuration change, before it is saved, to every
// capability in reconfigure order (Places).
void BeforeSave(Services& s, const ConfigChange& change);
// Hands a saved configuration change to every capability, in reconfigure
// order.
void Reconfigure(Services& s, const ConfigChange& change);
// Makes the configuration store hand every saved change, whoever saves it,
// to the capabilities of `s` (BeforeSave, Reconfigure), until
// StopHearingConfigChanges(s).
void HearConfigChanges(Services& s);
void StopHearingConfigChanges(Services& s);
// Tells every capability, in list order, that /reset emptied the tables.
void AfterReset(Services& s);

}  // namespace tolvex::services
