/*
 * Advertises the agent by multicast DNS and finds peers that advertise under the same group. Start
 * derives the port, address, TXT records and names, opens the responder socket, announces once and
 * spawns Respond, plus Loop outside worker mode. Respond answers queries with a packet built once;
 * Loop repeats DiscoverPeers, which browses on a socket of its own, turns TXT records into peers
 * and replaces registry_. The advertised fields are set under mu_ before the threads start and
 * read by them without it, so they must not change while the threads run.
 */
#include "discovery/mdns_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agents/section/section.h"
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
  a.sin_port = htons(kMDNSPort);
  ::inet_pton(AF_INET, kMDNSAddr, &a.sin_addr);
  return a;
}

void SetSendOptions(int fd) { SetMulticastSendOptions(fd, 255); }

bool SendToGroup(int fd, const std::string& msg) {
  sockaddr_in to = GroupAddr();
  return SendToMulticastGroup(fd, &to, msg);
}

// Sends the socket's multicast by the interface of `index`.
bool SetMulticastInterface(int fd, unsigned index) {
  // Chosen by index because the interface may have no IPv4 address to name it by.
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(index);
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) == 0;
}

// The responder's socket: port 5353, the group joined on `iface` when one is
// given (and only the datagrams of its own memberships taken), else on the
// default interface with loopback as the fallback.
Result<int> OpenResponderSocket(const std::optional<MDNSInterface>& iface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  // Both options have to be set before bind. They let several agents on one host, or another mDNS
  // responder that sets them too, share the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kMDNSPort);
  // Bound to the wildcard address so that datagrams sent to the group and to the host's own
  // address both arrive.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Error e = Errno("bind port 5353");
    ::close(fd);
    return e;
  }
  if (iface) {
    ip_mreqn j{};
    ::inet_pton(AF_INET, kMDNSAddr, &j.imr_multiaddr);
    j.imr_ifindex = static_cast<int>(iface->index);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &j, sizeof j) != 0) {
      Error e = Errno("join multicast group on " + iface->name);
      ::close(fd);
      return e;
    }
    // By default Linux also hands a wildcard-bound socket the datagrams of groups that other
    // sockets on the host have joined; 0 turns that off.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    if (!SetMulticastInterface(fd, iface->index)) {
      Error e = Errno("multicast interface " + iface->name);
      ::close(fd);
      return e;
    }
    SetSendOptions(fd);
    return fd;
  }
  ip_mreq m{};
  ::inet_pton(AF_INET, kMDNSAddr, &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    // The first join can fail on a host without a usable network. Joining on loopback still lets
    // agents on the same host find each other.
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      Error e = Errno("join multicast group");
      ::close(fd);
      return e;
    }
    // Sending has to move to loopback as well, or the answers would leave by a different interface
    // from the one joined.
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  }
  SetSendOptions(fd);
  return fd;
}

// The first IPv4 address of an interface that is up and not loopback;
// 127.0.0.1 when there is none.
std::string OwnIPv4() {
  in_addr out{};
  out.s_addr = htonl(INADDR_LOOPBACK);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // ifa_addr is null for an interface without an address, so it is tested before use.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      out = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      break;
    }
    ::freeifaddrs(list);
  }
  return std::string(reinterpret_cast<const char*>(&out), 4);
}

std::string HostLabel() {
  // gethostname need not end a cut-off name with NUL; the zeroed last byte, which it is not given,
  // does.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "tolvex";
  std::string h(buf);
  // Keeps the first label: "build7.lan" becomes "build7". Without a dot, find gives npos and the
  // whole name stays.
  h = h.substr(0, h.find('.'));
  // A DNS label holds at most 63 bytes.
  if (h.size() > 63) h.resize(63);
  return h;
}

std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

std::string IPText(const std::string& four) {
  // The input has to be the four raw bytes that OwnIPv4 and GetInterfaceIP produce.
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, four.data(), buf, sizeof buf);
  return buf;
}

// A record with its header fields set; the caller fills the decoded form.
dns::Record NewRecord(const dns::Name& name, uint16_t type, uint16_t klass, uint32_t ttl) {
  dns::Record r;
  r.name = name;
  r.type = type;
  r.klass = klass;
  r.ttl = ttl;
  return r;
}

}  // namespace

// Combines two lists: if_nameindex gives the index needed for the socket options, getifaddrs gives
// the flags. The first match in index-list order wins, and ipv4 stays empty for the constructor to
// fill.
std::optional<MDNSInterface> GetDockerInterface() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    ::if_freenameindex(names);
    return std::nullopt;
  }
  std::optional<MDNSInterface> out;
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
    std::string name = n->if_name;
    // rfind with position 0 tests for a prefix, so "br-1a2b" and "podman0" match while "br0" does
    // not.
    if (name.rfind("docker0", 0) != 0 && name.rfind("br-", 0) != 0 && name.rfind("podman", 0) != 0) continue;
    // getifaddrs lists an interface once per address, so the flags are merged by name. An
    // interface it does not list keeps 0 and is skipped as not up.
    unsigned flags = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (i->ifa_name && name == i->ifa_name) flags |= i->ifa_flags;
    }
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK)) continue;
    out = MDNSInterface{name, n->if_index, ""};
    break;
  }
  ::freeifaddrs(list);
  ::if_freenameindex(names);
  return out;
}

// Gives four raw bytes, or an empty string when the interface has no IPv4 address.
std::string GetInterfaceIP(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name || name != i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      out.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr), 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6)) out.assign(reinterpret_cast<const char*>(a6.s6_addr) + 12, 4);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::pair<std::string, int> SplitURL(const std::string& url) {
  std::string rest = url;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  if (rest.rfind("https://", 0) == 0) rest = rest.substr(8);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t c = rest.find(':', start);
    parts.push_back(rest.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  // Without a port there is one part, and an IPv6 literal gives more than two; both yield an empty
  // host and 4015. Start then advertises an interface address instead.
  if (parts.size() != 2) return {"", 4015};
  int port = 0;
  size_t i = 0;
  // Stops at the first non-digit, so "8080/x" gives 8080. Six digits at most keep the int from
  // overflowing: 999999 still fits and is then refused as above 65535.
  while (i < parts[1].size() && i < 6 && std::isdigit(static_cast<unsigned char>(parts[1][i]))) {
    port = port * 10 + (parts[1][i] - '0');
    ++i;
  }
  // No leading digit or too large a number falls back to 4015. An explicit "0" passes through, and
  // Start refuses it.
  if (i == 0 || port > 65535) port = 4015;
  return {parts[0], port};
}

// Publishes the identity twice, as single records and as one JSON record, so a peer can still be
// read from the single ones when the JSON is too large.
std::vector<std::string> BuildTXT(const std::string& id, const std::string& name, const std::string& url,
                                  const std::map<std::string, bool>& features) {
  std::vector<std::string> txt;
  auto add = [&](std::string rec) {
    // A DNS TXT string has a one-byte length and so holds at most 255 bytes; 254 stays within
    // that.
    if (rec.size() > 254) {
      log::Printf("⚠️ mDNS: truncating TXT record from {} to {} bytes: {}...", rec.size(), 254, rec.substr(0, 50));
      rec.resize(254);
    }
    txt.push_back(std::move(rec));
  };
  add("url=" + url);
  add("id=" + id);
  add("name=" + name);
  for (const auto& [k, v] : features) {
    std::string rec = "f:" + k + "=" + (v ? "1" : "0");
    // Skipped rather than cut, because the value stands at the end: a record cut to "f:name="
    // would read as false in PeerFromTXT.
    if (rec.size() > 254) {
      log::Printf("⚠️ mDNS: skipping feature with too-long name: {}", Cut(k, 50));
      continue;
    }
    txt.push_back(rec);
  }
  json::OrderedJson meta = json::OrderedJson::object();
  meta["id"] = id;
  meta["name"] = name;
  meta["url"] = url;
  if (!features.empty()) {
    json::OrderedJson f = json::OrderedJson::object();
    for (const auto& [k, v] : features) f[k] = v;
    meta["features"] = f;
  }
  std::string text = json::Marshal(meta);
  // The prefix "metadata=" adds 9 bytes, so the largest record is 248 bytes, within the 254 used
  // above.
  if (text.size() <= 239) {
    txt.push_back("metadata=" + text);
  } else {
    log::Printf("⚠️ mDNS: metadata JSON too large ({} bytes), using individual TXT records", text.size());
  }
  return txt;
}

// Accepts the records in any order by collecting them first and merging afterwards. A peer without
// an id or a URL is refused; a missing name is allowed.
std::optional<agents::AgentInfo> PeerFromTXT(const std::vector<std::string>& txt) {
  std::string id, name, url;
  std::map<std::string, bool> flags;
  json::Json meta = json::Json::object();
  for (const auto& s : txt) {
    // Wants something after the prefix, so a bare "id=" is ignored and does not clear a value read
    // earlier.
    auto starts = [&](const char* p) { return s.rfind(p, 0) == 0 && s.size() > std::strlen(p); };
    if (starts("metadata=")) {
      json::Json j;
      // Text that does not parse to an object leaves meta as it was, so the single records still
      // count.
      if (json::Parse(s.substr(9), &j) && j.is_object()) meta = j;
    } else if (starts("url=")) {
      url = s.substr(4);
    } else if (starts("id=")) {
      id = s.substr(3);
    } else if (starts("name=")) {
      name = s.substr(5);
    } else if (starts("f:")) {
      size_t eq = s.find('=');
      // "f:chat=1" has its equals sign at 6 and gives "chat" as true. At position 2, as in "f:=1",
      // the name is empty and the record is dropped.
      if (eq == std::string::npos || eq == 2) continue;
      flags[s.substr(2, eq - 2)] = s.substr(eq + 1) == "1";
    }
  }
  agents::AgentInfo a;
  auto str = [&](const char* k) {
    const json::Json* v = json::Find(meta, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto list = [&](const char* k) {
    std::vector<std::string> out;
    const json::Json* v = json::Find(meta, k);
    if (v && v->is_array()) {
      for (const auto& e : *v) {
        if (e.is_string()) out.push_back(e.get<std::string>());
      }
    }
    return out;
  };
  // With an id in the metadata all three fields come from there, even if empty, so one peer is not
  // pieced together from two sources.
  if (!str("id").empty()) {
    id = str("id");
    name = str("name");
    url = str("url");
  }
  if (id.empty() || url.empty()) return std::nullopt;
  a.id = id;
  a.name = name;
  a.url = url;
  a.capabilities = list("capabilities");
  a.tags = list("tags");
  if (const json::Json* f = json::Find(meta, "features"); f && f->is_object()) {
    for (auto it = f->begin(); it != f->end(); ++it) {
      if (it.value().is_boolean()) a.features[it.key()] = it.value().get<bool>();
    }
  }
  // Applied last, so a single "f:" record overrides the same feature in the metadata.
  for (const auto& [k, v] : flags) a.features[k] = v;
  a.enabled = true;
  return a;
}

// Sends one PTR query and gathers answers until the wait is over. The socket is not bound to port
// 5353, so Respond answers it directly and no group needs joining. A null stop means there is no
// early end, and iface 0 leaves the interface to the system.
Result<std::vector<MDNSAnswer>> MDNSBrowse(const dns::Name& type, std::chrono::milliseconds wait,
                                           const std::atomic<bool>* stop, unsigned iface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  SetSendOptions(fd);
  if (iface != 0 && !SetMulticastInterface(fd, iface)) {
    Error e = Errno("multicast interface");
    ::close(fd);
    return e;
  }
  dns::Message q;
  q.questions.push_back({type, dns::kTypePTR, dns::kClassIN});
  auto packet = dns::Write(q);
  if (!packet.ok() || !SendToGroup(fd, *packet)) {
    // errno belongs to the send; a packet that could not be written carries its own error.
    Error e = packet.ok() ? Errno("send query") : packet.error();
    ::close(fd);
    return e;
  }
  std::map<std::string, MDNSAnswer> found;  // by instance name (lower case)
  // DNS names ignore case, so "Agent-A" and "agent-a" have to share one entry.
  auto key = [](const dns::Name& n) {
    std::string k = dns::NameText(n);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    return k;
  };
  auto end = std::chrono::steady_clock::now() + wait;
  std::string buf(dns::kMaxMessage, '\0');
  // Bounds the number of instances kept from a busy network; tested between datagrams, not within
  // one.
  while (found.size() < 1000) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (stop && *stop)) break;
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms at a time so that stop is noticed soon, even with several seconds left.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) continue;
    auto m = dns::Parse(std::string_view(buf.data(), static_cast<size_t>(got)));
    if (!m.ok() || !m->IsResponse()) continue;
    std::vector<const dns::Record*> all;
    for (const auto* l : {&m->answers, &m->additionals}) {
      for (const auto& r : *l) all.push_back(&r);
    }
    // Pointer records go first so that a TXT record finds its instance whatever the order within
    // the packet. A TTL of 0 is a goodbye and adds nothing.
    for (const auto* r : all) {
      if (r->type == dns::kTypePTR && dns::SameName(r->name, type) && r->ttl > 0) {
        found[key(r->ptr)].instance = r->ptr;
      }
    }
    for (const auto* r : all) {
      if (r->type != dns::kTypeTXT) continue;
      // Looks up without creating, so TXT records of other services on the network are left out.
      auto it = found.find(key(r->name));
      if (it != found.end()) it->second.txt = r->txt;
    }
  }
  ::close(fd);
  std::vector<MDNSAnswer> out;
  for (auto& [k, a] : found) out.push_back(std::move(a));
  return out;
}

MDNSDiscovery::MDNSDiscovery(agents::AgentsConfig cfg, std::string id, std::string name, std::string url,
                             std::string group, std::map<std::string, bool> features)
    : cfg_(std::move(cfg)),
      id_(std::move(id)),
      name_(std::move(name)),
      url_(std::move(url)),
      group_(std::move(group)),
      features_(std::move(features)),
      prober_(std::make_shared<CardProber>()) {
  // Inside a container host's bridge network the agents meet on the bridge,
  // not on whatever interface the default route names.
  iface_ = GetDockerInterface();
  // Settled once for the life of the object. A bridge without an IPv4 address is still used for
  // traffic, while Start then advertises the address from OwnIPv4.
  if (iface_) {
    log::Printf("🔍 mDNS: found Docker interface {}", iface_->name);
    iface_->ipv4 = GetInterfaceIP(iface_->name);
    if (!iface_->ipv4.empty()) {
      log::Printf("🔍 mDNS: binding to interface {} ({})", iface_->name, IPText(iface_->ipv4));
    }
  }
}

// The threads use this object, so they have to be stopped before its members go away.
MDNSDiscovery::~MDNSDiscovery() { (void)Stop(); }

bool MDNSDiscovery::IsRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

std::vector<agents::AgentInfo> MDNSDiscovery::GetAgents() const {
  std::shared_lock lk(mu_);
  return SortedPeers(registry_);
}

// Chains the records a browser needs: service type to instance, instance to host and port, host to
// address, with the TXT beside them. A goodbye is the same set with TTL 0. An empty string means
// the message could not be written.
std::string MDNSDiscovery::BuildAnswer(bool goodbye) const {
  uint32_t ttl = goodbye ? 0 : 120;
  dns::Message m;
  // The response bit (0x8000) and the authoritative bit (0x0400).
  m.flags = 0x8400;
  dns::Record ptr = NewRecord(type_, dns::kTypePTR, dns::kClassIN, ttl);
  ptr.ptr = instance_;
  // The top class bit tells caches to replace older records of that name. The pointer record goes
  // without it, since many agents share the service type and would flush each other's.
  dns::Record srv = NewRecord(instance_, dns::kTypeSRV, dns::kClassIN | dns::kClassTopBit, ttl);
  srv.srv = {0, 0, static_cast<uint16_t>(port_), host_};
  dns::Record txt = NewRecord(instance_, dns::kTypeTXT, dns::kClassIN | dns::kClassTopBit, ttl);
  txt.txt = txt_;
  dns::Record a = NewRecord(host_, dns::kTypeA, dns::kClassIN | dns::kClassTopBit, ttl);
  a.address = address_;
  m.answers = {ptr};
  m.additionals = {srv, txt, a};
  auto out = dns::Write(m);
  return out.ok() ? *out : std::string();
}

// The checks run under mu_ before the socket is opened, so an early return leaves nothing to undo.
Error MDNSDiscovery::Start() {
  std::unique_lock lk(mu_);
  if (running_) return Error::New("discovery already running");
  auto [host, port] = SplitURL(url_);
  port_ = port;
  in_addr lit{};
  // Picks a literal IPv4 host first, then the bridge address, then OwnIPv4. A name such as
  // "localhost" is no literal and so falls to the latter two.
  if (::inet_pton(AF_INET, host.c_str(), &lit) == 1) {
    address_ = std::string(reinterpret_cast<const char*>(&lit), 4);
  } else if (iface_ && !iface_->ipv4.empty()) {
    address_ = iface_->ipv4;  // reachable on the bridge it is advertised on
  } else {
    address_ = OwnIPv4();
  }
  txt_ = BuildTXT(id_, name_, url_, features_);
  // Group "dev" gives "_agent-dev._tcp.local.", so agents of different groups do not answer each
  // other's queries.
  auto type = dns::ParseNameText("_agent-" + group_ + "._tcp.local.");
  if (!type.ok()) return Error::Wrap("failed to create mDNS service", type.error());
  type_ = *type;
  // The id is used as one DNS label, which sets the limits.
  if (id_.empty() || id_.size() > dns::kMaxLabel) {
    return Error::New("failed to create mDNS service: instance name must be 1 to 63 bytes");
  }
  instance_ = type_;
  // Inserted as a single label, not parsed as text, so an id like "a.b" is not split at its dot.
  instance_.insert(instance_.begin(), id_);
  host_ = {HostLabel(), "local"};
  if (port_ == 0) return Error::New("failed to create mDNS service: missing port");
  // A trial build, because Respond keeps the packet it builds and has no way to report an empty
  // one.
  if (BuildAnswer(false).empty()) return Error::New("failed to create mDNS service: advertisement too large");
  auto fd = OpenResponderSocket(iface_);
  if (!fd.ok()) return Error::Wrap("failed to start mDNS server", fd.error());
  fd_ = *fd;
  threads_.Reset();
  // Set once the steps that can fail are done, so no failure path has to reset it.
  running_ = true;
  lk.unlock();
  SendToGroup(fd_, BuildAnswer(false));  // announce once
  threads_.Spawn([this] { Respond(); });
  if (cfg_.mode == "worker") {
    log::Printf("🔍 mDNS worker mode: broadcasting on group '{}' (no discovery)", group_);
    return Error();
  }
  log::Printf("🔍 mDNS {} mode: broadcasting and discovering on group '{}'", cfg_.mode, group_);
  threads_.Spawn([this] { Loop(); });
  return Error();
}

Error MDNSDiscovery::Stop() {
  // Built when called, from the fields Start set, so it names the same records that were
  // announced.
  auto goodbye = [this](int fd) { SendToGroup(fd, BuildAnswer(true)); };
  if (StopMulticastService(mu_, running_, threads_, fd_, goodbye)) {
    log::Printf("🔍 mDNS discovery stopped for group '{}'", group_);
  }
  return Error();
}

void MDNSDiscovery::Respond() {
  // Built once for the life of the thread, as the advertised fields stay fixed until the next
  // Start.
  const std::string answer = BuildAnswer(false);
  ServeDatagrams(threads_, fd_, dns::kMaxMessage, [&](std::string_view msg, const sockaddr_in& from, socklen_t len) {
    auto m = dns::Parse(msg);
    // Answers of other agents arrive on the same group; replying to them would make responders
    // answer each other.
    if (!m.ok() || m->IsResponse()) return;
    // A source port other than 5353 marks a plain DNS client, which does not listen to the group
    // and would miss a multicast answer.
    bool asked = false, unicast = ntohs(from.sin_port) != kMDNSPort;
    for (const auto& q : m->questions) {
      bool any = q.type == dns::kTypeANY;
      if ((q.type == dns::kTypePTR || any) && dns::SameName(q.name, type_)) asked = true;
      if ((q.type == dns::kTypeSRV || q.type == dns::kTypeTXT || any) && dns::SameName(q.name, instance_)) asked = true;
      // In a question the top class bit asks for a direct reply, even from port 5353.
      if (q.klass & dns::kClassTopBit) unicast = true;
    }
    if (!asked) return;
    if (unicast) {
      // A one-shot query from another port gets the answer straight back.
      std::string reply = answer;
      // Such a client matches replies by message id, so the query's id is copied into the first
      // two bytes, high byte first: 0x1A2B becomes 1A, 2B.
      if (ntohs(from.sin_port) != kMDNSPort && reply.size() >= 2) {
        reply[0] = static_cast<char>(m->id >> 8);
        reply[1] = static_cast<char>(m->id & 0xFF);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
    } else {
      SendToGroup(fd_, answer);
    }
  });
}

void MDNSDiscovery::Loop() {
  RunSearchLoop(threads_,
                {"mDNS", "🔍 mDNS: continuous discovery loop started for service type " + dns::NameText(type_),
                 "mDNS lookup error: "},
                cfg_.refresh_interval, [this] { DiscoverPeers(); });
}

// The loops are shared with SSDP (service_loop.h); this search stays its own:
// a TXT record gives the whole peer, whose card is then probed, and a failed
// browse empties the list, where SSDP's answers give an id and a location only
// and a failed search keeps what was found before.
void MDNSDiscovery::DiscoverPeers() {
  auto answers = MDNSBrowse(type_, std::chrono::seconds(3), threads_.stop_flag(), iface_ ? iface_->index : 0);
  if (!answers.ok()) log::Printf("mDNS lookup error: {}", answers.error().message());
  // A browse cut short by Stop may have missed peers, so its partial result does not replace
  // registry_.
  if (threads_.stopping()) return;
  std::map<std::string, agents::AgentInfo> found;
  if (answers.ok()) {
    for (const auto& a : *answers) {
      // The agent's own responder answers this query too.
      if (dns::SameName(a.instance, instance_)) continue;
      auto peer = PeerFromTXT(a.txt);
      if (!peer) {
        log::Printf("Skipping agent with incomplete info: {}", dns::NameText(a.instance));
        continue;
      }
      if (!IsHTTPURL(peer->url) || !AcceptPeerID("mDNS", peer->id)) continue;  // only http(s) peers with safe ids
      peer->timeout = cfg_.settings.default_timeout;
      // Keyed by agent id, not by instance name, so two instances that carry the same id end up as
      // one peer, the later one.
      found[peer->id] = std::move(*peer);
    }
  }
  if (!found.empty()) {
    // Cards are fetched before mu_ is taken, so GetAgents is not held up by the network.
    std::vector<agents::AgentInfo*> refs;
    for (auto& [id, a] : found) refs.push_back(&a);
    prober_->EnrichAgents(refs);
  }
  {
    std::unique_lock lk(mu_);
    registry_ = found;
  }
  log::Printf("🔍 mDNS discovery: found {} agents in group '{}'", found.size(), group_);
  for (const auto& [id, a] : found) log::Printf("  - {} ({}) at {}", a.name, a.id, a.url);
}

Result<std::shared_ptr<services::DiscoveryService>> NewMDNSDiscovery(const agents::AgentsConfig& cfg,
                                                                     const std::string& id, const std::string& name,
                                                                     const std::string& url,
                                                                     const std::map<std::string, bool>& features,
                                                                     const std::string& group) {
  // The group is part of the service type, and an empty one would leave "_agent-._tcp.local.",
  // shared by all agents without a group. No socket is opened until Start.
  if (group.empty()) return Error::New("group name required for mDNS discovery");
  return std::shared_ptr<services::DiscoveryService>(
      std::make_shared<MDNSDiscovery>(cfg, id, name, url, group, features));
}

}  // namespace tolvex::discovery
