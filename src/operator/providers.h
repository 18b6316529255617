// The four browser providers: Quillmont (the default, with session listing,
// resuming and a command API), Browserbase, Steel and a plain DevTools
// endpoint. Base URLs are constructor arguments so tests can use loopback
// fakes; the defaults are the services' public endpoints.
#pragma once

#include <string>
#include <vector>

#include "operator/provider.h"

namespace tolvex::operator_ {

inline constexpr const char* kQuillmontDefaultBaseURL = "https://api.quillmont.invalid/v1";
inline constexpr const char* kBrowserbaseBaseURL = "https://api.browserbase.com";
inline constexpr const char* kBrowserbaseConnectURL = "wss://connect.browserbase.com";
inline constexpr const char* kSteelDefaultBaseURL = "https://api.steel.dev";
inline constexpr const char* kSteelConnectURL = "wss://connect.steel.dev";

class QuillmontProvider final : public BrowserProvider,
                                public SessionLister,
                                public SessionResumer,
                                public SessionCommander {
 public:
  // `base_url` as given ("" for the default); every trailing "/" is removed.
  QuillmontProvider(std::string api_key, std::string base_url);

  Result<SessionPtr> CreateSession(const Context& ctx, const SessionOptions& opts) override;
  Error DestroySession(const Context& ctx, const std::string& id) override;
  std::string Name() const override { return "quillmont"; }
  Result<SessionInfo> GetSession(const Context& ctx, const std::string& id) override;
  Result<std::vector<SessionInfo>> ListSessions(const Context& ctx) override;
  Result<SessionInfo> ResumeSession(const Context& ctx, const std::string& id) override;
  // POST {base}/sessions/{id}/commands {"type", "params"}.
  Result<json::Json> ExecuteCommand(const Context& ctx, const std::string& id, const std::string& type,
                                    const json::Json& params) override;

  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string SessionURL(const std::string& id) const;
  std::string api_key_;
  std::string base_url_;
};

class BrowserbaseProvider final : public BrowserProvider {
 public:
  BrowserbaseProvider(std::string api_key, std::string project_id, std::string base_url = kBrowserbaseBaseURL,
                      std::string connect_url = kBrowserbaseConnectURL);
  Result<SessionPtr> CreateSession(const Context& ctx, const SessionOptions& opts) override;
  Error DestroySession(const Context& ctx, const std::string& id) override;
  std::string Name() const override { return "browserbase"; }

 private:
  std::string api_key_, project_id_, base_url_, connect_url_;
};

class SteelProvider final : public BrowserProvider {
 public:
  // `base_url` is used unchanged ("" for the default).
  SteelProvider(std::string api_key, std::string base_url, std::string connect_url = kSteelConnectURL);
  Result<SessionPtr> CreateSession(const Context& ctx, const SessionOptions& opts) override;
  Error DestroySession(const Context& ctx, const std::string& id) override;
  std::string Name() const override { return "steel"; }
  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string api_key_, base_url_, connect_url_;
};

class CDPProvider final : public BrowserProvider {
 public:
  explicit CDPProvider(std::string url) : url_(std::move(url)) {}
  Result<SessionPtr> CreateSession(const Context& ctx, const SessionOptions& opts) override;
  Error DestroySession(const Context& ctx, const std::string& id) override;
  std::string Name() const override { return "cdp"; }
  // ws:// -> http://, wss:// -> https://, anything else unchanged.
  std::string getHTTPURL() const;
  const std::string& URL() const { return url_; }

 private:
  std::string url_;
};

// Tests: the providers' HTTP time-outs (30 s and 120 s).
void SetProviderTimeoutsForTesting(std::chrono::milliseconds normal, std::chrono::milliseconds long_);

}  // namespace tolvex::operator_
