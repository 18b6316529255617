// A self-signed certificate made at run time, for local TLS peers.
#pragma once

#include <string>

namespace tolvex::test_support {

struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 key and a certificate for "localhost" and 127.0.0.1, valid from an
// hour ago for a day, that is its own CA (so it can be trusted as one).
SelfSignedCert MakeSelfSignedCert();

}  // namespace tolvex::test_support
