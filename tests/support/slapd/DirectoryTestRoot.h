// A test install root with a running slapd and the platform.xml <directory> element naming it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "platform/config/PlatformConfig.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/slapd/SlapdServer.h"

namespace quodeck::test {

class DirectoryTestRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are written in local time; pin it so the texts are known.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(root_)) << slapd_.Error();
    platform::config::SetInstallRoot(root_);
  }
  void TearDown() override {
    slapd_.Stop();
    platform::config::SetInstallRoot({});
  }

  TempDir dir_{"directory"};
  const std::filesystem::path root_ = dir_.path();
  SlapdServer slapd_;
};

}  // namespace quodeck::test
