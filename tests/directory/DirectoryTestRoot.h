// A test install root with a running slapd and the platform.xml <directory> element naming it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "platform/config/PlatformConfig.h"
#include "tests/support/slapd/SlapdServer.h"

class DirectoryTestRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are written in local time; pin it so the texts are known.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    root_ = std::filesystem::temp_directory_path() /
            ("qd-directory-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(root_)) << slapd_.Error();
    platform::config::SetInstallRoot(root_);
  }
  void TearDown() override {
    slapd_.Stop();
    platform::config::SetInstallRoot({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  quodeck::test::SlapdServer slapd_;
  std::filesystem::path root_;
};
