// One request to a server under test on the loopback interface.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"

namespace tolvex::test_support {

// Sends `method target` to 127.0.0.1:<port> (a JSON body gets its content
// type); a transport failure fails the test and gives an empty response.
http::SimpleResponse CallPort(int port, const std::string& method, const std::string& target,
                              const std::string& body = "",
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::chrono::seconds timeout = std::chrono::seconds(60));

// The same for a test that counts what it met: a transport failure is an
// answer of status -1 with the failure's words as its body.
http::SimpleResponse TryPort(int port, const std::string& method, const std::string& target,
                             const std::string& body = "", std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace tolvex::test_support
