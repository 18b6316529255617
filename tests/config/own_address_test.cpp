// The server's own /chat address, as every self-call and the subscription
// callback build it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/own_address.h"
#include "support/scoped_env.h"

namespace tolvex::config {
namespace {

using test_support::ScopedEnv;

TEST(OwnAddress, PortFromTheEnvironment) {
  struct Row {
    std::optional<std::string> env;
    const char* port;
    const char* url;
  };
  const Row rows[] = {
      {std::nullopt, "4015", "http://127.0.0.1:4015/chat"},
      {"", "4015", "http://127.0.0.1:4015/chat"},
      {"8080", "8080", "http://127.0.0.1:8080/chat"},
      {":9000", "9000", "http://127.0.0.1:9000/chat"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.env.value_or("<unset>"));
    ScopedEnv port("PORT", row.env);
    EXPECT_EQ(OwnPort(), row.port);
    EXPECT_EQ(OwnChatURL(), row.url);
  }
}

// The port as callers hold it: bare, with its ":" (the A2A server's form),
// or not given.
TEST(OwnAddress, ChatURLAtAHostAndPort) {
  struct Row {
    const char* host;
    const char* port;
    const char* url;
  };
  const Row rows[] = {
      {"127.0.0.1", ":4015", "http://127.0.0.1:4015/chat"},
      {"127.0.0.1", "4016", "http://127.0.0.1:4016/chat"},
      {"localhost", "4017", "http://localhost:4017/chat"},
      {"localhost", "", "http://localhost:4015/chat"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(OwnChatURLAt(row.host, row.port), row.url) << row.host << " " << row.port;
  }
}

}  // namespace
}  // namespace tolvex::config
