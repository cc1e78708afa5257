// A request as the command states see it: its record with a settings singleton started on a
// fixture install tree (criterion 1 links to settings set 2, whose banned list holds "exe";
// criterion -1 links to set 5), its server variables (a FakeServerContext) and a control block
// that records what is sent back. Answer() reads the error number of the one page sent.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "extension/commands/CommonInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/servercontext/FakeServerContext.h"

namespace quodeck::test {

// Lays the settings singleton's files into `tree` (WriteSingletonTree with `settingsText`, and
// `linkCriteria` as the criteria file when given), registers the cache component, installs the
// file-encryption key and starts `settings` as the extension does (ASSERTs on failure).
void StartSettingsSingleton(InstallTree& tree, const std::string& settingsText, std::optional<CQDGeneralSettings>& settings,
                            const std::string& linkCriteria = std::string());

// Undoes StartSettingsSingleton: the settings, then the log capture, the log mode and callback,
// the module-path resolver and the event writer.
void StopSettingsSingleton(std::optional<CQDGeneralSettings>& settings, std::optional<LogCapture>& log);

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new context for the request with command `command` and raw headers `raw`.
  quodeck::extension::CommonInfo& NewRequest(LONG command, const std::string& raw = "Host: qd\r\n");
  // The error number of the page the request was answered with; 0 when nothing was sent. A
  // request answered more than once fails the test.
  int Answer() const;

  InstallTree tree_;
  std::optional<CQDGeneralSettings> settings_;
  std::optional<LogCapture> log_;
  FakeServerContext variables_;
  FakeControlBlock fake_;
  RequestInfo request_{};
  std::optional<quodeck::extension::CommonInfo> info_;
};

}  // namespace quodeck::test
