/*
 * Posts a JSON body with the API key and version headers, waits for the whole reply and turns a
 * transport failure, a non-200 status or unparsable JSON into an error.
 */
#include "stream/anthropic_call.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"

namespace tolvex::stream {

Result<json::Json> PostAnthropicMessages(const std::string& url, const std::string& api_key,
                                         const json::OrderedJson& body, std::chrono::seconds timeout) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-api-key", api_key);
  req.headers.Set("anthropic-version", "2023-06-01");
  req.body = json::Marshal(body);
  req.timeout = timeout;
  // The request runs under a background context, not one from the caller, so timeout is the only
  // limit the caller sets.
  auto resp = http::Fetch(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  // Other 2xx codes count as errors too.
  if (resp->status != 200) return Error::New(fmt::format("Anthropic API error {}: {}", resp->status, resp->body));
  json::Json parsed;
  std::string perr;
  if (!json::Parse(resp->body, &parsed, &perr)) return Error::New(perr);
  return parsed;
}

}  // namespace tolvex::stream
