// The operator's spine: the process-wide browser provider chosen from the
// configuration, the per-agent table of live sessions, and the operations that
// create, attach, list and close sessions and report the operator's status.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "operator/provider.h"
#include "operator/section/section.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::operator_ {

// Builds the provider the section names, stores it in the provider slot
// (emptied when none can be made) and returns it.
ProviderPtr InitProvider(const operator_::OperatorConfig& section);
ProviderPtr getProvider();
// Tests: puts a provider into the slot as it is.
void SetProviderForTesting(ProviderPtr p);

// Start-up step: makes the provider when the operator is on and announces it.
void InitBrowserSession();

// The section's test_mode when set, else the agent's.
bool getTestMode(const operator_::OperatorConfig& section, bool agent_test_mode);

struct CreatedSession {
  std::string id;
  std::shared_ptr<json::Json> data;  // "id", "provider", urls, the provider's metadata
};
Result<CreatedSession> CreateSessionWithData(const std::string& agent_id, const std::string& initial_url, bool proxy,
                                             const std::string& proxy_country);
Error ConnectToSession(const std::string& agent_id, const std::string& session_id);
Result<std::vector<SessionInfo>> ListProviderSessions();
SessionPtr getSession(const std::string& agent_id);
// Closes the agent's session and releases it at its provider; the entry is
// removed in any case, a release failure is logged and returned.
Error CleanupSession(const std::string& agent_id);
// The status object served at /operator/status.
json::Json GetStatus();

// Closes every kept session and releases it at its provider, as
// CleanupSession does for one (the operator was turned off). The provider
// stays.
void CloseAllSessions();

// Closes every kept session (their DevTools links and, when `destroy`, at
// their providers) and empties the table and the provider slot.
void ShutdownOperator(bool destroy);

// On an orderly exit: closes every kept session's DevTools link and ends, at
// their providers (within `timeout` in all), the sessions that the provider
// cannot list, since nothing could reach them after a restart. Sessions of
// providers that list theirs stay for `connect_operator_session`.
void EndSessionsOnExit(std::chrono::milliseconds timeout);

}  // namespace tolvex::operator_
