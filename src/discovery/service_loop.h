// What the multicast discovery methods (mDNS, SSDP) share: the threads a
// running service owns with their stop signal, and the search loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Multicast sending of the mDNS responder and the SSDP advertiser.
// The hop limit and loop-back of the group's own packets on a sending socket.
void SetMulticastSendOptions(int fd, int ttl);
// Sends msg to the group `to` (an IPv4 socket address); when the default
// route has no way there, again through the loopback interface.
bool SendToMulticastGroup(int fd, const void* to, const std::string& msg);

}  // namespace tolvex::discovery
