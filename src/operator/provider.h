// The shared types of the browser operator: the contract of a browser
// provider (with its two optional contracts), the options a session is made
// with, a session as a listing service reports it, and the live session with
// its DevTools connection state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::operator_ {

class CDPClient;

struct SessionOptions {
  std::string InitialURL;
  int64_t ViewportWidth = 0;
  int64_t ViewportHeight = 0;
  bool Proxy = false;
  std::string ProxyCountry;
  bool TestMode = false;
};

struct SessionInfo {
  std::string ID;
  std::string Status;
  std::string URL;
  std::string ConnectURL;
  std::string StreamURL;
  std::string DebugURL;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// {"id", "status", ...} in declared order.
json::OrderedJson ToJson(const SessionInfo& s);
// Reads the text keys of a JSON object; false when `j` is not an object or a
// key holds another JSON type than text (null reads as empty).
bool SessionInfoFromJson(const json::Json& j, SessionInfo* out);

// A live session this process works with.
class BrowserSession {
 public:
  std::string ID;
  std::string ConnectURL;
  std::string StreamURL;
  std::string ViewURL;
  std::string TargetID;
  std::string Provider;
  std::shared_ptr<const json::Json> Metadata;  // the provider's reply, whole (may be null)

  BrowserSession();
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  bool IsConnectedCDP() const;
  // The live DevTools client, or null.
  std::shared_ptr<CDPClient> GetCDPContext() const;
  // Stores the client and the operation that ends it; marks the session connected.
  void SetCDP(std::shared_ptr<CDPClient> client, std::function<void()> cancel);
  // Ends the DevTools connection (when there is one) and forgets it.
  void Close();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CDPClient> cdp_;
  std::function<void()> cancel_;
  bool connected_ = false;
};

using SessionPtr = std::shared_ptr<BrowserSession>;

class BrowserProvider {
 public:
  virtual ~BrowserProvider() = default;
  virtual Result<SessionPtr> CreateSession(const Context& ctx, const SessionOptions& opts) = 0;
  virtual Error DestroySession(const Context& ctx, const std::string& id) = 0;
  virtual std::string Name() const = 0;
};

class SessionLister {
 public:
  virtual ~SessionLister() = default;
  virtual Result<SessionInfo> GetSession(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<SessionInfo>> ListSessions(const Context& ctx) = 0;
};

class SessionResumer {
 public:
  virtual ~SessionResumer() = default;
  virtual Result<SessionInfo> ResumeSession(const Context& ctx, const std::string& id) = 0;
};

// A provider whose sessions take commands over its own API (a session
// without a DevTools connection is driven this way).
class SessionCommander {
 public:
  virtual ~SessionCommander() = default;
  virtual Result<json::Json> ExecuteCommand(const Context& ctx, const std::string& id, const std::string& type,
                                            const json::Json& params) = 0;
};

using ProviderPtr = std::shared_ptr<BrowserProvider>;

// Replaces the value of every "apiKey=" query entry by "***", so a connect
// URL can be logged or shown.
std::string MaskAPIKey(std::string text);
// MaskAPIKey, and every occurrence of `key` itself replaced by "***": for
// what a service answered, which may echo the key it was sent (an error
// body saying which key it refused).
std::string MaskKey(std::string text, const std::string& key);

// The first 8 bytes of an identifier, or all of it when shorter.
std::string ShortID(const std::string& id);

}  // namespace tolvex::operator_
