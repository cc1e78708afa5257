// View requests end to end: the built extension over isapi-host on the fixture tree of
// ViewsTree.h, each view fetched as its user from Exchange, a share or a web server, queued and
// run by the test handler; the errors of the road with their texts; the counters.
#include <string>

#include <gtest/gtest.h>

#include "common/EventWriter.h"
#include "common/LogControl.h"
#include "tests/e2e/ViewsTree.h"

namespace {

using quodeck::test::e2e::ViewsTree;

// One tree for every test of the binary: starting slapd, the stub, the origin and the host is
// most of the run's time.
class ViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new ViewsTree;
    if (!tree_->Start()) FAIL() << tree_->Error();
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }
  void SetUp() override {
    ASSERT_NE(tree_->Port(), 0) << tree_->Error();
    tree_->Handler().SetMode("answer");
    tree_->Handler().Release();
  }

  static ViewsTree* tree_;
};

ViewsTree* ViewsTest::tree_ = nullptr;

TEST_F(ViewsTest, TheUsersLogInAndStrangersAreRefused) {
  const auto alice = tree_->Get(std::string(quodeck::test::e2e::kFolder) + "/Quodeck.srf?cmd=unknown", "alice");
  ASSERT_TRUE(alice.error.empty()) << alice.error;
  EXPECT_EQ(alice.status, 200);
  EXPECT_NE(alice.body.find("(50 - 0x0)"), std::string::npos) << alice.body;
  const auto stranger = tree_->Get(std::string(quodeck::test::e2e::kFolder) + "/Quodeck.srf?cmd=unknown", "mallory");
  EXPECT_EQ(stranger.status, 401);
}

}  // namespace
