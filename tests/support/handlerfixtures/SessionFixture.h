// What the conversion session's tests stand on: the extension's settings object started in a
// fixture install tree (settings below, the file-encryption key installed) and adopted as the
// library's shared settings; the scripted engine registered as the class of engines 0, 2 and 6;
// one request (parameters, request record, context) that each test shapes before it makes a
// session with Session().
//
// Settings sets (engines 0, 2 and 6 in each, all of the scripted engine's class; engine 7 of a
// class id no registry entry names):
//   kSetPlain       setting 62 = 0
//   kSetEnciphered  setting 62 = 1
//   kSetNoFallback  setting 32 of engine 6 = 0 (no fallback run)
// Every set: setting 7 = "X-Quodeck", setting 22 = 1 with setting 42 = "exe;"; summary keys 1, 3.
// The temp folder is <tree>/var/Temp; the message-id hash "4242"; the cache id "CID-77".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "handler/CViewAttachement.h"
#include "handler/RequestParams.h"
#include "platform/win32/Types.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"

namespace quodeck::test {

inline constexpr LONG kSetPlain = 1;
inline constexpr LONG kSetEnciphered = 2;
inline constexpr LONG kSetNoFallback = 3;
inline constexpr const char* kFileKey = "f7e2c9a4b1d8e3f6";
inline constexpr const char* kMessageHash = "4242";
inline constexpr const char* kCacheId = "CID-77";

using Session = quodeck::handler::CViewAttachement<quodeck::handler::CWaitAttachment>;

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A session on the fixture's request for `engine` in settings set `set`, with the message-id
  // hash, the user hash "u-hash" and `password`.
  std::unique_ptr<Session> MakeSession(LONG engine = 0, LONG set = kSetPlain, const std::string& password = {});
  // Puts the parsed query `query` ("a=1&b=2") into the request's parameters and query string.
  void SetQuery(const std::string& query);
  // A downloaded document <tree>/var/Download/<name> holding `text`, named in the context.
  std::string Download(const std::string& name, const std::string& text = "Hello\n");

  std::filesystem::path Temp() const { return tree_.Var() / "Temp"; }
  // <temp>/<message-id hash>/
  std::string MessageFolder() const { return (Temp() / kMessageHash).string() + "/"; }

  InstallTree tree_;
  ScriptedEngine scripted_;
  std::unique_ptr<CQDGeneralSettings> settings_;
  RequestParams params_;
  RequestInfo request_{};
  QuodeckContextRef context_;
};

// Every entry below `root` (relative paths, sorted), links not followed.
std::vector<std::string> TreeListing(const std::filesystem::path& root);
std::string ReadWhole(const std::filesystem::path& file);
void WriteWhole(const std::filesystem::path& file, const std::string& text);

}  // namespace quodeck::test
