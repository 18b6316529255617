/*
 * Keeps a list of the group's agents by announcing this one over SSDP and searching for the
 * others. Start opens one socket on the SSDP port and spawns three threads: one answers searches,
 * one announces, one searches. The first two share that socket, while each search opens and closes
 * its own, so its replies come back apart from the group traffic. The search thread replaces the
 * registry under the mutex that GetAgents reads it with. Stop joins the threads before it says
 * goodbye and closes the socket.
 */
#include "discovery/ssdp_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agents/section/section.h"
#include "discovery/card_prober.h"
#include "discovery/file_discovery.h"
#include "discovery/service_loop.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::discovery {

namespace {

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

sockaddr_in GroupAddr() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ssdp::kPort);
  ::inet_pton(AF_INET, ssdp::kAddr, &a.sin_addr);
  return a;
}

// Joins the SSDP group on the default interface, or on the loopback
// interface when the default route has none.
Error JoinGroup(int fd) {
  ip_mreq m{};
  ::inet_pton(AF_INET, ssdp::kAddr, &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) return Error();
  m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return Errno("join multicast group");
  // Packets must leave by the interface that was joined, or other members on loopback would not
  // receive them.
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  return Error();
}

void SetSendOptions(int fd) { SetMulticastSendOptions(fd, 2); }

bool SendToGroup(int fd, const std::string& msg) {
  sockaddr_in to = GroupAddr();
  return SendToMulticastGroup(fd, &to, msg);
}

Result<int> OpenAdvertiserSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  // Set before bind so that other SSDP programs on the machine that do the same can share the
  // port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ssdp::kPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The error text is taken before close, which may change errno.
    Error e = Errno("bind port 1900");
    ::close(fd);
    return e;
  }
  if (auto err = JoinGroup(fd)) {
    ::close(fd);
    return err;
  }
  SetSendOptions(fd);
  return fd;
}

}  // namespace

Result<std::vector<SSDPAnswer>> SSDPSearch(const std::string& st, std::chrono::milliseconds wait,
                                           const std::atomic<bool>* stop) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  SetSendOptions(fd);
  if (!SendToGroup(fd, ssdp::MSearch(st, 3))) {
    Error e = Errno("send M-SEARCH");
    ::close(fd);
    return e;
  }
  std::vector<SSDPAnswer> out;
  auto end = std::chrono::steady_clock::now() + wait;
  // One byte over the limit: a larger datagram is cut to kMaxDatagram + 1 bytes, which Parse
  // refuses, instead of passing as a complete message of the allowed size.
  char buf[ssdp::kMaxDatagram + 1];
  while (out.size() < 1000) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (stop && *stop)) break;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most 100 ms so the stop flag is seen soon: with 250 ms left the polls
    // last 100, 100 and 50 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n <= 0) continue;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) continue;
    auto msg = ssdp::Parse(std::string_view(buf, static_cast<size_t>(got)));
    if (!msg.ok() || msg->kind != ssdp::Message::kResponse || msg->status != 200) continue;
    // Missing headers come back as empty strings, and repeated answers are kept; DiscoverPeers
    // sorts both out.
    out.push_back({msg->Get("USN"), msg->Get("LOCATION")});
  }
  ::close(fd);
  return out;
}

SSDPDiscovery::SSDPDiscovery(agents::AgentsConfig cfg, std::string id, std::string name, std::string url,
                             std::string group)
    : cfg_(std::move(cfg)), id_(std::move(id)), name_(std::move(name)), url_(std::move(url)), group_(std::move(group)) {
  advert_.st = ssdp::SearchTarget(group_);
  advert_.usn = "uuid:" + id_;
  advert_.location = url_;
  advert_.server = "Tolvex/1.0";
  advert_.max_age = 1800;
}

// The threads use this object's members, so they have to be joined before any member is destroyed.
SSDPDiscovery::~SSDPDiscovery() { (void)Stop(); }

bool SSDPDiscovery::IsRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

std::vector<agents::AgentInfo> SSDPDiscovery::GetAgents() const {
  std::shared_lock lk(mu_);
  return SortedPeers(registry_);
}

Error SSDPDiscovery::Start() {
  std::unique_lock lk(mu_);
  if (running_) return Error::New("discovery already running");
  auto fd = OpenAdvertiserSocket();
  if (!fd.ok()) return Error::Wrap("failed to create SSDP advertiser", fd.error());
  fd_ = *fd;
  // Without this a start after a stop would find the signal still raised, and the new threads
  // would end almost at once.
  threads_.Reset();
  running_ = true;
  lk.unlock();
  json::OrderedJson me = json::OrderedJson::object();
  me["id"] = id_;
  me["name"] = name_;
  me["url"] = url_;
  log::Printf("🔍 SSDP discovery started for group '{}' (service: {})", group_, advert_.st);
  log::Printf("   Advertising: {}", json::Marshal(me));
  int sock = fd_;
  threads_.Spawn([this, sock] { ServeLoop(sock); });
  threads_.Spawn([this] { AnnounceLoop(); });
  threads_.Spawn([this] { SearchLoop(); });
  return Error();
}

Error SSDPDiscovery::Stop() {
  // Runs after the threads are joined and before the socket closes; when discovery is not running
  // it is not called, so a second Stop sends nothing.
  auto byebye = [this](int fd) {
    if (!SendToGroup(fd, ssdp::ByeBye(advert_))) log::Printf("⚠️  SSDP bye error: {}", std::strerror(errno));
  };
  if (StopMulticastService(mu_, running_, threads_, fd_, byebye)) {
    log::Printf("🔍 SSDP discovery stopped for group '{}'", group_);
  }
  return Error();
}

void SSDPDiscovery::Send(const std::string& msg) {
  if (!SendToGroup(fd_, msg)) log::Printf("⚠️  SSDP alive error: {}", std::strerror(errno));
}

void SSDPDiscovery::ServeLoop(int fd) {
  const std::string answer = ssdp::SearchResponse(advert_);
  auto serve = [&](std::string_view data, const sockaddr_in& from, socklen_t len) {
    auto msg = ssdp::Parse(data);
    // The group's announcements arrive on this socket too and are dropped here.
    if (!msg.ok() || msg->kind != ssdp::Message::kSearch) return;
    if (msg->Get("MAN") != "\"ssdp:discover\"") return;
    std::string st = msg->Get("ST");
    if (st != advert_.st && st != "ssdp:all" && st != "upnp:rootdevice") return;
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
  };
  ServeDatagrams(threads_, fd, ssdp::kMaxDatagram + 1, serve);
}

// Announces first and waits after, so peers hear of the agent right at the start. At one message
// per 30 s, about 60 fall within the advertised max-age of 1800 s, so a few lost datagrams do not
// let the entry expire.
void SSDPDiscovery::AnnounceLoop() {
  std::string alive = ssdp::Alive(advert_);
  do {
    Send(alive);
  } while (!threads_.WaitStop(std::chrono::seconds(30)));
}

void SSDPDiscovery::SearchLoop() {
  RunSearchLoop(threads_, {"SSDP", "🔍 SSDP: continuous discovery loop started", "⚠️  SSDP search error: "},
                cfg_.refresh_interval, [this] { DiscoverPeers(); });
}

// The loops are shared with mDNS (service_loop.h); this search stays its own:
// an answer gives only an id and a location, and a failed search keeps what was
// found before, where mDNS reads the whole peer from a TXT record, probes its
// card, and empties the list when a browse fails.
void SSDPDiscovery::DiscoverPeers() {
  auto answers = SSDPSearch(advert_.st, std::chrono::seconds(3), threads_.stop_flag());
  if (!answers.ok()) {
    log::Printf("⚠️  SSDP search error: {}", answers.error().message());
    return;
  }
  // A search cut short by the stop holds partial answers, which must not replace the registry.
  if (threads_.stopping()) return;
  log::Printf("🔍 SSDP raw search returned {} services", answers->size());
  std::map<std::string, agents::AgentInfo> found;
  for (const auto& a : *answers) {
    std::string id = ssdp::AgentIDFromUSN(a.usn);
    // Multicast loop-back is on, so this agent's own responder can answer its search.
    if (id == id_) {
      log::Printf("🔍 SSDP: found self ({}), skipping", id);
      continue;
    }
    if (id.empty() || a.location.empty()) continue;
    if (!IsHTTPURL(a.location)) continue;  // only http(s) peers are called
    if (!AcceptPeerID("SSDP", id)) continue;
    agents::AgentInfo info;
    info.id = id;
    info.name = id;
    info.url = a.location;
    info.enabled = true;
    info.timeout = cfg_.settings.default_timeout;
    // Several answers with one id leave one entry, the last.
    found[id] = std::move(info);
  }
  {
    std::unique_lock lk(mu_);
    // Replaces the whole list, so a peer that did not answer this search disappears, and a search
    // without answers empties it. Copied, not moved, because found is logged below.
    registry_ = found;
  }
  log::Printf("🔍 SSDP discovery: found {} agents in group '{}'", found.size(), group_);
  for (const auto& [id, a] : found) log::Printf("  - {} at {}", a.id, a.url);
}

Result<std::shared_ptr<services::DiscoveryService>> NewSSDPDiscovery(const agents::AgentsConfig& cfg,
                                                                     const std::string& id, const std::string& name,
                                                                     const std::string& url, const std::string& group) {
  // An empty group would give the target urn:tolvex:agent::1, common to all agents without a
  // group.
  if (group.empty()) return Error::New("group name required for SSDP discovery");
  return std::shared_ptr<services::DiscoveryService>(std::make_shared<SSDPDiscovery>(cfg, id, name, url, group));
}

}  // namespace tolvex::discovery
