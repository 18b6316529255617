#include "support/http_call.h"

#include <gtest/gtest.h>

namespace tolvex::test_support {

namespace {

Result<http::SimpleResponse> Send(int port, const std::string& method, const std::string& target,
                                  const std::string& body, std::vector<std::pair<std::string, std::string>> headers,
                                  std::chrono::seconds timeout) {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.body = body;
  req.timeout = timeout;
  // A request without a body gets no content type. The default is set before the caller's headers,
  // so theirs are applied after it.
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  for (auto& [k, v] : headers) req.headers.Set(k, v);
  return http::Fetch(Context::Background(), req);
}

}  // namespace

http::SimpleResponse CallPort(int port, const std::string& method, const std::string& target, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers, std::chrono::seconds timeout) {
  auto r = Send(port, method, target, body, std::move(headers), timeout);
  // The non-fatal form, since the function must still return a value.
  EXPECT_TRUE(r.ok()) << method << " " << target << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : http::SimpleResponse{};
}

http::SimpleResponse TryPort(int port, const std::string& method, const std::string& target, const std::string& body,
                             std::chrono::seconds timeout) {
  auto r = Send(port, method, target, body, {}, timeout);
  if (r.ok()) return *r;
  http::SimpleResponse none;
  // No HTTP status is negative, so this cannot be mistaken for an answer.
  none.status = -1;
  none.body = r.error().message();
  return none;
}

}  // namespace tolvex::test_support
