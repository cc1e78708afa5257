// The host started while the directory was down: the start returns at once, views of share
// documents are told at once that the server cannot check the document's source now (never
// that the file type is unsupported), and the host heals by itself once the directory is back
// and the retry interval has passed on the host's clock, with no restart.
//
// No assertion is on elapsed time. Where a wait is unavoidable (the extension's reader runs on
// a thread of its own) it is bounded by kBound, many times the reader's retry interval (5 s):
// the bound ends a test that fails, never one that works.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/eventlog/EventLog.h"
#include "tests/e2e/DirectoryViews.h"
#include "tests/support/viewstree/ViewsTree.h"

namespace {

namespace e2e = quodeck::test::e2e;
using namespace quodeck::test::e2e::directory;

TEST(DirectoryRecoveryTest, AHostStartedWithoutTheDirectoryHealsWhenItReturns) {
  platform::eventlog::ScopedRecordingSink events;
  e2e::ViewsTree tree;
  e2e::ViewsTreeOptions options;
  options.directoryDownAtStart = true;
  options.usersFile = AliceUsersFile(tree);
  ASSERT_TRUE(tree.Start(options)) << tree.Error();
  std::ofstream(tree.ShareRoot() / "letter.txt") << "the sample letter\n";
  std::ofstream(tree.ShareRoot() / "second.txt") << "another letter\n";
  // The start's read, on the reader's thread, finds no directory.
  ASSERT_TRUE(Eventually([&] { return EventsHolding(*events, "Reading OWA configuration failed") == 1; }));

  // Views are told the server cannot check the source now, also after the reader has asked the
  // directory again, in vain.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tree.AdvanceClock(kRetryMs));
    const CurlAnswer view = tree.Get(ShareView("letter.txt"), "alice", kCriterion);
    EXPECT_TRUE(SaysNotAvailable(view)) << Said(view);
  }
  // One error event for the start's failure, none for the retries.
  EXPECT_EQ(EventsHolding(*events, "Reading OWA configuration failed"), 1);

  // Back, and the interval passes: the reader reads the configuration, and views convert.
  ASSERT_TRUE(tree.Directory().BringBack()) << tree.Directory().Error();
  ASSERT_TRUE(tree.AdvanceClock(kRetryMs));
  CurlAnswer healed;
  ASSERT_TRUE(Eventually([&] {
    healed = tree.Get(ShareView("letter.txt"), "alice", kCriterion);
    if (!Converted(healed)) EXPECT_TRUE(SaysNotAvailable(healed)) << Said(healed);
    return Converted(healed);
  })) << Said(healed);
  const CurlAnswer next = tree.Get(ShareView("second.txt"), "alice", kCriterion);
  EXPECT_TRUE(Converted(next)) << Said(next);
  EXPECT_EQ(EventsHolding(*events, "The OWA configuration was read after"), 1);
  EXPECT_TRUE(tree.EachRequestAnsweredOnce());
  tree.Stop();
  e2e::ViewsTree::ForgetProcessLogging();
}

}  // namespace
