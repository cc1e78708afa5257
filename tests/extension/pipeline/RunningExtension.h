// The extension started on a fixture install tree (the settings fixture: setting 9 is 12
// minutes), its folder cache on a clock the test moves, optionally with the sample directory
// served by slapd; the trace captured from the start on. Helpers add converted folders to the
// folder cache and read an entry back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "abi/ICacheComponent.h"
#include "abi/PeerInfo.h"
#include "common/CQDUtil.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/Process.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/FileTimeUnits.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/SlapdServer.h"
#include "tests/support/swsettings/SettingsTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test {

class RunningExtension : public ::testing::Test {
 protected:
  // 2024-01-01 00:00 UTC.
  static constexpr std::uint64_t kStart = 133485408000000000ull;

  void StartExtension(bool withDirectory) {
    platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance");
    WriteSingletonTree(tree_, SettingsTree::FixtureText("SWSettings.xml"));
    if (withDirectory) {
      ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
      ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
      platform::config::Reload();
    }
    extension_.emplace("Quodeck_Performance_checks_" + std::to_string(GetCurrentProcessId()),
                       [this] { return now_.load(); });
    ASSERT_EQ(extension_->GetExtensionVersion(&version_), TRUE);
    // The start leaves the read of the OWA configuration to a thread of its own: it has ended.
    if (CQDGeneralSettings* settings = GetGeneralSettings()) {
      ASSERT_TRUE(settings->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
    }
    ASSERT_TRUE(extension_->IsInitialized());
    // The start points the log at its file: the capture comes after it.
    log_.emplace();
    settings_ = GetGeneralSettings();
    temp_ = settings_->m_strTempFolder;
    ASSERT_FALSE(temp_.empty());
  }
  void TearDown() override {
    extension_.reset();
    log_.reset();
    ReleaseGeneralSettings();
    slapd_.Stop();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }

  quodeck::extension::CQuodeckExtension& Extension() { return *extension_; }
  void Advance(std::uint64_t minutes) { now_ += minutes * kFileTimeMinute; }

  // A converted folder "<temp>/<msg>/<name>" holding `files`, listed in the folder cache under
  // `id` for 30 minutes with `peer` (its id and folder filled in). The folder's path.
  std::string AddConversion(const std::string& id, const std::string& name, PeerInfo peer,
                            std::initializer_list<const char*> files = {"page.htm"}) {
    const std::string folder = temp_ + "/msg/" + name;
    std::filesystem::create_directories(folder);
    for (const char* file : files) std::ofstream(folder + "/" + file) << "x";
    peer.secureId = id;
    peer.folderPath = folder;
    const FILETIME expiry = UInt64ToFileTime(now_.load() + 30 * kFileTimeMinute);
    EXPECT_EQ(Extension().FolderCache().AddFile(id.c_str(), folder.c_str(), &expiry, &peer, nullptr), S_OK);
    return folder;
  }

  // A folder-cache record of a conversion of the message hash `messageIdHash` whose first page
  // is `pagePath` (the text after "/cmd/show/file/"), English; protected by `password` when one
  // is given (its flag, its keyed proof and the password itself).
  PeerInfo ConversionRecord(const std::string& messageIdHash, const std::string& pagePath,
                            const std::string& password = std::string()) const {
    PeerInfo peer;
    peer.fileNameHash = "77";
    peer.messageIdHash = messageIdHash;
    peer.pagePath = pagePath;
    peer.host = "mail.quodeck.test";
    peer.scheme = "HTTPS";
    peer.language = "en";
    if (!password.empty()) {
      peer.passwordFlag = 1;
      peer.passwordHash = DocumentPasswordProof(settings_->InstallSecret(), password);
      peer.password = password;
    }
    return peer;
  }

  // The folder cache's entry of `id` as it stands (expiry and record); false when it is gone.
  bool Entry(const std::string& id, std::uint64_t& expiry, PeerInfo& record) {
    bool found = false;
    Extension().FolderCache().ForEachEntry([&](const platform::framework::CFileCache::Entry& entry) {
      if (entry.viewName != id) return;
      found = true;
      expiry = entry.expiry;
      record = *static_cast<const PeerInfo*>(entry.peerInfo);
    });
    return found;
  }

  InstallTree tree_;
  SlapdServer slapd_;
  platform::eventlog::ScopedRecordingSink events_;
  std::atomic<std::uint64_t> now_{kStart};
  std::optional<quodeck::extension::CQuodeckExtension> extension_;
  std::optional<LogCapture> log_;
  HSE_VERSION_INFO version_{};
  CQDGeneralSettings* settings_ = nullptr;
  std::string temp_;
};

}  // namespace quodeck::test
