// What the A2A server's methods share: the dispatch and the task methods
// (server.cpp) and the handling of message/stream (stream.cpp).
#pragma once

#include <chrono>
#include <string>

#include "a2a/server.h"
#include "a2a/types.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_client.h"

namespace tolvex::a2a {

// One message/send or message/stream: its params, its text and ids.
struct Handler::Call {
  MessageSendParams params;
  std::string text;   // given up to the self-call
  std::string title;  // the row's title, from the text
  std::string task_id;
  std::string context_id;
};

// The time now, as a status's timestamp.
std::string Now();
void SendError(http::ResponseWriter& w, const std::string& id, int code, std::string message);
// A write the database refused: the server keeps nothing until it is
// restarted, so the reply is no ordinary failure of the method but 503 (as
// every route answers a refused write), its error the reason text, after
// `before` when given. Says nothing in the log (Handler::Refuse does).
void SendRefused(http::ResponseWriter& w, const std::string& id, const Error& refusal, const std::string& before = "");
// Gives a possibly large string's memory back at once.
void Release(std::string& s);
// The stored forms: the list of the run's one artifact, and the history of
// the caller's message and the agent's answer.
std::string ArtifactsJSON(const Artifact& a);
std::string HistoryJSON(const Message& caller, const Message& agent);
// Posts the caller's text (taken, it may be large) to our own /chat. The body
// is {"message","source","stream","thread_id"}, written directly: a document
// would hold the text once more.
Result<http::ClientResponse> SelfCall(const std::string& url, http::Request& r, std::string&& text,
                                      const std::string& context_id, bool stream, std::chrono::milliseconds timeout);

}  // namespace tolvex::a2a
