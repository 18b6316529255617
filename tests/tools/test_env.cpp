#include "test_env.h"

#include <stdlib.h>

#include "support/temp_dir.h"

namespace tolvex::tools::testing {

namespace {

// Points the configuration file into a private temporary directory before any
// test reads the configuration.
const std::string kDir = test_support::PrivateConfigDir("tolvex-tools");

}  // namespace

const std::string& TestDir() { return kDir; }

}  // namespace tolvex::tools::testing
