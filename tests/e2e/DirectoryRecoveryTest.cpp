// The host started while the directory was down: views of share documents are told that the
// server cannot check the document's source now (never that the file type is unsupported), and
// the host heals by itself once the directory is back and the retry interval has passed on the
// host's clock, with no restart.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/eventlog/EventLog.h"
#include "tests/support/viewstree/ViewsTree.h"

namespace {

namespace e2e = quodeck::test::e2e;
using quodeck::test::host::CurlAnswer;

const std::string kView = std::string(e2e::kFolder) + "/Quodeck.srf?cmd=viewattachment";
const std::vector<std::string> kCriterion = {"ZB_CRITERIA: 1"};
constexpr const char* kNotAvailable = "The viewer is not available at the moment. Please contact your administrator.";
constexpr const char* kUnsupported = "This type of file is not supported for viewing.";
constexpr std::int64_t kRetryMs = 5000;  // the extension's retry interval of the OWA configuration

std::string ShareView(const std::string& name) {
  return kView + "&tt=unc&fn=" + e2e::Base64QueryValue(name) + "&URL=" +
         e2e::Base64QueryValue("file:" + std::string(e2e::kShare) + "\\" + name);
}

std::string Said(const CurlAnswer& answer) {
  if (!answer.error.empty()) return "transfer failed: " + answer.error;
  return std::to_string(answer.status) + " " + answer.body.substr(0, 600);
}

bool SaysNotAvailable(const CurlAnswer& answer) {
  return answer.status == 200 && answer.body.find("(64 - 0x") != std::string::npos &&
         answer.body.find(kNotAvailable) != std::string::npos && answer.body.find(kUnsupported) == std::string::npos;
}

bool Converted(const CurlAnswer& answer) {
  return answer.status == 200 && answer.body.find("test handler\n") != std::string::npos;
}

int EventsHolding(const platform::eventlog::RecordingSink& sink, const std::string& fragment) {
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

TEST(DirectoryRecoveryTest, AHostStartedWithoutTheDirectoryHealsWhenItReturns) {
  platform::eventlog::ScopedRecordingSink events;
  e2e::ViewsTree tree;
  e2e::ViewsTreeOptions options;
  options.directoryDownAtStart = true;
  ASSERT_TRUE(tree.Start(options)) << tree.Error();
  std::ofstream(tree.ShareRoot() / "letter.txt") << "the sample letter\n";
  std::ofstream(tree.ShareRoot() / "second.txt") << "another letter\n";
  EXPECT_EQ(EventsHolding(*events, "Reading OWA configuration failed"), 1);

  // alice logs in while the directory is up (the host keeps her login for a while), with a
  // request that does not need the configuration.
  const CurlAnswer login = tree.Get(std::string(e2e::kFolder) + "/Quodeck.srf?cmd=unknown", "alice", kCriterion);
  ASSERT_EQ(login.status, 200) << Said(login);

  // The directory goes down again: a view past the retry interval asks it, in vain, and is told
  // the server cannot check the source now; so is every view after it.
  ASSERT_TRUE(tree.Directory().Restart([&] {
    ASSERT_TRUE(tree.AdvanceClock(kRetryMs));
    for (int i = 0; i < 3; ++i) {
      const CurlAnswer view = tree.Get(ShareView("letter.txt"), "alice", kCriterion);
      EXPECT_TRUE(SaysNotAvailable(view)) << Said(view);
    }
  })) << tree.Directory().Error();
  // One error event for the start's failure, none for the retries.
  EXPECT_EQ(EventsHolding(*events, "Reading OWA configuration failed"), 1);

  // Back, and the interval passes: the next view reads the configuration and converts.
  ASSERT_TRUE(tree.AdvanceClock(kRetryMs));
  const CurlAnswer healed = tree.Get(ShareView("letter.txt"), "alice", kCriterion);
  EXPECT_TRUE(Converted(healed)) << Said(healed);
  const CurlAnswer next = tree.Get(ShareView("second.txt"), "alice", kCriterion);
  EXPECT_TRUE(Converted(next)) << Said(next);
  EXPECT_EQ(EventsHolding(*events, "The OWA configuration was read after"), 1);
  EXPECT_TRUE(tree.EachRequestAnsweredOnce());
  tree.Stop();
  e2e::ViewsTree::ForgetProcessLogging();
}

}  // namespace
