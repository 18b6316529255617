// The HTTP/1.1 server: blocking, one kept thread per connection
// (platform/thread_pool.h), keep-alive, read and write deadlines
// (ServerOptions). Requests are parsed with Beast; responses are written by
// hand (Content-Length when the handler ends before anything went out, chunked
// transfer encoding once it flushes), from the handler's own buffer once they
// are larger than what is kept back. A watcher thread notices clients that go
// away while their handler runs and cancels the request's context.
// The response writer of a request and the raw sends are in
// http_server_writer.cpp; here are the listener, the connection loop and the
// watcher, which share ServerState and the connection's socket.
#include <pthread.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/beast/core/string.hpp>
#include <fmt/core.h>

#include "platform/http.h"
#include "platform/http_internal.h"
#include "platform/http_server_writer.h"
#include "platform/log.h"
#include "platform/thread_pool.h"

namespace tolvex::http {

namespace {

namespace beast = boost::beast;

// 1 MiB of header, the common limit, plus the reader's slack.
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

using internal::ConnWriter;
using internal::Millis;
using internal::SendAll;
using internal::WriteSimpleError;

// Cancels the contexts of requests whose client has gone away, by watching
// their sockets for a hang-up while the handler runs.
class Watcher {
 public:
  ~Watcher() {
    StopThread();
    if (ep_ >= 0) ::close(ep_);
    if (ev_ >= 0) ::close(ev_);
  }

  bool Start() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ev_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || ev_ < 0) return false;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e) != 0) return false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  uint64_t Add(int fd, CancelFunc cancel) {
    if (ep_ < 0) return 0;
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      id = next_++;
      cancels_.emplace(id, std::move(cancel));
    }
    epoll_event e{};
    e.events = EPOLLRDHUP | EPOLLONESHOT;
    e.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) {
      std::lock_guard<std::mutex> lk(mu_);
      cancels_.erase(id);
      return 0;
    }
    return id;
  }

  void Remove(int fd, uint64_t id) {
    if (id == 0) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> lk(mu_);
    cancels_.erase(id);
  }

  void StopThread() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    ssize_t r = ::write(ev_, &one, sizeof one);
    (void)r;
    thread_.join();
  }

 private:
  void Loop() {
    ::pthread_setname_np(::pthread_self(), "http-watch");
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) return;
        CancelFunc cancel;
        {
          std::lock_guard<std::mutex> lk(mu_);
          auto it = cancels_.find(id);
          if (it == cancels_.end()) continue;
          cancel = std::move(it->second);
          cancels_.erase(it);
        }
        cancel();
      }
    }
  }

  int ep_ = -1;
  int ev_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::unordered_map<uint64_t, CancelFunc> cancels_;
  uint64_t next_ = 1;
};

struct ServerState {
  Handler handler;
  ServerOptions opts;
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  Watcher watcher;

  std::mutex mu;
  std::condition_variable cv;
  std::set<int> conns;  // sockets served (not taken over)
  int threads = 0;      // connection threads alive
  bool serving = false;
  // Drain: requests from now on are refused, the listener is closed.
  bool draining = false;
  // Requests whose handler runs (not taken over), with their contexts'
  // cancel functions.
  std::unordered_map<uint64_t, CancelFunc> running;
  uint64_t next_request = 1;

  ~ServerState() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Forget(int fd) {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(fd);
  }
};

// Splits a request target into path, raw path and query. False when bad.
bool ParseTarget(std::string_view target, Request* req) {
  if (target == "*") {
    req->path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target[0] != '/') {
    // Absolute form: scheme://authority/path?query
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    size_t path_start = target.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string_view::npos) {
      target = "/";
    } else {
      target = target.substr(path_start);
      if (target[0] == '?') {
        req->raw_query = std::string(target.substr(1));
        req->path = "/";
        return true;
      }
    }
  }
  size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
  if (!Unescape(raw, &req->path, false)) return false;
  if (req->path != raw) req->raw_path = std::string(raw);
  return true;
}

// The read deadlines of one connection: no byte for `idle` (while waiting
// for a request too), and no request taking longer than `whole` from its
// first byte on.
class RequestClock {
 public:
  RequestClock(Millis idle, Millis whole) : idle_(idle), whole_(whole) {}

  // A new request is awaited; `buffered`: bytes of it already read.
  void NextRequest(bool buffered) {
    begun_ = buffered;
    timed_out_ = false;
    if (buffered) start_ = Now();
    last_ = Now();
  }
  void Arrived() {
    last_ = Now();
    if (!begun_) {
      begun_ = true;
      start_ = last_;
    }
  }
  // How long a read may wait now (at least 1 ms); 0 when time is up.
  int WaitMillis() {
    auto now = Now();
    auto until = last_ + idle_;
    if (begun_) until = std::min(until, start_ + whole_);
    if (now >= until) {
      timed_out_ = true;
      return 0;
    }
    auto left = std::chrono::duration_cast<Millis>(until - now).count() + 1;
    return static_cast<int>(std::min<int64_t>(left, INT_MAX));
  }
  bool TimedOut() const { return timed_out_; }
  bool Begun() const { return begun_; }

 private:
  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
  Millis idle_, whole_;
  std::chrono::steady_clock::time_point start_{}, last_{};
  bool begun_ = false;
  bool timed_out_ = false;
};

// Serves requests until the connection ends or is taken over.
void ServeRequests(const std::shared_ptr<ServerState>& st, int fd, bool& taken_over) {
  const Millis write_timeout = st->opts.write_timeout;
  RequestClock clock(st->opts.read_timeout, st->opts.request_timeout);
  internal::RequestReader reader(
      [fd, &clock](char* p, size_t n) -> long {
        for (;;) {
          int wait = clock.WaitMillis();
          if (wait == 0) return -1;
          pollfd pfd{fd, POLLIN, 0};
          int ready = ::poll(&pfd, 1, wait);
          if (ready == 0) continue;  // the clock decides whether time is up
          if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
          }
          ssize_t r = ::read(fd, p, n);
          if (r > 0) clock.Arrived();
          if (r >= 0) return static_cast<long>(r);
          if (errno != EINTR && errno != EAGAIN) return -1;
        }
      },
      kMaxHeaderBytes, kMaxRequestBody);
  std::string remote = internal::PeerAddress(fd);

  for (;;) {
    clock.NextRequest(reader.Buffered());
    // A body reader chosen from the head takes the body as it arrives.
    std::shared_ptr<BodyReader> body_reader;
    auto on_head = [&](const internal::RawRequest& head) -> internal::RequestReader::BodySink {
      if (!st->opts.body_reader) return nullptr;
      Request probe;
      probe.method = head.method;
      probe.proto = head.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
      if (!ParseTarget(head.target, &probe)) return nullptr;
      for (const auto& [name, value] : head.fields) {
        if (beast::iequals(name, "host")) {
          if (probe.host.empty()) probe.host = value;
          continue;
        }
        probe.headers.Add(name, value);
      }
      probe.remote_addr = remote;
      body_reader = st->opts.body_reader(probe);
      if (!body_reader) return nullptr;
      return [r = body_reader.get()](std::string_view data) { r->Write(data); };
    };
    internal::RawRequest msg =
        reader.Next([fd, write_timeout] { SendAll(fd, write_timeout, {"HTTP/1.1 100 Continue\r\n\r\n"}); }, on_head);
    if (msg.status == -1 && clock.TimedOut() && clock.Begun()) {
      // The client began a request and did not finish it in time.
      msg.status = 408;
    }
    if (msg.status != 0) {
      if (msg.status > 0) SendAll(fd, write_timeout, {internal::RequestErrorResponse(msg.status, msg.reason)});
      break;
    }

    Request req;
    req.method = std::move(msg.method);
    req.proto = msg.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!ParseTarget(msg.target, &req)) {
      WriteSimpleError(fd, write_timeout, 400);
      break;
    }
    for (auto& [name, value] : msg.fields) {
      if (beast::iequals(name, "host")) {
        if (req.host.empty()) req.host = std::move(value);
        continue;
      }
      req.headers.Add(name, std::move(value));
    }
    req.body = std::move(msg.body);
    req.body_reader = std::move(body_reader);
    req.remote_addr = remote;

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    req.ctx = ctx;
    // A request that arrives while the server drains is refused; one
    // admitted here counts as under way until its handler returns.
    uint64_t request_id = 0;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (!st->draining) {
        request_id = st->next_request++;
        st->running.emplace(request_id, cancel);
      }
    }
    if (request_id == 0) {
      cancel();
      WriteSimpleError(fd, write_timeout, 503, "server is stopping");
      break;
    }
    auto finished = [&] {
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->running.erase(request_id) > 0) st->cv.notify_all();
    };
    uint64_t watch_id = 0;
    ConnWriter w(
        fd, write_timeout, req.method == "HEAD", msg.version == 10, msg.keep_alive, &reader,
        [&] {
          st->watcher.Remove(fd, watch_id);
          watch_id = 0;
          st->Forget(fd);
          // A connection taken over (a WebSocket) lives on by its own rules.
          finished();
        },
        cancel);
    watch_id = st->watcher.Add(fd, cancel);

    bool failed = false;
    if (req.path == "*" && req.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      try {
        st->handler(w, req);
      } catch (const std::exception& e) {
        log::Printf("http: panic serving {}: {}", remote, e.what());
        failed = true;
      } catch (...) {
        log::Printf("http: panic serving {}: unknown exception", remote);
        failed = true;
      }
    }
    st->watcher.Remove(fd, watch_id);
    cancel();
    finished();
    if (w.hijacked()) {
      taken_over = true;
      break;
    }
    if (failed || !w.Finish()) break;
  }
}

void ServeConn(const std::shared_ptr<ServerState>& st, int fd) {
  ::pthread_setname_np(::pthread_self(), "http-conn");
  bool taken_over = false;
  try {
    ServeRequests(st, fd, taken_over);
  } catch (const std::exception& e) {
    log::Printf("http: connection from {} dropped: {}", internal::PeerAddress(fd), e.what());
  } catch (...) {
    log::Printf("http: connection from {} dropped", internal::PeerAddress(fd));
  }
  std::lock_guard<std::mutex> lk(st->mu);
  if (!taken_over) {
    st->conns.erase(fd);
    ::close(fd);
  }
  --st->threads;
  st->cv.notify_all();
}

// "host:port" / ":port" / "port" -> host, port.
void SplitAddr(const std::string& addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    *port = addr;
    return;
  }
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<ServerState> st = std::make_shared<ServerState>();
  std::thread serve_thread;
};

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->st->handler = std::move(handler);
  impl_->st->opts = opts;
}

Server::~Server() { Stop(); }

tolvex::Error Server::Listen(const std::string& addr) {
  auto& st = *impl_->st;
  if (st.listen_fd >= 0) return Error::New("http: server already listening");
  std::string host, port;
  SplitAddr(addr, &host, &port);
  // Only a number in range: the resolver would take a service name ("http")
  // and wrap a larger number (70000 is 4464).
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) > 65535) {
    return Error::New(fmt::format(
        "listen tcp {}: invalid port \"{}\": a port is a number from 1 to 65535 (0 takes a free one)", addr, port));
  }
  auto fail = [&](const char* op, int err) {
    return Error::New(fmt::format("listen tcp {}: {}: {}", addr, op, internal::ErrnoText(err)));
  };

  int fd = -1;
  if (host.empty()) {
    // All interfaces, IPv6 and IPv4 alike when the system has IPv6.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (rc == 0) {
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        int zero = 0, one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
          int err = errno;
          ::close(fd);
          fd = -1;
          if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) {
            ::freeaddrinfo(res);
            return fail("bind", err);
          }
        }
      }
      ::freeaddrinfo(res);
    }
    if (fd < 0) host = "0.0.0.0";
  }
  if (fd < 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      return Error::New(fmt::format("listen tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
    }
    int err = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
      err = errno;
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) {
    st.port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    st.port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  st.listen_fd = fd;
  st.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!st.watcher.Start()) return Error::New("http: cannot start the connection watcher");
  return {};
}

int Server::Port() const { return impl_->st->port; }

tolvex::Error Server::Serve() {
  std::shared_ptr<ServerState> st = impl_->st;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->stopping) return {};
    if (st->listen_fd < 0 && !st->draining) return Error::New("http: Server not listening");
    st->serving = true;
  }
  auto done = [&] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->serving = false;
    st->cv.notify_all();
  };
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Once draining, the listener is closed and only a stop is waited for
    // (poll skips a negative descriptor).
    pollfd fds[2] = {{st->listen_fd, POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno != EINTR) {
      done();
      return Error::New(fmt::format("http: poll: {}", internal::ErrnoText(errno)));
    }
    if (st->stopping) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      ssize_t r = ::read(st->wake_fd, &n, sizeof n);
      (void)r;
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->stopping) break;
      if (st->draining && st->listen_fd >= 0) {
        ::close(st->listen_fd);
        st->listen_fd = -1;
        st->cv.notify_all();
      }
      continue;
    }
    if (st->listen_fd < 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    int c = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        // Logged once per spell of failures; the server keeps waiting for
        // descriptors to come free.
        if (backoff.count() == 5) {
          log::Printf("http: Accept error: accept tcp: {}; retrying in {}ms", internal::ErrnoText(err),
                      backoff.count());
        }
        std::this_thread::sleep_for(backoff);
        continue;
      }
      done();
      return Error::New(fmt::format("accept tcp: {}", internal::ErrnoText(err)));
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->stopping) {
        ::close(c);
        break;
      }
      st->conns.insert(c);
      ++st->threads;
    }
    if (!RunOnKeptThread(st->opts.thread_stack_bytes, [st, c] { ServeConn(st, c); })) {
      log::Print("http: cannot start a connection thread");
      std::lock_guard<std::mutex> lk(st->mu);
      st->conns.erase(c);
      --st->threads;
      ::close(c);
    }
  }
  done();
  return {};
}

void Server::Start() {
  if (impl_->serve_thread.joinable()) return;
  impl_->serve_thread = std::thread([this] {
    if (auto err = Serve()) log::Print(err.message());
  });
}

Server::DrainResult Server::Drain(std::chrono::milliseconds finish, std::chrono::milliseconds after_cancel) {
  auto& st = impl_->st;
  DrainResult result;
  std::unique_lock<std::mutex> lk(st->mu);
  st->draining = true;
  if (st->listen_fd >= 0) {
    if (st->serving) {
      // The accept loop closes it (it polls it meanwhile).
      uint64_t one = 1;
      ssize_t r = ::write(st->wake_fd, &one, sizeof one);
      (void)r;
      st->cv.wait(lk, [&] { return st->listen_fd < 0 || !st->serving; });
    }
    if (st->listen_fd >= 0) {
      ::close(st->listen_fd);
      st->listen_fd = -1;
    }
  }
  if (st->cv.wait_for(lk, finish, [&] { return st->running.empty(); })) return result;
  result.cancelled = static_cast<int>(st->running.size());
  std::vector<CancelFunc> cancels;
  for (const auto& [id, cancel] : st->running) cancels.push_back(cancel);
  lk.unlock();
  for (const auto& cancel : cancels) cancel();
  lk.lock();
  st->cv.wait_for(lk, after_cancel, [&] { return st->running.empty(); });
  result.still_running = static_cast<int>(st->running.size());
  return result;
}

void Server::Stop() {
  auto& st = impl_->st;
  bool first = !st->stopping.exchange(true);
  if (first && st->wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(st->wake_fd, &one, sizeof one);
    (void)r;
  }
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  std::unique_lock<std::mutex> lk(st->mu);
  st->cv.wait(lk, [&] { return !st->serving; });
  if (st->listen_fd >= 0) {
    ::close(st->listen_fd);
    st->listen_fd = -1;
  }
  for (int fd : st->conns) ::shutdown(fd, SHUT_RDWR);
  if (!st->cv.wait_for(lk, std::chrono::seconds(10), [&] { return st->threads == 0; })) {
    log::Printf("http: {} connection(s) still busy after shutdown", st->threads);
  }
  lk.unlock();
  if (first) st->watcher.StopThread();
}

int Server::OpenConnections() const {
  std::lock_guard<std::mutex> lk(impl_->st->mu);
  return static_cast<int>(impl_->st->conns.size());
}

}  // namespace tolvex::http
