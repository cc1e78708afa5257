/*
 * Prepares one conversion request after another against settings, server context and provider
 * objects that live as long as the test. SetUp writes the install tree, loads the settings from
 * it, shares them with the handler code and fills the request; MakeHandler then binds a handler to
 * that request. Tests may change the settings or the request in between. LogStateGuard brackets
 * code that alters the process-wide log, and SetUp itself uses it.
 */
#include "tests/support/handlerfixtures/HandlerFixture.h"

#include <chrono>
#include <filesystem>

#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/LogControl.h"
#include "common/LogSinks.h"
#include "extension/settings/LogSetup.h"
#include "handler/HandlerLog.h"
#include "tests/support/files/TempDir.h"
#include "common/TrustedFrontEnds.h"
#include "platform/framework/Stencil.h"
#include "platform/registry/Store.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test {

LogStateGuard::LogStateGuard(bool resetSetUp)
    : resetSetUp_(resetSetUp), sink_(GetLogCallback()), mode_(LogControl.mode.load()), size_(GetMaxLogSize()),
      path_(GetLogPath()), tag_(GetProductTag()), owner_(LogControl.owner.load()),
      eventWriter_(LogControl.eventCallback.load()) {
  if (resetSetUp_) quodeck::handler::ResetHandlerLogSetUp();
}

LogStateGuard::~LogStateGuard() {
  if (resetSetUp_) {
    quodeck::handler::ResetHandlerLogSetUp();
    // The log regions and files the test's set-up opened are let go, unwritten.
    logsinks::testing::Reset();
  }
  // The saved values go back after the resets above, so nothing those resets do to the log
  // outlasts the guard.
  SetLogCallback(sink_);
  LogControl.mode.store(mode_);
  SetMaxLogSize(size_);
  SetLogPath(path_);
  SetProductTag(tag_);
  LogControl.owner.store(owner_);
  SetLogEventLog(nullptr);
  quodeck::InstallEventWriter(eventWriter_);
}

void HandlerFixture::SetUp() {
  WriteSingletonTree(tree_, SettingsBuilder());
  ASSERT_TRUE(settings_.m_Resource.LoadModule((tree_.QuodeckResource() / "qdckres64.dll").string()));
  ASSERT_EQ(settings_.m_Handle.LoadSettings(tree_.QuodeckSettings().string() + "/"), S_OK);
  settings_.m_EventLog.Register(nullptr);
  // The shared pointer refers to a member of this fixture, so TearDown must clear it before the
  // fixture is destroyed.
  SetSharedGeneralSettings(&settings_);
  NewRequest(kCommandViewAttachment);
  if (settleLogSetUp_ && !quodeck::handler::HandlerLogSetUp()) {
    // With false, the guard puts the log values back but leaves the set-up marked as done, so
    // later handlers do not run it again during the test. The handler made here is a temporary and
    // is released before the guard ends.
    LogStateGuard keep(false);
    MakeHandler()->InitLogging();
  }
}

void HandlerFixture::TearDown() {
  SetSharedGeneralSettings(nullptr);
  provider_->Release();
  SetModulePathResolver(nullptr);
}

void HandlerFixture::LoadSettings(const std::string& settingsXml) {
  tree_.WriteFile("Quodeck/Settings/SWSettings.xml", settingsXml);
  // The settings reload a file whose date changed: each text gets a date of its own, also
  // within one second.
  static int generation = 0;
  const std::filesystem::path file = tree_.QuodeckSettings() / "SWSettings.xml";
  // The counter is static and keeps rising across tests in the process. Two texts written in the
  // same second, say 10:00:00, get 10:00:01 and 10:00:02 on the first two calls.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(++generation));
  ASSERT_EQ(settings_.m_Handle.LoadSettings(tree_.QuodeckSettings().string() + "/"), S_OK);
}

void HandlerFixture::NewRequest(LONG command) {
  // The whole record is cleared first, so nothing a test set on an earlier request carries over.
  request_ = RequestInfo{};
  request_.base.cbSize = sizeof(RequestInfo);
  request_.base.pServerContext = &context_;
  request_.pSettings = &settings_;
  request_.nCommand = command;
  request_.nPartialAmount = -1;
  std::strcpy(request_.szLanguage, "en");
  request_.wLangID = 4105;
}

HandlerPtr HandlerFixture::MakeHandler() {
  HandlerPtr handler(new CQuodeckHandler());
  // An ASSERT cannot be used in a function that returns a value, so a failed initialization is
  // recorded and the handler is still returned.
  EXPECT_EQ(handler->InitializeHandler(&request_.base, provider_), HTTP_SUCCESS);
  return handler;
}

void HandlerFixture::TrustFrontEnd(const std::string& addresses) {
  ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey,
                                          kTrustedFrontEndsValue, addresses, REG_SZ),
            0u);
}

bool HandlerFixture::RenderStencil(CQuodeckHandler& handler) {
  const std::string text =
      ReadFileText(std::string(QD_SOURCE_DIR) + "/deploy/default/Quodeck/bin/x64/Quodeck.srf");
  platform::framework::Stencil stencil;
  std::string error;
  if (!platform::framework::ParseStencil(text, stencil, error)) {
    ADD_FAILURE() << error;
    return false;
  }
  for (const platform::framework::StencilPiece& piece : stencil.pieces) {
    if (piece.kind == platform::framework::StencilPiece::kText) {
      handler.Response().Write(piece.text);
      continue;
    }
    // Each tag name is looked up in the handler's own table and called through its member pointer.
    // An unknown name records a test failure, while a method that answers other than HTTP_SUCCESS
    // only gives false, so the caller must check the result. Whatever was written before that
    // stays in the response.
    bool found = false;
    for (const auto& tag : CQuodeckHandler::TagMethods()) {
      if (piece.text == tag.name) {
        found = true;
        if ((handler.*(tag.method))() != HTTP_SUCCESS) return false;
      }
    }
    if (!found) {
      ADD_FAILURE() << "the stencil names a tag the handler lacks: " << piece.text;
      return false;
    }
  }
  return true;
}

std::string Golden(const std::string& name) {
  // A missing golden file reads as empty text, so a comparison with it fails as a difference in
  // content, not as a file error.
  return ReadFileText(std::string(QD_SOURCE_DIR) + "/tests/handler/golden/" + name);
}

}  // namespace quodeck::test
