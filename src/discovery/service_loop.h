// What the multicast discovery methods (mDNS, SSDP) share: the threads a
// running service owns with their stop signal, and the search loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <map>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "agents/section/section.h"
#include "config/config.h"

struct sockaddr_in;

namespace tolvex::discovery {

class ServiceThreads {
 public:
  ServiceThreads() = default;
  ~ServiceThreads();  // Stop()
  ServiceThreads(const ServiceThreads&) = delete;
  ServiceThreads& operator=(const ServiceThreads&) = delete;

  // Clears the stop signal; called before the threads of a start.
  void Reset();
  void Spawn(std::function<void()> body);
  // Raises the stop signal and joins every thread.
  void Stop();
  // Waits up to `d`; true once the stop signal is raised.
  bool WaitStop(std::chrono::nanoseconds d);
  bool stopping() const { return stop_.load(); }
  const std::atomic<bool>* stop_flag() const { return &stop_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The lines a method's search loop logs.
struct SearchLoopLines {
  std::string method;   // "mDNS", "SSDP"
  std::string started;  // when the loop starts
  std::string failed;   // put before the text of an exception that ends it
};

// Searches at once, again after 3 s, then once per period from
// refresh_interval ("" or unparsable: 10 s; not positive: 5 s) until the
// stop signal is raised.
void RunSearchLoop(ServiceThreads& threads, const SearchLoopLines& lines, const std::string& refresh_interval,
                   const std::function<void()>& search);

// The stop of a multicast method. False when it was not running; else the
// threads are stopped and joined, `farewell` is sent on the socket while it
// is open, the socket is closed, and the method marked stopped (running
// under mu).
bool StopMulticastService(std::shared_mutex& mu, bool& running, ServiceThreads& threads, int& fd,
                          const std::function<void(int fd)>& farewell);

// The responder side of a method: waits for datagrams on fd (polling every
// 100 ms so that the stop signal is seen), reads each into a buffer of
// buf_size bytes and hands it with its sender to `handle`, until the stop
// signal is raised.
void ServeDatagrams(ServiceThreads& threads, int fd, size_t buf_size,
                    const std::function<void(std::string_view msg, const sockaddr_in& from, socklen_t len)>& handle);

// The found peers of a method, ordered by id.
std::vector<agents::AgentInfo> SortedPeers(const std::map<std::string, agents::AgentInfo>& registry);

// Multicast sending of the mDNS responder and the SSDP advertiser.
// The hop limit and loop-back of the group's own packets on a sending socket.
void SetMulticastSendOptions(int fd, int ttl);
// Sends msg to the group `to` (an IPv4 socket address); when the default
// route has no way there, again through the loopback interface.
bool SendToMulticastGroup(int fd, const void* to, const std::string& msg);

}  // namespace tolvex::discovery
