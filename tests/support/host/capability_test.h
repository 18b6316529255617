// The prelude of a capability test: the capability is made over services of
// the test's own, and the configuration it reads is edited per test.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "services/services.h"

namespace tolvex::test_support {

// The configuration prelude of the capability tests: the stored record is
// put back after each test, and `svc_` is a fresh set of services. Putting a
// record in force here writes no file; but the first read of the
// configuration writes the file when it is missing, and a change saved as
// the server saves one (POST /config, config_set) writes it again. A test
// program that saves points CONFIG_PATH at a file of its own first
// (PrivateConfigDir, support/temp_dir.h), or the save lands in its working
// directory and the next run starts from it.
class CapabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_cfg_ = *config::GetConfig().Stored(); }
  void TearDown() override { config::GetConfig().Set(saved_cfg_); }
  // Edits the stored record and puts it in force.
  static void Configure(const std::function<void(config::AgentConfig&)>& edit) {
    auto cfg = *config::GetConfig().Stored();
    edit(cfg);
    config::GetConfig().Set(cfg);
  }
  // The stored record with one edit, not put in force.
  static config::AgentConfig With(const std::function<void(config::AgentConfig&)>& edit) {
    auto cfg = *config::GetConfig().Stored();
    edit(cfg);
    return cfg;
  }

  services::Services svc_;

 private:
  config::AgentConfig saved_cfg_;
};

}  // namespace tolvex::test_support
