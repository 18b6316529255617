// Sending a large request body that the caller needs no more.
#pragma once

#include "platform/http_client.h"

namespace tolvex::http {

// As Do, except that the body's memory is given back as soon as all of it
// has been sent, not when the reply ends (a reply may take minutes while a
// large body waits in memory). A redirect, or a retry on a new connection,
// that would need the body again after that fails instead of sending it.
// Meant for calls to this server's own routes, which do not redirect.
Result<ClientResponse> DoReleasingBody(const Context& ctx, ClientRequest&& req);

}  // namespace tolvex::http
