// IP addresses and the public-address rule for destinations that someone
// without the API key chose (a guest's PDF link, a discovered peer's URL):
// such a destination must not reach the machine itself or the networks
// behind it (loopback, private, link-local, unspecified and the like).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

struct sockaddr;

namespace tolvex::net {

struct IPAddress {
  bool v6 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen.
  std::array<uint8_t, 16> bytes{};

  // A literal IPv4 (dotted quad) or IPv6 address, brackets allowed around
  // IPv6; none for anything else (names included).
  static std::optional<IPAddress> Parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address.
  static std::optional<IPAddress> FromSockaddr(const sockaddr* sa);
  std::string ToString() const;

  bool operator==(const IPAddress&) const = default;
};

// Why an address is not public: "unspecified", "loopback", "private",
// "link-local", "shared" (carrier-grade NAT), "multicast" or "reserved";
// empty for a public address. IPv6 forms that carry an IPv4 address
// (IPv4-mapped, IPv4-compatible, the NAT64 well-known prefix) are judged by
// that address.
std::string_view NonPublicKind(const IPAddress& a);
inline bool IsPublic(const IPAddress& a) { return NonPublicKind(a).empty(); }

// The error of a destination refused by the rule: "destination is not a
// public address". Refusals carry it as their cause (Error::Is).
const Error& ErrNotPublicAddress();

// Looks a host name (or literal address) up once. Waits no longer than the
// context allows nor `limit` (when above zero). Fails with
// "lookup <host>: <reason>" when the name has no address.
Result<std::vector<IPAddress>> Resolve(const Context& ctx, const std::string& host,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// Tests: one address (on loopback, where test servers listen) counts as
// public; none to stop.
void TreatAsPublicForTesting(const std::optional<IPAddress>& a);

// Resolves the host and checks every address it has; answers them when all
// are public, else an error whose cause is ErrNotPublicAddress().
Result<std::vector<IPAddress>> ResolvePublic(const Context& ctx, const std::string& host,
                                             std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// For a URL that is handed on to something else to open (a browser) rather
// than fetched here: the scheme must be http or https, the URL must be plain
// (no user info, white space, control characters, backslashes or
// percent-escapes in the host), and its host must resolve to public
// addresses only. The error says why the URL is refused.
Error CheckPublicURL(const Context& ctx, const std::string& url);

}  // namespace tolvex::net
