// Completes peer records from the agent cards the peers serve. Cards and
// failures are cached per URL (cards 5 minutes, failures 30 seconds); a fetch
// has a 3 s time-out and a body cap, goes only to http(s) URLs, and carries no
// headers and no key. A discovered peer chose its URL itself, so it is
// treated as a guest: its card is fetched only from public addresses.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agents/section/section.h"
#include "config/config.h"
#include "platform/error.h"

namespace tolvex::discovery {

// The parts of an agent card that discovery copies into a peer record.
struct ProbedCard {
  std::string description;
  std::vector<agents::AgentSkillInfo> skills;
  agents::A2ACapabilityInfo capabilities;
};

// Decodes an agent card body ("decode: ..." on failure); missing fields read empty.
Result<ProbedCard> DecodeCard(const std::string& body);

// True for a URL whose scheme is http or https (case-insensitive) with a host.
bool IsHTTPURL(const std::string& url);

// Largest card body read.
inline constexpr size_t kMaxCardBytes = 1 << 20;

// Who named the peers a prober serves.
enum class PeerSource {
  kDiscovered,  // announced by the peers themselves: public addresses only
  kConfigured,  // listed by the owner in the configuration: any address
};

class CardProber {
 public:
  explicit CardProber(PeerSource source = PeerSource::kDiscovered);
  ~CardProber();

  // Completes the records whose features hold "a2a" = true from their cards,
  // probing concurrently; returns when every probe has ended.
  void EnrichAgents(const std::vector<agents::AgentInfo*>& agents);
  // Completes the records from cached cards only (never touches the network).
  // Returns true when every record that wants a card had a fresh cache entry.
  bool EnrichFromCache(const std::vector<agents::AgentInfo*>& agents);

  // Tests: life of cached cards and failures, and the fetch time-out.
  void SetTimingForTesting(std::chrono::milliseconds ttl, std::chrono::milliseconds error_ttl,
                           std::chrono::milliseconds timeout);
  // Tests: let discovered test peers, which listen on loopback, be probed.
  void SetSourceForTesting(PeerSource source);
  // Tests: the clock that dates cache entries and ages them; set before the
  // first probe.
  void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

 private:
  struct Entry {
    std::optional<ProbedCard> card;
    std::chrono::steady_clock::time_point fetched_at;
    Error err;
  };
  static bool Wants(const agents::AgentInfo& a);
  std::optional<Entry> Cached(const std::string& url);
  Entry GetCard(const std::string& url);
  Result<ProbedCard> FetchCard(const std::string& url);
  static void Apply(const Entry& e, agents::AgentInfo* a);
  std::chrono::steady_clock::time_point Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> cache_;
  std::chrono::milliseconds ttl_{std::chrono::minutes(5)};
  std::chrono::milliseconds error_ttl_{std::chrono::seconds(30)};
  std::chrono::milliseconds timeout_{std::chrono::seconds(3)};
  PeerSource source_;
  std::function<std::chrono::steady_clock::time_point()> now_;
};

}  // namespace tolvex::discovery
