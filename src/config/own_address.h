// Where the server reaches itself on this machine: its port, and its own
// /chat on the loopback interface, where the background work (scheduler,
// reflection, tasks, webhook intake, result delivery, voice, A2A) posts the
// conversations it starts. Read from the environment at each call: start-up
// sets PORT to the port it got when it was given "0".
#pragma once

#include <string>
#include <string_view>

namespace tolvex::config {

// PORT, default "4015", without a leading ":".
std::string OwnPort();

// "http://<host>:<port>/chat" (a leading ":" of `port` dropped; an empty
// port is the default).
std::string OwnChatURLAt(std::string_view host, std::string_view port);

// "http://127.0.0.1:<OwnPort()>/chat".
std::string OwnChatURL();

}  // namespace tolvex::config
