// Loopback sockets for tests and benchmarks: a connection to a local port,
// sending whole, a socket bound to a free port (listening or not), a port
// where nothing listens.
#pragma once

#include <string_view>

namespace tolvex::test_support {

// A connection to 127.0.0.1:port (with TCP_NODELAY when `no_delay`, and a
// receive buffer of `rcvbuf` bytes when it is above 0, set before
// connecting as the window is agreed on then); -1 when refused.
int ConnectLoopback(int port, bool no_delay = true, int rcvbuf = 0);

// Sends all of `data` on fd; false when the connection fails first.
bool SendAll(int fd, std::string_view data);

// A TCP socket bound to a free port of 127.0.0.1, listening when asked; the
// port stays taken while the socket lives, and nobody else can take it
// meanwhile (a bound socket that does not listen refuses connections).
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listen = true, int backlog = 64);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // Shuts the socket down: a thread blocked in accept returns. It closes
  // with the value.
  void Shutdown();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago; nothing listens there.
int FreeLoopbackPort();

}  // namespace tolvex::test_support
