// What the end-to-end tests of a directory that is down or hangs share: a share view of the
// tree's share as alice, how its answer reads, and a bounded wait for what the extension's
// directory reader does on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/auth/UsersFile.h"
#include "platform/eventlog/EventLog.h"
#include "tests/support/viewstree/ViewsTree.h"

namespace quodeck::test::e2e::directory {

using quodeck::test::host::CurlAnswer;

inline const std::string kView = std::string(kFolder) + "/Quodeck.srf?cmd=viewattachment";
inline const std::vector<std::string> kCriterion = {"ZB_CRITERIA: 1"};
inline constexpr const char* kNotAvailable = "The viewer is not available at the moment. Please contact your administrator.";
inline constexpr const char* kUnsupported = "This type of file is not supported for viewing.";
inline constexpr std::int64_t kRetryMs = 5000;  // the extension's retry interval of the OWA configuration
// Bounds every wait for the reader: many times its time limit per directory call (3 s) and its
// retry interval (5 s). It ends a test that fails, never one that works.
inline constexpr std::chrono::seconds kBound{90};

inline std::string ShareView(const std::string& name) {
  return kView + "&tt=unc&fn=" + Base64QueryValue(name) + "&URL=" +
         Base64QueryValue("file:" + std::string(kShare) + "\\" + name);
}

inline std::string Said(const CurlAnswer& answer) {
  if (!answer.error.empty()) return "transfer failed: " + answer.error;
  return std::to_string(answer.status) + " " + answer.body.substr(0, 600);
}

inline bool SaysNotAvailable(const CurlAnswer& answer) {
  return answer.status == 200 && answer.body.find("(64 - 0x") != std::string::npos &&
         answer.body.find(kNotAvailable) != std::string::npos && answer.body.find(kUnsupported) == std::string::npos;
}

inline bool Converted(const CurlAnswer& answer) {
  return answer.status == 200 && answer.body.find("test handler\n") != std::string::npos;
}

inline int EventsHolding(const platform::eventlog::RecordingSink& sink, const std::string& fragment) {
  int found = 0;
  for (const auto& record : sink.Records()) {
    for (const auto& text : record.strings) {
      if (text.find(fragment) != std::string::npos) {
        ++found;
        break;
      }
    }
  }
  return found;
}

// Polls `done` every 50 ms, at most kBound; true once it held.
inline bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// alice in the host's users file: her logins never ask the directory.
inline std::filesystem::path AliceUsersFile(ViewsTree& tree) {
  const std::filesystem::path users = tree.Tree().Var() / "users";
  std::string error;
  EXPECT_TRUE(::host::auth::SetUsersFilePassword(users.string(), "alice", kAlicePassword, error, 1000)) << error;
  return users;
}

}  // namespace quodeck::test::e2e::directory
