// The server the README's examples run against, shared by the README tests
// of one program (started by the first call, in readme_examples_test.cpp).
#pragma once

#include "platform/http.h"

namespace tolvex {

// Its route table, every route registered.
const http::Router& ReadmeServerRouter();

}  // namespace tolvex
