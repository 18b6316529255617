/*
 * Runs the background threads of a multicast discovery method and gives them one stop signal. The
 * search loop sleeps in WaitStop, so raising the signal wakes it at once, while the datagram loop
 * looks at the flag between short polls. Stopping follows a fixed order: signal, join, farewell on
 * the still open socket, close, and only then the running flag drops. A restart has to call Reset
 * before it spawns, as Stop leaves the signal raised.
 */
#include "discovery/service_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "agents/section/section.h"
#include "discovery/file_discovery.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::discovery {

ServiceThreads::~ServiceThreads() { Stop(); }

void ServiceThreads::Reset() { stop_ = false; }

void ServiceThreads::Spawn(std::function<void()> body) { threads_.emplace_back(std::move(body)); }

void ServiceThreads::Stop() {
  {
    // Set under the mutex so that a waiter cannot check the flag, miss the notify and then sleep
    // out its full period.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

bool ServiceThreads::WaitStop(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return stop_.load(); });
}

void RunSearchLoop(ServiceThreads& threads, const SearchLoopLines& lines, const std::string& refresh_interval,
                   const std::function<void()>& search) {
  // An exception leaving a thread's body would terminate the process, so a standard one is logged
  // here and ends only this loop.
  try {
    log::Print(lines.started);
    search();
    if (threads.WaitStop(std::chrono::seconds(3))) {
      log::Printf("🔍 {}: continuous discovery loop stopped", lines.method);
      return;
    }
    search();
    std::chrono::nanoseconds period = std::chrono::seconds(10);
    if (!refresh_interval.empty() && ParseDuration(refresh_interval).ok()) period = RefreshPeriod(refresh_interval);
    log::Printf("🔍 {}: periodic discovery every {}", lines.method, FormatDuration(period));
    int64_t tick = 0;
    while (!threads.WaitStop(period)) {
      log::Printf("🔍 {}: periodic discovery tick #{}", lines.method, ++tick);
      search();
    }
    log::Printf("🔍 {}: continuous discovery loop stopped", lines.method);
  } catch (const std::exception& e) {
    log::Print(lines.failed + e.what());
  }
}

bool StopMulticastService(std::shared_mutex& mu, bool& running, ServiceThreads& threads, int& fd,
                          const std::function<void(int fd)>& farewell) {
  {
    // The lock is dropped before the join: a search thread takes the same mutex to store its peers
    // and would otherwise never finish.
    std::unique_lock lk(mu);
    if (!running) return false;
  }
  threads.Stop();
  if (fd >= 0) {
    farewell(fd);
    ::close(fd);
    fd = -1;
  }
  {
    std::unique_lock lk(mu);
    running = false;
  }
  return true;
}

void ServeDatagrams(ServiceThreads& threads, int fd, size_t buf_size,
                    const std::function<void(std::string_view msg, const sockaddr_in& from, socklen_t len)>& handle) {
  std::string buf(buf_size, '\0');
  while (!threads.stopping()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got <= 0) continue;
    handle(std::string_view(buf.data(), static_cast<size_t>(got)), from, len);
  }
}

std::vector<agents::AgentInfo> SortedPeers(const std::map<std::string, agents::AgentInfo>& registry) {
  std::vector<agents::AgentInfo> out;
  out.reserve(registry.size());
  for (const auto& [id, a] : registry) out.push_back(a);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

void SetMulticastSendOptions(int fd, int ttl) {
  int loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
}

bool SendToMulticastGroup(int fd, const void* to, const std::string& msg) {
  const auto* addr = static_cast<const sockaddr*>(to);
  if (::sendto(fd, msg.data(), msg.size(), 0, addr, sizeof(sockaddr_in)) >= 0) return true;
  // Only a missing route or device is retried; other failures return with errno untouched for the
  // caller's log.
  if (errno != ENETUNREACH && errno != ENODEV) return false;
  // The interface choice stays on the socket, so later sends go out through loopback as well.
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  return ::sendto(fd, msg.data(), msg.size(), 0, addr, sizeof(sockaddr_in)) >= 0;
}

}  // namespace tolvex::discovery
