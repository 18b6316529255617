// The TLS session under wss:// connections: OpenSSL over our own socket BIO,
// and the waits on the socket that sessions and plain connections share.
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include "platform/websocket_internal.h"

namespace tolvex::ws {

namespace {

namespace net = boost::asio;

std::mutex g_ca_mu;
std::string g_extra_ca;

// The socket under a TLS session. OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE when the peer has reset the connection and
// ends the whole process unless the signal is ignored; this one sends with
// MSG_NOSIGNAL, so such a write only fails (EPIPE) and the session reports it.
struct SocketBIOData {
  int fd = -1;
  bool eof = false;
};

int SocketBIOWrite(BIO* b, const char* data, int len) {
  auto* d = static_cast<SocketBIOData*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(d->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int SocketBIORead(BIO* b, char* out, int len) {
  auto* d = static_cast<SocketBIOData*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(d->fd, out, static_cast<size_t>(len), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    d->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

int SocketBIOPuts(BIO* b, const char* s) { return SocketBIOWrite(b, s, static_cast<int>(std::strlen(s))); }

long SocketBIOCtrl(BIO* b, int cmd, long num, void* ptr) {
  auto* d = static_cast<SocketBIOData*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return d && d->eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (!d) return -1;
      if (ptr) *static_cast<int*>(ptr) = d->fd;
      return d->fd;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(b, static_cast<int>(num));
      return 1;
    default:
      return 0;
  }
}

int SocketBIOCreate(BIO* b) {
  BIO_set_data(b, new SocketBIOData());
  BIO_set_init(b, 1);
  return 1;
}

// The socket itself belongs to the connection, which closes it.
int SocketBIODestroy(BIO* b) {
  delete static_cast<SocketBIOData*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

const BIO_METHOD* SocketBIOMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tolvex socket");
    if (!meth) return meth;
    BIO_meth_set_write(meth, SocketBIOWrite);
    BIO_meth_set_read(meth, SocketBIORead);
    BIO_meth_set_puts(meth, SocketBIOPuts);
    BIO_meth_set_ctrl(meth, SocketBIOCtrl);
    BIO_meth_set_create(meth, SocketBIOCreate);
    BIO_meth_set_destroy(meth, SocketBIODestroy);
    return meth;
  }();
  return m;
}

// A BIO over fd for SSL_set_bio (none when OpenSSL cannot make one).
BIO* NewSocketBIO(int fd) {
  const BIO_METHOD* m = SocketBIOMethod();
  if (!m) return nullptr;
  BIO* b = BIO_new(m);
  if (!b) return nullptr;
  static_cast<SocketBIOData*>(BIO_get_data(b))->fd = fd;
  return b;
}

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

namespace internal {

// Milliseconds left until `deadline` for poll (rounded up; -1: no deadline).
int PollMillis(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<Millis>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

IO WaitFd(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int ms = PollMillis(deadline);
    if (deadline && ms == 0) return IO::kTimeout;
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, ms);
    if (r == 0) return IO::kTimeout;
    if (r < 0 && errno == EINTR) continue;
    return IO::kOK;
  }
}

Result<std::unique_ptr<TLSSession>> NewClientTLS(const std::string& host, int fd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::New("websocket: tls: no context");
  SSL_CTX_set_default_verify_paths(ctx);
  std::string extra;
  {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    extra = g_extra_ca;
  }
  if (!extra.empty() && SSL_CTX_load_verify_locations(ctx, extra.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return Error::New("websocket: loading CA file: " + extra);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that drops the connection without close_notify reads as an end.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session holds its own reference
  if (!ssl) return Error::New("websocket: tls: no session");
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  BIO* bio = NewSocketBIO(fd);
  if (!bio) {
    SSL_free(ssl);
    return Error::New("websocket: tls: no socket bio");
  }
  SSL_set_bio(ssl, bio, bio);  // the session owns it now
  return std::make_unique<TLSSession>(ssl, fd);
}

}  // namespace internal

void SetExtraCAFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  g_extra_ca = path;
}

}  // namespace tolvex::ws
