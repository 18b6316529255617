#include "discovery/service_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "discovery/file_discovery.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::discovery {

ServiceThreads::~ServiceThreads() { Stop(); }

void ServiceThreads::Reset() { stop_ = false; }

void ServiceThreads::Spawn(std::function<void()> body) { threads_.emplace_back(std::move(body)); }

void ServiceThreads::Stop() {
  {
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

void SetMulticastSendOptions(int fd, int ttl) {
  int loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
}

bool SendToMulticastGroup(int fd, const void* to, const std::string& msg) {
  const auto* addr = static_cast<const sockaddr*>(to);
  if (::sendto(fd, msg.data(), msg.size(), 0, addr, sizeof(sockaddr_in)) >= 0) return true;
  if (errno != ENETUNREACH && errno != ENODEV) return false;
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  return ::sendto(fd, msg.data(), msg.size(), 0, addr, sizeof(sockaddr_in)) >= 0;
}

}  // namespace tolvex::discovery
