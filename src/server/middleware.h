// The two layers in front of the router: API-key authentication (outside)
// and request logging (inside).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace tolvex::server {

// Paths served without a key: those of the routes registered key-free
// (http::Router::KeyFreeRoutes) that cover the request.
bool IsAuthExempt(const http::Request& r, const std::vector<http::KeyFreeRoute>& key_free);
// The key the request presents: X-API-Key, else X-Agent-Key, else the first
// api_key query value ("" when none).
std::string PresentedKey(const http::Request& r);
// True when AGENT_API_KEY is unset or empty (no key is required), or when the
// request presents exactly that key. The comparison takes constant time.
bool RequestHasValidKey(const http::Request& r);

// Refuses requests that need a key and lack the right one with 401 and
// {"error": "Unauthorized", "message": "Invalid or missing API key"}.
// A request on an exempt path without the right key (while one is set) goes
// on as a guest's: its context carries kGuestKey (IsGuest, platform/context.h).
// Every other request that passes is an owner's. `key_free`: the routes
// registered key-free.
http::Handler AuthMiddleware(http::Handler next, std::vector<http::KeyFreeRoute> key_free = {});

// Logs arrival (method, path, query with the api_key value left out), the body
// of POST/PUT/PATCH (not for /config; first 2000 bytes), and completion
// (status, bytes, duration). The writer handed on records status and bytes
// and passes Flush, Hijack and the piecewise writes through.
http::Handler LoggingMiddleware(http::Handler next);

// The recorder the logging layer puts in front of the platform writer.
class ResponseRecorder : public http::ResponseWriter {
 public:
  explicit ResponseRecorder(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  int64_t WriteWithin(std::string_view data, std::chrono::milliseconds wait) override;
  bool AwaitWritable() override { return inner_.AwaitWritable(); }
  bool Flush() override { return inner_.Flush(); }
  bool CanFlush() const override { return inner_.CanFlush(); }
  std::unique_ptr<http::HijackedConn> Hijack() override { return inner_.Hijack(); }
  int Status() const override { return inner_.Status(); }
  int64_t BytesWritten() const override { return inner_.BytesWritten(); }

  int status_code() const { return status_code_; }
  int64_t written() const { return written_; }

 private:
  http::ResponseWriter& inner_;
  int status_code_ = 200;
  int64_t written_ = 0;
};

// The query text of the arrival line: "" when the query holds no parameter,
// else " \033[37m?<raw query with api_key's value removed>\033[0m".
std::string LoggedQuery(const std::string& raw_query);

}  // namespace tolvex::server
