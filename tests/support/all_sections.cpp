// Links the server's capability list, and with it every configuration
// section its capabilities declare: a section registers itself when its
// object is part of the program, so a test program that reads or writes the
// whole record (the file, GET /config, the key list) links this.
#include "server/capabilities.h"

namespace tolvex::testing {

[[maybe_unused]] extern auto* const kServerCapabilities = &server::BuildCapabilities;

}  // namespace tolvex::testing
