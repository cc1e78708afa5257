// The close command on a started extension: it needs no criterion, hands the handler the cache
// id to withdraw, and refuses a request without one.
#include "extension/commands/CQDCMDStateClose.h"

#include <string>

#include <gtest/gtest.h>

#include "abi/ISecurityCache.h"
#include "platform/com/Unknown.h"
#include "tests/extension/commands/StatesFixture.h"

namespace {

using quodeck::test::kStateAlice;
using quodeck::test::ViewRequest;

constexpr const char* kId = "1414213562";

class CloseStateTest : public quodeck::test::StatesFixture {
 protected:
  void SetUp() override { StartExtension(false); }
};

TEST_F(CloseStateTest, ACloseGoesToTheQueueWithTheIdTheHandlerWithdrawsFromTheUsersList) {
  PeerInfo peer;
  peer.messageIdHash = "123";
  peer.pagePath = std::string(kId) + "/page.htm";
  AddConversion(kId, "close_I1", peer);
  List(kStateAlice, kId);

  // No criterion: a close needs no settings set.
  auto close = Request(kCommandClose, kStateAlice, "cmd=close&path=" + std::string(kId), false);
  EXPECT_TRUE(Drive(*close));
  EXPECT_EQ(Answer(*close), 0);
  EXPECT_STREQ(close->record.szCacheID, kId);
  EXPECT_EQ(close->record.base.pFileCache, &Extension().PageCache());

  // The handler's close branch: the record's id off the requester's list, through the
  // extension's security-cache service.
  platform::com::ComPtr<ISecurityCache> security;
  ASSERT_EQ(Extension().QueryService(ISecurityCache::IID, ISecurityCache::IID, security.PutVoid()), S_OK);
  security->Remove(ViewRequest::HashFolderOf(kStateAlice).c_str(), kStateAlice, close->record.szCacheID);

  // Her next look at the conversion is refused (the show answers 59 for any refusal).
  EXPECT_FALSE(Listed(kStateAlice, kId));
  auto show = Request(kCommandShow, kStateAlice, "cmd=show&cp2lta3=" + std::string(kId) + "/page.htm");
  show->info->m_strCacheID = kId;
  EXPECT_FALSE(Extension().CheckSecurityAndSharedCache(*show->info));
}

TEST_F(CloseStateTest, ACloseWithoutACacheIdIsAnswered32) {
  for (const char* query : {"cmd=close", "cmd=close&path=", "cmd=close&path=1&x="}) {
    SCOPED_TRACE(query);
    auto close = Request(kCommandClose, kStateAlice, query, false);
    EXPECT_FALSE(Drive(*close));
    EXPECT_EQ(Answer(*close), 32);
    EXPECT_STREQ(close->record.szCacheID, "");
    EXPECT_EQ(close->record.base.pFileCache, nullptr);
  }
  EXPECT_TRUE(log_->Contains("CQDCMDStateClose::ValidateRequest SZ_PARAM_PATH file param not found"));
}

}  // namespace
