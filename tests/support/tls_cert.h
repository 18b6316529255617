// A self-signed certificate made at run time, for local TLS peers.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace tolvex::test_support {

struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 key and a certificate for "localhost" and 127.0.0.1, valid from an
// hour ago for a day, that is its own CA (so it can be trusted as one).
SelfSignedCert MakeSelfSignedCert();

// A TLS server context that presents `cert` with its key; the caller frees it
// with SSL_CTX_free.
SSL_CTX* NewServerContext(const SelfSignedCert& cert);

}  // namespace tolvex::test_support
